/*
 * Table test for the choice of a client's address from request headers and the peer. The sources
 * are tried in the order x-forwarded-for, x-real-ip, peer, and a value that is blank or holds
 * unacceptable bytes passes the choice on to the next source instead of failing.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_embedderd/serving/client_address.hpp"
#include "test_requests.hpp"

namespace {

using kavo::http::Header;

struct AddressCase {
    std::string label;
    std::vector<Header> headers;
    // The peer is normalised as an address, so 2001:db8:0:0:0:0:0:1 becomes 2001:db8::1 and a
    // scope such as %1 is dropped. Header text is merely trimmed.
    std::string peer_ip;
    std::string expected;
};

TEST(ClientAddress, FollowsForwardedThenRealIpThenPeer) {
    const std::vector<AddressCase> cases = {
        {"first forwarded part, trimmed", {{"x-forwarded-for", " 203.0.113.7 ,10.0.0.1"}}, "127.0.0.1", "203.0.113.7"},
        {"header names match in any case", {{"X-Forwarded-For", "203.0.113.7"}}, "127.0.0.1", "203.0.113.7"},
        {"leading comma passes to x-real-ip",
         {{"x-forwarded-for", ",10.0.0.1"}, {"x-real-ip", "\t198.51.100.2 "}},
         "127.0.0.1",
         "198.51.100.2"},
        {"leading comma without x-real-ip uses the peer",
         {{"x-forwarded-for", ", 10.0.0.1"}},
         "192.0.2.9",
         "192.0.2.9"},
        {"non-ASCII forwarded value is skipped",
         {{"x-forwarded-for", "caf\xc3\xa9"}, {"x-real-ip", "198.51.100.2"}},
         "127.0.0.1",
         "198.51.100.2"},
        {"control byte in x-real-ip is skipped", {{"x-real-ip", "1.2.3.4\x01"}}, "127.0.0.1", "127.0.0.1"},
        {"blank x-real-ip uses the peer", {{"x-real-ip", " \t "}}, "127.0.0.1", "127.0.0.1"},
        {"any visible text is taken as is", {{"x-forwarded-for", "unknown host"}}, "127.0.0.1", "unknown host"},
        {"only the first of repeated headers counts",
         {{"x-forwarded-for", ","}, {"x-forwarded-for", "203.0.113.7"}},
         "127.0.0.1",
         "127.0.0.1"},
        {"IPv6 peer in compressed form", {}, "2001:db8:0:0:0:0:0:1", "2001:db8::1"},
        {"IPv6 peer without its scope", {}, "fe80::1%1", "fe80::1"},
    };
    for (const auto& c : cases) {
        auto req = rpc_test::post_request("", c.headers, c.peer_ip);
        EXPECT_EQ(kavo::embedderd::serving::client_address(req), c.expected) << c.label;
    }
}

}  // namespace
