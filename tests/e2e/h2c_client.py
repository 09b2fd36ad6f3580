"""A small cleartext HTTP/2 client (prior knowledge) on a raw socket, for tests.

Enough for POST requests with small bodies and complete answers: several
streams in flight on one connection, large windows so that answers never wait
for flow control, and a strict account of how each stream ended. Request
headers are sent as HPACK literals without indexing or Huffman coding; of the
answer's headers only ":status" is read, and only in the two forms a server
uses for it first (an indexed static entry, or a plain literal naming static
entry 8). Anything else counts as an unreadable status, never as success.
"""
import socket
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20
SETTINGS_INITIAL_WINDOW_SIZE = 4
MAX_WINDOW = 2**31 - 1
STATIC_STATUS = {8: "200", 9: "204", 10: "206", 11: "304", 12: "400", 13: "404", 14: "500"}


def frame(ftype, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream_id) + payload


def hpack_int(value, prefix_bits, first_byte_flags=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first_byte_flags | value])
    out = [first_byte_flags | limit]
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    name, value = name.encode(), value.encode()
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def read_status(block):
    """The ":status" of a header block, when it comes first in a form we read; else None."""
    i = 0
    while i < len(block) and block[i] & 0xE0 == 0x20:  # dynamic table size updates
        i += 1
    if i >= len(block):
        return None
    b = block[i]
    if b & 0x80:
        return STATIC_STATUS.get(b & 0x7F)
    if b & 0xF0 in (0x00, 0x10) and b & 0x0F == 8 and i + 1 < len(block) and not block[i + 1] & 0x80:
        n = block[i + 1]
        return block[i + 2:i + 2 + n].decode("ascii", "replace")
    return None


class StreamResult:
    def __init__(self):
        self.status = None      # ":status" text, when readable
        self.body = b""
        self.complete = False   # END_STREAM seen
        self.reset = None       # RST_STREAM error code
        self.headers_seen = False


class H2Connection:
    def __init__(self, host, port, authority=None, timeout=60):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.authority = authority or f"{host}:{port}"
        self.next_id = 1
        self.buf = b""
        self.goaway = None  # (last stream id, error code)
        self.peer_max_frame = 16384
        settings = struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, MAX_WINDOW)
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, settings)
                          + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", MAX_WINDOW - 65535)))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def post(self, path, body, content_type="application/json"):
        """Send one POST; returns its stream id."""
        sid = self.next_id
        self.next_id += 2
        block = b"".join(hpack_literal(k, v) for k, v in [
            (":method", "POST"), (":scheme", "http"), (":path", path), (":authority", self.authority),
            ("content-type", content_type), ("content-length", str(len(body)))])
        out = frame(HEADERS, END_HEADERS | (0 if body else END_STREAM), sid, block)
        for i in range(0, len(body), self.peer_max_frame):
            chunk = body[i:i + self.peer_max_frame]
            out += frame(DATA, END_STREAM if i + len(chunk) == len(body) else 0, sid, chunk)
        self.sock.sendall(out)
        return sid

    def _read_frame(self):
        while len(self.buf) < 9:
            self._fill()
        length = int.from_bytes(self.buf[:3], "big")
        while len(self.buf) < 9 + length:
            self._fill()
        ftype, flags = self.buf[3], self.buf[4]
        sid = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
        payload = self.buf[9:9 + length]
        self.buf = self.buf[9 + length:]
        return ftype, flags, sid, payload

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("connection closed by the server")
        self.buf += data

    def collect(self, stream_ids):
        """Read until every given stream has ended (END_STREAM or reset) and return their results.
        A closed connection or a GOAWAY that leaves streams unanswered raises ConnectionError,
        with the partial results in its `results` attribute."""
        results = {sid: StreamResult() for sid in stream_ids}
        pending = set(stream_ids)
        header_block = {}
        try:
            while pending:
                ftype, flags, sid, payload = self._read_frame()
                if ftype == SETTINGS and not flags & ACK:
                    for i in range(0, len(payload) - 5, 6):
                        key, value = struct.unpack(">HI", payload[i:i + 6])
                        if key == 5:
                            self.peer_max_frame = value
                    self.sock.sendall(frame(SETTINGS, ACK, 0))
                elif ftype == PING and not flags & ACK:
                    self.sock.sendall(frame(PING, ACK, 0, payload))
                elif ftype == GOAWAY:
                    last, code = struct.unpack(">II", payload[:8])
                    self.goaway = (last & 0x7FFFFFFF, code)
                    if any(s > self.goaway[0] for s in pending):
                        raise ConnectionError(f"GOAWAY (last stream {self.goaway[0]}, code {code}) "
                                              f"before streams {sorted(pending)} were answered")
                elif sid in results:
                    r = results[sid]
                    if ftype in (HEADERS, CONTINUATION):
                        if ftype == HEADERS:
                            if flags & PADDED:
                                pad = payload[0]
                                payload = payload[1:len(payload) - pad]
                            if flags & PRIORITY:
                                payload = payload[5:]
                        header_block[sid] = header_block.get(sid, b"") + payload
                        if flags & END_HEADERS:
                            if not r.headers_seen:
                                r.status = read_status(header_block[sid])
                                r.headers_seen = True
                            header_block[sid] = b""
                    elif ftype == DATA:
                        if flags & PADDED:
                            pad = payload[0]
                            payload = payload[1:len(payload) - pad]
                        r.body += payload
                    elif ftype == RST_STREAM:
                        r.reset = struct.unpack(">I", payload[:4])[0]
                        pending.discard(sid)
                    if ftype in (HEADERS, DATA) and flags & END_STREAM:
                        r.complete = True
                        pending.discard(sid)
        except (ConnectionError, OSError) as e:
            err = ConnectionError(f"{type(e).__name__}: {e}")
            err.results = results
            raise err from e
        return results
