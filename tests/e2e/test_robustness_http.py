"""The daemon under overload, shutdown and hostile clients: nothing it has read is
lost, no client can make it crash, hold memory without bound or look dead, and
work nobody waits for is dropped.

Most cases run on "slow" graphs: the same values as the test graphs, with wide
layers of dropped work so that each inference run takes real CPU time."""
import json
import os
import resource
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest
import requests

from conftest import generate_models
from h2c_client import (ACK, DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, PING, PREFACE, RST_STREAM, SETTINGS,
                        SETTINGS_INITIAL_WINDOW_SIZE, H2Connection, frame, hpack_literal)

LONG_TEXT = " ".join(f"word{i}" for i in range(300))  # cut to 256 tokens


@pytest.fixture(scope="module")
def slow_models(tmp_path_factory):
    return generate_models(tmp_path_factory.mktemp("slow-models"), "--slow", "4")


def rpc_body(method, params=None, id=1):
    req = {"jsonrpc": "2.0", "id": id, "method": method}
    if params is not None:
        req["params"] = params
    return json.dumps(req).encode()


def slow_embed(texts=32, id=1):
    """Long texts on the slow graphs: a call of tens of texts runs for a good part of a second."""
    return rpc_body("embed", {"texts": [LONG_TEXT] * texts, "quality": 2}, id=id)


def raw_post(port, body, path="/rpc", extra=b""):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n").encode() + extra + b"\r\n" + body


def read_http_response(sock, timeout=60):
    """One whole HTTP/1.1 response: (status, headers, body); raises when it is cut short."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before a complete head: {data[:200]!r}")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    length = int(headers["content-length"])
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed after {len(body)} of {length} body bytes")
        body += chunk
    return status, headers, body[:length]


def proc_status(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])  # kB
    raise KeyError(key)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_cpu_settled(pid, quiet=0.05, timeout=60):
    """Until the daemon's CPU time stops growing (less than `quiet` s over half a second)."""
    deadline = time.monotonic() + timeout
    last = cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = cpu_seconds(pid)
        if now - last < quiet:
            return now
        last = now
    raise AssertionError("the daemon kept working")


def in_thread(fn, *args):
    out = {}

    def run():
        try:
            out["value"] = fn(*args)
        except Exception as e:  # noqa: BLE001 - reported by the caller
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, out


# -- shutdown ------------------------------------------------------------------

def test_sigterm_answers_every_request_it_read_over_http1(daemon_factory, slow_models):
    d = daemon_factory(slow_models).start().wait_ready()
    # Two calls long enough on any machine that the signal comes while both are owed.
    embeds = [in_thread(lambda i=i: d.post("/rpc", slow_embed(texts=128, id=100 + i), timeout=180)) for i in range(2)]
    time.sleep(0.5)
    socks = []
    for i in range(10):
        s = socket.create_connection(("127.0.0.1", d.port))
        s.sendall(raw_post(d.port, rpc_body("health", id=i)))
        socks.append(s)
    d.signal(signal.SIGTERM)
    # Connections made after the signal are either refused outright or answered.
    late, refused = [], 0
    for i in range(30):
        try:
            s = socket.create_connection(("127.0.0.1", d.port))
        except ConnectionRefusedError:
            refused += 1
            continue
        s.sendall(raw_post(d.port, rpc_body("health", id=50 + i)))
        late.append((50 + i, s))

    for i, s in list(enumerate(socks)) + late:
        status, headers, body = read_http_response(s)
        assert status == 200
        assert json.loads(body)["id"] == i and json.loads(body)["result"]["status"] == "ok"
        s.close()
    assert refused + len(late) == 30
    for t, out in embeds:
        t.join(180)
        r = out["value"]
        assert r.status_code == 200 and len(r.json()["result"]["embeddings"]) == 128
    assert d.wait_exit(60) == 0


