"""Diagnostics of the running daemon: console streams, per-source log files, the
build-time level ceiling and colour."""
import re
import time
from pathlib import Path

import pytest

from conftest import DAEMON_BIN

BAD_ADDRESS = {"KAVO_EMBEDDERD_ADDRESS": "not-an-ip"}
STDERR_WARN = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN kavo_embedderd: KAVO_EMBEDDERD_ADDRESS=\"not-an-ip\" is not a valid IP",
    re.M)


def build_ceiling():
    """The KAVO_LOG_MAX_LEVEL the daemon binary was configured with (WARN when unknown)."""
    for parent in Path(DAEMON_BIN).resolve().parents:
        cache = parent / "CMakeCache.txt"
        if cache.exists():
            m = re.search(r"^KAVO_LOG_MAX_LEVEL:\w+=(\w+)$", cache.read_text(errors="replace"), re.M)
            return m.group(1).upper() if m else "WARN"
    return "WARN"


def log_files(home, source):
    return sorted((Path(home) / "kavo" / "var" / "logs" / source).glob("*.log"))


def wait_for_file_line(home, source, needle, timeout=15):
    """The writer flushes after 100 ms of quiet; give it a bounded while."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for f in log_files(home, source):
            for line in f.read_text(errors="replace").splitlines():
                if needle in line:
                    return f, line
        time.sleep(0.05)
    raise AssertionError(f"no line with {needle!r} under {source}")


def all_log_text(home):
    root = Path(home) / "kavo" / "var" / "logs"
    return "".join(p.read_text(errors="replace") for p in root.rglob("*") if p.is_file())


def test_warn_goes_to_stderr_and_to_the_source_day_file(daemon_factory, test_models):
    d = daemon_factory(test_models, env=BAD_ADDRESS).start()
    d.wait_ready()

    assert STDERR_WARN.search(d.stderr), d.stderr
    assert "KAVO_EMBEDDERD_ADDRESS" not in d.stdout
    assert "\x1b[" not in d.stderr  # NO_COLOR=1

    f, line = wait_for_file_line(d.home, "kavo_embedderd", "is not a valid IP")
    assert re.fullmatch(r"\d\d-\d\d\.log", f.name)
    fields = line.split("\t")
    assert len(fields) == 5, line
    assert abs(int(fields[0]) - time.time()) < 600
    assert fields[1:4] == ["0", "30", "-"]
    assert fields[4].startswith('KAVO_EMBEDDERD_ADDRESS="not-an-ip" is not a valid IP')


def test_structured_info_appears_nowhere_even_when_the_filter_asks_for_debug(daemon_factory, test_models):
    if build_ceiling() not in ("WARN", "ERROR"):
        pytest.skip("daemon built with a log ceiling below WARN")
    env = dict(BAD_ADDRESS, KAVO_EMBEDDERD_LOG="debug", NO_COLOR="")
    d = daemon_factory(test_models, env=env).start()
    d.wait_ready()
    assert d.rpc("health")["result"] is not None
    wait_for_file_line(d.home, "kavo_embedderd", "is not a valid IP")

    # The filter asks for more than the build keeps: one warning at start-up.
    assert "warning: the log filter enables levels that this build removed at compile time" in d.stderr
    # Colour is on with NO_COLOR set but empty: the level name is coloured.
    assert "\x1b[33m WARN\x1b[0m" in d.stderr, d.stderr

    console = d.stdout + d.stderr
    assert not re.search(r"Z(\x1b\[0m)?\s+(\x1b\[\d+m)?\s*(INFO|DEBUG|TRACE)\b", console), console
    assert "Loading models" not in console
    files = all_log_text(d.home)
    assert "Loading models" not in files
    assert not re.search(r"^\d+\t0\t(0|10)\t", files, re.M), files
