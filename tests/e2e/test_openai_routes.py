"""GET /v1/models, POST /v1/embeddings and POST /v1/rerank through the running
daemon: answers that agree with JSON-RPC embed and rerank, errors in the
OpenAI shape, usage records, the start-up refusal, and the official client SDKs."""
import base64
import json
import math
import os
import re
import struct
import subprocess
from pathlib import Path

import requests

from test_daemon_lifecycle import wait_for, write_slow_curl
from test_proc import forwarded, proc_manager, usage_record  # noqa: F401 (proc_manager is a fixture)

REPO = Path(__file__).resolve().parents[2]
NODE_PATH = os.environ.get("NODE_PATH", "/usr/local/lib/kavo-node-tools/node_modules")

# Model id -> JSON-RPC quality.
EMBEDDERS = {"bge-small-en-v1.5-int8": 1, "bge-small-en-v1.5": 2, "bge-base-en-v1.5-int8": 3, "bge-base-en-v1.5": 4}
SMALL = "bge-small-en-v1.5"
TEXTS = ["hello world", "second text"]  # 4 tokens each with [CLS] and [SEP]
LONG = "word " * 1000


def post_json(daemon, path, body):
    return daemon.post(path, json.dumps(body), headers={"Content-Type": "application/json"})


def ok(r):
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/json"
    return r.json()


def api_error(r, status):
    """The error object, after checking the status and the exact shape."""
    assert r.status_code == status, r.text
    assert r.headers["Content-Type"] == "application/json"
    outer = json.loads(r.text, object_pairs_hook=list)
    assert [k for k, _ in outer] == ["error"]
    inner = outer[0][1]
    assert [k for k, _ in inner] == ["message", "type", "param", "code"]
    err = dict(inner)
    assert isinstance(err["message"], str) and err["message"]
    if status == 503:
        assert int(r.headers["Retry-After"]) > 0
    return err


def embed(daemon, model, texts, **extra):
    return ok(post_json(daemon, "/v1/embeddings", {"model": model, "input": texts, **extra}))


def vectors(body):
    return [item["embedding"] for item in body["data"]]


def quantised(v):
    """JSON-RPC's int8 wire values of a vector (halves away from zero)."""
    m = max(abs(x) for x in v)
    return [int(math.copysign(math.floor(abs(x) * 127 / m + 0.5), x)) for x in v]


def test_models_lists_only_what_is_loaded(ready_daemon, daemon_factory, models_copy, tmp_path):
    body = ok(ready_daemon.get("/v1/models"))
    assert body["object"] == "list"
    assert [m["id"] for m in body["data"]] == list(EMBEDDERS) + ["bge-reranker-base"]
    for m in body["data"]:
        assert (m["object"], m["owned_by"]) == ("model", "kavo_embedderd")
        assert isinstance(m["created"], int) and m["created"] > 1_600_000_000

    # Missing files whose download fails at once: those models are neither listed nor served.
    models = models_copy(omit=["bge-base/model.onnx", "bge-reranker-base/model.onnx"])
    d = daemon_factory(models, env={"PATH": f"{write_slow_curl(tmp_path / 'bin', 0)}:/usr/bin:/bin"}).start()
    d.wait_ready()
    assert [m["id"] for m in ok(d.get("/v1/models"))["data"]] == [
        "bge-small-en-v1.5-int8", "bge-small-en-v1.5", "bge-base-en-v1.5-int8"]
    err = api_error(post_json(d, "/v1/embeddings", {"model": "bge-base-en-v1.5", "input": "x"}), 404)
    assert (err["param"], err["code"]) == ("model", "model_not_found")
    err = api_error(post_json(d, "/v1/rerank", {"query": "q", "documents": ["d"]}), 404)
    assert (err["param"], err["code"]) == ("model", "model_not_found")


def test_embeddings_are_the_jsonrpc_vectors_normalised(ready_daemon):
    for model, quality in EMBEDDERS.items():
        r = post_json(ready_daemon, "/v1/embeddings", {"model": model, "input": TEXTS, "encoding_format": "float"})
        body = ok(r)
        assert list(json.loads(r.text, object_pairs_hook=dict)) == ["object", "data", "model", "usage"]
        assert (body["object"], body["model"], body["usage"]) == (
            "list", model, {"prompt_tokens": 8, "total_tokens": 8})
        assert [(i["object"], i["index"], list(i)) for i in body["data"]] == [
            ("embedding", n, ["object", "index", "embedding"]) for n in range(len(TEXTS))]
        wire = ready_daemon.rpc("embed", {"texts": TEXTS, "quality": quality})["result"]["embeddings"]
        for ours, theirs in zip(vectors(body), wire):
            assert abs(sum(x * x for x in ours) - 1.0) < 1e-5, model
            if theirs["precision"] == "int8":
                # The int8 wire form quantises the same float vector.
                assert all(abs(a - b) <= 1 for a, b in zip(quantised(ours), theirs["values"])), model
                assert len(ours) == len(theirs["values"])
            else:
                norm = math.sqrt(sum(x * x for x in theirs["values"]))
                assert len(ours) == len(theirs["values"])
                assert all(abs(a - b / norm) < 1e-6 for a, b in zip(ours, theirs["values"])), model


