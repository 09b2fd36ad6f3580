"""Forwarding to the process manager: start-up milestones and usage records
reach a stand-in manager on a Unix socket, and a manager that stops answering
never holds up a reply."""
import json
import os
import shutil
import tempfile

import pytest

from fake_proc_manager import FakeProcManager

USAGE_KEYS = ["ts_ms", "src_ipv6", "method", "tokens_in", "tokens_out", "embeddings_processed",
              "duration_ms", "status"]
USAGE_TAGS = ["kavo_embedderd", "usage"]


@pytest.fixture
def proc_manager():
    # Socket paths are short; pytest's tmp_path can be too long for one.
    workdir = tempfile.mkdtemp(prefix="kavo-pm-")
    manager = FakeProcManager(os.path.join(workdir, "rpc.sock"))
    yield manager
    manager.stop()
    shutil.rmtree(workdir, ignore_errors=True)


def forwarded(manager):
    """(id, params) of each request, after checking the envelope's exact member order."""
    out = []
    for req in manager.requests():
        assert [k for k, _ in req] == ["jsonrpc", "method", "params", "id"]
        env = dict(req)
        assert env["jsonrpc"] == "2.0" and env["method"] == "logs.insert"
        assert [k for k, _ in env["params"]] == ["src", "content", "context_name", "tags"]
        params = dict(env["params"])
        assert params["context_name"] == "core"
        out.append((env["id"], params))
    return out


def usage_record(params):
    record = json.loads(params["content"], object_pairs_hook=list)
    assert [k for k, _ in record] == USAGE_KEYS
    return dict(record)


def test_milestones_then_one_usage_record_per_dispatched_request(proc_manager, daemon_factory, test_models):
    d = daemon_factory(test_models, env={"KAVO_PROC_SOCKET": proc_manager.path}).start()
    d.wait_ready()

    milestones = [p for _, p in forwarded(proc_manager)[:6]]
    assert [(p["src"], p["tags"]) for p in milestones] == (
        [("kavo_embedderd.init.model_download", ["init"])] + [("kavo_embedderd.init.model_load", ["init"])] * 5)
    contents = [p["content"] for p in milestones]
    assert contents[:2] == ["Checking/downloading models...", "Loading embedder models..."]
    assert contents[2].startswith("Embedder models ready: ")
    assert sorted(contents[2][len("Embedder models ready: "):].split(", ")) == [
        "Q1 (Fast)", "Q2 (Balanced)", "Q3 (Quality)", "Q4 (Best)"]
    assert contents[3:] == ["Loading reranker model...", "Reranker ready", "All models loaded \u2014 kavo_embedderd ready"]

    # wait_ready's own health call was dispatched: wait for its record to settle the count.
    assert proc_manager.wait_for(lambda m: len(m.bodies()) >= 7)
    before = len(proc_manager.bodies())
    assert d.rpc("embed", {"texts": ["hello  world", "one"], "quality": 2})["result"]["embeddings"]
    assert d.post("/rpc", "{").json()["error"]["code"] == -32700  # parse error: no record
    assert d.rpc("foo", {"text": "a b c"})["error"]["code"] == -32601
    assert proc_manager.wait_for(lambda m: len(m.bodies()) >= before + 2)

    # Forwards leave in the order the requests finished, so the parse error would sit between these two.
    sent = forwarded(proc_manager)
    assert [i for i, _ in sent] == list(range(1, len(sent) + 1))
    embed, foo = [p for _, p in sent[before:]]
    assert (embed["src"], embed["tags"]) == ("kavo_embedderd.usage.embed", USAGE_TAGS)
    assert (foo["src"], foo["tags"]) == ("kavo_embedderd.usage.unknown", USAGE_TAGS)
    r = usage_record(embed)
    assert (r["src_ipv6"], r["method"], r["tokens_in"], r["tokens_out"], r["embeddings_processed"], r["status"]) == (
        "127.0.0.1", "embed", 3, 2, 2, "ok")
    assert isinstance(r["ts_ms"], int) and r["ts_ms"] > 1_600_000_000_000
    assert isinstance(r["duration_ms"], int)
    r = usage_record(foo)
    assert (r["method"], r["tokens_in"], r["tokens_out"], r["embeddings_processed"], r["status"]) == (
        "unknown", 0, 0, 0, "err")
    assert len(forwarded(proc_manager)) == before + 2


def test_manager_that_stops_answering_never_holds_up_replies(proc_manager, daemon_factory, test_models):
    d = daemon_factory(test_models, env={"KAVO_PROC_SOCKET": proc_manager.path}).start()
    d.wait_ready()
    assert proc_manager.wait_for(lambda m: len(m.bodies()) >= 7)
    proc_manager.hang = True

    assert "result" in d.rpc("info")
    assert proc_manager.wait_for(lambda m: m.hung_open() >= 1)
    seen = len(proc_manager.bodies())
    # Answered while the previous forward is still held by the manager.
    assert "result" in d.rpc("health", id=2)
    assert proc_manager.hung_open() >= 1 and len(proc_manager.bodies()) == seen

    # The held forward gives up after the client's time limit; the next one then goes through.
    proc_manager.hang = False
    assert proc_manager.wait_for(
        lambda m: any(p["src"] == "kavo_embedderd.usage.health" for _, p in forwarded(m)[seen:]), timeout=60)
    assert d.proc.poll() is None
