"""Three replicas behind HAProxy (deploy/haproxy/kavo_embedderd.cfg) under a
steady mixed load over HTTP/1.1 keep-alive and h2c, restarted one at a time
with SIGTERM: no request may fail and no answer may be cut short."""
import csv
import io
import itertools
import json
import os
import shutil
import signal
import subprocess
import threading
import time

import pytest
import requests

from conftest import REPO, Daemon, free_port
from h2c_client import H2Connection

HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
CONFIG = REPO / "deploy" / "haproxy" / "kavo_embedderd.cfg"
REPLICAS = 3

pytestmark = pytest.mark.skipif(not os.path.exists(HAPROXY), reason="haproxy is not installed (scripts/setup)")

TEXTS = ["the quick brown fox", "jumps over the lazy dog", "a third text for good measure"]
DOCS = [{"id": f"d{i}", "text": f"document {i} about cats and dogs"} for i in range(6)]
DIMENSIONS = {1: 384, 2: 384, 3: 768, 4: 768}
# One round of the mix; every call is read-only, as a load balancer's replay needs.
CALLS = [("health", None), ("info", None)] + [("embed", {"texts": TEXTS, "quality": q}) for q in (1, 2, 3, 4)] + [
    ("rerank", {"query": "cats", "docs": DOCS, "top_k": 3})]


def check_answer(method, params, rpc_id, status, body):
    """None for a complete, correct answer; else what was wrong with it."""
    if status != 200:
        return f"HTTP status {status}: {body[:200]!r}"
    try:
        reply = json.loads(body)
    except ValueError:
        return f"not complete JSON ({len(body)} bytes): {body[-120:]!r}"
    if reply.get("id") != rpc_id:
        return f"id {reply.get('id')!r} where {rpc_id} was sent"
    if "result" not in reply:
        return f"no result: {str(reply)[:200]}"
    r = reply["result"]
    if method == "embed":
        # The generated test graphs are narrower than the catalogue's dimensions.
        widths = {len(e["values"]) for e in r["embeddings"]}
        if len(r["embeddings"]) != len(TEXTS) or r["dimensions"] != DIMENSIONS[params["quality"]] or len(
                widths) != 1 or 0 in widths:
            return f"embed result of the wrong shape: {str(r)[:200]}"
    elif method == "rerank":
        if len(r) != 3:
            return f"rerank gave {len(r)} hits"
    elif method == "health" and r.get("status") != "ok":
        return f"health result {r}"
    return None


class Load:
    """Clients that run until stopped and write down every request and every failure."""

    def __init__(self):
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.ids = itertools.count(1)
        self.sent = {"http/1.1": 0, "h2c": 0}
        self.failures = []  # (protocol, method, seconds since start, what)
        self.started = time.monotonic()
        self.threads = []

    def record(self, protocol, method, problem):
        with self.lock:
            self.sent[protocol] += 1
            if problem:
                self.failures.append((protocol, method, round(time.monotonic() - self.started, 2), problem))

    def request(self, method, params):
        rpc_id = next(self.ids)
        req = {"jsonrpc": "2.0", "id": rpc_id, "method": method}
        if params is not None:
            req["params"] = params
        return rpc_id, json.dumps(req).encode()

    def http1_client(self, url):
        session = requests.Session()  # keep-alive: one connection while the balancer keeps it
        for method, params in itertools.cycle(CALLS):
            if self.stop.is_set():
                break
            rpc_id, body = self.request(method, params)
            try:
                r = session.post(url, data=body, headers={"Content-Type": "application/json"}, timeout=60)
                problem = check_answer(method, params, rpc_id, r.status_code, r.content)
            except requests.RequestException as e:
                problem = f"{type(e).__name__}: {e}"
            self.record("http/1.1", method, problem)
        session.close()

    def h2c_client(self, port):
        """One connection, four streams in flight at a time; reconnects only after a failure."""
        conn = None
        calls = itertools.cycle(CALLS)
        while not self.stop.is_set():
            batch = [next(calls) for _ in range(4)]
            try:
                if conn is None:
                    conn = H2Connection("127.0.0.1", port)
                sent = {}
                for method, params in batch:
                    rpc_id, body = self.request(method, params)
                    sent[conn.post("/rpc", body)] = (method, params, rpc_id)
                results = conn.collect(list(sent))
                broken = None
            except ConnectionError as e:
                results = getattr(e, "results", {})
                broken = str(e)
                if conn:
                    conn.close()
                conn = None
            except OSError as e:  # could not connect or send at all
                for method, _ in batch:
                    self.record("h2c", method, f"{type(e).__name__}: {e}")
                conn = None
                time.sleep(0.1)
                continue
            for sid, (method, params, rpc_id) in sent.items():
                r = results.get(sid)
                if r is None or not r.complete:
                    what = f"stream reset with code {r.reset}" if r is not None and r.reset is not None else \
                        f"stream not finished ({len(r.body) if r else 0} bytes): {broken}"
                    self.record("h2c", method, what)
                else:
                    self.record("h2c", method, check_answer(method, params, rpc_id, int(r.status or 0), r.body))
        if conn:
            conn.close()

    def start(self, h1_url, h2_ports):
        self.threads = [threading.Thread(target=self.http1_client, args=(h1_url,)) for _ in range(2)]
        self.threads += [threading.Thread(target=self.h2c_client, args=(p,)) for p in h2_ports]
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=90)


