"""Connections under hostile or unlucky timing: slow request heads at the
connection cap, the moment the daemon turns ready, keep-alive clients at
shutdown, and clients that never read their answers."""
import json
import select
import signal
import socket
import struct
import threading
import time

import requests

from h2c_client import (DATA, END_HEADERS, END_STREAM, HEADERS, PREFACE, SETTINGS, SETTINGS_INITIAL_WINDOW_SIZE,
                        H2Connection, frame, hpack_literal)
from test_robustness_http import proc_status, raw_post, read_http_response, rpc_body

HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"


def probe_health(port, timeout):
    """One /health on a fresh connection: True when answered 200."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(HEALTH)
            return read_http_response(s, timeout=timeout)[0] == 200
    except (OSError, ConnectionError, ValueError):
        return False


class SlowHeads:
    """`count` clients that each send a request head one byte at a time and never
    finish it; a client whose connection is closed connects again."""

    HEAD = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 4096

    def __init__(self, port, count, byte_every=0.2):
        self.port, self.count, self.byte_every = port, count, byte_every
        self.stop = threading.Event()
        self.reconnects = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def connect(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=2)
            s.setblocking(False)
            return [s, 0]
        except OSError:
            return None

    def run(self):
        clients = [self.connect() for _ in range(self.count)]
        while not self.stop.is_set():
            for i, c in enumerate(clients):
                if c is None:
                    clients[i] = self.connect()
                    self.reconnects += 1
                    continue
                s, sent = c
                try:
                    readable, _, _ = select.select([s], [], [], 0)
                    if readable and not s.recv(4096):
                        raise ConnectionError("closed")
                    s.send(self.HEAD[sent:sent + 1])
                    c[1] = (sent + 1) % len(self.HEAD)
                except OSError:
                    s.close()
                    clients[i] = None
            self.stop.wait(self.byte_every)
        for c in clients:
            if c:
                c[0].close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(10)


# -- the connection cap ----------------------------------------------------------

def test_slow_heads_at_the_connection_cap_cannot_keep_health_probes_out(daemon_factory, test_models):
    cap = 16
    d = daemon_factory(test_models, env={"KAVO_EMBEDDERD_MAX_CONNECTIONS": str(cap)}).start().wait_ready()
    with SlowHeads(d.port, 2 * cap) as flood:
        time.sleep(1.0)  # the cap is full of unfinished heads
        started = last = time.monotonic()
        worst_gap, answered = 0.0, 0
        while time.monotonic() - started < 8:
            if probe_health(d.port, timeout=2.5):
                now = time.monotonic()
                worst_gap, last = max(worst_gap, now - last), now
                answered += 1
            time.sleep(0.1)
        worst_gap = max(worst_gap, time.monotonic() - last)
    assert answered > 0 and worst_gap <= 2.5, f"{answered} probes answered, longest wait {worst_gap:.1f}s"
    assert flood.reconnects > 0, "no slow head was ever closed: the cap was not reached"


# -- the switch to the final router ------------------------------------------------

def poll_until_ok(d, timeout=60):
    """Polls /health on fresh connections until it reads "ok"; a refusal after the
    first answer is recorded. Returns the refusals seen."""
    answered_once, refusals = False, []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", d.port), timeout=5) as s:
                s.sendall(HEALTH)
                status, _, body = read_http_response(s, timeout=5)
        except ConnectionRefusedError:
            if answered_once:
                refusals.append("health poll refused")
            else:
                time.sleep(0.005)  # not listening yet
            continue
        answered_once = True
        if status == 200 and json.loads(body)["status"] == "ok":
            return refusals
    raise AssertionError("the daemon never turned ready")


def test_a_client_acting_on_ok_at_once_is_never_refused(daemon_factory, test_models, tmp_path):
    embed = rpc_body("embed", {"texts": ["hello"], "quality": 1})
    # One model cache for every start keeps each start short.
    env = {"KAVO_EMBEDDERD_MODEL_CACHE_DIR": str(tmp_path / "model-cache")}
    failures = []
    for i in range(24):
        d = daemon_factory(test_models, env=env, name=f"start{i}").start()
        failures += poll_until_ok(d)
        try:
            r = requests.post(d.url("/rpc"), data=embed, timeout=30)
            if r.status_code != 200 or "result" not in r.json():
                failures.append(f"start {i}: embed answered {r.status_code} {r.text[:100]}")
        except requests.ConnectionError as e:
            failures.append(f"start {i}: embed refused: {e}")
        d.stop()
    assert not failures, failures


# -- keep-alive clients at shutdown --------------------------------------------------

def keep_alive_connections(port, count):
    """`count` connections that have each been answered once and stay open."""
    out = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(raw_post(port, rpc_body("health", id=i)))
        status, headers, _ = read_http_response(s)
        assert status == 200 and headers.get("connection") != "close"
        out.append(s)
    return out


def test_keep_alive_requests_written_just_after_sigterm_are_answered(daemon_factory, test_models):
    outcomes = {}
    for delay_ms in (0, 5, 20):
        d = daemon_factory(test_models, name=f"delay{delay_ms}").start().wait_ready()
        conns = keep_alive_connections(d.port, 4)
        d.signal(signal.SIGTERM)
        time.sleep(delay_ms / 1000)
        for i, s in enumerate(conns):
            s.sendall(raw_post(d.port, rpc_body("health", id=100 + i)))
        for i, s in enumerate(conns):
            try:
                status, headers, body = read_http_response(s, timeout=10)
                outcomes[(delay_ms, i)] = (status, headers.get("connection"), json.loads(body)["id"])
                s.settimeout(10)
                assert s.recv(1) == b"", "the connection stayed open after its answer at shutdown"
            except (OSError, ConnectionError) as e:
                outcomes[(delay_ms, i)] = f"no answer: {e}"
            s.close()
        # A connection made now is refused or answered; never left without either.
        try:
            with socket.create_connection(("127.0.0.1", d.port), timeout=5) as s:
                s.sendall(HEALTH)
                outcomes[(delay_ms, "new")] = read_http_response(s, timeout=10)[:2]
        except ConnectionRefusedError:
            pass
        except (OSError, ConnectionError) as e:
            outcomes[(delay_ms, "new")] = f"no answer: {e}"
        assert d.wait_exit(30) == 0
    for key, outcome in outcomes.items():
        if key[1] == "new":
            assert not isinstance(outcome, str) and outcome[0] == 200, (key, outcome)
        else:
            # Answered, and then closed (checked above). The answer says
            # Connection: close unless the daemon read the request before it
            # saw the signal, which a loaded machine can delay by some ms.
            assert not isinstance(outcome, str), (key, outcome)
            status, connection, id_ = outcome
            assert status == 200 and id_ == 100 + key[1] and connection in ("close", None), (key, outcome)


# -- answers nobody takes ----------------------------------------------------------

def pool_idle(d, timeout=60):
    """Until no call waits for or runs on the inference pool."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = d.get("/metrics").text
        gauges = [l for l in text.splitlines() if l.startswith(("kavo_embedderd_inference_jobs_queued",
                                                                "kavo_embedderd_inference_jobs_running"))]
        assert gauges, "no pool gauges in /metrics"
        if all(float(l.split()[-1]) == 0 for l in gauges):
            return
        time.sleep(0.05)
    raise AssertionError("the pool stayed busy")


