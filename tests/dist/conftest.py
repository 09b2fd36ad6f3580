"""Helpers of the distribution tests: the Debian package and the container
image, built by the project's own scripts and run inside Debian 12 roots with
chroot in a private mount namespace (no container runtime, no network: the
daemon serves generated demo models)."""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest
import requests

REPO = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("KAVO_BUILD_DIR", REPO / "build"))
PYTHON = "/usr/bin/python3"
PACKAGE = "kavo-embedderd"
VERSION = dict(line.split("=", 1) for line in (REPO / "versions.env").read_text().splitlines()
               if line and not line.startswith("#"))["KAVO_VERSION"]
NOBODY = 65534


def missing_tools(*tools):
    return [t for t in tools if shutil.which(t) is None]


def need_root_and(*tools):
    if os.geteuid() != 0:
        pytest.skip("needs root (chroot, mounts)")
    missing = missing_tools(*tools)
    if missing:
        pytest.skip(f"{', '.join(missing)} not installed (make test-dist installs them)")


def build_package():
    """scripts/package: build, lint (fails on errors and warnings), and the .deb's path."""
    r = subprocess.run(["bash", str(REPO / "scripts/package")], cwd=REPO, capture_output=True, text=True,
                       timeout=1500, env={**os.environ, "BUILD_DIR": str(BUILD_DIR)})
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-6000:]
    return Path(r.stdout.strip().splitlines()[-1]), r.stderr


@pytest.fixture(scope="session")
def package():
    need_root_and("cpack", "lintian", "help2man", "dpkg-shlibdeps")
    deb, _ = build_package()
    return deb


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", str(deb), field], check=True, capture_output=True,
                          text=True).stdout.strip()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def demo_models(tmp_path_factory):
    dest = tmp_path_factory.mktemp("demo-models")
    subprocess.run([PYTHON, str(REPO / "scripts/gen_test_models.py"), str(dest)], check=True,
                   capture_output=True, timeout=300)
    return dest


# -- roots -------------------------------------------------------------------

def in_root(root, command, binds=(), user=None, env=None, **popen):
    """Runs `command` (argv) chrooted into `root` inside a mount namespace of
    its own, with /proc, /dev and the (source, target-in-root) binds mounted;
    the mounts go with the process. Returns the Popen: the command keeps the
    process id, so signals reach it directly."""
    mounts = [f"mount -t proc proc {root}/proc", f"mount --rbind /dev {root}/dev"]
    mounts += [f"mount --bind '{src}' '{root}{dst}'" for src, dst in binds]
    userspec = [f"--userspec={user}:{user}"] if user is not None else []
    script = " && ".join(mounts) + ' && exec /usr/sbin/chroot "$@"'
    argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", *userspec, str(root),
            *command]
    return subprocess.Popen(argv, env=env or {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}, **popen)


