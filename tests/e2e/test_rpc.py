"""The final HTTP surface over the real binary: routes, method filters, CORS, the
JSON-RPC envelope on "/rpc" and "/", the health document and the service documents."""
import json
import socket

import pytest
import requests

RPC_HEALTH = '{"jsonrpc":"2.0","id":1,"method":"health"}'


def test_routes_answer_404_and_405_with_allow(ready_daemon):
    d = ready_daemon
    assert d.get("/nope").status_code == 404
    assert d.get("/nope").content == b""
    for path in ("/health/", "/rpc/", "/openrpc.json/"):
        assert d.get(path).status_code == 404, path
    assert d.post("/health/", RPC_HEALTH).status_code == 404

    get_rpc = d.get("/rpc")
    assert get_rpc.status_code == 405
    assert get_rpc.headers["Allow"] == "POST"
    for path in ("/health", "/openrpc.json", "/.well-known/kavoservice.json", "/favicon.svg"):
        r = d.post(path, RPC_HEALTH)
        assert r.status_code == 405, path
        assert r.headers["Allow"] == "GET,HEAD", path
    assert requests.put(d.url("/rpc"), data=RPC_HEALTH, timeout=10).status_code == 405


def test_head_answers_like_get_without_body(ready_daemon):
    d = ready_daemon
    for path in ("/health", "/openrpc.json", "/favicon.svg"):
        get = d.get(path)
        head = requests.head(d.url(path), timeout=10)
        assert head.status_code == 200, path
        assert head.content == b"", path
        assert head.headers["Content-Type"] == get.headers["Content-Type"], path


def test_query_string_does_not_change_matching(ready_daemon):
    d = ready_daemon
    assert d.get("/health?verbose=1").json() == {"service": "kavo_embedderd", "status": "ok", "version": "0.5.0"}
    r = d.post("/rpc?x=1", RPC_HEALTH)
    assert r.status_code == 200
    assert r.json()["result"]["status"] == "ok"


def test_cors_preflight_is_answered_without_reaching_the_handler(ready_daemon):
    d = ready_daemon
    r = requests.options(d.url("/rpc"), timeout=10, headers={
        "Origin": "http://example.test",
        "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "content-type",
    })
    assert r.status_code in (200, 204)
    assert r.headers["Access-Control-Allow-Origin"] == "*"
    assert "jsonrpc" not in r.text
    # Ordinary answers carry the wildcard origin too.
    assert d.post("/rpc", RPC_HEALTH, headers={"Origin": "http://example.test"}).headers[
        "Access-Control-Allow-Origin"] == "*"


def test_root_path_is_the_same_endpoint_as_rpc(ready_daemon):
    d = ready_daemon
    for body in (RPC_HEALTH, '{"jsonrpc":"2.0","id":"i","method":"info"}', '["2.0",9,"nope"]', "{"):
        via_rpc = d.post("/rpc", body)
        via_root = d.post("/", body)
        assert via_root.status_code == via_rpc.status_code == 200
        assert via_root.headers["Content-Type"] == "application/json"
        assert via_root.text == via_rpc.text, body


def test_envelope_replies_over_http(ready_daemon):
    d = ready_daemon
    cases = [
        ("", {"jsonrpc": "2.0", "id": None,
              "error": {"code": -32700, "message": "Parse error: EOF while parsing a value at line 1 column 0"}}),
        ('{"jsonrpc":"2.0","method":"health"}', {"jsonrpc": "2.0", "id": None, "error": {
            "code": -32700, "message": "Parse error: missing field `id` at line 1 column 34"}}),
        ('[{"jsonrpc":"2.0","id":1,"method":"health"}]', {"jsonrpc": "2.0", "id": None, "error": {
            "code": -32700, "message": "Parse error: invalid type: map, expected a string at line 1 column 1"}}),
        ('{"jsonrpc":"2.0","id":1,"method":"Info"}', {"jsonrpc": "2.0", "id": 1, "error": {
            "code": -32601, "message": "Method not found: Info"}}),
    ]
    for body, expected in cases:
        r = d.post("/rpc", body)
        assert r.status_code == 200
        assert r.headers["Content-Type"] == "application/json"
        assert r.json() == expected, body
        assert list(r.json()) == ["jsonrpc", "id", "error"]

    r = d.post("/rpc", '["1.0",{"k":[1,"x"]},"info"]')
    reply = r.json()
    assert list(reply) == ["jsonrpc", "id", "result"]
    assert reply["jsonrpc"] == "2.0" and reply["id"] == {"k": [1, "x"]}
    assert reply["result"] == {"model_count": 4, "models_loaded": "Q1, Q2, Q3, Q4", "reranker_available": True,
                               "service": "kavo_embedderd", "version": "0.5.0"}
    assert r.text.startswith('{"jsonrpc":"2.0","id":{"k":[1,"x"]},"result":{"model_count":4,')


def test_health_method_and_document(ready_daemon):
    d = ready_daemon
    r = d.get("/health")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert r.text == '{"service":"kavo_embedderd","status":"ok","version":"0.5.0"}'
    assert d.rpc("health")["result"] == {"model_count": 4, "models_loaded": True,
                                         "reranker_available": True, "status": "ok"}


def test_service_documents(ready_daemon):
    d = ready_daemon
    openrpc = d.get("/openrpc.json")
    assert openrpc.status_code == 200
    assert openrpc.headers["Content-Type"] == "application/json"
    doc = openrpc.json()
    assert doc["openrpc"] == "1.2.6"
    assert [m["name"] for m in doc["methods"]] == ["info", "health", "embed", "rerank"]

    record = d.get("/.well-known/kavoservice.json")
    assert record.headers["Content-Type"] == "application/json"
    fields = json.loads(record.text)
    assert list(fields) == ["protocol", "name", "title", "version", "description", "transport", "default_port",
                            "rpc_path"]
    # The record names the default port, not the one this daemon listens on.
    assert d.port != 8092 and fields["default_port"] == 8092 and fields["rpc_path"] == "/rpc"

    icon = d.get("/favicon.svg")
    assert icon.status_code == 200
    assert icon.headers["Content-Type"] == "image/svg+xml"
    assert icon.text.startswith("<svg ")


def test_malformed_body_bytes_get_a_parse_error(ready_daemon):
    d = ready_daemon
    bodies = [b'{"jsonrpc":"2.0","id":"\xff","method":"health"}', b"\x00", b"[" * 5000, b'{"a":' * 3000]
    for body in bodies:
        r = requests.post(d.url("/rpc"), data=body, timeout=10)
        assert r.status_code == 200
        reply = r.json()
        assert reply["id"] is None and reply["error"]["code"] == -32700, body[:20]
