"""The service recipes under deploy/: the systemd unit and the Kubernetes
manifests, checked offline and against the real daemon (no cluster, no systemd
as process 1, no network)."""
import ctypes
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest
import requests
import yaml

from conftest import DAEMON_BIN, REPO, free_port
from test_daemon_lifecycle import wait_for
from test_download import FAKE_CURL_DIR, HUB_PATHS, serve_models

UNIT = REPO / "deploy" / "systemd" / "kavo_embedderd.service"
K8S = REPO / "deploy" / "kubernetes"

# The longest stop we plan for after SIGTERM: calls in hand (14 minutes of
# inference) plus the 60 s a slow client has to take its answer. Both the
# unit's stop timeout and the pods' grace period must exceed it.
DRAIN_SECONDS = 14 * 60 + 60

# What the daemon keeps for itself below its descriptor limit, and its default
# connection cap.
RESERVED_FDS, DEFAULT_MAX_CONNECTIONS = 128, 4096


# -- systemd unit -----------------------------------------------------------

def parse_unit(text):
    """{section: [(key, value), ...]} with continuation lines joined; keys may repeat."""
    sections, current, pending = {}, None, ""
    for raw in text.splitlines():
        line = pending + raw.strip()
        pending = ""
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), [])
            continue
        key, _, value = line.partition("=")
        current.append((key.strip(), value.strip()))
    return sections


def unit_values(unit, key, section="Service"):
    return [v for k, v in unit[section] if k == key]


def unit_value(unit, key, section="Service"):
    values = unit_values(unit, key, section)
    assert values, f"{key}= missing from [{section}]"
    return values[-1]


def seconds_of_timespan(text):
    """systemd time span ("1000", "15min", "16min 40s") in seconds."""
    units = {"": 1, "s": 1, "sec": 1, "m": 60, "min": 60, "h": 3600, "hr": 3600, "ms": 0.001}
    total = 0.0
    for number, unit in re.findall(r"(\d+(?:\.\d+)?)\s*([a-z]*)", text):
        total += float(number) * units[unit]
    return total


def expand_specifiers(value, state_root):
    """The path specifiers of a system unit, with the state root replaceable for tests."""
    table = {"S": str(state_root), "L": "/var/log", "C": "/var/cache", "t": "/run", "%": "%"}
    return re.sub(r"%(.)", lambda m: table[m.group(1)], value)


def unit_environment(unit, state_root):
    env = {}
    for value in unit_values(unit, "Environment"):
        for pair in shlex.split(value):
            key, _, val = pair.partition("=")
            env[key] = expand_specifiers(val, state_root)
    return env


def writable_dirs(unit, state_root):
    """Directories the service may write under ProtectSystem=strict."""
    bases = {"StateDirectory": str(state_root), "LogsDirectory": "/var/log",
             "CacheDirectory": "/var/cache", "RuntimeDirectory": "/run"}
    dirs = []
    for key, base in bases.items():
        for value in unit_values(unit, key):
            dirs += [Path(base) / name for name in value.split()]
    for value in unit_values(unit, "ReadWritePaths"):
        dirs += [Path(expand_specifiers(p.lstrip("-"), state_root)) for p in value.split()]
    return dirs


def state_dirs(unit, state_root):
    return [Path(state_root) / name for v in unit_values(unit, "StateDirectory") for name in v.split()]


def inside(path, dirs):
    return any(Path(path) == d or d in Path(path).parents for d in dirs)


def verify_unit(unit_text, tmp_path):
    """systemd-analyze verify on a copy whose ExecStart names the built daemon.
    Returns the diagnostics about our unit (verify exits 0 on unknown keys, so
    its exit status alone is not enough)."""
    text, count = re.subn(r"(?m)^ExecStart=\S+", f"ExecStart={DAEMON_BIN}", unit_text)
    assert count == 1
    copy = tmp_path / "verify" / UNIT.name
    copy.parent.mkdir(exist_ok=True)
    copy.write_text(text)
    r = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True, timeout=60)
    lines = [l for l in (r.stdout + r.stderr).splitlines() if UNIT.name in l or UNIT.stem in l]
    if r.returncode != 0:
        lines.append(f"exit status {r.returncode}")
    return copy, lines


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze not installed")
def test_unit_verifies_and_is_sandboxed(tmp_path):
    copy, problems = verify_unit(UNIT.read_text(), tmp_path)
    assert problems == []
    # The check above does see a broken unit.
    _, problems = verify_unit(UNIT.read_text().replace("NoNewPrivileges=", "NoNewPrivilege="), tmp_path)
    assert any("NoNewPrivilege" in p for p in problems)

    # Exposure 2.0 or less: systemd's own rating of the sandbox ("OK").
    r = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=20", "--no-pager", str(copy)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr


