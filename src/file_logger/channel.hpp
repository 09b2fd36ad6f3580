#pragma once
// The bounded queue between producers and the writer: the shared channel,
// carrying writer messages. Sending ends are counted: when the last one goes
// away the queue is closed, and the receiver sees Closed once it has taken
// everything out. When the receiver goes away, sends fail.
#include <cstddef>

#include "common/channel.hpp"
#include "file_logger/writer_msg.hpp"

namespace kavo::file_logger {

using kavo::ReceiveStatus;
using kavo::SendResult;
using Sender = kavo::Sender<WriterMsg>;
using Receiver = kavo::Receiver<WriterMsg>;
using ChannelPair = kavo::ChannelPair<WriterMsg>;

inline ChannelPair make_channel(std::size_t capacity) { return kavo::make_channel<WriterMsg>(capacity); }

}  // namespace kavo::file_logger

// Built once, in channel.cpp, rather than in every file of the logger.
extern template class kavo::Sender<kavo::file_logger::WriterMsg>;
extern template class kavo::Receiver<kavo::file_logger::WriterMsg>;
