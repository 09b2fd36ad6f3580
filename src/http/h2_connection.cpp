/*
 * Runs one HTTP/2 connection as a loop around an nghttp2 session. Bytes read go through feed(),
 * whose callbacks build streams and call answer(); pump() then writes what the session has queued
 * and decides whether to read, linger or wait. Submitting only queues frames, so code that submits
 * outside feed() and flush() has to call pump() afterwards. A stream stays in active_ from its
 * HEADERS until nghttp2 closes it, then is kept in spare_ or freed. The reading_ and writing_
 * flags hold the connection to one read and one write at a time, and closed_ makes late
 * completions return early.
 */
#include "http/h2_connection.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/cors.hpp"
#include "http/h2_stream.hpp"
#include "http/respond.hpp"
#include "http/server_core.hpp"

namespace kavo::http {
namespace {

constexpr std::size_t READ_BUFFER_SIZE = 16 * 1024;
constexpr std::size_t MAX_WRITE_BYTES = 64 * 1024;   // output gathered per write
constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;  // request header block, as for HTTP/1.1
constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 128;
// If 100 streams are open at once and all close, 16 cleared objects stay for reuse and the other
// 84 are freed.
constexpr std::size_t SPARE_STREAMS = 16;
// How long a finished connection drains what the client still sends.
constexpr std::chrono::seconds LINGER_TIME{2};

// The entry only points at the caller's bytes, so they must stay put until nghttp2 copies the list
// on submit. The casts are there because the C struct has non-const pointers.
nghttp2_nv make_nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

using Stream = H2Connection::Stream;

// Gives null for a stream the session no longer knows, or one whose Stream was never attached or
// already released, so callers check before use.
Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

}  // namespace

// The session's callbacks; user_data is the connection, which outlives the session.
// Nothing may be thrown through the session's C code: a callback that runs out
// of memory fails its own stream only.
struct H2Callbacks {
    static H2Connection& conn(void* user_data) { return *static_cast<H2Connection*>(user_data); }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        // Trailers also arrive as HEADERS but with another category, so they do not start a second
        // Stream for the same id.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        try {
            H2Connection& c = conn(user_data);
            Stream* s = c.acquire_stream(frame->hd.stream_id);
            // If acquire_stream throws, this line is not reached and the user data stays null,
            // which makes the later callbacks skip the stream.
            nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s);
            // A header block arrives whole (its frames cannot interleave with
            // others), so one connection has at most one head arriving.
            c.head_stream_ = frame->hd.stream_id;
            c.mark_head_started();
        } catch (const std::exception&) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // this stream is reset
        }
        return 0;
    }

    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags,
                         void* user_data) {
        try {
            return keep_header(session, frame, name, namelen, value, valuelen);
        } catch (const std::exception&) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
    }

    static int keep_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                           std::size_t namelen, const std::uint8_t* value, std::size_t valuelen) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        Stream* s = stream_of(session, frame->hd.stream_id);
        // After answer() the request holds views into arena, and another append could move that
        // buffer under the handler. Trailers that come later are therefore dropped.
        if (s == nullptr || s->answered) return 0;
        // Names and values are summed over the whole block. With 16,300 bytes in arena, a 10-byte
        // name and an 80-byte value would make 16,390, over 16,384, so the stream is reset. The
        // cap also keeps the 32-bit span offsets in range.
        if (s->arena.size() + namelen + valuelen > MAX_HEADER_BYTES) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        // Pseudo-headers do not go into fields. The method and path are kept apart, and others
        // such as :scheme and :authority are dropped.
        if (!n.empty() && n[0] == ':') {
            if (n == ":method") {
                s->method = method_from_text(std::string_view(reinterpret_cast<const char*>(value), valuelen));
            } else if (n == ":path") {
                s->target = s->add(value, valuelen);
            }
            return 0;
        }
        // Spans are offsets, not pointers, so the second add may reallocate arena without harming
        // the first span. With 100 bytes in arena, a 6-byte name and a 3-byte value give {100, 6}
        // and {106, 3}.
        const auto name_span = s->add(name, namelen);
        s->fields.emplace_back(name_span, s->add(value, valuelen));
        return 0;
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        // Done before the null check, because the head has finished arriving even when the stream
        // has no object to fill.
        if (frame->hd.type == NGHTTP2_HEADERS) conn(user_data).head_done(frame->hd.stream_id);
        Stream* s = stream_of(session, frame->hd.stream_id);
        if (s == nullptr || s->refused) return 0;
        try {
            complete_request(frame, s, conn(user_data));
        } catch (const std::exception&) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
        }
        return 0;
    }

    static void complete_request(const nghttp2_frame* frame, Stream* s, H2Connection& c) {
        // END_STREAM may come on the request HEADERS, on the last DATA frame or on trailers, so it
        // is tested the same way for both frame types.
        const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        // A declared length over the cap is answered before any body is buffered. With a cap of
        // 1,000,000, a content-length of 1,000,001 is turned down here, while exactly 1,000,000
        // goes on to on_data_chunk.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !end) {
            const auto length = s->content_length();
            if (length && *length > c.core_->limits().max_body_bytes) {
                s->too_large = true;
                c.answer(*s, BodyStatus::TooLarge);
            }
        }
        if (end) {
            // Recorded even when the answer has already been given, since on_frame_send resets the
            // stream only while the request is unfinished.
            s->request_done = true;
            if (!s->answered) c.answer(*s, s->too_large ? BodyStatus::TooLarge : BodyStatus::Complete);
        }
    }

    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user_data) {
        Stream* s = stream_of(session, stream_id);
        // Data for a stream that is already decided is dropped here, so the rest of an upload
        // takes no memory.
        if (s == nullptr || s->answered || s->too_large || s->refused) return 0;
        H2Connection& c = conn(user_data);
        try {
            // Catches bodies that declared no length. The check comes before the append, so the
            // buffer does not grow past the cap.
            if (s->body.size() + len > c.core_->limits().max_body_bytes) {
                s->too_large = true;
                // Emptied before answering, because the stream can live on while the client is
                // still uploading.
                s->body.clear();
                c.answer(*s, BodyStatus::TooLarge);
                return 0;
            }
        } catch (const std::exception&) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
            return 0;
        }
        if (!s->body.append(reinterpret_cast<const char*>(data), len)) c.refuse(*s);
        return 0;
    }

    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        // Runs inside the send loop of flush(), after flush() has cleared the flag, so it
        // describes the buffer being gathered.
        if (frame->hd.type == NGHTTP2_DATA) conn(user_data).data_in_write_ = true;
        // The last frame of an answer is its HEADERS when there is no body to send, otherwise its
        // final DATA frame.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
        Stream* s = stream_of(session, frame->hd.stream_id);
        if (s != nullptr) s->answer_sent = true;
        // The answer is out while the client is still uploading: tell it to stop.
        // NO_ERROR rather than REFUSED_STREAM, which would make clients retry.
        if (s != nullptr && s->reset_after_answer && !s->request_done)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user_data) {
        // A head cut short by a reset does not reach on_frame_recv, so the mark is cleared here as
        // well.
        conn(user_data).head_done(stream_id);
        if (Stream* s = stream_of(session, stream_id)) {
            // Detached before release, because the object may be freed or reused for another
            // request; a late answer for this id then finds null.
            nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
            if (s->handler_running) s->cancel.cancel();  // reset by the client: its answer is not wanted
            conn(user_data).release_stream(s);
        }
        return 0;
    }

    // nghttp2 picks the length of each piece. With pieces of up to 16,384 bytes, a 40,000-byte
    // body goes out as 16,384, 16,384 and 7,232, and the third call sets EOF, which puts
    // END_STREAM on that frame. submit_answer() installs this reader only for a body that is not
    // empty.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
        auto* s = static_cast<Stream*>(source->ptr);
        const std::size_t n = std::min(length, s->resp.body.size() - s->body_sent);
        std::memcpy(buf, s->resp.body.data() + s->body_sent, n);
        s->body_sent += n;
        if (s->body_sent == s->resp.body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    // Built once; every session copies it.
    static const nghttp2_session_callbacks* get() {
        // C++ runs the initialiser of a local static once, even if several threads get here
        // together.
        static nghttp2_session_callbacks* callbacks = [] {
            nghttp2_session_callbacks* cb = nullptr;
            nghttp2_session_callbacks_new(&cb);
            nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
            nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
            nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
            nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
            nghttp2_session_callbacks_set_on_frame_send_callback(cb, on_frame_send);
            nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
            return cb;
        }();
        return callbacks;
    }
};

