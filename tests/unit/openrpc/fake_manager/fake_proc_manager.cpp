/*
 * Accepts connections on a Unix socket and answers each from a script, using one background thread
 * that handles them one at a time. serve() polls the listener together with a wake-up pipe and
 * passes every accepted connection to handle(), which reads the request, records it and acts on
 * the current reply. Test threads change the reply and read the records under mu_. The destructor
 * wakes and joins the thread before it closes any descriptor the thread uses.
 */
#include "fake_proc_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace kavo_test {

namespace {

// send() may take only part of the data, so the loop continues from the offset reached.
// MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE that
// would end the test process.
bool write_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one request with a Content-Length body; bounded by a receive timeout.
bool read_request(int fd, RecordedRequest& out) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        // Searches everything received so far, so a blank line split across two reads is still
        // found.
        head_end = data.find("\r\n\r\n");
        if (data.size() > (1u << 20)) return false;
    }
    out.head = data.substr(0, head_end + 4);
    std::size_t length = 0;
    std::string lower = out.head;
    // Header names are case-insensitive, so the search runs on a lowered copy while out.head keeps
    // the original spelling. The cast matters because tolower is undefined for negative char
    // values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The 17 skips the line break (2) and "content-length:" (15); stoul then passes over the space
    // and stops at the line's end. Without the header the length stays 0 and no more is read.
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) length = std::stoul(lower.substr(p + 17));
    // Body bytes often arrive in the same read as the head, so they are kept and only the
    // remainder is fetched.
    out.body = data.substr(head_end + 4);
    while (out.body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        out.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

FakeProcManager::FakeProcManager(std::string socket_path) : path_(std::move(socket_path)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, because the copy below includes the terminating
    // null.
    if (listen_fd_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("fake manager: socket");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("fake manager: bind " + path_ + ": " + std::strerror(errno));
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake manager: pipe");
    reply_json(R"({"jsonrpc":"2.0","result":{"logid":1},"id":1})");
    // Started last, once the listener, the pipe and the default reply are in place.
    thread_ = std::thread([this] { serve(); });
}

FakeProcManager::~FakeProcManager() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    ::close(wake_[0]);
    ::close(wake_[1]);
    std::lock_guard lock(mu_);
    // Clients left hanging see their connection close only now.
    for (int fd : hung_) ::close(fd);
}

void FakeProcManager::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before the listener, so stopping does not wait for connections still in the
        // queue.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
    }
}

void FakeProcManager::handle(int fd) {
    // Limits each receive to five seconds; a silent client would otherwise block the only thread
    // and with it the destructor's join.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    RecordedRequest request;
    bool complete = read_request(fd, request);
    Reply reply;
    {
        std::lock_guard lock(mu_);
        // Counts each accepted connection, while seen_ gets only requests that were read
        // completely.
        ++connections_;
        if (complete) seen_.push_back(request);
        // Copied so that the answer is sent without holding the lock.
        reply = reply_;
        if (complete && reply.kind == Reply::Kind::Hang) hung_.push_back(fd);
    }
    arrived_.notify_all();
    if (complete && reply.kind == Reply::Kind::Hang) return;  // closed when the manager goes away
    if (complete && reply.kind == Reply::Kind::Raw) write_all(fd, reply.raw);
    ::close(fd);
}

void FakeProcManager::set_reply(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
}

void FakeProcManager::reply_json(const std::string& json) { reply_status("200 OK", json); }

void FakeProcManager::reply_status(const std::string& status_line, const std::string& body) {
    std::string raw = "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    // A 204 answer must not carry a Content-Length.
    if (!status_line.starts_with("204")) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    set_reply({Reply::Kind::Raw, std::move(raw)});
}

// The result is inserted as it stands, so it must already be JSON text.
std::string FakeProcManager::success(const std::string& result, int id) {
    return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":)" + std::to_string(id) + "}";
}

std::vector<RecordedRequest> FakeProcManager::requests() const {
    std::lock_guard lock(mu_);
    return seen_;
}

std::vector<std::string> FakeProcManager::bodies() const {
    std::vector<std::string> out;
    // requests() takes the lock and returns a copy; locking here as well would deadlock, as mu_ is
    // not recursive.
    for (auto& r : requests()) out.push_back(r.body);
    return out;
}

bool FakeProcManager::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
}

std::size_t FakeProcManager::connections() const {
    std::lock_guard lock(mu_);
    return connections_;
}

}  // namespace kavo_test
