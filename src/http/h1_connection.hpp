#pragma once
// One HTTP/1.1 connection with keep-alive. It is also where every accepted
// connection starts: when the first 24 bytes are the HTTP/2 client preface the
// socket and the bytes read so far move to an H2Connection.
//
// One async chain per connection (read, handle, one gather write, read), all on
// the connection's strand. Most handlers answer inline on the worker thread; one
// that answers later leaves the connection waiting, still reading so that it
// notices a client that leaves (its work is then cancelled).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/body_buffer.hpp"
#include "http/connection.hpp"
#include "http/h1_request_parser.hpp"

namespace kavo::http {

class H1Connection final : public Connection {
public:
    H1Connection(std::shared_ptr<ServerCore> core, ConnectionSocket socket, boost::asio::ip::tcp::endpoint peer);

private:
    enum class Phase : unsigned char {
        Idle,       // waiting for the first byte of the next request
        Reading,    // a request has begun; the request timeout runs
        Handling,   // the handler answers later; waiting for it
        Writing,    // answer going out
        Lingering,  // answer sent, our side shut; draining what the client still sends
        Closed,
    };

    void start() override;
    void on_stop() override;
    void on_expired() override;
    void on_evict() override;
    void on_evict_head() override;

    void read_more();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    bool sniff_h2_preface();
    void process();
    void answer(BodyStatus status, bool must_close);
    void on_later_answer(std::uint64_t request_no, Response response);
    void answer_bad_request(unsigned status);
    void send(bool keep_alive, bool head_only);
    void send_answer();
    void on_written(const boost::system::error_code& ec);
    void send_continue();
    void linger();
    void close();
    bool nothing_pending() const;

    std::unique_ptr<char[]> buf_;
    std::size_t begin_ = 0;  // first unparsed byte
    std::size_t end_ = 0;    // one past the last byte read
    Phase phase_ = Phase::Idle;
    bool reading_ = false;
    bool sniffing_ = true;
    bool stopping_ = false;
    bool close_after_write_ = false;
    bool continue_sent_ = false;
    int version_ = 11;
    std::uint64_t served_ = 0;  // requests answered; also numbers the one in progress

    // What the answer of the request being handled needs once it is ready.
    bool must_close_ = false;
    bool client_keeps_ = false;
    bool head_only_ = false;
    CancelToken cancel_;  // raised when the client leaves while the handler works

    H1RequestStorage storage_;
    std::optional<H1RequestParser> parser_;
    Request req_;
    Response resp_;
    std::string head_;
    BudgetCharge answer_charge_;  // resp_ and head_ while they wait for the client
};

}  // namespace kavo::http