H2Connection::H2Connection(std::shared_ptr<ServerCore> core, ConnectionSocket socket,
                           boost::asio::ip::tcp::endpoint peer, std::string received)
    : Connection(std::move(core), std::move(socket), peer),
      received_(std::move(received)),
      rbuf_(new std::uint8_t[READ_BUFFER_SIZE]) {}

H2Connection::~H2Connection() = default;

// Kept out of the constructor because the asynchronous steps use shared_from_this(), which needs
// an owning shared_ptr to exist.
void H2Connection::start() {
    mark_idle();
    nghttp2_session* raw = nullptr;
    if (nghttp2_session_server_new(&raw, H2Callbacks::get(), this) != 0) return close();
    session_.reset(raw);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS}};
    // Queued before any input is fed, since HTTP/2 requires SETTINGS to be the first frame a
    // server sends.
    if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return close();
    const std::string received = std::move(received_);
    // These bytes may already hold whole requests, so handlers can run before the first socket
    // read. On false the connection is closed and must not be pumped.
    if (!feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size())) return;
    pump();
}

void H2Connection::on_stop() {
    // Before start() has made the session there is nothing to say goodbye on, and a second stop
    // must not queue another GOAWAY.
    if (closed_ || stopping_ || !session_) return;
    stopping_ = true;
    // Streams up to the last one we processed finish; later ones are refused and
    // the client knows it may retry them elsewhere.
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    // Sends the GOAWAY. Once the remaining streams have closed, the session wants neither reads
    // nor writes and pump() goes on to linger().
    pump();
}

