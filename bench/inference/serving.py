#!/usr/bin/python3
"""Mixed traffic at full model size: queries beside an ingest, concurrent
callers sharing runs, and a rerank beside queries; printed as one table of
ratios measured in this run.

    serving.py --build BUILD_DIR --models MODELS_DIR [--seconds S] [--baseline DAEMON_BIN]
               [--parts ingest,callers,rerank]

Load comes from h2load (HTTP/2, one stream per client, a C client that costs
the daemon's two cores next to nothing), and, for the long ingest calls, from
one keep-alive HTTP/1.1 connection in this process that sends the calls back
to back and only waits in recv:

- query beside ingest: one-text queries at quality 1 from one client, alone and
  while calls of 256 passages (about 150 words each) go to the same model back
  to back; then with the ingest at quality 4 (calls of 64 passages, so a call
  ends within the window). Query p50/p99 against alone; the ingest's texts per
  second (from the calls that ran wholly inside the window) against alone;
- concurrent callers: 1, 16 and 64 clients sending one-text queries, at quality
  1 and 2, through JSON-RPC and /v1/embeddings; calls per second against one
  client, beside what one client gets from calls of 16 and 64 texts (what
  sharing a run can reach on this hardware);
- a rerank of 32 documents beside queries: the calls per second of each, alone
  and together.

With --baseline, every figure is also measured on that daemon binary in the
same run (for comparing against an earlier build). Every daemon started here
is stopped here; all traffic stays on 127.0.0.1.
"""
import argparse
import http.client
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import ROOT, Daemon, log, print_table  # noqa: E402


def words_of_vocab():
    vocab = json.loads((ROOT / "tests/fixtures/tokenizers/bge/tokenizer.json").read_text())["model"]["vocab"]
    return sorted(w for w, i in vocab.items() if 2000 <= i and w.isalpha() and w.isascii() and len(w) >= 3)


class Texts:
    def __init__(self):
        words = words_of_vocab()
        rng = random.Random(19)

        def text(n):
            return " ".join(rng.choice(words) for _ in range(n)).capitalize() + "."

        self.query = text(12)
        self.passages = [text(rng.randint(120, 180)) for _ in range(256)]
        self.docs = [text(rng.randint(40, 80)) for _ in range(32)]


def rpc_body(method, params):
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}).encode()


PARTS = ("ingest", "callers", "rerank")
MODEL_IDS = {1: "bge-small-en-v1.5-int8", 2: "bge-small-en-v1.5", 3: "bge-base-en-v1.5-int8", 4: "bge-base-en-v1.5"}