def test_unit_settings_fit_the_daemon():
    unit = parse_unit(UNIT.read_text())
    assert unit_value(unit, "DynamicUser") == "yes" or unit_values(unit, "User")
    assert unit_value(unit, "ProtectSystem") == "strict"
    assert unit_value(unit, "NoNewPrivileges") == "yes"
    assert unit_value(unit, "Restart") == "on-failure"

    root = Path("/var/lib")
    env = unit_environment(unit, root)
    # Everything the daemon writes lies in directories the sandbox leaves
    # writable; the models in one that survives restarts.
    assert inside(env["EMBEDDER_MODELS"], state_dirs(unit, root))
    assert inside(Path(env["HOME"]) / "kavo/var/logs", writable_dirs(unit, root))

    # The daemon raises its soft limit to the hard one; the hard one must
    # leave its default connection cap in place.
    hard = unit_value(unit, "LimitNOFILE").split(":")[-1]
    assert hard == "infinity" or int(hard) >= DEFAULT_MAX_CONNECTIONS + RESERVED_FDS

    assert seconds_of_timespan(unit_value(unit, "TimeoutStopSec")) > DRAIN_SECONDS


PR_SET_NO_NEW_PRIVS, PR_SET_MDWE, PR_GET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 38, 65, 66, 1


