/*
 * Provides the server, the raw socket client and the command runner that the HTTP tests are built
 * on. TestServer listens on a free loopback port, runs its io_context on two threads and drains
 * before it is destroyed. RawClient collects received bytes in a buffer shared by fill, read_reply
 * and wait_closed, so bytes beyond one reply are kept for the next.
 */
#include "test_support.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavo::http::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

TestServer::TestServer(Router router, ServerLimits limits) {
    server_ = std::make_unique<Server>(io_, std::make_shared<const Router>(std::move(router)), limits);
    // Port 0 lets the system pick a free port, so tests can run side by side. Listening comes
    // before the threads start because run() returns as soon as there is no work.
    const auto st = server_->listen({boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!st) throw std::runtime_error(st.error().message());
    port_ = server_->local_endpoints().at(0).port();
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
}

std::vector<Status> TestServer::stop() {
    // Remembered so that the destructor does not stop the server a second time.
    stopped_ = true;
    server_->shutdown();
    return server_->wait();
}

TestServer::~TestServer() {
    if (!stopped_) stop();
    // Comes after the drain, since stopping the io_context first would leave unfinished requests
    // without a thread to complete them.
    io_.stop();
    for (auto& t : workers_) t.join();
    // The server is destroyed only after the threads are joined, when nothing can be using it.
    server_.reset();
}

const std::string* Reply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return &v;
    return nullptr;
}

std::string Reply::get(std::string_view name) const {
    const std::string* v = header(name);
    // The marker makes a missing header look different from an empty one and shows up clearly in a
    // failed comparison.
    return v != nullptr ? *v : "<absent>";
}

RawClient::RawClient(std::uint16_t port, int recv_timeout_secs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // The timeout bounds each recv, so a silent server cannot hang a test. Zero would mean waiting
    // without limit.
    timeval tv{recv_timeout_secs, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole test process. A short write is continued by the loop.
        const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may already have closed; the reply check will tell
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool RawClient::fill() {
    char chunk[4096];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Records that the server was merely silent, which wait_closed must tell apart from a closed
    // connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<Reply> RawClient::read_reply(bool expect_body) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    Reply r;
    const std::string head = buf_.substr(0, end);
    // Removes the head and its blank line, leaving the body and any later replies in the buffer.
    buf_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" has 12 characters, with the code at positions 9 to 11.
    if (status_line.size() < 12) return std::nullopt;
    r.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
    // A head without any CRLF is a status line alone, so the header loop is skipped.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        const std::string line = head.substr(pos, next - pos);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
        pos = next + 2;
    }
    // The body is framed by Content-Length alone. Without that header it is taken as empty and
    // further bytes stay buffered.
    std::size_t length = 0;
    if (const auto* cl = r.header("content-length")) length = std::stoul(*cl);
    if (!expect_body) length = 0;
    while (buf_.size() < length)
        if (!fill()) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
}

// Reads and drops data until the connection ends. An end or a connection error counts as closed;
// only a receive timeout gives false.
bool RawClient::wait_closed() {
    timed_out_ = false;
    while (fill()) buf_.clear();
    return !timed_out_;
}

CommandResult run_command(const std::string& cmd) {
    CommandResult out;
    // Standard error is merged into the output, so messages from the tool appear in failed checks.
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> chunk;
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), p)) > 0) out.output.append(chunk.data(), n);
    const int status = ::pclose(p);
    // A command ended by a signal has no exit status and is reported as -1.
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

bool curl_has_http2() {
    const auto r = run_command("curl -V");
    return r.exit_code == 0 && r.output.find("HTTP2") != std::string::npos;
}

}  // namespace kavo::http::test