def test_sigterm_on_http2_finishes_every_accepted_stream_whole(daemon_factory, test_models):
    d = daemon_factory(test_models).start().wait_ready()
    conn = H2Connection("127.0.0.1", d.port)
    big = rpc_body("embed", {"texts": [f"text number {i}" for i in range(3000)], "quality": 4})
    first = [conn.post("/rpc", big) for _ in range(20)]
    # Wait for the first answer bytes, then stop the daemon while the client keeps
    # opening streams (refused by the GOAWAY) and sending their bodies.
    results = {}
    while True:
        ftype, flags, sid, payload = conn._read_frame()
        if ftype == DATA and sid in first:
            results[sid] = payload
            answering = sid
            break
    d.signal(signal.SIGTERM)
    late = [conn.post("/rpc", big) for _ in range(10)]
    ended, last_stream = {}, None
    try:
        while True:
            ftype, flags, sid, payload = conn._read_frame()
            if ftype == GOAWAY:
                last_stream = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
            elif ftype == PING and not flags & ACK:
                conn.sock.sendall(frame(PING, ACK, 0, payload))
            elif ftype == DATA:
                results[sid] = results.get(sid, b"") + payload
                if flags & END_STREAM:
                    ended[sid] = "complete"
            elif ftype == RST_STREAM:
                ended[sid] = "reset"
    except ConnectionError as e:
        assert "closed by the server" in str(e), f"connection failed instead of closing: {e}"
    conn.close()

    # The GOAWAY names the last stream the server took; it took at least the one it was
    # answering. Streams the server had not read yet (it may not read while it writes)
    # lie above it and are the client's to retry: none of them may get an answer.
    assert last_stream is not None and last_stream >= answering
    for sid in first + late:
        if sid <= last_stream:
            assert ended.get(sid) == "complete", f"stream {sid}: {ended.get(sid)}"
            assert len(json.loads(results[sid])["result"]["embeddings"]) == 3000
        else:
            assert sid not in ended and sid not in results, f"refused stream {sid} was answered"
    assert d.wait_exit(60) == 0


# -- memory and allocation -----------------------------------------------------

def test_a_body_larger_than_memory_fails_only_its_request(daemon_factory, test_models):
    d = daemon_factory(test_models, env={"KAVO_EMBEDDERD_MAX_BODY_BYTES": str(2**40),
                                         "KAVO_EMBEDDERD_MAX_BUFFERED_BYTES": str(2**41)}).start().wait_ready()
    s = socket.create_connection(("127.0.0.1", d.port))
    s.sendall(f"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: {2**39}\r\n\r\n{{".encode())
    time.sleep(0.5)
    assert d.proc.poll() is None
    assert d.get("/health").json()["status"] == "ok"
    s.close()
    assert d.rpc("health")["result"]["status"] == "ok"


def test_buffered_bodies_have_one_budget(daemon_factory, test_models):
    budget = 48 << 20
    d = daemon_factory(test_models, env={"KAVO_EMBEDDERD_MAX_BUFFERED_BYTES": str(budget)}).start().wait_ready()
    rss_before = proc_status(d.proc.pid, "VmRSS")
    chunk = b"x" * (1 << 20)
    socks, refused = [], []
    for i in range(6):  # each holds 20 MiB of an unfinished 30 MiB body
        s = socket.create_connection(("127.0.0.1", d.port))
        s.sendall(f"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: {30 << 20}\r\n\r\n".encode())
        try:
            for _ in range(20):
                s.sendall(chunk)
        except OSError:
            pass  # refused and closed while we were still sending
        socks.append(s)
    time.sleep(0.5)
    grown_mib = (proc_status(d.proc.pid, "VmRSS") - rss_before) / 1024
    for s in socks:
        s.settimeout(0.5)
        try:
            status, headers, body = read_http_response(s, timeout=2)
            refused.append((status, headers.get("connection"), json.loads(body)["error"]))
        except (OSError, ConnectionError):
            pass
    assert refused, "no request was refused"
    for status, connection, error in refused:
        assert status == 200 and connection == "close"
        assert error["code"] == -32002 and "KAVO_EMBEDDERD_MAX_BUFFERED_BYTES" in error["message"]
    assert grown_mib < 2.5 * budget / (1 << 20), f"resident set grew by {grown_mib:.0f} MiB"
    for s in socks:
        s.close()
    # The budget comes back once the bodies are gone.
    deadline = time.monotonic() + 10
    while True:
        r = d.post("/rpc", json.dumps({"jsonrpc": "2.0", "id": 1, "method": "embed",
                                       "params": {"texts": ["y" * (5 << 20)], "quality": 1}}))
        if "result" in r.json() or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert "result" in r.json(), r.json()


