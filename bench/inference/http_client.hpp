/*
 * Sends one request at a time and reads its whole reply before returning. Both request builders
 * hand their text to one exchange step, which reconnects if needed, sends everything, then
 * receives into a buffer that outlives the call. The reply is cut out of that buffer by its header
 * end and Content-Length. Socket failures and malformed replies surface as std::runtime_error.
 * Descriptor and buffer are shared without a lock, so each thread needs its own client.
 */
#pragma once
// A minimal blocking HTTP/1.1 keep-alive client for the benchmarks: one
// loopback connection, requests with a Content-Length body, responses with a
// Content-Length body (what the daemon sends). Nothing here is used by the daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavo_bench {

struct HttpReply {
    int status = 0;
    std::string body;
};

class HttpClient {
public:
    explicit HttpClient(int port) : port_(port) { connect_now(); }
    ~HttpClient() { close_now(); }
    // A copy would hold the same descriptor, and both destructors would close it.
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpReply post(std::string_view path, std::string_view body) {
        std::string req;
        req.reserve(body.size() + 160);
        req += "POST ";
        req += path;
        req += " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ";
        req += std::to_string(body.size());
        req += "\r\n\r\n";
        req += body;
        return exchange(req);
    }

    HttpReply get(std::string_view path) {
        std::string req = "GET ";
        req += path;
        req += " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        return exchange(req);
    }

private:
    void connect_now() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
        // Without TCP_NODELAY the kernel may hold back a small last segment until earlier data is
        // acknowledged, which would distort measured latencies.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Bytes left from an earlier connection would otherwise be parsed as the start of the next
        // reply.
        buf_.clear();
    }

    void close_now() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    HttpReply exchange(const std::string& req) {
        // The socket is closed here when the previous reply announced it, so reconnecting waits
        // until another request needs it.
        if (fd_ < 0) connect_now();
        for (std::size_t sent = 0; sent < req.size();) {
            // send may accept only part of the request, hence the offset. MSG_NOSIGNAL turns a
            // closed peer into an error return instead of a SIGPIPE.
            const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("send: " + std::string(std::strerror(errno)));
            }
            sent += static_cast<std::size_t>(n);
        }
        std::size_t head_end;
        while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
        HttpReply reply;
        const std::string_view head(buf_.data(), head_end);
        // "HTTP/1.1 200" is 12 characters, with the status digits at offsets 9 to 11.
        if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) throw std::runtime_error("bad status line");
        std::from_chars(head.data() + 9, head.data() + 12, reply.status);
        // Read every header before filling again: head points into buf_, and appending may
        // reallocate it.
        const std::size_t length = header_number(head, "content-length");
        const bool closing = has_header_value(head, "connection", "close");
        // With the blank line found at 80 and a length of 20, the reply ends at 80 + 4 + 20 = 104.
        const std::size_t need = head_end + 4 + length;
        while (buf_.size() < need) fill();
        reply.body.assign(buf_, head_end + 4, length);
        buf_.erase(0, need);
        if (closing) close_now();
        return reply;
    }

    // Blocks until at least one byte arrives. Callers only ask when a reply is incomplete, so an
    // orderly close counts as an error.
    void fill() {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buf_.append(chunk, static_cast<std::size_t>(n));
                return;
            }
            if (n == 0) throw std::runtime_error("connection closed by the server");
            if (errno != EINTR) throw std::runtime_error("recv: " + std::string(std::strerror(errno)));
        }
    }

    static std::string lower(std::string_view s) {
        std::string out(s);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }

    // The value of a header (names compared without case), or empty.
    static std::string header(std::string_view head, std::string_view name) {
        // Lowercasing keeps the length, so offsets found in low also fit head. The leading line
        // break in the key ties the match to a line start; name must be lowercase.
        const std::string low = lower(head);
        const std::string key = "\r\n" + std::string(name) + ":";
        const std::size_t at = low.find(key);
        if (at == std::string::npos) return {};
        std::size_t from = at + key.size();
        std::size_t to = head.find("\r\n", from);
        if (to == std::string_view::npos) to = head.size();
        while (from < to && head[from] == ' ') ++from;
        return std::string(head.substr(from, to - from));
    }

    static std::size_t header_number(std::string_view head, std::string_view name) {
        const std::string v = header(head, name);
        std::size_t n = 0;
        if (v.empty() || std::from_chars(v.data(), v.data() + v.size(), n).ec != std::errc())
            throw std::runtime_error("response without Content-Length");
        return n;
    }

    static bool has_header_value(std::string_view head, std::string_view name, std::string_view value) {
        return lower(header(head, name)) == value;
    }

    int port_;
    // -1 means not connected.
    int fd_ = -1;
    std::string buf_;
};

}  // namespace kavo_bench
