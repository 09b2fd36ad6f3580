#pragma once
// Socket addresses in the notation our log lines and errors use:
// "127.0.0.1:8092", "[::]:8092".
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace kavo {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace kavo
