"""The model cache against the real daemon: a graph saver that never ends or
leaves a child behind, damaged entries, links planted in the cache, a full
cache file system and a cache directory other users could write into."""
import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import DAEMON_BIN

TEXTS = ["the cache must give the model file's vectors", "a second, longer text about nothing in particular"]
MODEL_FILES = ["bge-small/model.int8.onnx", "bge-small/model.onnx", "bge-base/model.int8.onnx",
               "bge-base/model.onnx", "bge-reranker-base/model.onnx"]


def answers(d):
    """Every quality's vectors and the reranker's scores, as the daemon wrote them."""
    out = [d.rpc("embed", {"texts": TEXTS, "quality": q})["result"] for q in (1, 2, 3, 4)]
    out.append(d.rpc("rerank", {"query": TEXTS[0], "documents": [{"id": "a", "text": TEXTS[1]}]})["result"])
    return json.dumps(out, sort_keys=True)


def warnings(d, needle):
    return [line for line in d.stderr.splitlines() if "WARN" in line and needle in line]


def cache_files(cache):
    """Every name in the cache directory apart from the (empty) lock files."""
    return sorted(p.name for p in cache.iterdir() if not p.name.endswith(".lock"))


def alive(pid):
    """A process that still runs (a zombie has ended; its new parent reaps it)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return fields[0] != "Z"


@pytest.fixture
def plain_answers(daemon_factory, test_models):
    d = daemon_factory(test_models, env={"KAVO_EMBEDDERD_MODEL_CACHE_DIR": "off"}, name="no-cache").start()
    d.wait_ready()
    got = answers(d)
    d.stop()
    return got


def start_ready(daemon_factory, models, cache, name, timeout=120, **env):
    d = daemon_factory(models, env={"KAVO_EMBEDDERD_MODEL_CACHE_DIR": str(cache), **env}, name=name).start()
    d.wait_ready(timeout=timeout)
    return d


# -- the graph saver ------------------------------------------------------

HANGING_SAVER = """#!/bin/sh
echo $$ >> "$FAKE_SAVER_PIDS"
exec sleep 600
"""
# Exits at once, leaving a child that holds its error output open.
SAVER_WITH_CHILD = """#!/bin/sh
sleep 600 &
echo $! >> "$FAKE_SAVER_PIDS"
exit 0
"""


@pytest.mark.parametrize("script", [HANGING_SAVER, SAVER_WITH_CHILD], ids=["hanging", "child-outlives-it"])
def test_a_saver_that_does_not_end_costs_a_warning_not_the_start(tmp_path, daemon_factory, test_models, script):
    # The daemon runs the saver found beside its own executable.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    exe = bindir / "kavo_embedderd"
    try:
        os.link(DAEMON_BIN, exe)
    except OSError:
        shutil.copy2(DAEMON_BIN, exe)
    saver = bindir / "kavo_embedderd_graph_saver"
    saver.write_text(script)
    saver.chmod(0o755)
    pids = tmp_path / "saver-pids"
    pids.touch()
    cache = tmp_path / "cache"
    d = daemon_factory(test_models, name="fake-saver",
                       env={"KAVO_EMBEDDERD_MODEL_CACHE_DIR": str(cache),
                            "KAVO_EMBEDDERD_GRAPH_SAVE_TIMEOUT_SECS": "2", "FAKE_SAVER_PIDS": str(pids)})
    d.binary = exe
    started = time.monotonic()
    d.start()
    try:
        # Four models save at once, then the reranker: two limits and the
        # loads, with a wide margin for a loaded machine; without a limit the
        # start never ends.
        d.wait_ready(timeout=90)
        took = time.monotonic() - started
        assert d.rpc("embed", {"texts": TEXTS, "quality": 2})["result"]["embeddings"]
        started_pids = [int(p) for p in pids.read_text().split()]
        assert len(started_pids) == 5
        assert [p for p in started_pids if alive(p)] == [], "the saver or its child outlived the start-up"
        for model in MODEL_FILES:
            lines = warnings(d, str(test_models / model))
            assert len(lines) == 1, (model, d.stderr)
            if script is HANGING_SAVER:
                assert "did not finish within 2 s" in lines[0], lines[0]
        assert cache_files(cache) == [], "a failed save left files behind"
        d.stop()
        assert [p for p in started_pids if alive(p)] == []
        print(f"ready after {took:.1f} s")
    finally:
        # What a daemon without the limit leaves running (checked to be our
        # sleep, never a process that took a reused pid).
        for p in pids.read_text().split():
            try:
                if Path(f"/proc/{p}/cmdline").read_bytes() == b"sleep\x00600\x00":
                    os.kill(int(p), 9)
            except (FileNotFoundError, ProcessLookupError):
                pass


# -- what is mapped ---------------------------------------------------------

def test_a_data_file_changed_in_place_is_discarded_and_the_vectors_stay(tmp_path, daemon_factory, test_models,
                                                                         plain_answers):
    cache = tmp_path / "cache"
    first = start_ready(daemon_factory, test_models, cache, "saving")
    assert answers(first) == plain_answers
    first.stop()
    data_files = sorted(cache.glob("*.graph/model.onnx.data"))
    assert len(data_files) == 5
    for f in data_files:
        size = f.stat().st_size
        assert size > 0
        with open(f, "r+b") as fh:  # the owner writes in place, same size
            fh.write(b"\0" * size)

    second = start_ready(daemon_factory, test_models, cache, "damaged")
    assert answers(second) == plain_answers
    discarded = warnings(second, "model cache entry of")
    assert len(discarded) == 5, second.stderr
    assert all("model.onnx.data is not the data file that was written" in w for w in discarded)
    second.stop()

    # Saved again whole: the next start uses the entries without a word.
    third = start_ready(daemon_factory, test_models, cache, "resaved")
    assert answers(third) == plain_answers
    assert warnings(third, "[ort]") == []


def test_links_planted_in_the_cache_are_never_followed(tmp_path, daemon_factory, test_models, plain_answers):
    cache = tmp_path / "cache"
    start_ready(daemon_factory, test_models, cache, "saving").stop()
    names = sorted(p.name[:-len(".key")] for p in cache.glob("*.key"))
    assert len(names) == 5
    victims = tmp_path / "victims"
    victims.mkdir()
    # The first model: its record's temporary name (a fixed one before) and
    # the graph's, planted as links to a file that must keep its bytes. The
    # second: its lock, as a link to a file that must not come to exist.
    precious = victims / "precious"
    precious.write_text("keep me\n")
    for suffix in (".key.tmp", ".graph.tmp"):
        (cache / (names[0] + suffix)).symlink_to(precious)
    lock_target = victims / "created-through-the-lock"
    (cache / (names[1] + ".lock")).unlink()
    (cache / (names[1] + ".lock")).symlink_to(lock_target)
    for name in names[:2]:
        (cache / (name + ".key")).unlink()
        shutil.rmtree(cache / (name + ".graph"))

    d = start_ready(daemon_factory, test_models, cache, "planted")
    assert answers(d) == plain_answers
    assert precious.read_text() == "keep me\n"
    assert not lock_target.exists()
    # The first model saved its entry again; the second cannot take its lock
    # and loads its model file, with a warning naming the lock.
    assert (cache / (names[0] + ".key")).is_file() and (cache / (names[0] + ".graph")).is_dir()
    lock_warnings = warnings(d, names[1] + ".lock")
    assert len(lock_warnings) == 1, d.stderr


def test_a_full_cache_file_system_leaves_nothing_and_warns_once(tmp_path, daemon_factory, test_models, plain_answers):
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    cache = tmp_path / "cache"
    cache.mkdir(mode=0o755)
    # Room for some of the saved graphs, not for all of them: the savers
    # that run at once fill it.
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", str(cache)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")

    def start_once(name):
        d = start_ready(daemon_factory, test_models, cache, name)
        assert answers(d) == plain_answers
        d.stop()
        full = warnings(d, "no space left")
        assert len(full) == 1, d.stderr
        assert warnings(d, "[ort]") == full, "more than the one warning"
        # Whole entries only: a graph with its record, nothing temporary.
        names = [n for n in cache_files(cache) if n != "filler"]
        graphs = {n[:-len(".graph")] for n in names if n.endswith(".graph")}
        records = {n[:-len(".key")] for n in names if n.endswith(".key")}
        assert graphs == records and len(names) == 2 * len(graphs), names
        return graphs

    try:
        saved = start_once("part-full")
        # The next start keeps those entries, and may fit one more.
        saved_again = start_once("part-full-again")
        assert saved <= saved_again and len(saved_again) < 5
        saved = saved_again
        # Full to the last block: nothing is written at all.
        for name in saved:
            (cache / (name + ".key")).unlink()
            shutil.rmtree(cache / (name + ".graph"))
        fd = os.open(cache / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        assert start_once("full") == set()
        assert cache_files(cache) == ["filler"]
        assert all(p.stat().st_size == 0 for p in cache.iterdir() if p.name != "filler")
    finally:
        subprocess.run(["umount", "-l", str(cache)], check=False)


def test_a_cache_directory_others_could_write_is_refused_once(tmp_path, daemon_factory, test_models, plain_answers):
    cases = [("world-writable", 0o777, None), ("sticky", 0o1777, None)]
    if os.geteuid() == 0:
        cases.append(("another user's", 0o755, 65534))
    for what, mode, owner in cases:
        cache = tmp_path / f"cache-{mode:o}-{owner}"
        cache.mkdir()
        os.chmod(cache, mode)
        if owner is not None:
            os.chown(cache, owner, owner)
        d = start_ready(daemon_factory, test_models, cache, f"dir-{mode:o}-{owner}")
        assert answers(d) == plain_answers, what
        d.stop()
        refused = warnings(d, "model cache not used")
        if what == "sticky":
            # Others may add names but not move ours: the cache is used.
            assert refused == [], d.stderr
            assert len(list(cache.glob("*.graph"))) == 5
        else:
            assert len(refused) == 1, (what, d.stderr)
            assert str(cache) in refused[0]
            assert list(cache.iterdir()) == [], what


def test_a_data_file_cut_short_under_a_running_daemon_is_reported(tmp_path, daemon_factory, test_models):
    cache = tmp_path / "cache"
    start_ready(daemon_factory, test_models, cache, "saving").stop()
    d = start_ready(daemon_factory, test_models, cache, "running")
    data_files = sorted(cache.glob("*.graph/model.onnx.data"))
    assert data_files and all(f.stat().st_mode & 0o222 == 0 for f in data_files), "entries must be read-only"
    for f in data_files:  # what an in-place copy over the cache does first
        os.truncate(f, 0)
    try:
        d.rpc("embed", {"texts": TEXTS, "quality": 4})
    except Exception:
        pass
    # The bytes are gone: the daemon cannot answer from them, and says why.
    assert d.wait_exit(timeout=30) == -7  # SIGBUS
    assert "SIGBUS" in d.stderr and "model cache file written over in place" in d.stderr, d.stderr
    assert "model.onnx.data" in d.stderr
