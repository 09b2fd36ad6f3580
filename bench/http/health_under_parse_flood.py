#!/usr/bin/python3
"""How quickly /health answers while many clients send bodies that are costly
to parse.

    health_under_parse_flood.py [--build BUILD_DIR] [--connections 128,512]
                                [--body-kib 255] [--seconds 10]

Starts the daemon on the small generated test graphs (the flood never reaches
a model), then for each number of connections runs a flood of keep-alive
JSON-RPC `health` calls whose params are empty objects (the costliest JSON to
build per byte) and probes GET /health on a fresh connection every 100 ms.
Prints the probes' median, 90th percentile and worst latency, and the flood's
answers per second. Every process started here is stopped here; all traffic
stays on 127.0.0.1.
"""
import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import conftest  # noqa: E402
from parse_flood import empty_objects_call, probe_health, start_flood, summary  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", type=Path, default=ROOT / "build")
    ap.add_argument("--connections", default="128,512")
    ap.add_argument("--body-kib", type=float, default=255)
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    conftest.DAEMON_BIN = args.build.resolve() / "src/kavo_embedderd/main/kavo_embedderd"

    with tempfile.TemporaryDirectory(prefix="kavo-flood-") as tmp:
        tmp = Path(tmp)
        models = conftest.generate_models(tmp / "models")
        body_file = tmp / "body.json"
        body_file.write_bytes(empty_objects_call(int(args.body_kib * 1024)))
        print(f"{'connections':>11}  {'probes':>6}  {'median ms':>9}  {'p90 ms':>7}  {'worst ms':>8}  "
              f"{'flood answers/s':>15}  statuses")
        for n in (int(c) for c in args.connections.split(",")):
            d = conftest.Daemon(tmp / f"daemon-{n}", models).start()
            flood = None
            try:
                d.wait_ready()
                flood = start_flood(d.port, n, args.seconds + 2, body_file)
                time.sleep(1.0)  # every connection open and sending
                s = summary(probe_health(d.port, args.seconds))
                out, _ = flood.communicate(timeout=120)
                stats = json.loads(out)
            finally:
                if flood:
                    flood.kill()
                    flood.wait()
                d.stop()
            print(f"{n:>11}  {s['probes']:>6}  {s['median_s'] * 1e3:>9.1f}  {s['p90_s'] * 1e3:>7.1f}  "
                  f"{s['worst_s'] * 1e3:>8.1f}  {stats['answers'] / (args.seconds + 2):>15.0f}  {stats['statuses']}",
                  flush=True)
    print(f"({args.body_kib} KiB bodies, {os.cpu_count()} CPUs, load average "
          f"{os.getloadavg()[0]:.1f} at the end)")


if __name__ == "__main__":
    main()
