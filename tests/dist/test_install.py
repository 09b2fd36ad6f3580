"""The package installed with dpkg into a clean Debian 12 root, and the
container image's root file system: the daemon starts there on the demo
models the way the systemd unit and the Kubernetes manifests start it,
answers, stops cleanly on SIGTERM, and purging the package leaves nothing of
its own. Slow (a Debian root, a package, an image): run by make test-dist."""
import json
import shutil
import subprocess
import time

import pytest

from conftest import (NOBODY, PACKAGE, REPO, VERSION, RootDaemon, base_root_tar, deb_field, exercise, extract,
                      left_behind, need_root_and, run_in_root, snapshot, unit_environment)

IMAGE = f"kavo_embedderd:{VERSION}"
IMAGE_USER = 65532


def install_models(models, dest, owner):
    shutil.copytree(models, dest)
    for p in [dest, *dest.rglob("*")]:
        shutil.chown(p, owner, owner)


def purge(root):
    code, out = run_in_root(root, ["dpkg", "--purge", PACKAGE])
    assert code == 0, out
    code, out = run_in_root(root, ["dpkg-query", "-W", PACKAGE])
    assert code != 0, out


def test_package_in_a_clean_debian_root(package, demo_models, tmp_path):
    need_root_and("mmdebstrap", "unshare", "chroot")
    root = extract(base_root_tar(deb_field(package, "Depends")), tmp_path / "root")
    before = snapshot(root)

    shutil.copy(package, root / "tmp/kavo.deb")
    code, out = run_in_root(root, ["dpkg", "-i", "/tmp/kavo.deb"])
    assert code == 0, out
    (root / "tmp/kavo.deb").unlink()

    # --version finds the packaged runtime with nothing set.
    code, out = run_in_root(root, ["/usr/bin/kavo_embedderd", "--version"])
    assert code == 0, out
    assert "ONNX Runtime 1." in out and "from libonnxruntime.so" in out, out

    # As the unit runs it: its environment, a user that owns only the state
    # directory (nobody stands in for the dynamic user).
    env = unit_environment(root)
    state = root / env["HOME"].lstrip("/")
    state.mkdir(mode=0o700)
    shutil.chown(state, NOBODY, NOBODY)
    install_models(demo_models, root / env["EMBEDDER_MODELS"].lstrip("/"), NOBODY)
    daemon = RootDaemon(root, env, NOBODY)
    try:
        exercise(daemon)
    finally:
        daemon.stop()
    # The graph saver ran beside the daemon, on the packaged runtime.
    assert list((state / "kavo/var/embedder/model-cache").glob("*.graph")), daemon.output()

    purge(root)
    assert left_behind(before, snapshot(root)) == []


@pytest.fixture(scope="module")
def image(package):
    """The image, built by make image's script from the package just built."""
    need_root_and("mmdebstrap", "podman", "unshare", "chroot")
    t0 = time.monotonic()
    r = subprocess.run(["bash", str(REPO / "scripts/image")], cwd=REPO, capture_output=True, text=True, timeout=1800)
    assert r.returncode == 0, r.stderr[-4000:]
    print(f"\nimage built in {time.monotonic() - t0:.1f} s; {r.stderr.strip().splitlines()[-1] if r.stderr else ''}")
    return IMAGE


def image_config(image):
    out = subprocess.run(["podman", "image", "inspect", image], check=True, capture_output=True, text=True).stdout
    return json.loads(out)[0]["Config"]


def package_files(deb):
    """The paths of the package's files and links (not its directories)."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True, capture_output=True).stdout
    names = subprocess.run(["tar", "-t"], input=data, check=True, capture_output=True).stdout.decode().splitlines()
    return {n.removeprefix("./") for n in names if n and not n.endswith("/")}


def test_image_root_runs_as_the_manifests_say(image, package, demo_models, tmp_path):
    config = image_config(image)
    assert config["User"] == f"{IMAGE_USER}:{IMAGE_USER}"
    assert "/models" in config["Volumes"]
    assert config["Entrypoint"] == ["/usr/bin/kavo_embedderd"]
    env = dict(e.split("=", 1) for e in config["Env"])
    assert (env["HOME"], env["EMBEDDER_MODELS"]) == ("/home/kavo", "/models")

    # Its root file system, copied out of podman's storage (the mount is read-only).
    t0 = time.monotonic()
    mount = subprocess.run(["podman", "image", "mount", image], check=True, capture_output=True,
                           text=True).stdout.strip()
    root = tmp_path / "image-root"
    try:
        subprocess.run(["cp", "-a", mount, str(root)], check=True)
    finally:
        subprocess.run(["podman", "image", "unmount", image], capture_output=True)

    # The pod's volumes: models (filled as the init container would) and home.
    models, home = tmp_path / "models", tmp_path / "home"
    install_models(demo_models, models, IMAGE_USER)
    home.mkdir()
    shutil.chown(home, IMAGE_USER, IMAGE_USER)
    daemon = RootDaemon(root, env, IMAGE_USER,
                        binds=[(models, "/models"), (home, "/home/kavo")])
    try:
        ready = daemon.wait_ready()
        print(f"\nimage root mounted and copied to a ready daemon in {time.monotonic() - t0:.1f} s "
              f"(daemon start to ready {ready:.1f} s)")
        # What the probes run: sh, curl and grep from the image.
        probe = f"curl -fsS --max-time 3 http://127.0.0.1:{daemon.port}/health | grep -q '\"status\":\"ok\"'"
        code, out = run_in_root(root, ["sh", "-c", probe], user=IMAGE_USER)
        assert code == 0, out
        exercise(daemon)
    finally:
        daemon.stop()

    before = snapshot(root)
    purge(root)
    after = snapshot(root)
    gone = set(before) - set(after)
    # Every file of the package that the image kept (it drops manual pages and
    # most documentation) is gone; /lib is /usr/lib in Debian 12's merged root.
    kept = {f if f in before else f"usr/{f}" for f in package_files(package)} & set(before)
    assert {"usr/lib/kavo-embedderd/kavo_embedderd", "usr/lib/systemd/system/kavo_embedderd.service"} <= kept
    assert kept <= gone
    # Nothing else changed but dpkg's records.
    assert [p for p in left_behind(before, after) if p not in gone] == []