def h2load(port, work, name, body, clients, seconds, warmup, path="/rpc"):
    """Calls per second and latency percentiles (ms) of `clients` h2load clients
    sending `body` to `path` back to back for `seconds` after `warmup`."""
    data = work / f"{name}.body"
    data.write_bytes(body)
    logf = work / f"{name}.log"
    out = subprocess.run(["h2load", "-c", str(clients), "-m", "1", "-D", f"{int(seconds * 1000)}ms",
                          "--warm-up-time", f"{max(1, int(warmup * 1000))}ms",
                          "-d", str(data), "-H", "content-type: application/json", "--log-file", str(logf),
                          f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=seconds * 4 + 120)
    if out.returncode != 0:
        raise RuntimeError(f"h2load failed: {out.stderr[-1000:]}")
    lat, ok = [], 0
    for line in logf.read_text().splitlines():
        parts = line.split("\t")
        if len(parts) < 3:
            continue
        if parts[1] == "200":
            ok += 1
        lat.append(int(parts[2]) / 1000.0)
    lat.sort()
    if not lat:
        raise RuntimeError(f"h2load: no call of {name} finished in {seconds}s")
    pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else float("nan")  # noqa: E731
    result = {"per_second": ok / seconds, "p50_ms": pick(0.50), "p99_ms": pick(0.99), "calls": len(lat), "ok": ok}
    log(f"    {name}: {json.dumps(result)}")
    return result


class IngestLoop:
    """Sends one ingest call after another on one keep-alive connection and
    records when each started and ended."""

    def __init__(self, port, body, texts):
        self.port, self.body, self.texts = port, body, texts
        self.calls = []  # (start, end)
        self.failures = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        while not self.stop.is_set():
            t0 = time.monotonic()
            c.request("POST", "/rpc", body=self.body, headers={"Content-Type": "application/json"})
            r = c.getresponse()
            payload = r.read()
            t1 = time.monotonic()
            if r.status != 200 or b'"error"' in payload[:200]:
                self.failures += 1
            self.calls.append((t0, t1))
        c.close()

    def start(self):
        self.thread.start()
        while not self.calls:  # the first call warms the model up
            time.sleep(0.05)
        return self

    def texts_per_second(self, since, until):
        """Texts per second between the first and the last call that ended
        inside [since, until] (calls go back to back, so that is their rate)."""
        ends = [b for _, b in self.calls if since <= b <= until]
        if len(ends) < 2:
            return float("nan"), len(ends)
        return self.texts * (len(ends) - 1) / (ends[-1] - ends[0]), len(ends) - 1

    def finish(self):
        self.stop.set()
        self.thread.join(900)


def measure(daemon_bin, models, work, t, seconds, warmup, env, parts=PARTS):
    """The figures of the table for one daemon binary (the parts asked for)."""
    r = {}
    # No model cache: both binaries load the model files as they are, and a start saves nothing.
    daemon = Daemon(daemon_bin, models, work, {"KAVO_EMBEDDERD_MAX_QUEUED_CALLS": "256",
                                               "KAVO_EMBEDDERD_MODEL_CACHE_DIR": "off", **env})
    daemon.start()
    try:
        port = daemon.port
        query = {q: rpc_body("embed", {"texts": [t.query], "quality": q}) for q in (1, 2)}
        for q in (1, 2):
            status, payload = daemon.post(query[q])
            assert status == 200 and b'"result"' in payload, payload[:300]
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=30) as m:
            r["shared_runs"] = re.findall(r'^kavo_embedderd_model_shared_runs\{model="([^"]+)"\} (\d)$',
                                          m.read().decode(), re.M)

        r["query_alone"] = h2load(port, work, "q-alone", query[1], 1, seconds, warmup)
        for q, n in ((1, 256), (4, 64)) if "ingest" in parts else ():
            log(f"  ingest alone, then queries (quality 1) beside it (quality {q})")
            body = rpc_body("embed", {"texts": t.passages[:n], "quality": q})
            ingest = IngestLoop(port, body, n).start()  # its first call warms the model up
            t0 = ingest.calls[0][0]
            while len(ingest.calls) < 3:
                time.sleep(0.05)
            r[f"ingest{q}_alone"] = ingest.texts_per_second(t0, time.monotonic())
            call_seconds = n / r[f"ingest{q}_alone"][0]
            # Queries for long enough that whole ingest calls run beside them
            # even when the queries take most of the CPU.
            t1 = time.monotonic()
            r[f"query_beside_ingest{q}"] = h2load(port, work, f"q-ingest{q}", query[1], 1,
                                                  max(seconds, 8 * call_seconds), 0)
            r[f"ingest{q}_beside_query"] = ingest.texts_per_second(t1, time.monotonic())
            ingest.finish()
            r[f"ingest{q}_failures"] = ingest.failures
            log(f"    ingest q{q}: alone {r[f'ingest{q}_alone']}, beside queries {r[f'ingest{q}_beside_query']} texts/s")

        for q in (1, 2) if "callers" in parts else ():
            log(f"  concurrent callers through JSON-RPC and /v1/embeddings (quality {q})")
            v1 = json.dumps({"model": MODEL_IDS[q], "input": [t.query]}).encode()
            for route, body, path in (("rpc", query[q], "/rpc"), ("v1", v1, "/v1/embeddings")):
                for n in (1, 16, 64):
                    r[f"{route}{q}_c{n}"] = h2load(port, work, f"{route}{q}-c{n}", body, n, seconds, warmup, path)
            for k in (16, 64):
                many = rpc_body("embed", {"texts": [t.query] * k, "quality": q})
                r[f"call{q}_of{k}"] = h2load(port, work, f"call{q}-of{k}", many, 1, seconds, warmup)

        if "rerank" not in parts:
            return r
        log("  rerank of 32 documents beside queries")
        rerank = rpc_body("rerank", {"query": t.query, "docs": [[str(i), d] for i, d in enumerate(t.docs)]})
        t_call = time.monotonic()
        status, payload = daemon.post(rerank)
        assert status == 200 and b'"result"' in payload, payload[:300]
        window = max(seconds, 6 * (time.monotonic() - t_call))  # room for several reranks
        r["rerank_alone"] = h2load(port, work, "rerank-alone", rerank, 1, window, warmup)
        both = {}

        def run_in_thread(key, *a):
            both[key] = h2load(*a)

        threads = [threading.Thread(target=run_in_thread, args=("rerank", port, work, "rerank-both", rerank, 1,
                                                                 window, warmup)),
                   threading.Thread(target=run_in_thread, args=("query", port, work, "query-both", query[1], 1,
                                                                window, warmup))]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        r["rerank_beside_query"], r["query_beside_rerank"] = both["rerank"], both["query"]
    finally:
        daemon.stop()
    return r


