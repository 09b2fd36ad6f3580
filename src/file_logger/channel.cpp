/*
 * Instantiates both channel ends for the file logger's messages.
 */
#include "file_logger/channel.hpp"

template class kavo::Sender<kavo::file_logger::WriterMsg>;
template class kavo::Receiver<kavo::file_logger::WriterMsg>;
