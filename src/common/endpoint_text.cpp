/*
 * Writes address, colon and port into one string.
 */
#include "common/endpoint_text.hpp"

namespace kavo {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
    const auto addr = ep.address();
    std::string out;
    // Brackets keep the colons inside an IPv6 address apart from the one before the port.
    if (addr.is_v6()) {
        out += '[';
        out += addr.to_string();
        out += ']';
    } else {
        out += addr.to_string();
    }
    out += ':';
    out += std::to_string(ep.port());
    return out;
}

}  // namespace kavo