def test_daemon_serves_as_the_units_user_with_its_environment(test_models):
    """The unit's layout in practice: the daemon runs as a user that owns
    nothing but the state directory, with no new privileges and (where the
    kernel can enforce it) no writable-executable memory, like
    MemoryDenyWriteExecute; it fetches a missing model into the state
    directory with curl, loads ONNX Runtime, answers, and logs there."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the daemon as another user")
    unit = parse_unit(UNIT.read_text())
    libc = ctypes.CDLL(None, use_errno=True)
    mdwe = unit_value(unit, "MemoryDenyWriteExecute") == "yes" and libc.prctl(PR_GET_MDWE, 0, 0, 0, 0) >= 0
    uid = gid = 65534  # nobody, standing in for the dynamic user

    root = Path(tempfile.mkdtemp(prefix="kavo-unit-"))
    proc = None
    try:
        root.chmod(0o755)
        env = unit_environment(unit, root)
        for d in state_dirs(unit, root):
            d.mkdir(mode=0o700)
            os.chown(d, uid, gid)
        models = Path(env["EMBEDDER_MODELS"])
        fetched, refused = "bge-small/model.int8.onnx", "bge-reranker-base/tokenizer.json"
        shutil.copytree(test_models, models)
        (models / fetched).unlink()
        (models / refused).unlink()
        for p in [models, *models.rglob("*")]:
            os.chown(p, uid, gid)
        served = serve_models(test_models, root / "served", only={fetched})  # the other answers 404
        for p in [served, *served.rglob("*")]:
            p.chmod(0o755 if p.is_dir() else 0o644)

        # Installed copies, as under /usr/local/bin: the user may not reach the checkout.
        bin_dir = root / "bin"
        bin_dir.mkdir(mode=0o755)
        for program in (DAEMON_BIN, FAKE_CURL_DIR / "curl"):
            shutil.copy2(program, bin_dir / program.name)

        port = free_port()
        env.update({"PATH": f"{bin_dir}:/usr/bin:/bin", "KAVO_EMBEDDERD_PORT": str(port),
                    "FAKE_CURL_ROOT": str(served)})
        cwd = expand_specifiers(unit_value(unit, "WorkingDirectory"), root) if unit_values(unit, "WorkingDirectory") else "/"

        def drop_privileges():
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "PR_SET_NO_NEW_PRIVS")
            if mdwe and libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "PR_SET_MDWE")

        out = open(root / "daemon.out", "wb")
        proc = subprocess.Popen([str(bin_dir / DAEMON_BIN.name)], env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, preexec_fn=drop_privileges)
        out.close()
        url = f"http://127.0.0.1:{port}"

        def answers():
            assert proc.poll() is None, (root / "daemon.out").read_text(errors="replace")
            return requests.post(url + "/rpc", data='{"jsonrpc":"2.0","id":0,"method":"health"}', timeout=5).status_code == 200
        wait_for(answers, timeout=120)

        r = requests.post(url + "/rpc", timeout=60, json={"jsonrpc": "2.0", "id": 1, "method": "embed",
                                                          "params": {"texts": ["hello world"], "quality": 1}})
        assert len(r.json()["result"]["embeddings"]) == 1, r.text

        assert (models / fetched).read_bytes() == (test_models / fetched).read_bytes()
        assert (models / fetched).stat().st_uid == uid
        logs = list((Path(env["HOME"]) / "kavo/var/logs").rglob("*.log"))
        assert any(f"Failed to download {models / refused}" in p.read_text(errors="replace") for p in logs), logs
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


# -- Kubernetes manifests ---------------------------------------------------

def manifests():
    """Every document of every manifest file, with the file it came from."""
    docs = []
    for path in sorted(K8S.glob("*.y*ml")):
        for doc in yaml.safe_load_all(path.read_text()):
            if doc is not None:
                docs.append((path.name, doc))
    return docs


def one(kind):
    found = [doc for _, doc in manifests() if doc.get("kind") == kind]
    assert len(found) == 1, f"{len(found)} {kind} documents"
    return found[0]


def env_of(container):
    return {e["name"]: e["value"] for e in container.get("env", [])}


def quantity(text):
    """A Kubernetes quantity (memory or CPU) as a number of bytes or cores."""
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(m|k|M|G|T|Ki|Mi|Gi|Ti)?", str(text))
    assert m, text
    scale = {None: 1, "m": 1e-3, "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12,
             "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "Ti": 2**40}[m.group(2)]
    return float(m.group(1)) * scale


def daemon_container(deployment):
    (container,) = deployment["spec"]["template"]["spec"]["containers"]
    return container


def container_port(container, ref):
    for p in container["ports"]:
        if ref in (p.get("name"), p["containerPort"]):
            return p["containerPort"]
    raise AssertionError(f"port {ref!r} is not a port of {container['name']}")


PROBES = ("startupProbe", "readinessProbe", "livenessProbe")


def test_manifests_fit_together():
    docs = manifests()
    kinds = sorted(doc["kind"] for _, doc in docs)
    assert kinds == ["Deployment", "HorizontalPodAutoscaler", "Kustomization", "PodDisruptionBudget", "Service"]
    listed = one("Kustomization")["resources"]
    assert sorted(listed) == sorted(name for name, doc in docs if doc["kind"] != "Kustomization")

    deployment, service, hpa, pdb = (one(k) for k in ("Deployment", "Service", "HorizontalPodAutoscaler",
                                                      "PodDisruptionBudget"))
    pod = deployment["spec"]["template"]
    labels = pod["metadata"]["labels"]
    for selector in (deployment["spec"]["selector"]["matchLabels"], service["spec"]["selector"],
                     pdb["spec"]["selector"]["matchLabels"]):
        assert selector and selector.items() <= labels.items()

    container = daemon_container(deployment)
    port = container_port(container, "http")
    env = env_of(container)
    assert env["KAVO_EMBEDDERD_ADDRESS"] in ("0.0.0.0", "::")
    assert int(env.get("KAVO_EMBEDDERD_PORT", 8092)) == port
    (svc_port,) = service["spec"]["ports"]
    assert container_port(container, svc_port["targetPort"]) == port

    target = hpa["spec"]["scaleTargetRef"]
    assert (target["apiVersion"], target["kind"], target["name"]) == ("apps/v1", "Deployment",
                                                                      deployment["metadata"]["name"])
    assert [m["resource"]["name"] for m in hpa["spec"]["metrics"]] == ["cpu"]
    resources = container["resources"]
    # Utilisation is measured against the request; the inference threads follow the limit.
    assert quantity(resources["requests"]["cpu"]) > 0
    assert int(env["KAVO_EMBEDDERD_INTRA_THREADS"]) <= quantity(resources["limits"]["cpu"])
    # The five models take about 2.3 GB resident, 2.5 GB after long use.
    assert quantity(resources["requests"]["memory"]) >= 2.6e9
    assert quantity(resources["limits"]["memory"]) >= quantity(resources["requests"]["memory"])

    # Every probe reaches the daemon's own port: by name or number for an HTTP
    # probe, in the URL for a command.
    for name in PROBES:
        probe = container[name]
        if "httpGet" in probe:
            assert container_port(container, probe["httpGet"]["port"]) == port
        else:
            assert f"127.0.0.1:{port}/" in " ".join(probe["exec"]["command"])

    # Models: the init container fills the very volume the daemon reads; each
    # container's HOME (logs) is writable although the root file system is not.
    spec = pod["spec"]
    (init,) = spec["initContainers"]
    assert init["image"] == container["image"]
    volumes = {v["name"]: v for v in spec["volumes"]}

    def volume_at(c, path):
        (mount,) = [m for m in c["volumeMounts"] if m["mountPath"] == path]
        assert mount["name"] in volumes
        return mount

    assert volume_at(init, env_of(init)["EMBEDDER_MODELS"])["name"] == volume_at(container, env["EMBEDDER_MODELS"])["name"]
    for c in (init, container):
        assert c["securityContext"]["readOnlyRootFilesystem"] is True
        assert not volume_at(c, env_of(c)["HOME"]).get("readOnly", False)

    pre_stop = container["lifecycle"]["preStop"]["exec"]["command"]
    pause = int(pre_stop[1]) if pre_stop[0] == "sleep" else 0
    assert spec["terminationGracePeriodSeconds"] > pause + DRAIN_SECONDS


def probe_passes(probe, port):
    """Runs one probe the way the kubelet does, against a daemon on `port`."""
    timeout = probe.get("timeoutSeconds", 1)
    if "httpGet" in probe:
        try:
            r = requests.get(f"http://127.0.0.1:{port}{probe['httpGet']['path']}", timeout=timeout)
        except requests.RequestException:
            return False
        return 200 <= r.status_code < 400
    # The daemon under test listens on its own port, not the container's.
    command = [re.sub(r"127\.0\.0\.1:\d+/", f"127.0.0.1:{port}/", arg) for arg in probe["exec"]["command"]]
    return subprocess.run(command, capture_output=True, timeout=timeout + 10).returncode == 0


def test_probes_against_the_daemon(daemon_factory, test_models, models_copy, tmp_path):
    """Ready: every probe passes (so each names a route the daemon serves).
    Held in start-up (a download that does not end): start-up and readiness
    fail, liveness passes."""
    container = daemon_container(one("Deployment"))
    probes = {name: container[name] for name in PROBES}

    # A download that never ends holds the daemon in start-up.
    (tmp_path / "served").mkdir()
    pidfile = tmp_path / "curl.pid"
    held = daemon_factory(models_copy(omit=["bge-small/tokenizer.json"]), name="held", env={
        "PATH": f"{FAKE_CURL_DIR}:/usr/bin:/bin", "FAKE_CURL_ROOT": str(tmp_path / "served"),
        "FAKE_CURL_STALL_AFTER": "0", "FAKE_CURL_PIDFILE": str(pidfile)}).start()
    try:
        ready = daemon_factory(test_models, name="ready").start()
        ready.wait_ready()
        wait_for(lambda: held.get("/health").json().get("phase") == "downloading_models")

        assert {n: probe_passes(p, ready.port) for n, p in probes.items()} == dict.fromkeys(PROBES, True)
        assert {n: probe_passes(p, held.port) for n, p in probes.items()} == {
            "startupProbe": False, "readinessProbe": False, "livenessProbe": True}
        assert held.get("/health").json()["status"] == "starting"
    finally:
        for pid in pidfile.read_text().split() if pidfile.exists() else []:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass


def run_init_container(tmp_path, test_models, missing, served):
    """The init container's command with the daemon built here and a stand-in
    for curl that serves `served` for the daemon's downloads (the script's own
    /health requests go to the real curl, on loopback)."""
    init, = one("Deployment")["spec"]["template"]["spec"]["initContainers"]
    assert init["command"][:2] == ["sh", "-c"]
    models = tmp_path / "models"
    shutil.copytree(test_models, models)
    for rel in missing:
        (models / rel).unlink()
    root = serve_models(test_models, tmp_path / "served", only=set(served))

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "kavo_embedderd").symlink_to(DAEMON_BIN)
    curl = bin_dir / "curl"
    curl.write_text('#!/bin/sh\n'
                    f'if [ "$1" = --progress-bar ]; then exec {FAKE_CURL_DIR / "curl"} "$@"; fi\n'
                    'exec /usr/bin/curl "$@"\n')
    curl.chmod(curl.stat().st_mode | stat.S_IXUSR)
    (tmp_path / "home").mkdir()

    env = env_of(init)
    env.update({"EMBEDDER_MODELS": str(models), "HOME": str(tmp_path / "home"), "KAVO_EMBEDDERD_PORT": str(free_port()),
                "PATH": f"{bin_dir}:/usr/bin:/bin", "FAKE_CURL_ROOT": str(root)})
    # Its own process group, so that nothing it started outlives the test.
    proc = subprocess.Popen(init["command"], env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=120)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    return models, proc.returncode, out + err


@pytest.mark.parametrize("missing, served, ok", [
    (["bge-base/model.onnx", "bge-reranker-base/tokenizer.json"],
     ["bge-base/model.onnx", "bge-reranker-base/tokenizer.json"], True),
    (["bge-small/model.int8.onnx"], [], False),
], ids=["fetches-what-is-missing", "fails-on-a-file-it-cannot-fetch"])
def test_init_container_fills_the_models_volume(tmp_path, test_models, missing, served, ok):
    models, status, report = run_init_container(tmp_path, test_models, missing, served)
    assert (status == 0) == ok, report
    for rel in HUB_PATHS:
        assert (models / rel).exists() == (ok or rel not in missing), rel
    if ok:
        assert (models / missing[0]).read_bytes() == (test_models / missing[0]).read_bytes()
    else:
        assert f"fetch-models: {missing[0]} is missing" in report, report
