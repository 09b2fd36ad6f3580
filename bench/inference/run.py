#!/usr/bin/python3
"""The daemon's benchmarks at full model size, each measured side by side with its
reference in the same run, printed as one table of ratios.

    run.py --build BUILD_DIR --models MODELS_DIR [--reps N] [--churn N] [--seconds S] [--skip-other]

- inference: embed (quality 1-4 at batch 1, 8, 32) and rerank (1, 8, 32 documents)
  through the daemon over one keep-alive HTTP/1.1 connection, against a bare
  session run of the same graph on the same token matrices (inference_bench e2e),
  at the configured intra-op thread count and again at one thread per core;
- HTTP: the JSON-RPC health call under wrk (HTTP/1.1) and h2load (h2c) against
  nginx serving a static file of the same bytes on another loopback port;
- routes: POST /v1/embeddings against JSON-RPC embed with the same 32 texts to
  the same model, and the health rate with a /metrics scraper running against
  the same rate without one (plus the daemon's CPU time per scrape);
- memory: resident set once all five models are loaded, against the model files;
  after a warm-up and after N mixed requests;
- start-up: process start to the first JSON-RPC answer with the optimised
  graphs saved by an earlier start, against the slowest model loaded alone the
  same way in a fresh process; the first start (which saves them) and a start
  without the model cache, with their resident sets; the proportional set
  size (PSS) of two daemons sharing the saved graphs;
- knobs: intra-op threads and length bucketing on calls of mixed lengths;
- unless --skip-other: the tokenizer and HTTP-layer benchmarks of bench/tokenizer
  and bench/http, whose ratios join the table.

Every server started here is stopped here; all traffic stays on 127.0.0.1.
"""
import argparse
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MODEL_FILES = ["bge-small/model.int8.onnx", "bge-small/model.onnx", "bge-base/model.int8.onnx",
               "bge-base/model.onnx", "bge-reranker-base/model.onnx"]
QUALITY_NAMES = {1: "small int8", 2: "small fp32", 3: "base int8", 4: "base fp32"}
HEALTH_REQUEST = b'{"jsonrpc":"2.0","method":"health","id":1}'


LOG_START = time.monotonic()


def log(msg):
    """A progress line with the seconds since this script started."""
    print(f"[bench {time.monotonic() - LOG_START:5.0f}s] {msg}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_corpus(path):
    """Deterministic texts from the embedders' vocabulary: short queries,
    sentence-length texts, long passages and short documents to rerank."""
    vocab = json.loads((ROOT / "tests/fixtures/tokenizers/bge/tokenizer.json").read_text())["model"]["vocab"]
    words = sorted(w for w, i in vocab.items() if 2000 <= i and w.isalpha() and w.isascii() and len(w) >= 3)
    rng = random.Random(8)

    def text(lo, hi):
        return " ".join(rng.choice(words) for _ in range(rng.randint(lo, hi))).capitalize() + "."

    corpus = {
        "queries": [text(4, 9) for _ in range(200)],
        "sentences": [text(14, 20) for _ in range(64)],
        "passages": [text(90, 160) for _ in range(60)],
        "documents": [text(5, 9) for _ in range(64)],
    }
    path.write_text(json.dumps(corpus))


def run_json_lines(cmd, env=None, timeout=900):
    out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, timeout=timeout, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def pss_mb(pid):
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("no Pss")


def rss_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


class Daemon:
    def __init__(self, binary, models, work, env_extra):
        self.port = free_port()
        home = work / "home"
        home.mkdir(exist_ok=True)
        self.env = dict(os.environ, HOME=str(home), EMBEDDER_MODELS=str(models), KAVO_EMBEDDERD_PORT=str(self.port),
                        KAVO_PROC_SOCKET=str(work / "no-process-manager.sock"), NO_COLOR="1", **env_extra)
        self.binary = binary
        self.work = work
        self.proc = None

    def start(self, timeout=300):
        """Starts the daemon; returns seconds from process start to the first JSON-RPC answer."""
        out = open(self.work / "daemon.out", "wb")
        err = open(self.work / "daemon.err", "wb")
        t0 = time.monotonic()
        self.proc = subprocess.Popen([str(self.binary)], env=self.env, cwd=self.work, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err)
        deadline = t0 + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"daemon exited: {(self.work / 'daemon.err').read_text()[-2000:]}")
            try:
                status, _ = self.post(HEALTH_REQUEST, timeout=5)
                if status == 200:
                    return time.monotonic() - t0
            except OSError:
                pass
            time.sleep(0.02)
        raise RuntimeError("daemon did not become ready")

    def post(self, body, timeout=60):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request("POST", "/rpc", body=body, headers={"Content-Type": "application/json"})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