# -- health and abandoned work -------------------------------------------------

def test_health_and_status_methods_stay_quick_while_inference_saturates(daemon_factory, slow_models):
    d = daemon_factory(slow_models).start().wait_ready()
    # Three clients keep calls of several seconds in flight for as long as the
    # probes run, so the pool stays saturated however fast this machine is, and a
    # probe that had to wait for a call to end would show it.
    stop, lock = threading.Event(), threading.Lock()
    in_flight, statuses = [0], []

    def keep_embedding(i):
        while not stop.is_set():
            with lock:
                in_flight[0] += 1
            try:
                statuses.append(d.post("/rpc", slow_embed(texts=128, id=i), timeout=180).status_code)
            finally:
                with lock:
                    in_flight[0] -= 1

    clients = [in_thread(keep_embedding, i) for i in range(3)]
    time.sleep(0.5)
    probes = [lambda: d.get("/health"), lambda: d.post("/rpc", rpc_body("health")),
              lambda: d.post("/rpc", rpc_body("info"))]
    worst, probes_under_load = 0.0, 0
    for _ in range(10):
        for probe in probes:
            with lock:
                loaded = in_flight[0] > 0
            t = time.monotonic()
            assert probe().status_code == 200
            if loaded:
                probes_under_load += 1
                worst = max(worst, time.monotonic() - t)
        time.sleep(0.1)
    stop.set()
    for t, out in clients:
        t.join(180)
        assert "error" not in out, out.get("error")
    assert statuses and all(s == 200 for s in statuses)
    assert probes_under_load >= 20, f"only {probes_under_load} of 30 probes ran while embed calls were in flight"
    # 250 ms is the aim on an idle 2-core machine, where the slowest probe takes about
    # 15 ms (also with two CPU hogs beside it); a probe that waits for a call takes seconds.
    assert worst < 0.75, f"slowest probe took {worst:.2f}s"


def test_a_full_inference_queue_answers_busy(daemon_factory, slow_models):
    d = daemon_factory(slow_models, env={"KAVO_EMBEDDERD_MAX_QUEUED_CALLS": "1"}).start().wait_ready()
    calls = [in_thread(lambda i=i: d.post("/rpc", slow_embed(texts=16, id=i), timeout=180)) for i in range(6)]
    for t, _ in calls:
        t.join(180)
    errors = [out["value"].json().get("error") for _, out in calls]
    busy = [e for e in errors if e]
    assert busy and all(e["code"] == -32002 and "KAVO_EMBEDDERD_MAX_QUEUED_CALLS" in e["message"] for e in busy)
    assert len(busy) < 6
    assert d.rpc("health")["result"]["status"] == "ok"