def rows_of(r, label=""):
    rows, notes = [], []
    qa = r["query_alone"]
    rows.append((f"{label}q1 query alone, p50 / p99 (ms)", f"{qa['p50_ms']:.1f} / {qa['p99_ms']:.1f}", "", "", ""))
    for q, n in ((1, 256), (4, 64)) if "ingest1_alone" in r else ():
        qb = r[f"query_beside_ingest{q}"]
        rows.append((f"{label}q1 query beside q{q} ingest of {n}, p99 (ms)", f"{qb['p99_ms']:.1f}",
                     f"{qa['p99_ms']:.1f} (alone)", f"{qb['p99_ms'] / qa['p99_ms']:.2f}", "<= 3.00"))
        rows.append((f"{label}q1 query beside q{q} ingest of {n}, p50 (ms)", f"{qb['p50_ms']:.1f}",
                     f"{qa['p50_ms']:.1f} (alone)", f"{qb['p50_ms'] / qa['p50_ms']:.2f}", ""))
        (alone, n_alone), (beside, n_beside) = r[f"ingest{q}_alone"], r[f"ingest{q}_beside_query"]
        rows.append((f"{label}q{q} ingest of {n} beside q1 queries (texts/s)", f"{beside:.1f}", f"{alone:.1f} (alone)",
                     f"{beside / alone:.2f}", ">= 0.85"))
        notes.append(f"{label}q{q} ingest: {n_alone} calls timed alone, {n_beside} beside queries, "
                     f"{r[f'ingest{q}_failures']} failed")
    for q, goals in ((1, (">= 1.40", ">= 1.80")), (2, (">= 1.60", ">= 2.30"))) if "rpc1_c1" in r else ():
        for route in ("rpc", "v1"):
            one = r[f"{route}{q}_c1"]["per_second"]
            for n, goal in zip((16, 64), goals):
                many = r[f"{route}{q}_c{n}"]
                rows.append((f"{label}q{q} {n} clients / 1 via {'/rpc' if route == 'rpc' else '/v1/embeddings'} (calls/s)",
                             f"{many['per_second']:.1f}", f"{one:.1f} (1 client)", f"{many['per_second'] / one:.2f}",
                             goal))
                notes.append(f"{label}q{q} {route} {n} clients: p50 {many['p50_ms']:.1f} ms, p99 {many['p99_ms']:.1f} ms")
        one = r[f"rpc{q}_c1"]["per_second"]
        for k in (16, 64):
            call = r[f"call{q}_of{k}"]["per_second"] * k
            rows.append((f"{label}q{q} one client, calls of {k} texts (texts/s)", f"{call:.1f}", f"{one:.1f} (1 text)",
                         f"{call / one:.2f}", "(the hardware's room)"))
    if r.get("shared_runs"):
        notes.append(f"{label}runs shared across calls: " + ", ".join(f"{m} {'yes' if v == '1' else 'no'}"
                                                                    for m, v in r["shared_runs"]))
    for a, b in (("rerank", "query"), ("query", "rerank")) if "rerank_alone" in r else ():
        alone = r["rerank_alone" if a == "rerank" else "query_alone"]["per_second"]
        beside = r[f"{a}_beside_{b}"]["per_second"]
        rows.append((f"{label}{'rerank of 32' if a == 'rerank' else 'q1 query'} beside {b}s (calls/s)", f"{beside:.1f}",
                     f"{alone:.1f} (alone)", f"{beside / alone:.2f}" if alone else "n/a", ">= 0.80"))
    return rows, notes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, type=Path)
    ap.add_argument("--models", required=True, type=Path)
    ap.add_argument("--seconds", type=float, default=3, help="timed window per h2load run")
    ap.add_argument("--warmup", type=float, default=1)
    ap.add_argument("--baseline", type=Path, help="another daemon binary to measure in the same run")
    ap.add_argument("--parts", default=",".join(PARTS), help=f"which of {','.join(PARTS)} to measure")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE", help="for the daemons (repeatable)")
    args = ap.parse_args()
    daemon_bin = args.build.resolve() / "src/kavo_embedderd/main/kavo_embedderd"
    started = time.monotonic()
    t = Texts()
    rows, notes = [], []
    with tempfile.TemporaryDirectory(prefix="kavo-serving-") as tmp:
        targets = [("", daemon_bin)] + ([("baseline: ", args.baseline.resolve())] if args.baseline else [])
        for label, binary in targets:
            log(f"serving: {binary}")
            work = Path(tmp) / (label.strip(": ") or "this")
            work.mkdir()
            env = dict(e.split("=", 1) for e in args.env)
            r = measure(binary, args.models.resolve(), work, t, args.seconds, args.warmup, env, args.parts.split(","))
            more_rows, more_notes = rows_of(r, label)
            rows += more_rows
            notes += more_notes
    notes.append(f"{args.seconds:g}s per h2load run after {args.warmup:g}s warm-up; total "
                 f"{time.monotonic() - started:.0f}s; {os.cpu_count()} CPUs; load average {os.getloadavg()[0]:.2f}")
    print_table(rows, notes)


if __name__ == "__main__":
    main()
