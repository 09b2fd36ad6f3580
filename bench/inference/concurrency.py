#!/usr/bin/python3
"""Concurrent clients and the vectors of shared runs, at full model size; printed
as one table of ratios measured in this run.

    concurrency.py --build BUILD_DIR --models MODELS_DIR [--seconds S] [--clients 1,4,16,64]

- bucketing: the mixed retrieval corpus (320 queries of 10-40 words, 192
  passages of 100-400 words, one fixed shuffle) in calls of 32 in corpus order,
  each text's vector from its call with length bucketing off and on against the
  text embedded alone (inference_bench fidelity); quality 1 and 3 over the
  whole corpus, the full-precision 2 and 4 over the first calls;
- clients: 1, 4, 16 and 64 concurrent clients, each on its own keep-alive
  connection sending one-text embed calls back to back (load_clients): queries
  at quality 1 and 2, and the mixed corpus (queries and passages) at quality 1,
  against the sequential floor: the same texts one bare session run after
  another in one process (inference_bench floor); once with shared runs off
  and once on.

Every daemon started here is stopped here; all traffic stays on 127.0.0.1.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import ROOT, Daemon, log, print_table, run_json_lines  # noqa: E402

STREAMS = [("queries", 1), ("queries", 2), ("mixed", 1)]  # (corpus list, quality)


def make_corpus(path):
    """The mixed retrieval corpus, deterministic, from the embedders' vocabulary."""
    vocab = json.loads((ROOT / "tests/fixtures/tokenizers/bge/tokenizer.json").read_text())["model"]["vocab"]
    words = sorted(w for w, i in vocab.items() if 2000 <= i and w.isalpha() and w.isascii() and len(w) >= 3)
    rng = random.Random(14)

    def text(lo, hi):
        return " ".join(rng.choice(words) for _ in range(rng.randint(lo, hi))).capitalize() + "."

    queries = [text(10, 40) for _ in range(320)]
    passages = [text(100, 400) for _ in range(192)]
    mixed = queries + passages
    rng.shuffle(mixed)
    path.write_text(json.dumps({"queries": queries, "passages": passages, "mixed": mixed}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, type=Path)
    ap.add_argument("--models", required=True, type=Path)
    ap.add_argument("--seconds", type=float, default=3, help="timed window per client run")
    ap.add_argument("--warmup", type=float, default=1)
    ap.add_argument("--clients", default="1,4,16,64")
    ap.add_argument("--fp32-calls", type=int, default=2, help="calls of 32 checked at quality 2 and 4")
    ap.add_argument("--skip-fidelity", action="store_true")
    args = ap.parse_args()
    args.build, args.models = args.build.resolve(), args.models.resolve()
    clients = [int(c) for c in args.clients.split(",")]
    daemon_bin = args.build / "src/kavo_embedderd/main/kavo_embedderd"
    bench_bin = args.build / "bench/inference/inference_bench"
    load_bin = args.build / "bench/inference/load_clients"
    threads = os.environ.get("KAVO_EMBEDDERD_INTRA_THREADS", "4")
    started = time.monotonic()
    rows, notes = [], []
    with tempfile.TemporaryDirectory(prefix="kavo-conc-") as tmp:
        work = Path(tmp)
        corpus = work / "corpus.json"
        make_corpus(corpus)

        fidelity = []
        if not args.skip_fidelity:
            log("bucketing: vectors of shared calls against each text alone")
            for q, calls in ((1, 16), (3, 16), (2, args.fp32_calls), (4, args.fp32_calls)):
                # int8 values do not depend on the thread count (measured: the same
                # figures at 2 and 4 threads); one thread per core is the quickest.
                fidelity += run_json_lines([str(bench_bin), "fidelity", str(args.models), str(corpus), str(q),
                                            str(calls), str(os.cpu_count() or 1)])

        log("sequential floor: one bare run per text")
        floors = {}
        for lst, q in STREAMS:
            floors[(lst, q)] = run_json_lines([str(bench_bin), "floor", str(args.models), str(corpus), lst, str(q),
                                               str(args.seconds), threads])[0]

        runs = {}
        for batching in ("0", "1"):
            log(f"clients, sharing {'on' if batching == '1' else 'off'}")
            daemon = Daemon(daemon_bin, args.models, work, {"KAVO_EMBEDDERD_MICRO_BATCHING": batching,
                                                            "KAVO_EMBEDDERD_MAX_QUEUED_CALLS": "256"})
            try:
                daemon.start()
                for lst, q in STREAMS:
                    for n in clients:
                        runs[(batching, lst, q, n)] = run_json_lines(
                            [str(load_bin), str(daemon.port), str(corpus), lst, str(q), str(n), str(args.warmup),
                             str(args.seconds)])[0]
            finally:
                daemon.stop()

    for f in fidelity:
        q = f["quality"]
        off, on, between = f["unbucketed_vs_solo"], f["bucketed_vs_solo"], f["bucketed_vs_unbucketed"]
        rows.append((f"q{q} calls of 32, largest |difference| to each text alone, bucketing on",
                     f"{on['max_abs']:.3g}", f"{off['max_abs']:.3g} (bucketing off)",
                     f"{on['max_abs'] / off['max_abs']:.2f}" if off["max_abs"] else "equal (0)", "<= 1.00"))
        rows.append((f"q{q} calls of 32, mean cosine distance to each text alone, bucketing on",
                     f"{on['mean_cos']:.3g}", f"{off['mean_cos']:.3g} (bucketing off)",
                     f"{on['mean_cos'] / off['mean_cos']:.2f}" if off["mean_cos"] else "equal (0)", "<= 1.00"))
        notes.append(f"q{q}: {f['calls']} calls, {off['texts']} texts, {f['runs_off']} runs off / {f['runs_on']} on; "
                     f"to each text alone: off max |d| {off['max_abs']:.3g}, mean per text {off['mean_max_abs']:.3g}, "
                     f"worst cosine distance {off['max_cos']:.3g}, bit-identical {off['identical']}; on max |d| "
                     f"{on['max_abs']:.3g}, mean {on['mean_max_abs']:.3g}, worst cosine {on['max_cos']:.3g}, "
                     f"bit-identical {on['identical']}; bucketing closer for {f['bucketed_closer']} texts, farther "
                     f"for {f['bucketed_farther']}; on vs off max |d| {between['max_abs']:.3g}")
    names = {("queries", 1): "q1 queries", ("queries", 2): "q2 queries", ("mixed", 1): "q1 mixed"}
    for lst, q in STREAMS:
        floor = floors[(lst, q)]
        for batching in ("0", "1"):
            for n in clients:
                r = runs[(batching, lst, q, n)]
                label = f"{names[(lst, q)]}, {n} client{'s' if n > 1 else ''}, sharing {'on' if batching == '1' else 'off'}"
                rows.append((label + " (calls/s)", f"{r['per_second']:.1f}",
                             f"{floor['per_second']:.1f} (sequential bare runs)",
                             f"{r['per_second'] / floor['per_second']:.2f}", ""))
                rows.append((label + " p50 / p99 (ms)", f"{r['p50_ms']:.1f} / {r['p99_ms']:.1f}",
                             f"{floor['p50_ms']:.1f} / {floor['p99_ms']:.1f} (one bare run)",
                             f"{r['p50_ms'] / floor['p50_ms']:.2f} / {r['p99_ms'] / floor['p99_ms']:.2f}", ""))
                if r["errors"]:
                    notes.append(f"{label}: {r['errors']} of {r['calls']} calls failed")
        for n in clients:
            on, off = runs[("1", lst, q, n)], runs[("0", lst, q, n)]
            notes.append(f"{names[(lst, q)]}, {n} clients: sharing on/off throughput "
                         f"{on['per_second'] / off['per_second']:.2f}x, p99 {on['p99_ms'] / off['p99_ms']:.2f}x")
    notes.append(f"intra-op threads {threads}; {args.seconds:g}s per client run after {args.warmup:g}s warm-up; "
                 f"total {time.monotonic() - started:.0f}s; {os.cpu_count()} CPUs; load average "
                 f"{os.getloadavg()[0]:.2f}")

    print_table(rows, notes)


if __name__ == "__main__":
    main()
