"""The command line: --help and --version answer and exit without starting the
daemon; any other argument is a usage error; the settings --help lists are the
ones the README documents."""
import re
import subprocess
from pathlib import Path

import pytest

from conftest import DAEMON_BIN, REPO

ORT_LIB = "/usr/local/onnxruntime/lib/libonnxruntime.so"


def run(args, tmp_path, env=None):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    base = {"PATH": "/usr/bin:/bin", "HOME": str(home), "EMBEDDER_MODELS": str(tmp_path / "models")}
    r = subprocess.run([str(DAEMON_BIN), *args], env={**base, **(env or {})}, capture_output=True, text=True,
                       timeout=60, stdin=subprocess.DEVNULL)
    # Nothing of a start: no log directory, no models directory.
    assert list(home.iterdir()) == [], list(home.rglob("*"))
    assert not (tmp_path / "models").exists()
    return r


def readme_settings():
    """Every variable the README's tables name: the configuration table in its
    first column, the limits table in its second."""
    names = set()
    for line in (REPO / "README.md").read_text().splitlines():
        m = (re.match(r"\|\s*`([A-Z][A-Z0-9_]+)`\s*\|", line)
             or re.match(r"\|[^|]*\|\s*`(KAVO_[A-Z0-9_]+)`\s*\|", line))
        if m:
            names.add(m.group(1))
    return names


def test_help_lists_every_documented_setting(tmp_path):
    r = run(["--help"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout.startswith("Usage: kavo_embedderd [--help | --version]\n")
    documented = readme_settings()
    assert {"EMBEDDER_MODELS", "KAVO_EMBEDDERD_MAX_QUEUED_CALLS", "KAVO_EMBEDDERD_DOWNLOAD_STALL_SECS"} <= documented
    listed = set(re.findall(r"(?m)^  ([A-Z][A-Z0-9_]+)$", r.stdout))
    assert documented - listed == set()
    # Each with its default as the README gives it.
    assert re.search(r"(?m)^  KAVO_EMBEDDERD_MAX_BODY_BYTES\n .*\n      default: 33554432$", r.stdout), r.stdout


@pytest.mark.parametrize("env, expect", [
    ({"ORT_DYLIB_PATH": ORT_LIB}, rf"ONNX Runtime 1\.\d+\.\d+ from {re.escape(ORT_LIB)} \(built and tested with "),
    ({"ORT_DYLIB_PATH": "/nonexistent/libonnxruntime.so"},
     r"ONNX Runtime: none found that loads \(.*/nonexistent/libonnxruntime\.so.*\); set ORT_DYLIB_PATH"),
])
def test_version_names_the_runtime_it_would_load(tmp_path, env, expect):
    if env["ORT_DYLIB_PATH"] == ORT_LIB and not Path(ORT_LIB).exists():
        pytest.skip("no ONNX Runtime under /usr/local/onnxruntime")
    r = run(["--version"], tmp_path, env)
    assert r.returncode == 0, r.stderr
    version = re.search(r"^KAVO_VERSION=(.*)$", (REPO / "versions.env").read_text(), re.M).group(1)
    lines = r.stdout.splitlines()
    assert lines[0] == f"kavo_embedderd {version}"
    assert re.match(expect, lines[1]), r.stdout
    assert len(lines) == 2


@pytest.mark.parametrize("args", [["--verbose"], ["-h"], ["--help", "--version"], ["--version=1"], [""], ["run"]])
def test_any_other_argument_is_a_usage_error(tmp_path, args):
    r = run(args, tmp_path)
    assert r.returncode == 2
    assert r.stdout == ""
    assert "Usage: kavo_embedderd [--help | --version]" in r.stderr
