"""embed and rerank through the running daemon, on the small generated models."""
import json
import math


def result(reply):
    assert "error" not in reply, reply
    return reply["result"]


def error(reply):
    assert "result" not in reply, reply
    return reply["error"]


def raw_rpc(daemon, method, params):
    body = json.dumps({"jsonrpc": "2.0", "id": 7, "method": method, "params": params})
    r = daemon.post("/rpc", body, headers={"Content-Type": "application/json"})
    assert r.status_code == 200
    return r.text


def docs(n):
    return [{"id": f"doc{i}", "text": f"document {i} talks about cats and dogs {i * 'more '}"} for i in range(n)]


def test_embed_describes_the_model_of_each_quality(ready_daemon):
    cases = [
        (1, 384, "int8", "Fast", 1),
        (2, 384, "fp16", "Balanced", 2),
        (3, 768, "int8", "Quality", 3),
        (4, 768, "fp16", "Best", 4),
        (0, 768, "fp16", "Best", 0),
        (255, 768, "fp16", "Best", 255),
        (257, 384, "int8", "Fast", 1),
        ("2", 384, "int8", "Fast", 1),
        (2.0, 384, "int8", "Fast", 1),
    ]
    for quality, dims, precision, model, echoed in cases:
        r = result(ready_daemon.rpc("embed", {"texts": ["hello world", "second text"], "quality": quality}))
        assert (r["dimensions"], r["precision"], r["model"], r["quality"]) == (dims, precision, model, echoed), quality
        assert len(r["embeddings"]) == 2
        for e in r["embeddings"]:
            assert e["precision"] == precision
            if precision == "int8":
                assert set(e) == {"precision", "scale", "values"}
                assert all(isinstance(v, int) and -127 <= v <= 127 for v in e["values"])
                assert max(abs(v) for v in e["values"]) == 127
                assert e["scale"] > 0
            else:
                assert set(e) == {"precision", "values"}
                assert all(isinstance(v, float) and math.isfinite(v) for v in e["values"])


def test_embed_result_text_is_compact_and_sorted(ready_daemon):
    text = raw_rpc(ready_daemon, "embed", [[], 3])
    assert text == '{"jsonrpc":"2.0","id":7,"result":{"dimensions":768,"embeddings":[],"model":"Quality",' \
                   '"precision":"int8","quality":3}}'


def test_embed_vectors_repeat_and_differ_by_text(ready_daemon):
    def vectors(texts):
        return [e["values"] for e in result(ready_daemon.rpc("embed", {"texts": texts, "quality": 2}))["embeddings"]]

    a = vectors(["the cat sat", "a completely different sentence"])
    b = vectors(["the cat sat", "a completely different sentence"])
    assert a == b
    assert a[0] != a[1]


def test_embed_parameter_errors(ready_daemon):
    cases = [
        (["a", "b"], -32602, 'Invalid texts: invalid type: string "a", expected a sequence'),
        ({"quality": 2}, -32602, "Invalid texts: invalid type: null, expected a sequence"),
        ({"texts": ["a", 3]}, -32602, "Invalid texts: invalid type: integer `3`, expected a string"),
        ("text", -32602, 'embed expects array or object params, got "text"'),
        (5, -32602, "embed expects array or object params, got 5"),
    ]
    for params, code, message in cases:
        e = error(ready_daemon.rpc("embed", params))
        assert (e["code"], e["message"]) == (code, message), params


def test_rerank_top_k_and_order(ready_daemon):
    for top_k, expected in [(None, 10), (100, 15), (-1, 10), ("5", 10), (0, 0), (3, 3)]:
        params = {"query": "cats", "docs": docs(15)}
        if top_k is not None:
            params["top_k"] = top_k
        hits = result(ready_daemon.rpc("rerank", params))
        assert len(hits) == expected, top_k
        scores = [h["score"] for h in hits]
        assert scores == sorted(scores, reverse=True)
        assert all(list(h) == ["id", "score"] for h in hits)
    all_hits = result(ready_daemon.rpc("rerank", {"query": "cats", "docs": docs(15), "top_k": 100}))
    assert sorted(h["id"] for h in all_hits) == sorted(d["id"] for d in docs(15))


def test_rerank_document_forms_and_errors(ready_daemon):
    hits = result(ready_daemon.rpc("rerank", ["q", [["a", "first text"], {"id": "b", "text": "second"}]]))
    assert sorted(h["id"] for h in hits) == ["a", "b"]
    assert result(ready_daemon.rpc("rerank", {"query": "q", "documents": []})) == []
    cases = [
        ({"docs": []}, -32602, "Invalid query: invalid type: null, expected a string"),
        ({"query": "q", "docs": [{"id": 1, "text": "t"}]}, -32602,
         "Invalid docs: invalid type: integer `1`, expected a string"),
        ({"query": "q", "docs": [{"id": "a"}]}, -32602, "Invalid docs: missing field `text`"),
        ({"query": "q", "docs": [["a"]]}, -32602,
         "Invalid docs: invalid length 1, expected struct RerankDoc with 2 elements"),
    ]
    for params, code, message in cases:
        e = error(ready_daemon.rpc("rerank", params))
        assert (e["code"], e["message"]) == (code, message), params