void H2Connection::on_expired() {
    // close() does not cancel handlers, so those still working are told first.
    for (const auto& s : active_) s->cancel.cancel();
    close();
}

void H2Connection::on_evict() {
    // A connection with a request under way ignores the eviction; an idle one leaves through
    // GOAWAY instead of being cut off.
    if (active_.empty()) on_stop();
}

// The head arriving so slowly holds up the whole connection; its other streams
// go with it.
void H2Connection::on_evict_head() {
    for (const auto& s : active_) s->cancel.cancel();
    close();
}

void H2Connection::head_done(std::int32_t stream_id) noexcept {
    // Another stream may close while a head is arriving: if stream 3 closes while stream 5 sends
    // its head, the mark for 5 has to stay.
    if (stream_id != head_stream_) return;
    head_stream_ = 0;
    mark_head_done();
}

void H2Connection::close() {
    // Set first, so that pending reads, writes and late answers see it and stop. It also keeps
    // release_stream() from marking a closed connection idle.
    closed_ = true;
    mark_busy();
    mark_head_done();
    close_now();
}

bool H2Connection::feed(const std::uint8_t* data, std::size_t len) {
    // Callbacks run inside this call, so answers may be queued by the time it returns. None of
    // them asks nghttp2 to pause, so a result that is not negative means all the input was
    // consumed.
    const auto rv = nghttp2_session_mem_recv(session_.get(), data, len);
    if (rv < 0) {
        // Fatal for the session (bad preface, flooding, out of memory).
        for (const auto& s : active_) s->cancel.cancel();
        close();
        return false;
    }
    return true;
}

// After any event: send what the session has, read when it wants more, and
// finish once it wants neither.
void H2Connection::pump() {
    if (closed_ || lingering_) return;
    flush();
    // No new read starts while a write is in flight; its completion calls pump() again. A read
    // already pending may still finish and be fed, but the one after it waits.
    if (closed_ || writing_) return refresh_deadline();
    const bool want_read = nghttp2_session_want_read(session_.get()) != 0;
    if (!want_read && nghttp2_session_want_write(session_.get()) == 0) return linger();
    if (want_read && !reading_) read_more();
    refresh_deadline();
}

void H2Connection::flush() {
    // out_ belongs to the running async_write and must not be cleared or grown until that
    // completes.
    if (writing_) return;
    out_.clear();
    data_in_write_ = false;
    // The limit is tested before each piece, so the last one may overshoot: at 65,000 bytes, a
    // 16,393-byte frame still fits in and brings the write to 81,393. What remains goes out after
    // this write completes.
    while (out_.size() < MAX_WRITE_BYTES) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) return close();
        if (n == 0) break;
        // Copied at once, because the session's pointer is valid only until the next mem_send
        // call.
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) return;
    writing_ = true;
    write_started_ns_ = now_ns();
    // The captured self keeps the connection, and with it out_ and the socket, alive until the
    // write completes.
    boost::asio::async_write(socket_, boost::asio::buffer(out_),
                             [this, self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                 writing_ = false;
                                 if (closed_) return;
                                 if (ec) return close();
                                 // Only writes with DATA count as progress, so ping or settings
                                 // replies do not extend the wait for a client that takes no
                                 // answer.
                                 if (data_in_write_) last_data_sent_ns_ = now_ns();
                                 pump();
                             });
}