class Nginx:
    """nginx serving one static file over HTTP/1.1 and h2c on two loopback ports."""

    def __init__(self, work, body, workers):
        self.dir = work / "nginx"
        www = self.dir / "www"
        (self.dir / "body").mkdir(parents=True)
        www.mkdir()
        (www / "health.json").write_bytes(body)
        # nginx workers may run as another user: they must be able to read the file.
        for p in (work, self.dir, www):
            p.chmod(0o755)
        (www / "health.json").chmod(0o644)
        self.h1, self.h2 = free_port(), free_port()
        conf = self.dir / "nginx.conf"
        conf.write_text(f"""worker_processes {workers};
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {self.dir}/body;
  default_type application/json;
  keepalive_requests 1000000;
  server {{ listen 127.0.0.1:{self.h1}; root {www}; }}
  server {{ listen 127.0.0.1:{self.h2} http2; root {www}; }}
}}
""")
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        subprocess.run([binary, "-c", str(conf), "-e", str(self.dir / "error.log")], check=True,
                       stderr=subprocess.DEVNULL)
        for _ in range(50):
            try:
                socket.create_connection(("127.0.0.1", self.h1), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)

    def stop(self):
        pid_file = self.dir / "nginx.pid"
        if pid_file.exists():
            pid = int(pid_file.read_text().strip())
            os.kill(pid, signal.SIGQUIT)
            for _ in range(100):
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)


def wrk(url, seconds, conns, lua=None):
    cmd = ["wrk", "-t1", f"-c{conns}", f"-d{seconds}s", "--latency"] + (["-s", str(lua)] if lua else []) + [url]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True, timeout=seconds + 30).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        log(f"wrk saw errors: {url}: " + " ".join(l for l in out.splitlines() if "Non-2xx" in l or "Socket" in l))
    rps = float(re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M).group(1))
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)$", out, re.M)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    return rps, float(p99.group(1)) * scale


def h2load(url, seconds, conns, streams, work, data=None):
    log_file = work / "h2load.log"
    log_file.unlink(missing_ok=True)
    cmd = ["h2load", "-t1", f"-c{conns}", f"-m{streams}", f"-D{seconds}", f"--log-file={log_file}"]
    if data:
        cmd += ["-d", str(data), "-H", "content-type: application/json"]
    out = subprocess.run(cmd + [url], check=True, stdout=subprocess.PIPE, text=True, timeout=seconds + 30).stdout
    if not re.search(r" 0 failed, 0 errored", out) or not re.search(r" 0 4xx, 0 5xx", out):
        log(f"h2load saw failures: {url}")
    rps = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
    durations = sorted(int(line.split("\t")[2]) for line in log_file.read_text().splitlines() if line.strip())
    p99 = durations[max(0, int(len(durations) * 0.99) - 1)] / 1000.0 if durations else float("nan")
    return rps, p99


