"""GET /metrics through the running daemon: a document promtool accepts, counters
that move by exactly the calls made (each request counted once, under its route,
method and outcome), tokens as the embeddings route reports them, degraded modes
counted beside their log lines, and a scrape by a real Prometheus server on the
loopback."""
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time
from collections import defaultdict

import pytest
import requests

from conftest import free_port, generate_models

PROMTOOL = shutil.which("promtool")
PROMETHEUS = shutil.which("prometheus")
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
TEXTS = ["hello world", "second text", "a third, longer text to embed"]
LONG_TEXT = " ".join(f"word{i}" for i in range(300))


def scrape(daemon):
    r = daemon.get("/metrics")
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == CONTENT_TYPE
    return r.text


def parse(text):
    """{(name, frozenset(labels)): value} of every sample; comment lines skipped."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = frozenset(LABEL.findall(m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0.0)


def requests_by(samples):
    """{(route, method, outcome): count}."""
    out = defaultdict(float)
    for (name, labels), v in samples.items():
        if name == "kavo_embedderd_requests_total":
            d = dict(labels)
            out[(d["route"], d["method"], d["outcome"])] = v
    return out


def degraded(samples):
    """{kind: count} of kavo_embedderd_degraded_total."""
    return {dict(labels)["kind"]: v for (name, labels), v in samples.items() if name == "kavo_embedderd_degraded_total"}


def post_json(daemon, path, body):
    return daemon.post(path, json.dumps(body), headers={"Content-Type": "application/json"})


def rpc(daemon, method, params=None, id=1):
    body = {"jsonrpc": "2.0", "id": id, "method": method}
    if params is not None:
        body["params"] = params
    return post_json(daemon, "/rpc", body).json()


@pytest.mark.skipif(PROMTOOL is None, reason="promtool is not installed (Debian package prometheus, scripts/setup)")
def test_counters_move_by_the_calls_made_and_promtool_accepts_the_document(ready_daemon):
    d = ready_daemon
    before = parse(scrape(d))

    usage = post_json(d, "/v1/embeddings", {"model": "bge-small-en-v1.5-int8", "input": TEXTS}).json()["usage"]
    assert "result" in rpc(d, "embed", {"texts": TEXTS, "quality": 1})
    assert "result" in rpc(d, "embed", {"texts": TEXTS, "quality": 1})
    assert "result" in rpc(d, "health")
    assert rpc(d, "no.such.method")["error"]["code"] == -32601
    assert rpc(d, "embed", {"texts": "not a list"})["error"]["code"] == -32602
    assert d.post("/rpc", "{not json").json()["error"]["code"] == -32700
    assert post_json(d, "/v1/embeddings", {"model": "no-such-model", "input": "x"}).status_code == 404
    assert post_json(d, "/v1/rerank", {"model": "bge-reranker-base", "query": "q",
                                       "documents": ["a", {"text": "b"}]}).status_code == 200
    assert d.get("/v1/models").status_code == 200
    assert d.get("/health").status_code == 200

    text = scrape(d)
    check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr
    after = parse(text)

    moved = {k: v - requests_by(before)[k] for k, v in requests_by(after).items() if v != requests_by(before)[k]}
    assert moved == {
        ("/v1/embeddings", "embed", "ok"): 1,
        ("/rpc", "embed", "ok"): 2,
        ("/rpc", "health", "ok"): 1,
        ("/rpc", "other", "invalid"): 2,  # the unknown name and the body that is not JSON
        ("/rpc", "embed", "invalid"): 1,
        ("/v1/embeddings", "embed", "invalid"): 1,
        ("/v1/rerank", "rerank", "ok"): 1,
        ("/v1/models", "models", "ok"): 1,
        ("/health", "health", "ok"): 1,
        ("/metrics", "metrics", "ok"): 1,  # the scrape before
    }
    # Each histogram counts the same requests as its counters, and its buckets only grow.
    for route, method in [("/rpc", "embed"), ("/rpc", "other"), ("/v1/embeddings", "embed")]:
        counted = sum(v for (r, m, _), v in requests_by(after).items() if (r, m) == (route, method))
        assert value(after, "kavo_embedderd_request_duration_seconds_count", route=route, method=method) == counted
        buckets = sorted((float(dict(labels)["le"]), v) for (name, labels), v in after.items()
                         if name == "kavo_embedderd_request_duration_seconds_bucket"
                         and dict(labels)["route"] == route and dict(labels)["method"] == method)
        assert buckets[-1] == (float("inf"), counted)
        assert all(a[1] <= b[1] for a, b in zip(buckets, buckets[1:]))

    # The JSON-RPC calls count the same tokens the embeddings route reports for the same texts.
    tokens = (value(after, "kavo_embedderd_tokens_total", model="bge-small-en-v1.5-int8")
              - value(before, "kavo_embedderd_tokens_total", model="bge-small-en-v1.5-int8"))
    assert tokens == 3 * usage["prompt_tokens"]

    assert degraded(after) == {"model_cache_fallback": 0, "model_skipped": 0, "reranker_unavailable": 0,
                               "download_failed": 0}
    assert value(after, "kavo_embedderd_startup_phase", phase="ready") == 1
    assert sum(v for (name, _), v in after.items() if name == "kavo_embedderd_startup_phase") == 1
    loaded = {dict(labels)["model"] for (name, labels), _ in after.items() if name == "kavo_embedderd_model_load_seconds"}
    assert loaded == {"bge-small-en-v1.5-int8", "bge-small-en-v1.5", "bge-base-en-v1.5-int8", "bge-base-en-v1.5",
                      "bge-reranker-base"}
    assert value(after, "process_resident_memory_bytes") > 10 * 2**20
    assert value(after, "kavo_embedderd_inference_jobs_running") == 0
    [(name, labels)] = [k for k in after if k[0] == "kavo_embedderd_build_info"]
    assert dict(labels)["version"] and dict(labels)["onnxruntime"]


def test_each_degraded_mode_is_counted_beside_its_log_line(daemon_factory, models_copy, tmp_path):
    # One start that meets them all: two model files missing and no curl to
    # fetch them, so an embedder and the reranker are left out, and a model
    # cache directory others could write into, so no model uses it.
    models = models_copy(omit=["bge-small/model.onnx", "bge-reranker-base/model.onnx"])
    cache = tmp_path / "cache"
    cache.mkdir()
    os.chmod(cache, 0o777)
    d = daemon_factory(models, env={"PATH": "/nonexistent", "KAVO_EMBEDDERD_MODEL_CACHE_DIR": str(cache)})
    d.start().wait_ready()

    assert degraded(parse(scrape(d))) == {
        "download_failed": 2,
        "model_skipped": 1,
        "reranker_unavailable": 1,
        "model_cache_fallback": 3,  # each embedder that loaded; the warning is one for the whole start
    }
    log = d.stderr
    assert log.count("Failed to download ") == 2, log
    assert log.count("FAILED to load model") == 1, log
    assert log.count("Failed to load reranker from") == 1, log
    assert log.count("model cache not used") == 1, log


@pytest.fixture(scope="module")
def slow_models(tmp_path_factory):
    return generate_models(tmp_path_factory.mktemp("slow-models"), "--slow", "4")


def test_busy_and_abandoned_calls_are_counted_once_each(daemon_factory, slow_models):
    # Two texts per run, so that a call whose client has gone stops between runs.
    d = daemon_factory(slow_models, env={"KAVO_EMBEDDERD_MAX_QUEUED_CALLS": "1",
                                         "KAVO_EMBEDDERD_MAX_BATCH_TOKENS": "512"}).start().wait_ready()
    before = requests_by(parse(scrape(d)))
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "embed",
                       "params": {"texts": [LONG_TEXT] * 16, "quality": 2}})
    # Two clients that send a call to an idle pool and leave once it runs, long before its
    # answer: 128 runs, which take seconds on any machine unless the call is stopped.
    long_body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "embed",
                            "params": {"texts": [LONG_TEXT] * 256, "quality": 2}})
    for _ in range(2):
        s = socket.create_connection(("127.0.0.1", d.port))
        s.sendall(f"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: {len(long_body)}\r\n\r\n{long_body}"
                  .encode())
        deadline = time.monotonic() + 60
        while value(parse(scrape(d)), "kavo_embedderd_inference_jobs_running") < 1:
            assert time.monotonic() < deadline, "the call never started"
            time.sleep(0.01)
        s.close()
        while value(parse(scrape(d)), "kavo_embedderd_inference_jobs_running") > 0:
            assert time.monotonic() < deadline, "the abandoned call was not stopped"
            time.sleep(0.01)
    # Then more calls at once than the pool holds: some are answered busy.
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(d.post("/rpc", body, timeout=180).json()))
               for _ in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(180)

    busy = sum(1 for a in answers if a.get("error", {}).get("code") == -32002)
    answered = sum(1 for a in answers if "result" in a)
    assert busy + answered == 5, answers
    deadline = time.monotonic() + 120
    while True:  # an abandoned call ends when its run stops or finishes
        moved = {k: v - before[k] for k, v in requests_by(parse(scrape(d))).items()
                 if k[1] == "embed" and v != before[k]}
        if sum(moved.values()) >= 7 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert moved == {k: v for k, v in {("/rpc", "embed", "ok"): answered, ("/rpc", "embed", "busy"): busy,
                                       ("/rpc", "embed", "cancelled"): 2}.items() if v}


@pytest.mark.skipif(PROMETHEUS is None, reason="prometheus is not installed (Debian package prometheus)")
def test_a_prometheus_server_scrapes_the_daemon(ready_daemon, tmp_path):
    port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: kavo_embedderd
    static_configs:
      - targets: ["127.0.0.1:{ready_daemon.port}"]
""")
    log = open(tmp_path / "prometheus.log", "wb")
    server = subprocess.Popen([PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
                               f"--web.listen-address=127.0.0.1:{port}"], stdout=log, stderr=log,
                              stdin=subprocess.DEVNULL)
    try:
        assert "result" in rpc(ready_daemon, "health")
        found = {}
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and server.poll() is None:
            try:
                r = requests.get(f"http://127.0.0.1:{port}/api/v1/query", timeout=5, params={
                    "query": 'kavo_embedderd_requests_total{job="kavo_embedderd",route="/metrics",outcome="ok"}'})
                found = r.json().get("data", {}).get("result", []) if r.status_code == 200 else []
                # A second scrape shows the first one counted.
                if found and float(found[0]["value"][1]) >= 1:
                    break
            except requests.RequestException:
                pass
            time.sleep(0.5)
        assert found and float(found[0]["value"][1]) >= 1, (tmp_path / "prometheus.log").read_text()[-3000:]
        up = requests.get(f"http://127.0.0.1:{port}/api/v1/query", params={"query": 'up{job="kavo_embedderd"}'},
                          timeout=5).json()["data"]["result"]
        assert up and up[0]["value"][1] == "1"
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=10)
        log.close()
