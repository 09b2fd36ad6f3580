"""Micro-batching: embed calls to one int8 model that wait together share its next
run, and each caller still gets its own vectors, in its own order; calls to a
full-precision model never share, so their vectors stay bit for bit those of a
call alone.

The daemon runs on the "slow" graphs (same values, real CPU per run) pinned to
one CPU, so its pool has one thread: while a long call holds it, the calls sent
behind it queue up and must come out of one shared run.
"""
import math
import os
import re
import threading
import time

import pytest

from conftest import generate_models

WORDS = "quick brown fox jumps over lazy dog river stone light cloud paper".split()


@pytest.fixture(scope="module")
def slow_models(tmp_path_factory):
    return generate_models(tmp_path_factory.mktemp("slow-models"), "--slow", "4")


def running_jobs(d):
    text = d.get("/metrics").text
    return int(re.search(r"^kavo_embedderd_inference_jobs_running (\d+)$", text, re.M).group(1))


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return dot / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


def test_shared_runs_give_each_caller_its_own_vectors(daemon_factory, slow_models):
    d = daemon_factory(slow_models, env={"KAVO_EMBEDDERD_MICRO_BATCHING": "1"}).start()
    os.sched_setaffinity(d.proc.pid, {min(os.sched_getaffinity(0))})  # before the pool is made
    d.wait_ready()
    # Calls of one to three texts of different lengths, so that a shared run pads
    # texts to widths their solo runs never had; small int8 and small fp32.
    calls = []
    for i in range(16):
        texts = [" ".join(WORDS[(i + j) % len(WORDS)] for j in range(1 + (i * 5 + k * 3) % 11)) for k in range(1 + i % 3)]
        calls.append({"texts": texts, "quality": 1 if i % 4 else 2})
    solo = [d.rpc("embed", c)["result"]["embeddings"] for c in calls]

    # A long call to another model holds the only pool thread while the others queue.
    blocker = threading.Thread(target=d.rpc, args=("embed", {"texts": [" ".join(WORDS * 8)] * 24, "quality": 3}))
    blocker.start()
    deadline = time.monotonic() + 30
    while running_jobs(d) == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    answers = [None] * len(calls)

    def send(i):
        answers[i] = d.rpc("embed", calls[i], id=i)

    senders = [threading.Thread(target=send, args=(i,)) for i in range(len(calls))]
    for t in senders:
        t.start()
    peak = 0
    while any(t.is_alive() for t in senders):
        peak = max(peak, running_jobs(d))
        time.sleep(0.02)
    blocker.join(60)

    assert peak > 1, "no run was shared: one pool thread never runs more than one call alone"
    every_solo = [(i, k, e) for i, s in enumerate(solo) if calls[i]["quality"] == 1 for k, e in enumerate(s)]
    for i, answer in enumerate(answers):
        assert answer["id"] == i
        got = answer["result"]["embeddings"]
        if calls[i]["quality"] == 2:
            # JSON numbers written shortest-round-trip: equal values are equal bits.
            assert got == solo[i], f"full-precision call {i} did not get its solo vectors"
            continue
        assert len(got) == len(solo[i])
        for k, e in enumerate(got):
            # int8 values move a little in a shared run; each must still be
            # nearest to its own text's solo vector, and close to it.
            v = [x * e["scale"] / 127 for x in e["values"]]
            nearest = max(every_solo, key=lambda s: cosine(v, [x * s[2]["scale"] / 127 for x in s[2]["values"]]))
            assert calls[nearest[0]]["texts"][nearest[1]] == calls[i]["texts"][k], \
                f"call {i} text {k} got the vector of call {nearest[0]} text {nearest[1]}"
            assert cosine(v, [x * solo[i][k]["scale"] / 127 for x in solo[i][k]["values"]]) > 0.99
