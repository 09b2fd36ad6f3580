"""Hostile sizes against inference and request parsing: a call's memory follows
the token budget rather than its texts x its longest text, a call carries a
bounded number of texts or documents, and JSON the daemon only checks is never
built. Memory is the daemon's own peak resident size (VmHWM), reset before each
request where the kernel allows it; bounds are wide, so a loaded machine does
not move them."""
import json

import pytest

MIB = 1 << 20
LONG_TEXT = " ".join(f"word{i % 97} piece{i % 13}" for i in range(350))  # ~700 words, far over 512 tokens


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"{key} missing from /proc/{pid}/status")


def reset_peak(pid):
    """Starts the peak over from the current resident size (writing 5 to clear_refs)."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass  # without it the peak since start-up is the baseline, which only makes the check easier


def peak_growth_mib(daemon, send):
    """Runs send() and returns by how much the daemon's peak resident size rose, and send()'s answer."""
    pid = daemon.proc.pid
    reset_peak(pid)
    before = status_kib(pid, "VmHWM")
    answer = send()
    after = status_kib(pid, "VmHWM")
    return (after - before) / 1024, answer


def post_json(daemon, body):
    r = daemon.post("/rpc", body, headers={"Content-Type": "application/json"}, timeout=300)
    assert r.status_code == 200, r.text[:200]
    return r.json()


def warm_up(daemon):
    """One small call of each kind, so sessions and arenas exist before measuring."""
    assert "result" in daemon.rpc("embed", {"texts": ["warm up", LONG_TEXT], "quality": 4})
    assert "result" in daemon.rpc("rerank", {"query": "warm", "docs": [{"id": "1", "text": LONG_TEXT}]})


# Tens of thousands of one-letter texts and one long one: padded to the long
# one's width, the token matrices alone took ~600 MiB (~500 MiB for the
# documents); run by run they take well under one.
MANY_SHORT_ONE_LONG = [
    ("embed", {"texts": ["a"] * 50000 + [LONG_TEXT], "quality": 4}),
    ("rerank", {"query": "q",
                "docs": [{"id": str(i), "text": "a"} for i in range(40000)] + [{"id": "long", "text": LONG_TEXT}]}),
]


@pytest.mark.parametrize("method,params", MANY_SHORT_ONE_LONG, ids=[m for m, _ in MANY_SHORT_ONE_LONG])
def test_one_long_text_does_not_widen_every_short_one(daemon_factory, test_models, method, params):
    d = daemon_factory(test_models, env={"KAVO_EMBEDDERD_MAX_INPUTS": "100000"}).start().wait_ready()
    warm_up(d)
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    growth, reply = peak_growth_mib(d, lambda: post_json(d, body))
    assert "result" in reply, reply.get("error")
    if method == "embed":
        assert len(reply["result"]["embeddings"]) == len(params["texts"])
    else:
        assert len(reply["result"]) == 10
    assert growth < 200, f"{method}: peak resident size grew by {growth:.0f} MiB"


def test_calls_above_the_input_limit_are_refused(ready_daemon):
    at_limit = ready_daemon.rpc("embed", {"texts": ["a"] * 4096})
    assert len(at_limit["result"]["embeddings"]) == 4096
    cases = [
        ("embed", {"texts": ["a"] * 4097}, "too many texts: 4097 (at most 4096; KAVO_EMBEDDERD_MAX_INPUTS)"),
        ("embed", [["a"] * 5000, 4], "too many texts: 5000 (at most 4096; KAVO_EMBEDDERD_MAX_INPUTS)"),
        ("rerank", {"query": "q", "documents": [{"id": "1", "text": "a"}] * 4097},
         "too many documents: 4097 (at most 4096; KAVO_EMBEDDERD_MAX_INPUTS)"),
        ("rerank", ["q", [["1", "a"]] * 5000], "too many documents: 5000 (at most 4096; KAVO_EMBEDDERD_MAX_INPUTS)"),
    ]
    for method, params, message in cases:
        reply = ready_daemon.rpc(method, params, id="lim")
        assert reply["id"] == "lim"
        assert reply.get("error") == {"code": -32602, "message": message}, reply.get("error")


def empty_objects(n_bytes):
    count = n_bytes // 3
    return "[" + ",".join(["{}"] * count) + "]"


# 8 MiB of empty objects: once built as a tree they took ~30 times the body.
NEST = empty_objects(8 * MIB)
AMPLIFIED_BODIES = [
    ("params", '{"jsonrpc":"2.0","id":1,"method":"health","params":' + NEST + "}", "parse error"),
    ("unknown member", '{"jsonrpc":"2.0","id":1,"method":"health","extra":' + NEST + "}", "health"),
    ("id", '{"jsonrpc":"2.0","method":"health","id":' + NEST + "}", "parse error"),
]


@pytest.mark.parametrize("where,body,answer", AMPLIFIED_BODIES, ids=[w for w, _, _ in AMPLIFIED_BODIES])
def test_nests_of_empty_values_stay_a_small_multiple_of_the_body(daemon_factory, test_models, where, body, answer):
    d = daemon_factory(test_models).start().wait_ready()
    assert "result" in d.rpc("health")
    growth, reply = peak_growth_mib(d, lambda: post_json(d, body))
    if answer == "health":
        assert reply["result"]["status"] == "ok"
    else:
        assert reply["id"] is None
        assert reply["error"]["code"] == -32700
        assert reply["error"]["message"].startswith("Parse error: "), reply["error"]
    body_mib = len(body) / MIB
    assert growth < 10 * body_mib, f"{where}: peak grew by {growth:.0f} MiB for a {body_mib:.0f} MiB body"
    # The daemon is still whole and answering.
    assert d.rpc("health")["result"]["status"] == "ok"
