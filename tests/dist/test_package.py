"""The Debian package as built by make package: lintian passes it (errors and
warnings fail scripts/package), and it holds what the daemon needs where the
daemon looks for it. Quick enough for every test run; skipped where the
packaging tools are not installed."""
import re
import subprocess

from conftest import VERSION, deb_field


def contents(deb):
    """{path: link target or None} of the package's data."""
    out = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True, capture_output=True).stdout
    listing = subprocess.run(["tar", "-tvf", "-"], input=out, check=True, capture_output=True).stdout.decode()
    entries = {}
    for line in listing.splitlines():
        perms, owner, _size, _date, _time, name = line.split(None, 5)
        target = None
        if " -> " in name:
            name, target = name.split(" -> ", 1)
        entries[name.lstrip(".")] = (perms, owner, target)
    return entries


def test_package_layout_and_control(package):
    assert package.name == f"kavo-embedderd_{VERSION}_amd64.deb"
    files = contents(package)
    assert files["/usr/bin/kavo_embedderd"][2] == "../lib/kavo-embedderd/kavo_embedderd"
    for program in ("kavo_embedderd", "kavo_embedderd_graph_saver"):
        perms, owner, _ = files[f"/usr/lib/kavo-embedderd/{program}"]
        assert (perms, owner) == ("-rwxr-xr-x", "root/root")
    assert files["/usr/lib/kavo-embedderd/libonnxruntime.so"][2] == "libonnxruntime.so.1"
    assert files["/usr/lib/kavo-embedderd/libonnxruntime.so.1"][0] == "-rw-r--r--"
    for doc in ("README.md", "copyright", "changelog.gz"):
        assert f"/usr/share/doc/kavo-embedderd/{doc}" in files
    assert "/usr/share/man/man1/kavo_embedderd.1.gz" in files
    assert "/lib/systemd/system/kavo_embedderd.service" in files
    # Only our own directories: nothing under /usr/local, /etc or /var.
    assert not [f for f in files if f.startswith(("/usr/local", "/etc", "/var"))]

    depends = [d.strip() for d in deb_field(package, "Depends").split(",")]
    names = {re.split(r"[ (]", d)[0] for d in depends}
    # The shared libraries the daemon links, found by dpkg-shlibdeps, and curl.
    assert {"libc6", "libstdc++6", "libfmt9", "libnghttp2-14", "libutf8proc2", "curl", "ca-certificates"} <= names


def test_packaged_unit_starts_the_packaged_daemon(package, tmp_path):
    subprocess.run(["dpkg-deb", "-x", str(package), str(tmp_path)], check=True)
    unit = (tmp_path / "lib/systemd/system/kavo_embedderd.service").read_text()
    assert re.findall(r"(?m)^ExecStart=.*$", unit) == ["ExecStart=/usr/bin/kavo_embedderd"]
    # The daemon finds the packaged runtime without ORT_DYLIB_PATH: its
    # RUNPATH names the directory the library is in, as does the saver's.
    for program in ("kavo_embedderd", "kavo_embedderd_graph_saver"):
        dyn = subprocess.run(["readelf", "-d", str(tmp_path / "usr/lib/kavo-embedderd" / program)],
                             check=True, capture_output=True, text=True).stdout
        assert "(RUNPATH)            Library runpath: [/usr/lib/kavo-embedderd]" in dyn, dyn
    man = subprocess.run(["zcat", str(tmp_path / "usr/share/man/man1/kavo_embedderd.1.gz")], check=True,
                         capture_output=True, text=True).stdout
    assert "KAVO_EMBEDDERD_MAX_QUEUED_CALLS" in man
