"""Start-up downloads that stop making progress are given up, and the daemon
comes up on the files it has."""

from test_download import HUB_PATHS, fake_curl_env, serve_models


def test_a_stalled_download_is_given_up_and_the_daemon_becomes_ready(daemon_factory, models_copy, test_models,
                                                                     tmp_path):
    # Two missing files, each fetched by a curl that never writes a byte: the
    # first must be given up for the second to be tried at all.
    stalled = ["bge-base/model.onnx", "bge-reranker-base/model.onnx"]
    models = models_copy(omit=stalled)
    root = serve_models(test_models, tmp_path / "served")
    env = fake_curl_env(root, tmp_path / "calls.log", stall_after=0)
    env["KAVO_EMBEDDERD_DOWNLOAD_STALL_SECS"] = "2"
    d = daemon_factory(models, env=env).start()

    d.wait_ready(timeout=120)

    calls = (tmp_path / "calls.log").read_text().splitlines()
    assert len(calls) == 2
    for rel in stalled:
        assert not (models / rel).exists()
        line = next((l for l in d.stderr.splitlines() if f"Failed to download {models / rel}: " in l), None)
        assert line is not None, d.stderr
        assert "Download failed for URL: " in line and HUB_PATHS[rel] in line
    assert "stalled: no data for" in d.stderr
    assert not list(models.rglob("*.download"))
    info = d.rpc("info")["result"]
    assert info["model_count"] == 3 and info["reranker_available"] is False
    health = d.health()
    assert health["status"] == "ok"