def test_encodings_carry_the_same_float32_values(ready_daemon):
    as_float = vectors(embed(ready_daemon, SMALL, TEXTS, encoding_format="float"))
    assert vectors(embed(ready_daemon, SMALL, TEXTS)) == as_float  # float is the default
    as_base64 = vectors(embed(ready_daemon, SMALL, TEXTS, encoding_format="base64"))
    for text, floats in zip(as_base64, as_float):
        raw = base64.b64decode(text, validate=True)
        assert list(struct.unpack(f"<{len(raw) // 4}f", raw)) == floats


def test_prompt_tokens_count_special_tokens_and_stop_at_the_cap(ready_daemon):
    cases = [
        # model, input, prompt tokens
        (SMALL, "hello world", 4),                       # one string: [CLS] hello world [SEP]
        (SMALL, [LONG], 256),                            # cut at this variant's cap
        ("bge-small-en-v1.5-int8", [LONG, "hello world"], 128 + 4),
        ("bge-base-en-v1.5", [LONG], 512),
    ]
    for model, texts, tokens in cases:
        body = embed(ready_daemon, model, texts)
        assert len(body["data"]) == (1 if isinstance(texts, str) else len(texts))
        assert body["usage"] == {"prompt_tokens": tokens, "total_tokens": tokens}, (model, tokens)
    # The model's own width and a `user` are accepted and change nothing.
    plain = embed(ready_daemon, SMALL, TEXTS)
    assert embed(ready_daemon, SMALL, TEXTS, dimensions=384, user="someone") == plain


def test_embeddings_errors(ready_daemon):
    cases = [
        # body, status, param, code, words of the message
        ({"input": "x"}, 400, "model", None, "model is required"),
        ({"model": 2, "input": "x"}, 400, "model", None, "model must be a string"),
        ({"model": "text-embedding-3-small", "input": "x"}, 404, "model", "model_not_found", "text-embedding-3-small"),
        ({"model": "bge-reranker-base", "input": "x"}, 404, "model", "model_not_found", "bge-reranker-base"),
        ({"model": SMALL}, 400, "input", None, "input is required"),
        ({"model": SMALL, "input": [101, 7592, 102]}, 400, "input", None, "token ids"),
        ({"model": SMALL, "input": [[101, 102], [101, 102]]}, 400, "input", None, "token ids"),
        ({"model": SMALL, "input": []}, 400, "input", None, "empty"),
        ({"model": SMALL, "input": ["a", None]}, 400, "input", None, "element 1"),
        ({"model": SMALL, "input": {"text": "a"}}, 400, "input", None, "string or an array of strings"),
        ({"model": SMALL, "input": "x", "encoding_format": "int8"}, 400, "encoding_format", None, "base64"),
        ({"model": SMALL, "input": "x", "dimensions": 128}, 400, "dimensions", None, "384"),
        ("{", 400, None, None, "not valid JSON"),
        ([SMALL], 400, None, None, "JSON object"),
    ]
    for body, status, param, code, words in cases:
        r = ready_daemon.post("/v1/embeddings", body if isinstance(body, str) else json.dumps(body))
        err = api_error(r, status)
        assert (err["type"], err["param"], err["code"]) == ("invalid_request_error", param, code), body
        assert words in err["message"], (body, err["message"])


def jsonrpc_hits(daemon, query, texts):
    docs = [{"id": str(i), "text": t} for i, t in enumerate(texts)]
    return [(int(h["id"]), h["score"]) for h in daemon.rpc("rerank", {"query": query, "docs": docs, "top_k": 1000})["result"]]


