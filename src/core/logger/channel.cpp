/*
 * Instantiates both channel ends for this logger's message type.
 */
#include "core/logger/channel.hpp"

template class kavo::Sender<kavolib_core::logger::WriterMsg>;
template class kavo::Receiver<kavolib_core::logger::WriterMsg>;
