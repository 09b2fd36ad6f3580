"""Shared runs: embed calls to one int8 model that wait together share its next
run, and each caller still gets its own vectors, in its own order; calls to a
full-precision model whose outputs move in wider runs (the test graphs reduce
over the padded sequence) never share, so their vectors stay bit for bit those
of a call alone.

The daemon runs on the "slow" graphs (same values, real CPU per run) pinned to
one CPU, so it has one inference thread: while a run of a long call to another
model holds it, the calls sent meanwhile queue up and must come out of one
shared run.
"""
import json
import math
import os
import re
import socket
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
    d = daemon_factory(slow_models).start()  # sharing is on by default
    os.sched_setaffinity(d.proc.pid, {min(os.sched_getaffinity(0))})  # before the inference threads are made
    d.wait_ready()
    # Calls of one to three texts of different lengths, so that a shared run pads
    # texts to widths their solo runs never had; small int8 and small fp32.
    calls = []
    for i in range(16):
        texts = [" ".join(WORDS[(i + j) % len(WORDS)] for j in range(1 + (i * 5 + k * 3) % 11)) for k in range(1 + i % 3)]
        calls.append({"texts": texts, "quality": 1 if i % 4 else 2})
    solo = [d.rpc("embed", c)["result"]["embeddings"] for c in calls]

    # A run of a long call to another model holds the only inference thread while the others queue.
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
    for t in senders:
        t.join(120)
    blocker.join(60)

    shared = dict(re.findall(r'^kavo_embedderd_model_shared_runs\{model="([^"]+)"\} (\d)$', d.get("/metrics").text, re.M))
    assert shared["bge-small-en-v1.5-int8"] == "1" and shared["bge-base-en-v1.5-int8"] == "1", shared
    assert set(shared) == {"bge-small-en-v1.5-int8", "bge-small-en-v1.5", "bge-base-en-v1.5-int8", "bge-base-en-v1.5",
                           "bge-reranker-base"}, shared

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


def metric(d, name, **labels):
    wanted = "".join(f'{k}="{v}"' if i == 0 else f',{k}="{v}"' for i, (k, v) in enumerate(labels.items()))
    pattern = rf"^{name}{{{wanted}}} (\S+)$" if labels else rf"^{name} (\S+)$"
    m = re.search(pattern, d.get("/metrics").text, re.M)
    return float(m.group(1)) if m else 0.0


def test_a_caller_that_left_takes_no_part_in_the_shared_run(daemon_factory, slow_models):
    d = daemon_factory(slow_models).start()
    os.sched_setaffinity(d.proc.pid, {min(os.sched_getaffinity(0))})  # one inference thread
    d.wait_ready()
    calls = [{"texts": [" ".join(WORDS[i:] + WORDS[:i])], "quality": 1} for i in range(3)]
    # int8 activations are quantised per run, so a vector tells which texts ran
    # with it: the two callers that stay must get what one run of their two
    # texts gives, not what a run with the third text gives.
    together = d.rpc("embed", {"texts": calls[0]["texts"] + calls[2]["texts"], "quality": 1})["result"]["embeddings"]
    with_third = d.rpc("embed", {"texts": [c["texts"][0] for c in calls], "quality": 1})["result"]["embeddings"]
    assert [together[0], together[1]] != [with_third[0], with_third[2]], "the fixture cannot tell the runs apart"
    ok = metric(d, "kavo_embedderd_requests_total", route="/rpc", method="embed", outcome="ok")

    blocker = threading.Thread(target=d.rpc, args=("embed", {"texts": [" ".join(WORDS * 8)] * 24, "quality": 3}))
    blocker.start()
    deadline = time.monotonic() + 30
    while running_jobs(d) == 0:
        assert time.monotonic() < deadline, "the long call never ran"
        time.sleep(0.01)
    # Three callers queue behind its run for one shared run of their model; the middle one leaves.
    answers = {}
    stayers = [threading.Thread(target=lambda i=i: answers.__setitem__(i, d.rpc("embed", calls[i], id=i)))
               for i in (0, 2)]
    for t in stayers:
        t.start()
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "embed", "params": calls[1]})
    leaver = socket.create_connection(("127.0.0.1", d.port))
    leaver.sendall(f"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n{body}".encode())
    while metric(d, "kavo_embedderd_inference_jobs_queued") < 3:
        assert time.monotonic() < deadline and running_jobs(d) == 1, "the three calls did not queue behind it"
        time.sleep(0.01)
    leaver.close()
    blocker.join(60)
    for t in stayers:
        t.join(60)

    assert answers[0]["id"] == 0 and answers[2]["id"] == 2
    assert [answers[0]["result"]["embeddings"][0], answers[2]["result"]["embeddings"][0]] == together, \
        "the shared run was not the two waiting callers' texts alone"
    deadline = time.monotonic() + 30
    while metric(d, "kavo_embedderd_requests_total", route="/rpc", method="embed", outcome="cancelled") < 1:
        assert time.monotonic() < deadline, "the call whose client left was not counted as cancelled"
        time.sleep(0.05)
    assert metric(d, "kavo_embedderd_requests_total", route="/rpc", method="embed", outcome="ok") == ok + 3


def test_a_query_is_answered_while_a_large_ingest_runs(daemon_factory, slow_models):
    """A one-text query sent after an ingest of hundreds of texts to the same
    model is answered before the ingest: it waits for the run in progress, not
    for the ingest call. Told by the order of the answers, not by a clock."""
    d = daemon_factory(slow_models).start().wait_ready()
    ingest_texts = [" ".join(WORDS[i % len(WORDS):] + WORDS[:i % len(WORDS)]) for i in range(600)]
    finished = []
    ingest = threading.Thread(target=lambda: finished.append(("ingest", d.rpc("embed", {"texts": ingest_texts,
                                                                                           "quality": 1}))))
    ingest.start()
    deadline = time.monotonic() + 60
    while running_jobs(d) == 0:
        assert time.monotonic() < deadline, "the ingest never started"
        time.sleep(0.01)
    query = d.rpc("embed", {"texts": ["where is the river stone"], "quality": 1})
    finished.append(("query", query))
    ingest.join(600)
    assert [name for name, _ in finished] == ["query", "ingest"], "the query waited for the whole ingest"
    assert len(query["result"]["embeddings"]) == 1
    answer = dict(finished)["ingest"]
    assert len(answer["result"]["embeddings"]) == len(ingest_texts)


@pytest.mark.parametrize("quality", [2, 4])
def test_full_precision_vectors_do_not_depend_on_the_thread_count(daemon_factory, test_models, quality):
    """One shared runtime pool sized by KAVO_EMBEDDERD_INTRA_THREADS: 1, 2 and an
    over-large 64 (capped at the CPUs) give the same bits, alone and in calls
    whose texts share runs."""
    texts = [" ".join(WORDS[: 1 + (i * 7) % len(WORDS)]) for i in range(12)]
    answers = []
    for threads in ("1", "2", "64"):
        d = daemon_factory(test_models, env={"KAVO_EMBEDDERD_INTRA_THREADS": threads}).start().wait_ready()
        together = d.rpc("embed", {"texts": texts, "quality": quality})["result"]["embeddings"]
        alone = [d.rpc("embed", {"texts": [t], "quality": quality})["result"]["embeddings"][0] for t in texts[:3]]
        answers.append((together, alone))
        d.stop()
    assert answers[0] == answers[1] == answers[2]