def bench_http(daemon, work, seconds, conns, streams):
    status, body = daemon.post(HEALTH_REQUEST)
    assert status == 200 and b'"result"' in body, body
    nginx = Nginx(work, body, os.cpu_count() or 1)
    try:
        lua = work / "post.lua"
        lua.write_text('wrk.method = "POST"\nwrk.body = \'%s\'\nwrk.headers["Content-Type"] = "application/json"\n'
                       % HEALTH_REQUEST.decode())
        req = work / "request.json"
        req.write_bytes(HEALTH_REQUEST)
        ours_url = f"http://127.0.0.1:{daemon.port}/rpc"
        wrk(ours_url, 1, conns, lua)  # warm-up
        wrk(f"http://127.0.0.1:{nginx.h1}/health.json", 1, conns)
        res = {
            "bytes": len(body),
            "h1_ours": wrk(ours_url, seconds, conns, lua),
            "h1_nginx": wrk(f"http://127.0.0.1:{nginx.h1}/health.json", seconds, conns),
            "h2_ours": h2load(ours_url, seconds, conns, streams, work, req),
            "h2_nginx": h2load(f"http://127.0.0.1:{nginx.h2}/health.json", seconds, conns, streams, work),
        }
    finally:
        nginx.stop()
    return res


def timed_post(conn, path, body):
    t0 = time.perf_counter()
    conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    data = r.read()
    ms = (time.perf_counter() - t0) * 1000
    if r.status != 200:
        raise RuntimeError(f"{path}: {r.status} {data[:200]!r}")
    return ms


def bench_embeddings_route(daemon, corpus, reps):
    """POST /v1/embeddings against JSON-RPC embed at batch 32: the same texts to
    the same model, each on its own keep-alive connection, timed in alternating
    blocks of five after a warm-up; medians in ms per quality."""
    texts = json.loads(corpus.read_text())["sentences"][:32]
    out = []
    for quality, model in ((2, "bge-small-en-v1.5"), (4, "bge-base-en-v1.5")):
        rpc_body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "embed",
                               "params": {"texts": texts, "quality": quality}}).encode()
        v1_body = json.dumps({"model": model, "input": texts}).encode()
        rpc = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=120)
        v1 = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=120)
        try:
            for _ in range(2):
                timed_post(rpc, "/rpc", rpc_body)
                timed_post(v1, "/v1/embeddings", v1_body)
            rpc_ms, v1_ms = [], []
            while len(rpc_ms) < reps:
                for conn, path, body, into in ((rpc, "/rpc", rpc_body, rpc_ms), (v1, "/v1/embeddings", v1_body, v1_ms)):
                    time.sleep(0.15)  # the runtime's spinning threads park between blocks
                    into.extend(timed_post(conn, path, body) for _ in range(5))
        finally:
            rpc.close()
            v1.close()
        out.append({"quality": quality, "model": model, "reps": len(rpc_ms),
                    "rpc_ms": statistics.median(rpc_ms), "v1_ms": statistics.median(v1_ms)})
    return out


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Scraper:
    """GET /metrics at a fixed rate on one keep-alive connection, in a thread."""

    def __init__(self, port, per_second):
        self.port, self.period, self.count = port, 1.0 / per_second, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        next_at = time.monotonic()
        while not self.stop.is_set():
            conn.request("GET", "/metrics")
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                raise RuntimeError(f"/metrics answered {r.status}")
            self.count += 1
            next_at += self.period
            self.stop.wait(max(0.0, next_at - time.monotonic()))
        conn.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(30)


