"""Fixtures for end-to-end tests: the real daemon binary on a free loopback port,
with a temporary HOME and a models directory of small generated graphs."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import requests

REPO = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"
DAEMON_BIN = Path(os.environ.get("KAVO_DAEMON_BIN", REPO / "build/src/kavo_embedderd/main/kavo_embedderd"))
GEN_MODELS = REPO / "scripts" / "gen_test_models.py"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def generate_models(dest, *extra):
    subprocess.run([PYTHON, str(GEN_MODELS), str(dest), *extra], check=True, capture_output=True, timeout=300)
    return Path(dest)


class Daemon:
    """One daemon process. Output goes to files so a chatty daemon never blocks on a pipe."""

    def __init__(self, workdir, models_dir, env=None, port=None):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.home = self.workdir / "home"
        self.home.mkdir(exist_ok=True)
        self.port = port if port is not None else free_port()
        self.models_dir = models_dir
        base = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "EMBEDDER_MODELS": str(models_dir),
            "KAVO_EMBEDDERD_PORT": str(self.port),
            "KAVO_PROC_SOCKET": str(self.workdir / "no-proc-manager.sock"),
            "NO_COLOR": "1",
        }
        if env:
            for k, v in env.items():
                if v is None:
                    base.pop(k, None)
                else:
                    base[k] = v
        self.env = base
        # Another copy of the daemon, e.g. one beside a stand-in graph saver.
        self.binary = DAEMON_BIN
        self.proc = None
        self._out = None
        self._err = None

    # -- process ---------------------------------------------------------
    def start(self):
        self._out = open(self.workdir / "stdout.log", "wb")
        self._err = open(self.workdir / "stderr.log", "wb")
        self.proc = subprocess.Popen([str(self.binary)], env=self.env, cwd=self.workdir,
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err)
        return self

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for f in (self._out, self._err):
            if f:
                f.close()

    @property
    def stdout(self):
        return (self.workdir / "stdout.log").read_text(errors="replace")

    @property
    def stderr(self):
        return (self.workdir / "stderr.log").read_text(errors="replace")

    # -- HTTP ------------------------------------------------------------
    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def get(self, path, **kw):
        kw.setdefault("timeout", 10)
        return requests.get(self.url(path), **kw)

    def post(self, path, data, **kw):
        kw.setdefault("timeout", 60)
        return requests.post(self.url(path), data=data, **kw)

    def rpc(self, method, params=None, id=1, path="/rpc"):
        req = {"jsonrpc": "2.0", "id": id, "method": method}
        if params is not None:
            req["params"] = params
        r = self.post(path, json.dumps(req), headers={"Content-Type": "application/json"})
        assert r.status_code == 200, r.text
        return r.json()

    def health(self):
        return self.get("/health").json()

    def wait_ready(self, timeout=120):
        """Until the final router answers JSON-RPC (the health document turns "ok" a moment earlier)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"daemon exited with {self.proc.returncode}\nstderr:\n{self.stderr}")
            try:
                r = requests.post(self.url("/rpc"), data='{"jsonrpc":"2.0","id":0,"method":"health"}', timeout=5)
                if r.status_code == 200:
                    return self
            except requests.RequestException:
                pass
            time.sleep(0.05)
        raise AssertionError(f"daemon not ready after {timeout}s\nstderr:\n{self.stderr}")


@pytest.fixture(scope="session")
def test_models(tmp_path_factory):
    """A models directory with every file of the catalogue, as small generated graphs."""
    return generate_models(tmp_path_factory.mktemp("models"))


@pytest.fixture(scope="session")
def models_copy(tmp_path_factory, test_models):
    """Returns a function that copies the generated models, minus some files, to a fresh directory."""
    def copy(omit=()):
        dest = tmp_path_factory.mktemp("models-copy")
        shutil.copytree(test_models, dest, dirs_exist_ok=True)
        for rel in omit:
            (dest / rel).unlink()
        return dest
    return copy


@pytest.fixture
def daemon_factory(tmp_path):
    """Builds daemons (not started); every one is killed at the end of the test."""
    made = []

    def make(models_dir, env=None, port=None, name=None):
        d = Daemon(tmp_path / (name or f"daemon{len(made)}"), models_dir, env=env, port=port)
        made.append(d)
        return d

    yield make
    for d in made:
        d.stop()


@pytest.fixture(scope="module")
def ready_daemon(tmp_path_factory, test_models):
    """One daemon on the full generated model set, shared by a test module."""
    d = Daemon(tmp_path_factory.mktemp("ready-daemon"), test_models).start()
    try:
        d.wait_ready()
        yield d
    finally:
        d.stop()
