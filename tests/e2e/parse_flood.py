#!/usr/bin/python3
"""A parse flood and a health prober, for the test of /health under load and
for bench/http/health_under_parse_flood.py.

The flood runs as its own process, so that its Python work never holds up the
prober's timing: many keep-alive HTTP/1.1 connections, each sending the same
request again as soon as its answer is in (reconnecting when the daemon
closes), for a number of seconds. As a script:

    parse_flood.py PORT CONNECTIONS SECONDS BODY_FILE [PATH]

it prints one JSON line: {"answers": n, "reconnects": n, "statuses": {status: n}}.
"""
import json
import selectors
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path


def empty_objects_call(size):
    """A JSON-RPC `health` call of `size` bytes whose params are empty objects."""
    head, tail = b'{"jsonrpc":"2.0","id":1,"method":"health","params":[', b"{}]}"
    return head + b"{}," * ((size - len(head) - len(tail)) // 3) + tail


class _Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.sent = 0
        self.buf = b""


def _answer_in(buf):
    """(status, close, rest) once a whole answer is in buf, else None."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = buf[:end].decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    length = int(headers.get("content-length", "0"))
    if len(buf) < end + 4 + length:
        return None
    return int(lines[0].split()[1]), headers.get("connection", "").lower() == "close", buf[end + 4 + length:]


def flood(port, connections, seconds, body, path="/rpc"):
    request = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    view = memoryview(request)
    sel = selectors.DefaultSelector()
    stats = {"answers": 0, "reconnects": 0, "statuses": {}}

    def open_one():
        c = _Conn(port)
        sel.register(c.sock, selectors.EVENT_WRITE, c)

    def reopen(c):
        sel.unregister(c.sock)
        c.sock.close()
        stats["reconnects"] += 1
        open_one()

    for _ in range(connections):
        open_one()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for key, events in sel.select(0.1):
            c = key.data
            try:
                if events & selectors.EVENT_WRITE:
                    c.sent += c.sock.send(view[c.sent:])
                    if c.sent == len(request):
                        sel.modify(c.sock, selectors.EVENT_READ, c)
                    continue
                chunk = c.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                reopen(c)
                continue
            if not chunk:
                reopen(c)
                continue
            c.buf += chunk
            done = _answer_in(c.buf)
            if done is None:
                continue
            status, close, c.buf = done
            stats["answers"] += 1
            stats["statuses"][status] = stats["statuses"].get(status, 0) + 1
            if close:
                reopen(c)
            else:
                c.sent = 0
                sel.modify(c.sock, selectors.EVENT_WRITE, c)
    return stats


def start_flood(port, connections, seconds, body_file, path="/rpc"):
    return subprocess.Popen([sys.executable, str(Path(__file__).resolve()), str(port), str(connections),
                             str(seconds), str(body_file), path], stdout=subprocess.PIPE, text=True)


def probe_health(port, seconds, interval=0.1):
    """GET /health on a fresh connection every `interval` s: each probe's seconds."""
    times = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        t = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            buf = b""
            while (done := _answer_in(buf)) is None:
                chunk = s.recv(65536)
                if not chunk:
                    raise ConnectionError(f"/health closed early: {buf[:200]!r}")
                buf += chunk
        assert done[0] == 200, buf[:200]
        times.append(time.monotonic() - t)
        time.sleep(max(0.0, interval - (time.monotonic() - t)))
    return times


def summary(times):
    ordered = sorted(times)
    return {"probes": len(times), "median_s": statistics.median(ordered),
            "p90_s": ordered[int(0.9 * (len(ordered) - 1))], "worst_s": ordered[-1]}


if __name__ == "__main__":
    port, conns, secs, body_file = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    print(json.dumps(flood(port, conns, secs, Path(body_file).read_bytes(), *sys.argv[5:6])), flush=True)