void H2Connection::read_more() {
    reading_ = true;
    socket_.async_read_some(boost::asio::buffer(rbuf_.get(), READ_BUFFER_SIZE),
                            [this, self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                reading_ = false;
                                if (closed_) return;
                                if (lingering_) {
                                    if (ec) return close();
                                    return read_more();  // drained and dropped
                                }
                                // End of file arrives as an error too, so a client that closes its
                                // side ends the connection and cancels the handlers still working.
                                if (ec) {
                                    for (const auto& s : active_) s->cancel.cancel();
                                    return close();
                                }
                                if (!feed(rbuf_.get(), n)) return;
                                pump();
                            });
}

// The session is over and everything it had is written: shut our side and drain
// what the client still sends until it closes or the linger time passes.
void H2Connection::linger() {
    lingering_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    // Set once. pump() returns early while lingering, so refresh_deadline() cannot push this limit
    // back however much the client sends.
    set_deadline_after(LINGER_TIME);
    if (!reading_) read_more();
}

// Every deadline counts from something the client did or owes, never from the
// last frame it happened to send: a client that keeps pinging cannot keep an
// answer it does not take in memory.
void H2Connection::refresh_deadline() {
    const auto& limits = core_->limits();
    const std::int64_t request_ns = std::int64_t(limits.request_timeout_secs) * 1'000'000'000;
    const std::int64_t now = now_ns();
    std::int64_t deadline = INT64_MAX;
    bool working = false;
    // The earliest limit wins. With a 30 s timeout, a request begun at 10 s gives 40 s; an answer
    // queued at 12 s whose client last took data at 25 s gives 55 s, so 40 s is used. An answer
    // queued at 50 s counts from 50 s, not from the older data.
    for (const auto& s : active_) {
        if (!s->request_done && !s->answered) {
            deadline = std::min(deadline, s->started_ns + request_ns);  // a request still arriving
        } else if (s->answer_submitted && !s->answer_sent) {
            // An answer waiting for the client's flow-control window.
            deadline = std::min(deadline, std::max(s->answer_queued_ns, last_data_sent_ns_) + request_ns);
        } else if (s->handler_running) {
            working = true;  // our own time, not the client's
        }
    }
    if (writing_) deadline = std::min(deadline, write_started_ns_ + request_ns);
    if (deadline == INT64_MAX && !working && active_.empty())
        deadline = now + std::int64_t(limits.idle_timeout_secs) * 1'000'000'000;
    // No limit applies, for example when only our own handlers are working, so a slow handler is
    // not cut off by a client timeout.
    if (deadline == INT64_MAX)
        clear_deadline();
    else
        set_deadline_at(deadline);
}

H2Connection::Stream* H2Connection::acquire_stream(std::int32_t id) {
    std::unique_ptr<Stream> s;
    if (!spare_.empty()) {
        s = std::move(spare_.back());
        spare_.pop_back();
    } else {
        s = std::make_unique<Stream>(&core_->body_budget(), &core_->answer_budget());
    }
    // A spare stream was cleared when released, so only the id, start time and index need setting.
    s->id = id;
    s->started_ns = now_ns();
    // Taken before the push, so it is the slot the stream is about to get. release_stream() relies
    // on it to find the stream without a search.
    s->index = active_.size();
    active_.push_back(std::move(s));
    mark_busy();
    // The pointer stays valid when active_ grows or is reordered, since the vector moves only the
    // unique_ptrs.
    return active_.back().get();
}

void H2Connection::release_stream(Stream* s) noexcept {
    const std::size_t i = s->index;
    std::unique_ptr<Stream> owned = std::move(active_[i]);
    // The last stream fills the gap, so removal shifts nothing: releasing B from A, B, C, D leaves
    // A, D, C with D's index now 1. When the released stream is itself last, there is nothing to
    // move.
    if (i + 1 != active_.size()) {
        active_[i] = std::move(active_.back());
        active_[i]->index = i;
    }
    active_.pop_back();
    // Cleared before it is kept, so a spare holds no old answer, budget charge or cancel token.
    owned->clear();
    if (spare_.size() < SPARE_STREAMS) spare_.push_back(std::move(owned));
    if (active_.empty() && !closed_) mark_idle();
}