def send_over_http1(port, body):
    """Sends the request; returns what abandons it."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(raw_post(port, body))
    return s.close


def send_over_http2(port, body):
    conn = H2Connection("127.0.0.1", port)
    sid = conn.post("/rpc", body)

    def abandon():
        conn.sock.sendall(frame(RST_STREAM, 0, sid, struct.pack(">I", 8)))  # CANCEL; the connection stays
    return abandon


@pytest.mark.parametrize("send", [send_over_http1, send_over_http2], ids=["http1-close", "h2-reset"])
def test_work_nobody_waits_for_is_dropped(daemon_factory, slow_models, send):
    # Two texts per run: a call of 128 texts is 64 runs, long beside the moment its clients wait.
    d = daemon_factory(slow_models, env={"KAVO_EMBEDDERD_MAX_BATCH_TOKENS": "512"}).start().wait_ready()
    body = slow_embed(texts=128)
    start = wait_cpu_settled(d.proc.pid)
    assert d.post("/rpc", body, timeout=180).status_code == 200
    one_call = wait_cpu_settled(d.proc.pid) - start

    # Six calls: some start running, the rest wait in the queue; then every client leaves.
    abandons = [send(d.port, body) for _ in range(6)]
    time.sleep(0.3)
    for abandon in abandons:
        abandon()
    abandoned = wait_cpu_settled(d.proc.pid) - start - one_call
    # Without cancellation this is six calls' worth.
    assert abandoned < 1.5 * one_call, f"abandoned calls cost {abandoned:.1f}s of CPU, one call {one_call:.1f}s"
    assert d.rpc("health")["result"]["status"] == "ok"


# -- hostile HTTP/2 flow control and connection counts --------------------------

def test_an_answer_the_client_never_takes_is_dropped_despite_pings(daemon_factory, test_models):
    d = daemon_factory(test_models, env={"KAVO_EMBEDDERD_REQUEST_TIMEOUT_SECS": "2"}).start().wait_ready()
    s = socket.create_connection(("127.0.0.1", d.port))
    s.sendall(PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0)))
    body = rpc_body("embed", {"texts": ["a b c"] * 200, "quality": 2})
    block = b"".join(hpack_literal(k, v) for k, v in [
        (":method", "POST"), (":scheme", "http"), (":path", "/rpc"), (":authority", "x"),
        ("content-length", str(len(body)))])
    s.sendall(frame(HEADERS, END_HEADERS, 1, block) + frame(DATA, END_STREAM, 1, body))
    s.settimeout(0.5)
    closed_after = None
    started = time.monotonic()
    while time.monotonic() - started < 20:
        try:
            s.sendall(frame(PING, 0, 0, b"12345678"))
            while True:
                data = s.recv(65536)
                if not data:
                    closed_after = time.monotonic() - started
                    break
        except socket.timeout:
            continue
        except OSError:
            closed_after = time.monotonic() - started
        if closed_after is not None:
            break
    s.close()
    assert closed_after is not None, "the connection was kept open by pings"
    assert d.get("/health").status_code == 200


def test_descriptor_limit_is_raised_to_the_hard_limit(daemon_factory, test_models):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard <= 256:
        pytest.skip("the hard descriptor limit is too low to tell")
    d = daemon_factory(test_models)
    d.start_with = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    d._out = open(d.workdir / "stdout.log", "wb")
    d._err = open(d.workdir / "stderr.log", "wb")
    d.proc = subprocess.Popen([str(__import__("conftest").DAEMON_BIN)], env=d.env, cwd=d.workdir,
                              stdin=subprocess.DEVNULL, stdout=d._out, stderr=d._err, preexec_fn=d.start_with)
    d.wait_ready()
    limits = open(f"/proc/{d.proc.pid}/limits").read()
    line = next(l for l in limits.splitlines() if l.startswith("Max open files"))
    assert line.split()[3:5] == [str(hard), str(hard)], line


def test_at_the_connection_cap_the_oldest_idle_connection_makes_room(daemon_factory, test_models):
    d = daemon_factory(test_models, env={"KAVO_EMBEDDERD_MAX_CONNECTIONS": "20"}).start().wait_ready()
    idle = []
    for i in range(30):  # one answered request each, then idle keep-alive
        s = socket.create_connection(("127.0.0.1", d.port))
        s.sendall(raw_post(d.port, rpc_body("health", id=i)))
        assert read_http_response(s)[0] == 200
        idle.append(s)
    assert d.get("/health").status_code == 200
    closed = []
    for s in idle:
        s.settimeout(0.2)
        try:
            closed.append(s.recv(1) == b"")
        except socket.timeout:
            closed.append(False)
        except OSError:
            closed.append(True)
        s.close()
    # At most the cap stays open; the newest are kept, the oldest go. (Which
    # old one goes first follows when each became idle, which a loaded machine
    # can shuffle by a few places.)
    assert closed.count(False) <= 20, closed
    assert not any(closed[-5:]), closed
    assert closed[:15].count(True) >= 8, closed


@pytest.mark.parametrize("threads, warned", [("64", True), ("1", False)])
def test_more_intra_op_threads_than_cpus_is_warned_once(daemon_factory, test_models, threads, warned):
    d = daemon_factory(test_models, env={"KAVO_EMBEDDERD_INTRA_THREADS": threads}).start().wait_ready()
    lines = [l for l in d.stderr.splitlines() if "but this process may use" in l]
    assert len(lines) == (1 if warned else 0), d.stderr
    if warned:
        assert "KAVO_EMBEDDERD_INTRA_THREADS is 64" in lines[0]
