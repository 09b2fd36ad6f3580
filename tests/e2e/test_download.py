"""Model provisioning through the fake curl: progress on /health while a file
arrives, and a daemon that starts from an empty models directory."""
import os
import shutil
import time

import requests

from conftest import REPO

FAKE_CURL_DIR = REPO / "tests" / "fixtures" / "fake_curl"

# Where each catalogue file lives on the model hub (path part of its URL).
HUB_PATHS = {
    "bge-small/tokenizer.json": "/BAAI/bge-small-en-v1.5/resolve/main/tokenizer.json",
    "bge-small/model.onnx": "/BAAI/bge-small-en-v1.5/resolve/main/onnx/model.onnx",
    "bge-small/model.int8.onnx": "/Qdrant/bge-small-en-v1.5-onnx-Q/resolve/main/model_optimized.onnx",
    "bge-base/tokenizer.json": "/BAAI/bge-base-en-v1.5/resolve/main/tokenizer.json",
    "bge-base/model.onnx": "/BAAI/bge-base-en-v1.5/resolve/main/onnx/model.onnx",
    "bge-base/model.int8.onnx": "/Qdrant/bge-base-en-v1.5-onnx-Q/resolve/main/model_optimized.onnx",
    "bge-reranker-base/tokenizer.json": "/BAAI/bge-reranker-base/resolve/main/tokenizer.json",
    "bge-reranker-base/model.onnx": "/BAAI/bge-reranker-base/resolve/main/onnx/model.onnx",
}


def serve_models(test_models, root, only=None):
    """Lay out the generated models under `root` the way the fake curl serves them."""
    for rel, hub_path in HUB_PATHS.items():
        if only is not None and rel not in only:
            continue
        dest = root / hub_path.lstrip("/")
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(test_models / rel, dest)
    return root


def fake_curl_env(root, calls_log, **knobs):
    env = {
        "PATH": f"{FAKE_CURL_DIR}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        "FAKE_CURL_ROOT": str(root),
        "FAKE_CURL_LOG": str(calls_log),
    }
    env.update({f"FAKE_CURL_{k.upper()}": str(v) for k, v in knobs.items()})
    return env


def test_health_shows_a_slow_download_and_its_failures(daemon_factory, models_copy, test_models, tmp_path):
    slow, refused = "bge-small/model.onnx", "bge-reranker-base/tokenizer.json"
    models = models_copy(omit=[slow, refused])
    root = serve_models(test_models, tmp_path / "served", only={slow})  # the other one answers 404
    size = (test_models / slow).stat().st_size
    # About 8 s for the whole file, so the daemon's 2 s size samples land mid-way.
    env = fake_curl_env(root, tmp_path / "calls.log", chunk=size // 40, delay=0.2)
    d = daemon_factory(models, env=env).start()

    seen = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and d.proc.poll() is None:
        try:
            doc = d.get("/health").json()
        except requests.RequestException:
            time.sleep(0.1)
            continue
        if doc.get("status") == "ok" or doc.get("phase") not in ("loading_models", "downloading_models"):
            break
        if doc["phase"] == "downloading_models" and doc["download_progress"]["current_file"] == slow:
            seen.append(doc["download_progress"])
        time.sleep(0.2)

    assert seen, "no health probe saw the download"
    assert all(p["files_total"] == 2 and p["files_done"] == 0 and p["finished"] is False for p in seen)
    partial = sorted({p["bytes_downloaded"] for p in seen if 0 < p["bytes_downloaded"] < size})
    assert len(partial) >= 2, f"bytes_downloaded did not grow during the download: {seen}"
    sample = next(p for p in seen if p["bytes_downloaded"] == partial[0])
    assert sample["bytes_mb"] == sample["bytes_downloaded"] / 1048576

    d.wait_ready()
    assert (models / slow).read_bytes() == (test_models / slow).read_bytes()
    assert not list(models.rglob("*.download"))
    assert d.rpc("info")["result"]["reranker_available"] is False
    refused_url_path = HUB_PATHS[refused]
    line = next(l for l in d.stderr.splitlines() if f"Failed to download {models / refused}: " in l)
    assert f"Failed to download {models / refused}: Download failed for URL: " in line
    assert refused_url_path in line


def test_empty_models_directory_is_filled_and_served(daemon_factory, test_models, tmp_path):
    models = tmp_path / "fresh" / "models"  # not even the directory exists yet
    root = serve_models(test_models, tmp_path / "served")
    d = daemon_factory(models, env=fake_curl_env(root, tmp_path / "calls.log")).start()

    d.wait_ready()

    for rel in HUB_PATHS:
        assert (models / rel).read_bytes() == (test_models / rel).read_bytes(), rel
    assert not list(models.rglob("*.download"))
    calls = (tmp_path / "calls.log").read_text().splitlines()
    assert len(calls) == 8
    info = d.rpc("info")["result"]
    assert info["model_count"] == 4 and info["reranker_available"] is True
    reply = d.rpc("embed", {"texts": ["fetched at start-up"], "quality": 1})
    assert len(reply["result"]["embeddings"]) == 1
