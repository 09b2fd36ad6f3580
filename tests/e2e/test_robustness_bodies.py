"""Hostile request bodies against the running daemon: whatever route a body
comes to, it can build only a few times its own size in memory, and it is
refused in that route's own error shape; bodies that are costly to parse do
not hold up health probes."""
import json
import statistics
import time

from parse_flood import empty_objects_call, probe_health, start_flood
from test_robustness_http import in_thread, proc_status

SIZE = 16 << 20  # each pathological body
V1_HEAD = b'{"model":"bge-small-en-v1.5","input":'


def filled(head, piece, tail):
    """head + piece repeated + tail, SIZE bytes in all."""
    return head + piece * ((SIZE - len(head) - len(tail)) // len(piece)) + tail


def reset_peak_rss(pid):
    # "5" resets the peak resident set size (VmHWM) to the current one.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def test_no_body_builds_more_than_a_few_times_its_size(daemon_factory, test_models):
    d = daemon_factory(test_models).start().wait_ready()
    # Warm the routes and the pool threads first, so that what is measured is
    # the bodies, not the first call's arenas and stacks.
    assert d.post("/v1/embeddings", V1_HEAD + b'"warm"}').status_code == 200
    assert d.post("/v1/rerank", b'{"query":"q","documents":["warm"]}').status_code == 200
    assert "result" in d.rpc("health")

    cases = [
        # path, body; the answer's error is checked per route below
        ("/v1/embeddings", filled(V1_HEAD, b"[", b"")),
        ("/v1/embeddings", filled(V1_HEAD + b"[", b"{},", b"{}]}")),
        ("/v1/rerank", filled(b'{"query":"q","documents":[', b"[],", b"[]]}")),
        ("/v1/embeddings", filled(V1_HEAD + b"[", b'"a",', b'"a"]}')),
        ("/rpc", filled(b'{"jsonrpc":"2.0","id":1,"method":"health","params":[', b"{},", b"{}]}")),
    ]
    for path, body in cases:
        assert len(body) <= SIZE
        # The peak is taken per body, from the resident set just before it:
        # memory freed by an earlier case may stay with the allocator.
        reset_peak_rss(d.proc.pid)
        rss_before = proc_status(d.proc.pid, "VmRSS")
        r = d.post(path, body, headers={"Content-Type": "application/json"})
        grown_mib = (proc_status(d.proc.pid, "VmHWM") - rss_before) / 1024
        assert grown_mib < 10 * SIZE / (1 << 20), f"{path} {body[:60]}...: peak resident set grew by {grown_mib:.0f} MiB"
        if path == "/rpc":
            assert r.status_code == 200
            error = r.json()["error"]
            assert error["code"] == -32700 and "values take too much memory" in error["message"], error
        else:
            assert (r.status_code, r.headers["Content-Type"]) == (400, "application/json"), r.text[:200]
            error = r.json()["error"]
            assert (error["type"], error["param"], error["code"]) == ("invalid_request_error", None, None)
            assert error["message"].startswith("the body is refused: "), error
    # Two at once, on both routes, as a client that wants the process gone sends them.
    reset_peak_rss(d.proc.pid)
    rss_before = proc_status(d.proc.pid, "VmRSS")
    pair = [in_thread(d.post, path, body) for path, body in (cases[1], cases[2])]
    for t, out in pair:
        t.join(120)
        assert "error" not in out and out["value"].status_code == 400, out
    grown_mib = (proc_status(d.proc.pid, "VmHWM") - rss_before) / 1024
    assert grown_mib < 2 * 10 * SIZE / (1 << 20), f"two bodies at once: peak resident set grew by {grown_mib:.0f} MiB"
    # The daemon serves on as before.
    assert len(d.post("/v1/embeddings", V1_HEAD + b'"after"}').json()["data"]) == 1


def test_health_stays_quick_through_a_flood_of_costly_bodies(daemon_factory, test_models, tmp_path):
    d = daemon_factory(test_models).start().wait_ready()
    body = tmp_path / "flood.json"
    body.write_bytes(empty_objects_call(255 << 10))  # ~87,000 empty objects each
    flood = start_flood(d.port, 128, 6, body)
    try:
        time.sleep(1.0)  # every connection open and sending
        times = probe_health(d.port, 3.0)
        stats = json.loads(flood.communicate(timeout=120)[0])
    finally:
        flood.kill()
        flood.wait()
    # The flood was at work all along: its connections were answered, none
    # refused, and on a quiet machine about one body per connection went
    # through; a heavily loaded one parses fewer (119 seen at load 70).
    assert stats["answers"] >= 32 and set(stats["statuses"]) == {"200"}, stats
    # A daemon that parses such bodies on its I/O threads keeps a probe waiting
    # behind them: a median of 0.2 s and more, and seconds at worst. Answered
    # beside the flood, probes take about a millisecond (on a loaded machine
    # too); the bounds leave room for a busy one.
    median, worst = statistics.median(times), max(times)
    assert median < 0.1 and worst < 1.5, f"/health took {median:.3f}s median, {worst:.3f}s at worst"
