#!/usr/bin/python3
"""JSON-RPC embed and rerank against kavo_embedderd, with Python's standard library only.

    python3 examples/jsonrpc_client.py [BASE_URL]

BASE_URL defaults to $KAVO_EMBEDDERD_BASE_URL, else http://127.0.0.1:8092.
"""
import json
import math
import os
import sys
import urllib.request

BASE_URL = (sys.argv[1] if len(sys.argv) > 1 else os.environ.get("KAVO_EMBEDDERD_BASE_URL", "http://127.0.0.1:8092")).rstrip("/")
TEXTS = ["The cat sat on the mat.", "A cat was sitting on the mat."]
QUERY = "What do cats eat?"
DOCS = [
    {"id": "food", "text": "Cats are carnivores and eat mostly meat."},
    {"id": "sleep", "text": "Cats sleep for up to sixteen hours a day."},
    {"id": "stocks", "text": "Stock markets fell sharply on Monday."},
]


class RpcError(Exception):
    pass


def call(method, params):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}).encode()
    request = urllib.request.Request(BASE_URL + "/rpc", body, {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as response:
        answer = json.load(response)
    if "error" in answer:  # JSON-RPC errors come with HTTP 200
        raise RpcError(f"{method} failed: {answer['error']['code']} {answer['error']['message']}")
    return answer["result"]


def to_floats(embedding):
    """An int8 vector carries a scale: each element is value * scale / 127."""
    if embedding["precision"] == "int8":
        return [value * embedding["scale"] / 127 for value in embedding["values"]]
    return embedding["values"]


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return dot / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


def main():
    for quality in (2, 1):  # small fp32, small int8
        result = call("embed", {"texts": TEXTS, "quality": quality})
        a, b = (to_floats(e) for e in result["embeddings"])
        print(f"embed quality {quality}: model {result['model']}, precision {result['precision']}, "
              f"{len(result['embeddings'])} vectors of {len(a)} values")
        print("  first values of text 1:", " ".join(f"{x:.4f}" for x in a[:4]))
        print(f"  cosine(text 1, text 2) = {cosine(a, b):.4f}")

    hits = call("rerank", {"query": QUERY, "docs": DOCS, "top_k": 3})
    texts = {doc["id"]: doc["text"] for doc in DOCS}
    print(f'rerank "{QUERY}", best first:')
    for rank, hit in enumerate(hits, 1):
        print(f"  {rank}. {hit['score']:8.4f}  {hit['id']}: {texts[hit['id']]}")


if __name__ == "__main__":
    try:
        main()
    except (RpcError, OSError) as e:  # OSError covers refused connections and HTTP errors
        sys.exit(f"error: {e}")
