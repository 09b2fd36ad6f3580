"""The daemon as a process: start-up phase, readiness, fatal errors and shutdown."""
import os
import signal
import socket
import stat
import time

import requests


def write_slow_curl(bin_dir, seconds):
    """A stand-in for curl that takes its time and writes nothing, so the download fails."""
    bin_dir.mkdir(parents=True, exist_ok=True)
    path = bin_dir / "curl"
    path.write_text(f"#!/bin/sh\nexec sleep {seconds}\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return bin_dir


def wait_for(predicate, timeout=30, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except requests.RequestException:
            pass
        time.sleep(interval)
    raise AssertionError("condition not reached")


def test_startup_phase_serves_health_only_then_switches(daemon_factory, models_copy, tmp_path):
    models = models_copy(omit=["bge-reranker-base/tokenizer.json"])
    fake = write_slow_curl(tmp_path / "bin", 3)
    d = daemon_factory(models, env={"PATH": f"{fake}:/usr/bin:/bin"}).start()

    doc = wait_for(lambda: d.get("/health").json())
    assert doc["status"] == "starting"
    assert list(doc) == sorted(doc)
    doc = wait_for(lambda: (lambda h: h if h.get("phase") == "downloading_models" else None)(d.get("/health").json()))
    progress = doc["download_progress"]
    assert progress["files_total"] == 1 and progress["files_done"] == 0 and progress["finished"] is False
    assert progress["current_file"] == "bge-reranker-base/tokenizer.json"
    assert d.post("/rpc", '{"jsonrpc":"2.0","id":1,"method":"info"}').status_code == 404
    assert d.get("/openrpc.json").status_code == 404

    d.wait_ready()
    assert d.get("/health").json() == {"service": "kavo_embedderd", "status": "ok", "version": "0.5.0"}
    info = d.rpc("info")["result"]
    assert info["reranker_available"] is False  # its tokenizer never arrived
    assert info["model_count"] == 4


def test_sigterm_before_readiness_ends_at_once(daemon_factory, models_copy, tmp_path):
    models = models_copy(omit=["bge-small/tokenizer.json"])
    fake = write_slow_curl(tmp_path / "bin", 30)
    d = daemon_factory(models, env={"PATH": f"{fake}:/usr/bin:/bin"}).start()
    wait_for(lambda: d.get("/health").json().get("phase") == "downloading_models")
    d.signal(signal.SIGTERM)
    assert d.wait_exit(timeout=10) == -signal.SIGTERM  # default action: no draining
    assert "Received SIGTERM" not in d.stdout + d.stderr


def test_sigterm_after_readiness_lets_the_request_in_flight_finish(daemon_factory, test_models):
    d = daemon_factory(test_models).start().wait_ready()
    body = b'{"jsonrpc":"2.0","id":7,"method":"embed","params":{"texts":["a request in flight"],"quality":2}}'
    with socket.create_connection(("127.0.0.1", d.port), timeout=10) as s:
        head = (f"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        s.sendall(head + body[:20])
        time.sleep(0.3)
        d.signal(signal.SIGTERM)
        time.sleep(0.3)
        s.sendall(body[20:])
        reply = b""
        while b"\r\n\r\n" not in reply or not reply.rstrip().endswith(b"}"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 200")
    assert b'"id":7' in reply and b'"embeddings"' in reply
    assert d.wait_exit(timeout=20) == 0
    # New connections are refused once the listeners are gone.
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", d.port)) != 0


def test_no_embedder_is_fatal(daemon_factory, tmp_path):
    empty = tmp_path / "empty-models"
    no_curl = tmp_path / "no-curl-bin"
    no_curl.mkdir()
    d = daemon_factory(empty, env={"PATH": str(no_curl)}).start()
    assert d.wait_exit(timeout=60) == 1
    assert f"Error: No embedder models found in {empty}" in d.stderr
    # the downloader created the directory and reported every file it could not fetch
    assert empty.is_dir()
    assert "curl execution failed" in d.stderr


def test_port_in_use_is_fatal(daemon_factory, test_models):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        d = daemon_factory(test_models, port=port).start()
        assert d.wait_exit(timeout=30) == 1
    err = d.stderr
    assert f"Error: Failed to bind 127.0.0.1:{port}\n\nCaused by:\n    " in err


def test_models_default_to_dot_models_without_home(daemon_factory, models_copy, tmp_path):
    workdir = tmp_path / "daemon-cwd"
    workdir.mkdir()
    models = models_copy()
    os.symlink(models, workdir / "models")
    d = daemon_factory(models, env={"EMBEDDER_MODELS": None, "HOME": None}, name="daemon-cwd").start()
    d.wait_ready()
    assert d.rpc("health")["result"]["status"] == "ok"


def test_extra_loopback_address_collapses_to_one_listener(daemon_factory, test_models):
    d = daemon_factory(test_models, env={"KAVO_EMBEDDERD_ADDRESS": "  127.0.0.2 "}).start().wait_ready()
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.2", d.port)) != 0
    assert d.rpc("health")["result"]["status"] == "ok"