def http1_non_reader(port, body):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(raw_post(port, body))
    return s


def http2_non_reader(port, body):
    """A stream window of 0: not one byte of the answer may be sent."""
    s = socket.create_connection(("127.0.0.1", port))
    out = PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0))
    block = b"".join(hpack_literal(k, v) for k, v in [
        (":method", "POST"), (":scheme", "http"), (":path", "/rpc"), (":authority", "x"),
        ("content-length", str(len(body)))])
    out += frame(HEADERS, END_HEADERS, 1, block)
    for i in range(0, len(body), 16384):
        chunk = body[i:i + 16384]
        out += frame(DATA, END_STREAM if i + len(chunk) == len(body) else 0, 1, chunk)
    s.sendall(out)
    return s


def test_answers_nobody_reads_are_held_under_their_budget(daemon_factory, test_models):
    budget = 8 << 20
    d = daemon_factory(test_models, env={"KAVO_EMBEDDERD_MAX_BUFFERED_ANSWER_BYTES": str(budget),
                                         "KAVO_EMBEDDERD_MAX_INPUTS": "8192"}).start().wait_ready()
    # A 40 KB request whose answer is about 4 MiB.
    big = rpc_body("embed", {"texts": ["a"] * 8192, "quality": 4})
    rss_before = proc_status(d.proc.pid, "VmRSS")
    held = []
    for send in [http2_non_reader] * 10 + [http1_non_reader] * 10:
        held.append(send(d.port, big))
        pool_idle(d)
    grown_mib = (proc_status(d.proc.pid, "VmRSS") - rss_before) / 1024
    # New work is answered busy while the answers stay, on every route and protocol.
    r = d.post("/rpc", rpc_body("embed", {"texts": ["b"], "quality": 1}))
    assert r.json().get("error", {}).get("code") == -32002, r.text
    r = d.post("/v1/embeddings", json.dumps({"model": "bge-small-en-v1.5", "input": "b"}))
    assert r.status_code == 503, r.text
    h2 = H2Connection("127.0.0.1", d.port)
    sid = h2.post("/rpc", rpc_body("health"))
    result = h2.collect([sid])[sid]
    assert result.reset == 7, vars(result)  # REFUSED_STREAM: safe to retry
    h2.close()
    assert d.get("/health").status_code == 200
    # The budget, an answer that may pass it, and what the allocator keeps of the
    # buffers the answers were built in (about 28 MiB in all here); without the
    # budget the twenty answers alone hold 86 MB.
    assert grown_mib < budget / (1 << 20) + 40, f"resident set grew by {grown_mib:.0f} MiB"
    for s in held:
        s.close()
    deadline = time.monotonic() + 10
    while "result" not in d.post("/rpc", rpc_body("embed", {"texts": ["b"], "quality": 1})).json():
        assert time.monotonic() < deadline, "the answer budget did not come back"
        time.sleep(0.1)