class Balancer:
    def __init__(self, workdir, replica_ports):
        self.port, self.h2c_port, self.stats_port = free_port(), free_port(), free_port()
        env = dict(os.environ,
                   KAVO_LB_BIND=f"127.0.0.1:{self.port}",
                   KAVO_LB_H2C_BIND=f"127.0.0.1:{self.h2c_port}",
                   KAVO_LB_STATS_BIND=f"127.0.0.1:{self.stats_port}")
        for i, port in enumerate(replica_ports, 1):
            env[f"KAVO_REPLICA{i}"] = f"127.0.0.1:{port}"
        self.log_path = workdir / "haproxy.log"
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([HAPROXY, "-db", "-f", str(CONFIG)], env=env, cwd=workdir,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    def server_states(self):
        """{"replica1": "UP", ...} from the stats page."""
        text = requests.get(f"http://127.0.0.1:{self.stats_port}/stats;csv", timeout=5).text
        rows = csv.DictReader(io.StringIO(text.lstrip("# ")))
        return {r["svname"]: r["status"] for r in rows if r["pxname"] == "kavo_embedderd_replicas"
                and r["svname"].startswith("replica")}

    def wait_until(self, replica, state, timeout=60):
        deadline = time.monotonic() + timeout
        states = {}
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"haproxy exited with {self.proc.returncode}:\n{self.log_path.read_text()}")
            try:
                states = self.server_states()
                if states.get(replica) == state:
                    return
            except requests.RequestException:
                pass
            time.sleep(0.1)
        raise AssertionError(f"{replica} not {state} after {timeout}s: {states}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.log.close()


@pytest.fixture
def cluster(tmp_path, test_models):
    ports = [free_port() for _ in range(REPLICAS)]
    env = {"KAVO_EMBEDDERD_INTRA_THREADS": "1"}  # three replicas share two cores
    replicas = [Daemon(tmp_path / f"replica{i + 1}", test_models, env=env, port=p).start()
                for i, p in enumerate(ports)]
    lb = Balancer(tmp_path, ports)
    made = list(replicas)

    def restart(i):
        new = Daemon(tmp_path / f"replica{i + 1}-again", test_models, env=env, port=ports[i]).start()
        made.append(new)
        replicas[i] = new
        return new

    try:
        for d in replicas:
            d.wait_ready()
        for i in range(REPLICAS):
            lb.wait_until(f"replica{i + 1}", "UP")
        yield lb, replicas, restart
    finally:
        lb.stop()
        for d in made:
            d.stop()


def test_rolling_restart_loses_no_request(cluster):
    lb, replicas, restart = cluster
    load = Load()
    load.start(f"http://127.0.0.1:{lb.port}/rpc", [lb.port, lb.h2c_port])
    try:
        time.sleep(1.0)
        for i in range(REPLICAS):
            old = replicas[i]
            old.signal(signal.SIGTERM)
            code = old.wait_exit(timeout=60)
            assert code == 0, f"replica{i + 1} exited with {code}:\n{old.stderr}"
            restart(i).wait_ready()
            lb.wait_until(f"replica{i + 1}", "UP")
        time.sleep(1.0)
    finally:
        load.finish()

    by_protocol = {p: sum(1 for f in load.failures if f[0] == p) for p in load.sent}
    summary = "\n".join(f"{p} {m} at {t}s: {what}" for p, m, t, what in load.failures[:40])
    assert all(n > 50 for n in load.sent.values()), f"too little load to show anything: {load.sent}"
    assert not load.failures, f"failed of sent {load.sent}: {by_protocol}\n{summary}"
