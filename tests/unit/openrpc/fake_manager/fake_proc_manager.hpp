#pragma once
// A stand-in process manager for tests: an HTTP/1.1 server on a Unix socket that
// records every request and answers with whatever the test scripted.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavo_test {

struct RecordedRequest {
    std::string head;  // request line and headers, up to and including the blank line
    std::string body;
};

class FakeProcManager {
public:
    // How the next requests are answered.
    struct Reply {
        enum class Kind { Raw, Hang, Close } kind = Kind::Raw;
        std::string raw;  // the whole response, for Kind::Raw
    };

    // Listens on `socket_path` (which must not exist yet) until destroyed.
    explicit FakeProcManager(std::string socket_path);
    ~FakeProcManager();
    FakeProcManager(const FakeProcManager&) = delete;
    FakeProcManager& operator=(const FakeProcManager&) = delete;

    void set_reply(Reply reply);
    // A 200 answer carrying `json`.
    void reply_json(const std::string& json);
    // An answer with the given status line ("404 Not Found") and body.
    void reply_status(const std::string& status_line, const std::string& body);
    void hang() { set_reply({Reply::Kind::Hang, {}}); }
    void close_without_answer() { set_reply({Reply::Kind::Close, {}}); }

    std::vector<RecordedRequest> requests() const;
    std::vector<std::string> bodies() const;
    // Waits (bounded) until at least `n` requests arrived; returns whether they did.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::size_t connections() const;

    static std::string success(const std::string& result, int id = 1);

private:
    void serve();
    void handle(int fd);

    std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;

    mutable std::mutex mu_;
    mutable std::condition_variable arrived_;
    Reply reply_;                        // guarded by mu_
    std::vector<RecordedRequest> seen_;  // guarded by mu_
    std::vector<int> hung_;              // guarded by mu_
    std::size_t connections_ = 0;        // guarded by mu_
};

}  // namespace kavo_test