def bench_metrics_cost(daemon, work, seconds, conns, per_second=10):
    """The health rate (wrk, HTTP/1.1) with a /metrics scraper at `per_second`
    against the rate without, in alternating runs; and the daemon's CPU time per
    scrape and per health call, which bound the cost at any scrape rate."""
    lua = work / "post.lua"
    url = f"http://127.0.0.1:{daemon.port}/rpc"
    wrk(url, 1, conns, lua)  # warm-up
    without, with_scraper, scrapes = [], [], 0
    cpu0 = cpu_seconds(daemon.proc.pid)
    for _ in range(2):
        without.append(wrk(url, seconds, conns, lua)[0])
        with Scraper(daemon.port, per_second) as s:
            with_scraper.append(wrk(url, seconds, conns, lua)[0])
        scrapes += s.count
    health_calls = (sum(without) + sum(with_scraper)) * seconds
    health_cpu = (cpu_seconds(daemon.proc.pid) - cpu0) / health_calls  # scrapes are a small part of it
    busy_share = (cpu_seconds(daemon.proc.pid) - cpu0) / (4 * seconds)  # daemon CPU-seconds per second under wrk
    conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=30)
    n = 500
    cpu0 = cpu_seconds(daemon.proc.pid)
    for _ in range(n):
        conn.request("GET", "/metrics")
        r = conn.getresponse()
        size = len(r.read())
    scrape_cpu = (cpu_seconds(daemon.proc.pid) - cpu0) / n
    conn.close()
    return {"without": statistics.mean(without), "with": statistics.mean(with_scraper), "per_second": per_second,
            "scrapes": scrapes, "scrape_cpu_us": scrape_cpu * 1e6, "health_cpu_us": health_cpu * 1e6,
            "busy_share": busy_share, "bytes": size}


def print_table(rows, notes):
    """The rows (measure, ours, reference, ratio, goal) aligned, then the notes."""
    header = ("measure", "ours", "reference", "ratio", "goal")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(5)]
    fmt = "  ".join(f"{{:{'<' if i == 0 else '>'}{w}}}" for i, w in enumerate(widths))
    print(fmt.format(*header))
    for r in rows:
        print(fmt.format(*r))
    for n in notes:
        print("- " + n)


