/*
 * Settles on one text to stand for the sender, falling through to the next source whenever a
 * header is absent, fails the character check or trims to nothing, with the socket's own address
 * as the last resort.
 */
#include "kavo_embedderd/serving/client_address.hpp"

#include <algorithm>
#include <string_view>

namespace kavo::embedderd::serving {

namespace {

bool is_visible_ascii(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

// All-blank input has to return early, since npos as a start position would make substr throw.
std::string_view trim(std::string_view s) noexcept {
    constexpr std::string_view blanks = " \t";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string peer_ip(const boost::asio::ip::tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v6()) {
        // The scope id belongs to the socket address, not to the client's IP.
        return boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
    }
    return address.to_string();
}

}  // namespace

std::string client_address(const kavo::http::Request& req) {
    if (const std::string_view* forwarded = req.header("x-forwarded-for");
        forwarded != nullptr && is_visible_ascii(*forwarded)) {
        // Without a comma find gives npos and substr takes the whole value. A value such as ", b"
        // has an empty first part and moves on to x-real-ip, not to "b".
        const std::string_view first = trim(forwarded->substr(0, forwarded->find(',')));
        if (!first.empty()) return std::string(first);
    }
    if (const std::string_view* real_ip = req.header("x-real-ip"); real_ip != nullptr && is_visible_ascii(*real_ip)) {
        const std::string_view value = trim(*real_ip);
        if (!value.empty()) return std::string(value);
    }
    return peer_ip(req.peer);
}

}  // namespace kavo::embedderd::serving
