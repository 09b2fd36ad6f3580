"""The JSON-RPC client examples under examples/ run against a daemon on the test
models: what they print is what the daemon answers (the int8 vectors decoded
right, the rerank order and scores), and a failed call ends them with the
error and a non-zero status. (examples/openai_embeddings.js runs in
test_openai_routes.py.)"""
import math
import re
import subprocess
from pathlib import Path

import pytest

from conftest import PYTHON
from test_daemon_lifecycle import wait_for

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = {
    "python": [PYTHON, str(REPO / "examples" / "jsonrpc_client.py")],
    "node": ["node", str(REPO / "examples" / "jsonrpc_client.mjs")],
}
# What both examples send.
TEXTS = ["The cat sat on the mat.", "A cat was sitting on the mat."]
QUERY = "What do cats eat?"
DOCS = [
    {"id": "food", "text": "Cats are carnivores and eat mostly meat."},
    {"id": "sleep", "text": "Cats sleep for up to sixteen hours a day."},
    {"id": "stocks", "text": "Stock markets fell sharply on Monday."},
]
PRINTED = 1e-4  # the examples print 4 decimals

EMBED_RE = re.compile(r"embed quality (\d+): model (\w+), precision (\w+), (\d+) vectors of (\d+) values\n"
                      r"  first values of text 1: (.*)\n"
                      r"  cosine\(text 1, text 2\) = (\S+)\n")
HIT_RE = re.compile(r"  (\d+)\. +(\S+)  (\w+): (.*)\n")


def run(example, base_url):
    return subprocess.run([*EXAMPLES[example], base_url], capture_output=True, text=True, timeout=60)


def floats(embedding):
    if embedding["precision"] == "int8":
        return [v * embedding["scale"] / 127 for v in embedding["values"]]
    return embedding["values"]


def cosine(a, b):
    return sum(x * y for x, y in zip(a, b)) / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


@pytest.mark.parametrize("example", EXAMPLES)
def test_example_prints_what_the_daemon_answers(ready_daemon, example):
    r = run(example, ready_daemon.url("/"))  # a trailing slash is fine
    assert (r.returncode, r.stderr) == (0, ""), r.stderr

    printed = {}
    for quality, model, precision, count, width, values, cos in EMBED_RE.findall(r.stdout):
        printed[int(quality)] = [float(x) for x in values.split()]
        result = ready_daemon.rpc("embed", {"texts": TEXTS, "quality": int(quality)})["result"]
        a, b = (floats(e) for e in result["embeddings"])
        assert (model, precision, int(count), int(width)) == (result["model"], result["precision"], 2, len(a))
        assert len(printed[int(quality)]) == 4
        assert all(abs(p - x) <= PRINTED for p, x in zip(printed[int(quality)], a)), (quality, values, a[:4])
        assert abs(float(cos) - cosine(a, b)) <= PRINTED
    assert sorted(printed) == [1, 2]
    # Qualities 1 and 2 are one graph, int8-quantised and not: decoded int8
    # values land near the full-precision ones (a wrong decoding would not).
    assert all(abs(q1 - q2) < 0.02 for q1, q2 in zip(printed[1], printed[2])), printed

    hits = ready_daemon.rpc("rerank", {"query": QUERY, "docs": DOCS, "top_k": 3})["result"]
    assert f'rerank "{QUERY}", best first:\n' in r.stdout
    lines = HIT_RE.findall(r.stdout)
    texts = {d["id"]: d["text"] for d in DOCS}
    assert [(int(rank), doc_id, text) for rank, _, doc_id, text in lines] == [
        (n, h["id"], texts[h["id"]]) for n, h in enumerate(hits, 1)]
    assert all(abs(float(score) - h["score"]) <= PRINTED for (_, score, _, _), h in zip(lines, hits))
    assert len(r.stdout.splitlines()) == 3 + 3 + 1 + 3  # nothing else printed
    # The README shows this output (the test models are those of `make demo`).
    assert r.stdout in (REPO / "README.md").read_text()


def test_examples_stop_on_a_failed_call(daemon_factory, models_copy, tmp_path):
    # A curl that fails once the test says so: until then the daemon is starting
    # (POST /rpc answers 404), afterwards it runs without the reranker.
    gate = tmp_path / "download-may-fail"
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "curl").write_text(f"#!/bin/sh\nwhile [ ! -e '{gate}' ]; do sleep 0.05; done\nexit 22\n")
    (fake / "curl").chmod(0o755)
    d = daemon_factory(models_copy(omit=["bge-reranker-base/model.onnx"]),
                       env={"PATH": f"{fake}:/usr/bin:/bin"}).start()
    wait_for(lambda: d.health()["status"] == "starting")

    for example in EXAMPLES:
        r = run(example, d.url(""))
        assert r.returncode == 1 and r.stdout == "", (example, r.stdout, r.stderr)
        assert r.stderr.startswith("error: ") and "404" in r.stderr, (example, r.stderr)

    gate.touch()
    d.wait_ready()
    for example in EXAMPLES:
        r = run(example, d.url(""))
        assert r.returncode == 1, (example, r.stdout, r.stderr)
        assert len(EMBED_RE.findall(r.stdout)) == 2, (example, r.stdout)  # the embeds went through
        assert r.stderr == "error: rerank failed: -32001 Reranker not available\n", (example, r.stderr)
