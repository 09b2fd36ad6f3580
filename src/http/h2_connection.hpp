#pragma once
// One cleartext HTTP/2 connection (prior knowledge), driven by an nghttp2 server
// session over the connection's socket. Bytes read are fed to the session; the
// session's callbacks collect each stream's request and run the handler once
// the request is complete (inline, or later through a Responder); whatever the
// session wants to send goes out in one write at a time. Reads pause while a
// write is in flight, so a client that does not read cannot make us queue
// without bound. When the session is over, our side is shut and what the
// client still sends is drained for a moment, so the last answers are not
// destroyed by a reset.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "http/connection.hpp"
#include "http/types.hpp"

namespace kavo::http {

class H2Connection final : public Connection {
public:
    // `received` holds the bytes read so far, starting with the client preface.
    H2Connection(std::shared_ptr<ServerCore> core, ConnectionSocket socket, boost::asio::ip::tcp::endpoint peer,
                 std::string received);
    ~H2Connection() override;

    struct Stream;

private:
    struct SessionDeleter {
        void operator()(nghttp2_session* s) const noexcept { nghttp2_session_del(s); }
    };
    friend struct H2Callbacks;

    void start() override;
    void on_stop() override;
    void on_expired() override;
    void on_evict() override;
    void on_evict_head() override;

    bool feed(const std::uint8_t* data, std::size_t len);
    void pump();
    void flush();
    void read_more();
    void refresh_deadline();
    void head_done(std::int32_t stream_id) noexcept;
    void linger();
    void close();

    Stream* acquire_stream(std::int32_t id);
    void release_stream(Stream* s) noexcept;
    void answer(Stream& s, BodyStatus status);
    void submit_answer(Stream& s);
    void on_later_answer(std::int32_t stream_id, Response response);
    void refuse(Stream& s);

    std::string received_;
    std::unique_ptr<std::uint8_t[]> rbuf_;
    std::string out_;
    bool reading_ = false;
    bool writing_ = false;
    bool closed_ = false;
    bool stopping_ = false;
    bool lingering_ = false;
    bool data_in_write_ = false;  // the write in flight carries answer bytes
    std::int64_t write_started_ns_ = 0;
    std::int64_t last_data_sent_ns_ = 0;  // when the client last took answer bytes
    std::int32_t head_stream_ = 0;        // the stream whose header block is arriving, or 0

    std::vector<std::unique_ptr<Stream>> active_;               // streams with a request begun
    std::vector<std::unique_ptr<Stream>> spare_;                // cleared streams kept for reuse
    std::unique_ptr<nghttp2_session, SessionDeleter> session_;  // declared last: deleted first
};

}  // namespace kavo::http