// The body cannot be held: the client may send this request again later.
void H2Connection::refuse(Stream& s) {
    // The stream stays in active_ until nghttp2 reports it closed; until then this flag makes the
    // callbacks ignore its remaining frames.
    s.refused = true;
    s.body.clear();
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
}

void H2Connection::answer(Stream& s, BodyStatus status) {
    // Set before the handler runs, so a later END_STREAM on the same stream does not call it a
    // second time.
    s.answered = true;
    s.bind_request(peer_, status);
    if (status == BodyStatus::TooLarge && !s.request_done) s.reset_after_answer = true;
    s.cancel = CancelToken::make();
    const std::int32_t id = s.id;
    // The responder carries the stream id, not a Stream pointer, because the object may serve
    // another request by the time the answer comes. Holding self keeps the connection alive until
    // then.
    Responder later(
        [self = std::static_pointer_cast<H2Connection>(shared_from_this()), id](Response r) {
            // Fetched in its own statement, because self is moved into the posted function and the
            // order in which call arguments are evaluated is not fixed.
            auto executor = self->socket_.get_executor();
            boost::asio::post(executor, [self = std::move(self), id, r = std::move(r)]() mutable {
                self->on_later_answer(id, std::move(r));
            });
        },
        s.cancel);
    // An empty result means the handler will answer through later; otherwise the answer is queued
    // straight away.
    std::optional<Response> now = respond(core_->router(), s.req, later);
    if (!now) {
        s.handler_running = true;
        return;
    }
    s.resp = std::move(*now);
    submit_answer(s);
}

void H2Connection::on_later_answer(std::int32_t stream_id, Response response) {
    if (closed_ || !session_) return;
    // Stream ids are never reused within a session: a stream that is gone was reset.
    Stream* s = stream_of(session_.get(), stream_id);
    // handler_running is cleared by the first answer, so a second one for the same request is
    // dropped here.
    if (s == nullptr || !s->handler_running) return;
    s->handler_running = false;
    s->resp = std::move(response);
    try {
        submit_answer(*s);
    } catch (const std::exception&) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
    }
    // This runs outside feed(), so nothing else would send the queued answer.
    pump();
}

void H2Connection::submit_answer(Stream& s) {
    Response& r = s.resp;
    // The fallback to 500 keeps the code at exactly three digits, which the fixed-length
    // status_text view below depends on.
    const unsigned code = (r.status >= 100 && r.status <= 999) ? r.status : 500;
    std::to_chars(s.status_text, s.status_text + 3, code);
    const bool with_body = !status_forbids_body(code);
    s.nv.clear();
    s.nv.push_back(make_nv(":status", std::string_view(s.status_text, 3)));
    if (!r.content_type.empty()) s.nv.push_back(make_nv("content-type", r.content_type));
    if (with_body) {
        const auto res = std::to_chars(s.length_text, s.length_text + sizeof s.length_text, r.body.size());
        s.nv.push_back(make_nv("content-length", std::string_view(s.length_text, res.ptr - s.length_text)));
    }
    // Lowered in place, before the views are taken, so the entries in nv point at the final text.
    for (auto& [name, value] : r.headers) {
        // HTTP/2 field names are lower case.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        s.nv.push_back(make_nv(name, value));
    }
    s.nv.push_back(make_nv(cors::ALLOW_ORIGIN_NAME, cors::ALLOW_ORIGIN_VALUE));

    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = H2Callbacks::read_body;
    // HEAD keeps the content-length but gets no DATA: for a 1,200-byte body it sends
    // content-length 1200 and ends on HEADERS. A null provider is what makes nghttp2 end the
    // stream there.
    const bool send_body = with_body && s.method != Method::Head && !r.body.empty();
    s.answer_submitted = true;
    s.answer_queued_ns = now_ns();
    s.answer_charge = BudgetCharge(core_->answer_budget(), r.body.size());
    // nghttp2 copies the header list; the body is read from the stream as frames go out.
    nghttp2_submit_response(session_.get(), s.id, s.nv.data(), s.nv.size(), send_body ? &provider : nullptr);
}

}  // namespace kavo::http