def test_rerank_ranks_as_jsonrpc_rerank(ready_daemon):
    texts = [f"document {i} about cats {i * 'and dogs '}" for i in range(6)]
    texts[4] = texts[1]  # a tie: equal scores keep the documents' order
    documents = [t if i % 2 else {"text": t} for i, t in enumerate(texts)]
    expected = jsonrpc_hits(ready_daemon, "cats", texts)

    r = post_json(ready_daemon, "/v1/rerank", {"model": "bge-reranker-base", "query": "cats",
                                               "documents": documents, "return_documents": True})
    body = ok(r)
    assert list(json.loads(r.text, object_pairs_hook=dict)) == ["id", "model", "results", "meta"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", body["id"])
    assert body["model"] == "bge-reranker-base"
    assert [(h["index"], h["relevance_score"]) for h in body["results"]] == expected
    assert [h["document"] for h in body["results"]] == [{"text": texts[i]} for i, _ in expected]
    assert dict(expected)[1] == dict(expected)[4]  # the tie is there to be kept

    # Without a model, top_n cuts the list and documents stay out by default.
    body = ok(post_json(ready_daemon, "/v1/rerank", {"query": "cats", "documents": texts, "top_n": 2}))
    assert [(h["index"], h["relevance_score"]) for h in body["results"]] == expected[:2]
    assert all(set(h) == {"index", "relevance_score"} for h in body["results"])
    assert ok(post_json(ready_daemon, "/v1/rerank", {"query": "cats", "documents": texts, "top_n": 0}))["results"] == []
    assert ok(post_json(ready_daemon, "/v1/rerank", {"query": "cats", "documents": []}))["results"] == []


def test_rerank_errors(ready_daemon):
    cases = [
        ({"documents": ["a"]}, 400, "query", None, "query must be a string"),
        ({"query": "q"}, 400, "documents", None, "documents must be an array"),
        ({"query": "q", "documents": ["a", 5]}, 400, "documents", None, "documents[1]"),
        ({"query": "q", "documents": [{"title": "a"}]}, 400, "documents", None, "documents[0]"),
        ({"query": "q", "documents": ["a"], "top_n": -1}, 400, "top_n", None, "non-negative integer"),
        ({"query": "q", "documents": ["a"], "return_documents": "yes"}, 400, "return_documents", None, "boolean"),
        ({"model": "rerank-english-v3.0", "query": "q", "documents": ["a"]}, 404, "model", "model_not_found",
         "rerank-english-v3.0"),
        ({"model": SMALL, "query": "q", "documents": ["a"]}, 404, "model", "model_not_found", SMALL),
    ]
    for body, status, param, code, words in cases:
        err = api_error(post_json(ready_daemon, "/v1/rerank", body), status)
        assert (err["type"], err["param"], err["code"]) == ("invalid_request_error", param, code), body
        assert words in err["message"], (body, err["message"])


def test_body_and_input_limits(daemon_factory, test_models):
    d = daemon_factory(test_models, env={"KAVO_EMBEDDERD_MAX_BODY_BYTES": "4096",
                                         "KAVO_EMBEDDERD_MAX_INPUTS": "2"}).start()
    d.wait_ready()
    err = api_error(post_json(d, "/v1/embeddings", {"model": SMALL, "input": "x" * 8192}), 413)
    assert (err["type"], err["code"]) == ("invalid_request_error", "request_too_large")
    err = api_error(post_json(d, "/v1/embeddings", {"model": SMALL, "input": ["a", "b", "c"]}), 400)
    assert err["param"] == "input" and "KAVO_EMBEDDERD_MAX_INPUTS" in err["message"]
    err = api_error(post_json(d, "/v1/rerank", {"query": "q", "documents": ["a", "b", "c"]}), 400)
    assert err["param"] == "documents" and "KAVO_EMBEDDERD_MAX_INPUTS" in err["message"]
    assert len(embed(d, SMALL, ["a", "b"])["data"]) == 2


def test_routes_answer_503_while_models_load(daemon_factory, models_copy, tmp_path):
    models = models_copy(omit=["bge-reranker-base/tokenizer.json"])
    d = daemon_factory(models, env={"PATH": f"{write_slow_curl(tmp_path / 'bin', 60)}:/usr/bin:/bin"}).start()
    wait_for(lambda: d.get("/health").json().get("phase") == "downloading_models")
    for method, path in [("GET", "/v1/models"), ("POST", "/v1/embeddings"), ("POST", "/v1/rerank")]:
        r = requests.request(method, d.url(path), data=json.dumps({"model": SMALL, "input": "x"}), timeout=10)
        err = api_error(r, 503)
        assert (err["type"], err["code"]) == ("server_error", "models_loading"), path


def test_usage_records_look_like_the_jsonrpc_ones(proc_manager, daemon_factory, test_models):  # noqa: F811
    d = daemon_factory(test_models, env={"KAVO_PROC_SOCKET": proc_manager.path}).start()
    d.wait_ready()
    # Six milestones and the record of wait_ready's own health call.
    assert proc_manager.wait_for(lambda m: len(m.bodies()) >= 7)
    before = len(proc_manager.bodies())

    embed(d, SMALL, ["hello  world", "one"])
    ok(post_json(d, "/v1/rerank", {"query": "cats dogs", "documents": ["a b", {"text": "c"}], "top_n": 1}))
    api_error(post_json(d, "/v1/embeddings", {"model": "nope", "input": "x y"}), 404)
    api_error(d.post("/v1/embeddings", "{"), 400)  # not JSON: no record, as for JSON-RPC
    assert proc_manager.wait_for(lambda m: len(m.bodies()) >= before + 3)

    sent = [p for _, p in forwarded(proc_manager)[before:]]
    assert [p["src"] for p in sent] == [
        "kavo_embedderd.usage.embed", "kavo_embedderd.usage.rerank", "kavo_embedderd.usage.embed"]
    fields = [(r["src_ipv6"], r["method"], r["tokens_in"], r["tokens_out"], r["embeddings_processed"], r["status"])
              for r in map(usage_record, sent)]
    assert fields == [
        ("127.0.0.1", "embed", 3, 2, 2, "ok"),
        ("127.0.0.1", "rerank", 5, 0, 1, "ok"),
        ("127.0.0.1", "embed", 2, 0, 0, "err"),
    ]


def run_node(script, **env):
    r = subprocess.run(["node", "-e", script], env={**os.environ, "NODE_PATH": NODE_PATH, **env},
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


OPENAI_CLIENT = """
const { OpenAI } = require("openai");
const client = new OpenAI({ baseURL: process.env.BASE_URL, apiKey: "unused", maxRetries: 0 });
(async () => {
  const byDefault = await client.embeddings.create({ model: "bge-small-en-v1.5", input: ["hello world", "second text"] });
  const asFloat = await client.embeddings.create({ model: "bge-base-en-v1.5", input: "hello world", encoding_format: "float" });
  const models = [];
  for await (const m of client.models.list()) models.push(m.id);
  let missing = null;
  try { await client.embeddings.create({ model: "nope", input: "x" }); }
  catch (e) { missing = { status: e.status, type: e.type, param: e.param, code: e.code }; }
  console.log(JSON.stringify({ byDefault, asFloat, models, missing }));
})().catch((e) => { console.error(e); process.exit(1); });
"""

COHERE_CLIENT = """
const { CohereClient } = require("cohere-ai");
const cohere = new CohereClient({ token: "unused", baseUrl: process.env.BASE_URL });
(async () => {
  const answer = await cohere.rerank({
    model: "bge-reranker-base", query: "cats", topN: 3, returnDocuments: true,
    documents: JSON.parse(process.env.DOCUMENTS),
  }, { maxRetries: 0 });
  console.log(JSON.stringify(answer));
})().catch((e) => { console.error(e); process.exit(1); });
"""


def test_openai_sdk(ready_daemon):
    out = run_node(OPENAI_CLIENT, BASE_URL=ready_daemon.url("/v1"))
    # The SDK asks for base64 by default and decodes it: the same numbers as a float request.
    assert vectors(out["byDefault"]) == vectors(embed(ready_daemon, SMALL, TEXTS, encoding_format="float"))
    assert out["byDefault"]["usage"] == {"prompt_tokens": 8, "total_tokens": 8}
    assert vectors(out["asFloat"]) == vectors(embed(ready_daemon, "bge-base-en-v1.5", "hello world"))
    assert out["models"] == list(EMBEDDERS) + ["bge-reranker-base"]
    assert out["missing"] == {"status": 404, "type": "invalid_request_error", "param": "model",
                              "code": "model_not_found"}


def test_cohere_sdk(ready_daemon):
    texts = [f"document {i} about cats {i * 'and dogs '}" for i in range(5)]
    out = run_node(COHERE_CLIENT, BASE_URL=ready_daemon.url(""), DOCUMENTS=json.dumps(texts))
    direct = ok(post_json(ready_daemon, "/v1/rerank", {"query": "cats", "documents": texts, "top_n": 3,
                                                       "return_documents": True}))["results"]
    assert [(h["index"], h["relevanceScore"], h["document"]) for h in out["results"]] == [
        (h["index"], h["relevance_score"], h["document"]) for h in direct]


def test_openai_example_runs(ready_daemon):
    r = subprocess.run(["node", str(REPO / "examples" / "openai_embeddings.js")],
                       env={**os.environ, "NODE_PATH": NODE_PATH, "KAVO_EMBEDDERD_URL": ready_daemon.url("/v1")},
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    texts = ["The cat sat on the mat.", "A cat was sitting on the mat."]
    body = embed(ready_daemon, SMALL, texts)
    a, b = vectors(body)
    assert out["model"] == SMALL and out["dimensions"] == len(a)
    assert out["prompt_tokens"] == body["usage"]["prompt_tokens"]
    assert math.isclose(out["cosine"], sum(x * y for x, y in zip(a, b)), rel_tol=1e-12)