def test_missing_models_are_reported(daemon_factory, models_copy):
    models = models_copy(omit=["bge-small/model.onnx", "bge-reranker-base/model.onnx"])
    d = daemon_factory(models, env={"PATH": "/nonexistent"}).start().wait_ready()
    e = error(d.rpc("embed", {"texts": ["x"], "quality": 2}))
    assert (e["code"], e["message"]) == (-32001, "Embedder not available for SmallFp32")
    e = error(d.rpc("rerank", {"query": "q", "docs": []}))
    assert (e["code"], e["message"]) == (-32001, "Reranker not available")
    e = error(d.rpc("rerank", {"docs": []}))
    assert e["code"] == -32602 and e["message"].startswith("Invalid query: ")


def test_large_batches_split_into_runs_give_the_same_vectors(ready_daemon, daemon_factory, test_models):
    texts = [f"text number {i} " + "word " * (i % 17) for i in range(120)]
    small_budget = daemon_factory(test_models, env={"KAVO_EMBEDDERD_MAX_BATCH_TOKENS": "64"}).start().wait_ready()
    for quality in (2, 4):
        whole = result(ready_daemon.rpc("embed", {"texts": texts, "quality": quality}))["embeddings"]
        split = result(small_budget.rpc("embed", {"texts": texts, "quality": quality}))["embeddings"]
        assert len(split) == len(whole) == len(texts)
        for w, s in zip(whole, split):
            assert len(w["values"]) == len(s["values"])
            for x, y in zip(w["values"], s["values"]):
                assert abs(x - y) <= 1e-5 * max(1.0, abs(x))
    # int8 graphs quantise over the whole run, so only count and order are fixed
    split = result(small_budget.rpc("embed", {"texts": texts, "quality": 1}))["embeddings"]
    assert len(split) == len(texts)
    hits = result(small_budget.rpc("rerank", {"query": "cats", "docs": docs(40), "top_k": 100}))
    assert sorted(h["id"] for h in hits) == sorted(d["id"] for d in docs(40))


def test_length_bucketing_returns_results_in_input_order(ready_daemon, daemon_factory, test_models):
    # Short and long texts interleaved, so every length group takes rows from
    # all over the call; the small budget also splits the long group.
    long_words = "alpha beta gamma delta epsilon zeta eta theta iota kappa ".split()
    texts = []
    for i in range(12):
        if i % 3 == 0:
            texts.append(f"passage {i}: " + " ".join([long_words[i % 10]] * (120 + i)))
        else:
            texts.append(f"query {i} cats")
    bucketed = daemon_factory(test_models, env={"KAVO_EMBEDDERD_LENGTH_BUCKETING": "1",
                                                "KAVO_EMBEDDERD_MAX_BATCH_TOKENS": "256"}).start().wait_ready()

    def vectors(daemon, quality):
        return [e["values"] for e in result(daemon.rpc("embed", {"texts": texts, "quality": quality}))["embeddings"]]

    for quality in (2, 4):
        whole, grouped = vectors(ready_daemon, quality), vectors(bucketed, quality)
        assert len(grouped) == len(texts)
        for i, (w, g) in enumerate(zip(whole, grouped)):
            assert max(abs(x - y) for x, y in zip(w, g)) <= 1e-5, (quality, i)

    # int8 graphs quantise activations over each run, so vectors move a little;
    # each one must still be nearest to its own text's vector.
    def cosine(a, b):
        return sum(x * y for x, y in zip(a, b)) / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))

    whole, grouped = vectors(ready_daemon, 1), vectors(bucketed, 1)
    for i, g in enumerate(grouped):
        nearest = max(range(len(whole)), key=lambda j: cosine(g, whole[j]))
        assert nearest == i, i

    documents = [{"id": f"d{i}", "text": t} for i, t in enumerate(texts)]
    expected = {h["id"]: h["score"] for h in result(ready_daemon.rpc("rerank", {"query": "cats", "docs": documents,
                                                                                "top_k": 100}))}
    hits = result(bucketed.rpc("rerank", {"query": "cats", "docs": documents, "top_k": 100}))
    assert sorted(h["id"] for h in hits) == sorted(expected)
    for h in hits:
        assert abs(h["score"] - expected[h["id"]]) <= 1e-5, h