def other_benchmarks(build):
    """Ratios from bench/tokenizer and bench/http, run as their owners wrote them."""
    rows = []
    try:
        out = subprocess.run(["bash", str(ROOT / "bench/tokenizer/run.sh"), str(build), "3"], check=True,
                             stdout=subprocess.PIPE, text=True, timeout=600).stdout
        for line in out.splitlines():
            m = re.match(r"^(\w+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)x$", line.strip())
            if m:
                rows.append((f"tokenizer {m.group(1)}, 1 thread (tokens/s)", f"{float(m.group(2)):.0f}",
                             f"{float(m.group(3)):.0f} (reference library)", f"{float(m.group(4)):.2f}", ""))
    except (subprocess.SubprocessError, OSError) as e:
        log(f"tokenizer benchmark failed: {e}")
    try:
        out = subprocess.run(["bash", str(ROOT / "bench/http/run.sh")], check=True, stdout=subprocess.PIPE,
                             text=True, timeout=600, env=dict(os.environ, BUILD_DIR=str(build), REBUILD="0")).stdout
        for line in out.splitlines():
            m = re.match(r"^(http/1\.1|h2c)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)$", line.strip())
            if m:
                rows.append((f"HTTP layer alone, {m.group(1)} (req/s)", f"{float(m.group(2)):.0f}",
                             f"{float(m.group(4)):.0f} (nginx)", m.group(6), ""))
    except (subprocess.SubprocessError, OSError) as e:
        log(f"HTTP layer benchmark failed: {e}")
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, type=Path)
    ap.add_argument("--models", required=True, type=Path)
    ap.add_argument("--reps", type=int, default=5, help="timed pairs at batch 32 (x2 at 8, x4 at 1)")
    ap.add_argument("--knob-reps", type=int, default=2)
    ap.add_argument("--churn", type=int, default=5000)
    ap.add_argument("--seconds", type=int, default=5, help="per wrk/h2load run")
    ap.add_argument("--conns", type=int, default=50)
    ap.add_argument("--streams", type=int, default=10)
    ap.add_argument("--skip-other", action="store_true")
    args = ap.parse_args()
    args.build, args.models = args.build.resolve(), args.models.resolve()

    daemon_bin = args.build / "src/kavo_embedderd/main/kavo_embedderd"
    bench_bin = args.build / "bench/inference/inference_bench"
    started = time.monotonic()
    rows = []  # (measure, ours, reference, ratio, goal)
    notes = []
    with tempfile.TemporaryDirectory(prefix="kavo-bench-") as tmp:
        work = Path(tmp)
        corpus = work / "corpus.json"
        make_corpus(corpus)
        threads = os.environ.get("KAVO_EMBEDDERD_INTRA_THREADS", "4")

        # Same warm page cache for the single loads and the daemon.
        for f in MODEL_FILES:
            with open(args.models / f, "rb") as fh:
                while fh.read(1 << 24):
                    pass
        files_mb = sum((args.models / f).stat().st_size for f in MODEL_FILES) / 2**20
        # The daemons' model cache (the default place under their HOME).
        cache_dir = work / "home/kavo/var/embedder/model-cache"
        log("start-up without the model cache, then the first start, which saves the optimised graphs")
        daemon = Daemon(daemon_bin, args.models, work, {"KAVO_EMBEDDERD_MODEL_CACHE_DIR": "off"})
        try:
            start_plain = daemon.start()
            rss_plain = rss_mb(daemon.proc.pid)
        finally:
            daemon.stop()
        daemon = Daemon(daemon_bin, args.models, work, {})
        try:
            start_first = daemon.start()
        finally:
            daemon.stop()

        log("single-model loads from the saved graphs")
        loads = {}
        cache_env = dict(os.environ, KAVO_EMBEDDERD_MODEL_CACHE_DIR=str(cache_dir))
        for which in (1, 2, 3, 4, 0):
            loads[which] = run_json_lines([str(bench_bin), "load", str(args.models), str(which)],
                                          env=cache_env)[0]["seconds"]
        slowest = max(loads, key=loads.get)

        daemon = Daemon(daemon_bin, args.models, work, {})
        try:
            log("starting the daemon")
            startup = daemon.start()
            rss_loaded = rss_mb(daemon.proc.pid)
            log("a second daemon on the same saved graphs")
            second = Daemon(daemon_bin, args.models, work, {})
            try:
                second.start()
                pss_two = pss_mb(daemon.proc.pid) + pss_mb(second.proc.pid)
            finally:
                second.stop()

            log("HTTP: health under wrk and h2load, nginx alongside")
            http_res = bench_http(daemon, work, args.seconds, args.conns, args.streams)

            log("routes: /v1/embeddings against JSON-RPC embed; health with and without a /metrics scraper")
            routes = bench_embeddings_route(daemon, corpus, args.reps * 4)
            metrics_cost = bench_metrics_cost(daemon, work, args.seconds, args.conns)

            log("inference: through the daemon against bare runs")
            e2e = run_json_lines([str(bench_bin), "e2e", str(args.models), str(daemon.port), str(corpus),
                                  str(args.reps)])

            log("memory: warm-up and mixed requests")
            warm = run_json_lines([str(bench_bin), "churn", str(daemon.port), str(corpus), "1000"])[0]
            rss_warm = rss_mb(daemon.proc.pid)
            churn = run_json_lines([str(bench_bin), "churn", str(daemon.port), str(corpus), str(args.churn)])[0]
            rss_after = rss_mb(daemon.proc.pid)
        finally:
            daemon.stop()

        # With more pool threads than cores the runs vary by more than the
        # overhead being measured; the same comparison at one thread per core.
        cores = os.cpu_count() or 1
        if str(cores) != threads:
            log(f"inference again at {cores} intra-op threads")
            env = {"KAVO_EMBEDDERD_INTRA_THREADS": str(cores)}
            daemon = Daemon(daemon_bin, args.models, work, env)
            try:
                daemon.start()
                e2e_cores = run_json_lines([str(bench_bin), "e2e", str(args.models), str(daemon.port), str(corpus),
                                            str(args.reps)], env=dict(os.environ, **env))
            finally:
                daemon.stop()
            for r in e2e_cores:
                r["threads"] = cores
            e2e += e2e_cores

        log("knobs: intra-op threads x length bucketing on mixed-length calls")
        knobs = run_json_lines([str(bench_bin), "knobs", str(args.models), str(corpus), str(args.knob_reps), "1",
                                "4", "2", "0"])
        # The full-precision graph once more: its vectors must not change with bucketing.
        knobs += run_json_lines([str(bench_bin), "knobs", str(args.models), str(corpus), "1", "2", "2"])

        other = [] if args.skip_other else other_benchmarks(args.build)

    # ---- the table ----------------------------------------------------------
    for r in e2e:
        what = (f"embed q{r['quality']} ({QUALITY_NAMES[r['quality']]}), batch {r['batch']}"
                if r["bench"] == "embed" else f"rerank, {r['docs']} short doc(s)")
        what += f", {r.get('threads', threads)} thr"
        small = (r.get("batch") or r.get("docs")) == 1
        diff = r["e2e_ms"] - r["bare_ms"]
        rows.append((what + f" [{r['real_tokens']} tok] (ms)", f"{r['e2e_ms']:.2f}", f"{r['bare_ms']:.2f} (bare run)",
                     f"{r['e2e_ms'] / r['bare_ms']:.3f} ({diff:+.2f} ms)",
                     "+1 ms" if small else ("1.05" if (r.get("batch") or r.get("docs")) == 32 else "")))
    (h1o, h1o99), (h1n, h1n99) = http_res["h1_ours"], http_res["h1_nginx"]
    (h2o, h2o99), (h2n, h2n99) = http_res["h2_ours"], http_res["h2_nginx"]
    rows.append(("health, HTTP/1.1 keep-alive, wrk (req/s)", f"{h1o:.0f}", f"{h1n:.0f} (nginx, static file)",
                 f"{h1o / h1n:.2f}", ">= 0.75"))
    rows.append(("health, HTTP/1.1, p99 latency (ms)", f"{h1o99:.2f}", f"{h1n99:.2f} (nginx)", f"{h1o99 / h1n99:.2f}",
                 ""))
    rows.append(("health, h2c, h2load (req/s)", f"{h2o:.0f}", f"{h2n:.0f} (nginx, static file)", f"{h2o / h2n:.2f}",
                 ">= 1.00"))
    rows.append(("health, h2c, p99 latency (ms)", f"{h2o99:.2f}", f"{h2n99:.2f} (nginx)", f"{h2o99 / h2n99:.2f}", ""))
    for r in routes:
        rows.append((f"/v1/embeddings, q{r['quality']} ({r['model']}), batch 32 (ms)", f"{r['v1_ms']:.2f}",
                     f"{r['rpc_ms']:.2f} (JSON-RPC embed)", f"{r['v1_ms'] / r['rpc_ms']:.3f}", "<= 1.02"))
    m = metrics_cost
    rows.append((f"health, HTTP/1.1, /metrics scraped {m['per_second']}/s (req/s)", f"{m['with']:.0f}",
                 f"{m['without']:.0f} (no scraper)", f"{m['with'] / m['without']:.3f}", ">= 0.99"))
    rows.append(("daemon CPU per /metrics scrape (us)", f"{m['scrape_cpu_us']:.0f}",
                 f"{m['health_cpu_us']:.1f} (per health call)", f"{m['scrape_cpu_us'] / m['health_cpu_us']:.0f}", ""))
    rows.append(("resident set, five models loaded (MB)", f"{rss_loaded:.0f}", f"{files_mb:.0f} (model files)",
                 f"{rss_loaded / files_mb:.2f}", "<= 1.00"))
    rows.append(("resident set, five models loaded without the model cache (MB)", f"{rss_plain:.0f}",
                 f"{files_mb:.0f} (model files)", f"{rss_plain / files_mb:.2f}", ""))
    rows.append(("PSS of two daemons on the same saved graphs, both loaded (MB)", f"{pss_two:.0f}",
                 f"{2 * files_mb:.0f} (model files x2)", f"{pss_two / (2 * files_mb):.2f}", ""))
    rows.append((f"resident set after {churn['requests']} mixed requests (MB)", f"{rss_after:.0f}",
                 f"{rss_warm:.0f} (after warm-up)", f"{rss_after / rss_warm:.3f}", "<= 1.00"))
    rows.append(("start-up to first answer (s)", f"{startup:.2f}",
                 f"{loads[slowest]:.2f} ({'reranker' if slowest == 0 else 'q%d' % slowest} alone)",
                 f"{startup / loads[slowest]:.2f}", "<= 3 s"))
    rows.append(("start-up to first answer without the model cache (s)", f"{start_plain:.2f}",
                 f"{startup:.2f} (saved graphs)", f"{start_plain / startup:.2f}", ""))
    rows.append(("first start, saving the optimised graphs (s)", f"{start_first:.2f}",
                 f"{start_plain:.2f} (without the cache)", f"{start_first / start_plain:.2f}", ""))
    base = knobs[0]
    for k in knobs:
        label = "runtime default" if k["threads"] == 0 else f"{k['threads']} threads"
        for on in (False, True):
            ms = k["on_ms"] if on else k["off_ms"]
            if k["quality"] == base["quality"]:
                rows.append((f"q{k['quality']} mixed-length call of 32, {label}, bucketing {'on' if on else 'off'} "
                             "(ms)", f"{ms:.1f}", f"{base['off_ms']:.1f} ({base['threads']} threads, off)",
                             f"{ms / base['off_ms']:.2f}", ""))
            else:
                rows.append((f"q{k['quality']} mixed-length call of 32, {label}, bucketing {'on' if on else 'off'} "
                             "(ms)", f"{ms:.1f}", f"{k['off_ms']:.1f} ({label}, off)", f"{ms / k['off_ms']:.2f}", ""))
    rows.extend(other)

    if churn["errors"] or warm["errors"]:
        notes.append(f"{churn['errors'] + warm['errors']} mixed requests failed")
    for q in sorted({k["quality"] for k in knobs}):
        k0 = next(k for k in knobs if k["quality"] == q)
        pad_off = (k0["cells_off"] - k0["real_tokens"]) / k0["real_tokens"]
        pad_on = (k0["cells_on"] - k0["real_tokens"]) / k0["real_tokens"]
        diff = max(k["max_abs_diff"] for k in knobs if k["quality"] == q)
        notes.append(f"q{q} mixed-length calls: {pad_off:.2f} padded positions per real token in one run, "
                     f"{pad_on:.2f} with bucketing ({k0['runs_on']} runs for {k0['calls']} calls); largest vector "
                     f"difference bucketing on/off {diff:.2g}")
    notes.append(f"/metrics: {m['bytes']} bytes, {m['scrapes']} scrapes during the scraped runs; at one scrape a "
                 f"second it takes {m['scrape_cpu_us'] / 1e4 / m['busy_share']:.4f}% of the CPU the daemon spends "
                 f"serving health at full rate ({m['busy_share']:.2f} CPU-seconds per second)")
    notes.append(f"health reply {http_res['bytes']} bytes; {args.conns} connections, {args.seconds}s per run, "
                 f"h2c {args.streams} streams per connection; intra-op threads {threads}; "
                 f"{len(MODEL_FILES)} model files in {args.models}")
    notes.append("single loads (s): " + ", ".join(f"{'reranker' if w == 0 else 'q%d' % w} {s:.2f}"
                                                 for w, s in loads.items()))
    notes.append(f"mixed requests: {churn['requests']} in {churn['seconds']:.1f}s; total bench time "
                 f"{time.monotonic() - started:.0f}s; {os.cpu_count()} CPUs")

    print_table(rows, notes)


if __name__ == "__main__":
    main()