def run_in_root(root, command, timeout=600, **kw):
    p = in_root(root, command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    out, _ = p.communicate(timeout=timeout)
    return p.returncode, out


def base_root_tar(debs_depends):
    """A Debian 12 minbase root with the given packages (the dependencies of
    ours) as a tar, made by mmdebstrap from Debian's archive once and kept
    under the build directory for the next run."""
    names = sorted({alt.split()[0] for dep in debs_depends.split(",") for alt in [dep.split("|")[0].strip()] if alt})
    key = hashlib.sha256(" ".join(names).encode()).hexdigest()[:12]
    cache = BUILD_DIR / "dist-cache"
    tar = cache / f"bookworm-minbase-{key}.tar"
    if tar.exists():
        return tar
    cache.mkdir(exist_ok=True)
    sources = [str(p) for p in [Path("/etc/apt/sources.list"), *sorted(Path("/etc/apt/sources.list.d").glob("*"))]
               if p.suffix in (".list", ".sources") and p.is_file() and p.stat().st_size > 0]
    partial = tar.with_suffix(".partial")
    r = subprocess.run(["mmdebstrap", "--variant=minbase", "--mode=root", "--format=tar",
                        f"--include={','.join(names)}", "bookworm", str(partial), *sources],
                       capture_output=True, text=True, timeout=1800)
    assert r.returncode == 0, r.stderr[-4000:]
    partial.rename(tar)
    return tar


def extract(tar, dest):
    dest.mkdir()
    subprocess.run(["tar", "-xf", str(tar), "-C", str(dest)], check=True)
    return dest


SKIP_TOP = {"proc", "dev", "sys", "run", "tmp"}


def snapshot(root):
    """Every path under root with what identifies its content (directories by
    their metadata only: their times change with their entries)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if d not in SKIP_TOP]
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            rel = os.path.normpath(os.path.join(rel_dir, name))
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("dir", st.st_mode, st.st_uid, st.st_gid)
            else:
                out[rel] = ("file", st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns)
    return out


# dpkg's own records of what it did; everything else must be as before.
DPKG_RECORDS = ("var/lib/dpkg/", "var/log/dpkg.log", "var/log/alternatives.log")


def left_behind(before, after):
    changed = {p for p in before.keys() | after.keys() if before.get(p) != after.get(p)}
    return sorted(p for p in changed if not p.startswith(DPKG_RECORDS))


# -- the daemon in a root ----------------------------------------------------

def unit_environment(root):
    """The Environment= lines of the installed systemd unit, %S expanded."""
    env = {}
    for line in (root / "lib/systemd/system/kavo_embedderd.service").read_text().splitlines():
        if line.startswith("Environment="):
            key, _, value = line[len("Environment="):].partition("=")
            env[key] = value.replace("%S", "/var/lib")
    return env


class RootDaemon:
    """The daemon started inside a root as `user`, with the environment given."""

    def __init__(self, root, env, user, binds=(), program="/usr/bin/kavo_embedderd"):
        self.port = free_port()
        self.log = root.parent / f"{root.name}-daemon.log"
        self.started = time.monotonic()
        with open(self.log, "wb") as out:
            self.proc = in_root(root, [program], binds=binds, user=user,
                                env={"PATH": "/usr/bin:/bin", **env, "KAVO_EMBEDDERD_PORT": str(self.port)},
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def output(self):
        return self.log.read_text(errors="replace")

    def wait_ready(self, timeout=180):
        """Seconds from start until /health says "ok" and JSON-RPC answers."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, f"daemon exited with {self.proc.returncode}:\n{self.output()}"
            try:
                if requests.get(self.url("/health"), timeout=5).json().get("status") == "ok" and \
                        requests.post(self.url("/rpc"), json={"jsonrpc": "2.0", "id": 0, "method": "health"},
                                      timeout=5).status_code == 200:
                    return time.monotonic() - self.started
            except (requests.RequestException, ValueError):
                pass
            time.sleep(0.1)
        raise AssertionError(f"not ready after {timeout}s:\n{self.output()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)


def exercise(daemon):
    """/health, an embed, /metrics (the packaged ONNX Runtime is the one
    loaded), then a clean stop on SIGTERM. Returns the seconds to ready."""
    ready = daemon.wait_ready()
    health = requests.get(daemon.url("/health"), timeout=10).json()
    assert (health["status"], health["version"]) == ("ok", VERSION), health

    r = requests.post(daemon.url("/rpc"), timeout=60, json={
        "jsonrpc": "2.0", "id": 1, "method": "embed", "params": {"texts": ["hello world", "dense vectors"],
                                                                 "quality": 2}})
    result = r.json()["result"]
    assert len(result["embeddings"]) == 2 and result["dimensions"] == 384, r.text
    assert all(len(e["values"]) > 0 for e in result["embeddings"]), r.text

    metrics = requests.get(daemon.url("/metrics"), timeout=10)
    assert metrics.status_code == 200
    ort = (REPO / "versions.env").read_text().split("ORT_VERSION=", 1)[1].split()[0]
    assert f'kavo_embedderd_build_info{{version="{VERSION}",onnxruntime="{ort}"}} 1' in metrics.text, \
        metrics.text[-2000:]
    assert 'kavo_embedderd_requests_total{route="/rpc",method="embed",outcome="ok"} 1' in metrics.text

    daemon.proc.send_signal(signal.SIGTERM)
    assert daemon.proc.wait(timeout=60) == 0, daemon.output()
    return ready
