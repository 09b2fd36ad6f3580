#include "http/h1_connection.hpp"

#include <array>
#include <cstring>
#include <exception>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "http/h1_response_head.hpp"
#include "http/h2_connection.hpp"
#include "http/respond.hpp"
#include "http/server_core.hpp"

namespace kavo::http {
namespace {

constexpr std::uint32_t MAX_HEADER_BYTES = 16 * 1024;
// Room for a whole header block plus the start of its body.
constexpr std::size_t BUFFER_SIZE = MAX_HEADER_BYTES + 4 * 1024;
// How long a closing connection keeps reading what the client still sends, so
// that our answer is not destroyed by a reset.
constexpr std::chrono::seconds LINGER_TIME{2};
// A connection that is idle when the shutdown begins (accepted just now, or
// kept alive between requests) gets this long for a request its client may
// have written before it could know; that request is answered (with
// Connection: close).
constexpr std::chrono::seconds STOP_GRACE{2};

constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

H1Connection::H1Connection(std::shared_ptr<ServerCore> core, ConnectionSocket socket,
                           boost::asio::ip::tcp::endpoint peer)
    : Connection(std::move(core), std::move(socket), peer),
      buf_(new char[BUFFER_SIZE]),
      storage_(&core_->body_budget(), &core_->answer_budget()) {}

void H1Connection::start() {
    phase_ = Phase::Idle;
    mark_idle();
    set_deadline_after(std::chrono::seconds(core_->limits().idle_timeout_secs));
    read_more();
}

// Nothing read and nothing waiting in the socket: closing loses no request.
bool H1Connection::nothing_pending() const {
    if (phase_ != Phase::Idle || begin_ != end_) return false;
    boost::system::error_code ec;
    return socket_.available(ec) == 0 && !ec;
}

void H1Connection::on_stop() {
    stopping_ = true;
    if (phase_ != Phase::Idle) return;  // the request in progress is answered, then the connection closes
    // Closing an idle keep-alive connection at once would meet a request the
    // client is writing at this moment with an end of file: it could not tell
    // whether that request was taken. A short wait answers it instead.
    set_deadline_after(STOP_GRACE);
}

void H1Connection::on_expired() {
    cancel_.cancel();
    close();
}

void H1Connection::on_evict() {
    if (nothing_pending()) close();
}

void H1Connection::on_evict_head() { close(); }

void H1Connection::close() {
    phase_ = Phase::Closed;
    mark_busy();
    mark_head_done();
    answer_charge_.reset();
    close_now();
}

void H1Connection::read_more() {
    if (reading_) return;
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == BUFFER_SIZE) {
        if (begin_ == 0) {
            // Only while an answer is owed: the client sent more than a buffer
            // ahead. Reading resumes once the answer is out.
            if (phase_ == Phase::Handling || phase_ == Phase::Writing) return;
            return answer_bad_request(431);  // cannot happen below the header limit
        }
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    reading_ = true;
    socket_.async_read_some(boost::asio::buffer(buf_.get() + end_, BUFFER_SIZE - end_),
                            [this, self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                reading_ = false;
                                try {
                                    on_read(ec, n);
                                } catch (const std::exception&) {
                                    // Out of memory on this connection: it alone ends.
                                    cancel_.cancel();
                                    close();
                                }
                            });
}

void H1Connection::on_read(const boost::system::error_code& ec, std::size_t n) {
    if (phase_ == Phase::Closed) return;
    if (phase_ == Phase::Lingering) {
        if (ec) return close();
        begin_ = end_ = 0;  // discarded
        return read_more();
    }
    if (ec) {
        // The peer left or the connection was cut: nobody to answer, and work
        // done for it is wasted.
        cancel_.cancel();
        return close();
    }
    end_ += n;
    if (phase_ == Phase::Handling || phase_ == Phase::Writing) {
        // The next request is already coming; it waits until this answer is out.
        return read_more();
    }
    if (phase_ == Phase::Idle) {
        phase_ = Phase::Reading;
        mark_busy();
        mark_head_started();
        set_deadline_after(std::chrono::seconds(core_->limits().request_timeout_secs));
    }
    if (sniffing_ && sniff_h2_preface()) return;
    process();
}

// True when the connection was handed over to HTTP/2 or needs more bytes to tell.
bool H1Connection::sniff_h2_preface() {
    const std::size_t have = std::min(end_ - begin_, H2_PREFACE.size());
    if (std::memcmp(buf_.get() + begin_, H2_PREFACE.data(), have) != 0) {
        sniffing_ = false;
        return false;
    }
    if (have < H2_PREFACE.size()) {
        read_more();
        return true;
    }
    auto h2 = std::make_shared<H2Connection>(core_, std::move(socket_), peer_,
                                             std::string(buf_.get() + begin_, end_ - begin_));
    phase_ = Phase::Closed;
    mark_head_done();
    Connection::launch(h2);
    return true;
}

void H1Connection::process() {
    namespace bh = boost::beast::http;
    for (;;) {
        if (begin_ == end_) {
            // The client waits for our go-ahead before sending the body.
            if (parser_ && parser_->is_header_done() && storage_.expects_continue && !continue_sent_)
                return send_continue();
            return read_more();
        }
        if (!parser_) {
            storage_.clear();
            parser_.emplace(storage_, core_->limits().max_body_bytes, MAX_HEADER_BYTES);
            continue_sent_ = false;
        }
        boost::beast::error_code ec;
        const std::size_t used = parser_->put(boost::asio::buffer(buf_.get() + begin_, end_ - begin_), ec);
        begin_ += used;
        if (parser_->is_header_done()) mark_head_done();
        if (ec == bh::error::need_more || (!ec && used == 0 && !parser_->is_done())) {
            if (begin_ == end_) continue;  // may still owe the client a 100 Continue
            return read_more();
        }
        if (storage_.body_refused) return answer(BodyStatus::Refused, true);
        if (ec == bh::error::body_limit) return answer(BodyStatus::TooLarge, true);
        if (ec) {
            if (parser_->is_header_done()) return answer(BodyStatus::ReadFailed, true);
            return answer_bad_request(ec == bh::error::header_limit ? 431 : 400);
        }
        if (parser_->is_done()) return answer(BodyStatus::Complete, false);
    }
}

void H1Connection::send_continue() {
    continue_sent_ = true;
    boost::asio::async_write(socket_, boost::asio::buffer(CONTINUE.data(), CONTINUE.size()),
                             [this, self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                 if (phase_ == Phase::Closed) return;
                                 if (ec) return close();
                                 read_more();
                             });
}

void H1Connection::answer(BodyStatus status, bool must_close) {
    phase_ = Phase::Handling;
    clear_deadline();  // the handler may run for a long time; that is not the client's fault
    storage_.bind_head(req_);
    req_.peer = peer_;
    req_.body_status = status;
    const bool has_body = status == BodyStatus::Complete || status == BodyStatus::ReadFailed;
    req_.body = has_body ? std::string_view(storage_.body.text()) : std::string_view{};
    req_.body_buffer = has_body ? &storage_.body.text() : nullptr;
    version_ = storage_.version;
    must_close_ = must_close;
    client_keeps_ = parser_->keep_alive();
    head_only_ = req_.method == Method::Head;
    parser_.reset();

    cancel_ = CancelToken::make();
    const std::uint64_t request_no = served_;
    Responder later(
        [self = std::static_pointer_cast<H1Connection>(shared_from_this()), request_no](Response r) {
            auto executor = self->socket_.get_executor();
            boost::asio::post(executor, [self = std::move(self), request_no, r = std::move(r)]() mutable {
                self->on_later_answer(request_no, std::move(r));
            });
        },
        cancel_);
    std::optional<Response> now = respond(core_->router(), req_, later);
    if (!now) {
        // The handler took the request; keep reading so that we see the client leave.
        return read_more();
    }
    resp_ = std::move(*now);
    send_answer();
}

void H1Connection::on_later_answer(std::uint64_t request_no, Response response) {
    if (phase_ != Phase::Handling || request_no != served_) return;  // the client left meanwhile
    resp_ = std::move(response);
    send_answer();
}

void H1Connection::send_answer() {
    // Checked once the answer is ready: a shutdown may have begun meanwhile.
    const bool keep_alive = !must_close_ && client_keeps_ && !stopping_ && !core_->stopping_now();
    send(keep_alive, head_only_);
}

void H1Connection::answer_bad_request(unsigned status) {
    parser_.reset();
    resp_ = Response{};
    resp_.status = status;
    send(false, false);
}

void H1Connection::send(bool keep_alive, bool head_only) {
    phase_ = Phase::Writing;
    mark_head_done();
    close_after_write_ = !keep_alive;
    const bool with_body = !status_forbids_body(resp_.status);
    ConnectionHeader connection = ConnectionHeader::None;
    if (!keep_alive)
        connection = ConnectionHeader::Close;
    else if (version_ == 10)
        connection = ConnectionHeader::KeepAlive;
    head_.clear();
    append_h1_head(head_, resp_, with_body, resp_.body.size(), connection);

    std::array<boost::asio::const_buffer, 2> bufs{boost::asio::buffer(head_), boost::asio::const_buffer()};
    if (with_body && !head_only) bufs[1] = boost::asio::buffer(resp_.body);
    // Held until the kernel has taken it all: a client that does not read keeps it here.
    answer_charge_ = BudgetCharge(core_->answer_budget(), head_.size() + resp_.body.size());
    set_deadline_after(std::chrono::seconds(core_->limits().request_timeout_secs));
    boost::asio::async_write(
        socket_, bufs,
        [this, self = shared_from_this()](const boost::system::error_code& ec, std::size_t) { on_written(ec); });
}

void H1Connection::on_written(const boost::system::error_code& ec) {
    if (phase_ == Phase::Closed) return;
    if (ec) return close();
    ++served_;
    resp_ = Response{};
    answer_charge_.reset();
    storage_.body.clear();
    if (close_after_write_) return linger();
    // The client was told it may send another request. When a shutdown began
    // while this answer went out, that request is answered (with Connection:
    // close) if it comes within the grace an idle connection gets.
    if (begin_ < end_) {  // a pipelined request is already here
        phase_ = Phase::Reading;
        mark_head_started();
        set_deadline_after(std::chrono::seconds(core_->limits().request_timeout_secs));
        try {
            return process();
        } catch (const std::exception&) {
            return close();
        }
    }
    phase_ = Phase::Idle;
    mark_idle();
    if (stopping_)
        set_deadline_after(STOP_GRACE);
    else
        set_deadline_after(std::chrono::seconds(core_->limits().idle_timeout_secs));
    read_more();
}

void H1Connection::linger() {
    phase_ = Phase::Lingering;
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    set_deadline_after(LINGER_TIME);
    begin_ = end_ = 0;
    read_more();
}

}  // namespace kavo::http
