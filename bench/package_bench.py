"""Times the program on packages of small files: runs of 1 and of N packages, each package ten
Add operations, onto new targets, replacing existing files, and replacing existing files that
the manifest lists for backup. The program's own cost per package is the difference of the two
runs' times over the extra packages, so the fixed pauses of a run cancel out; the syncs per
package are counted the same way under strace.

    package_bench.py BINARY [--against OTHER] [--dir FOLDER] [--packages N] [--runs R] [--files F]

With --against, every measurement is made with OTHER too, in turns with BINARY, so that both
meet the same load. The trees are made in a fresh folder inside FOLDER (default: the binary's
folder), which must not be a tmpfs; that folder alone is removed at the end."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import agenttree  # noqa: E402
from agenttree import AgentTree, Listener, md5  # noqa: E402

USAGE = ("usage: package_bench.py BINARY [--against OTHER] [--dir FOLDER] [--packages N] [--runs R]"
         " [--files F]")
SYNC_CALLS = ("fsync", "fdatasync", "syncfs", "sync", "sync_file_range")
# The three kinds of package: (label, targets exist before, the manifest backs them up).
MODES = (("new", False, False), ("replacing", True, False), ("replacing, backed up", True, True))


def usage():
    print(USAGE, file=sys.stderr)
    sys.exit(2)


def parse(argv):
    opts = {"--against": "", "--dir": "", "--packages": "100", "--runs": "3", "--files": "10"}
    if "--help" in argv:
        print(USAGE)
        sys.exit(0)
    if not argv or argv[0].startswith("--"):
        usage()
    binary, rest = argv[0], argv[1:]
    while rest:
        key = rest.pop(0)
        if key not in opts or not rest:
            usage()
        opts[key] = rest.pop(0)
    try:
        numbers = {k: int(opts[k]) for k in ("--packages", "--runs", "--files")}
    except ValueError:
        usage()
    if min(numbers.values()) < 1 or numbers["--packages"] < 2:
        usage()
    return binary, opts["--against"], opts["--dir"], numbers


def contents(p, files):
    return {"file%02d.txt" % f: "package %d file %d\n" % (p, f) * 8 for f in range(files)}


def make_tree(top, binary, packages, files, replace, backup):
    tree = AgentTree(top, binary)
    tree.installation()
    for p in range(packages):
        name = "pkg%03d" % p
        files_of = contents(p, files)
        ops = [{"type": "File", "action": "Add", "name": n, "installationPath": "apps/" + name,
                "fileHash": md5(c)} for n, c in files_of.items()]
        tree.package(name, {"manifest_version": "1.0", "name": name, "minimumAgentVersion": "1.0.0.0",
                            "operations": ops, "backup": ["apps/" + name] if backup else []}, files_of)
        if replace:
            for n in files_of:
                tree.write("apps/%s/%s" % (name, n), "old content\n")
    return tree


def count_syncs(path):
    """The calls of each sync system call in an strace -c summary."""
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] in SYNC_CALLS:
                counts[fields[-1]] = int(fields[3])
    return counts


def run_once(work, binary, packages, files, replace, backup, trace):
    """Runs the program once on a fresh tree: the seconds it took, or the syncs it made."""
    top = tempfile.mkdtemp(dir=work, prefix="run-")
    tree = make_tree(top, binary, packages, files, replace, backup)
    listener = Listener()
    listener.start()
    # What making the tree wrote is on disk before the program starts.
    subprocess.run(["sync"], check=True)
    counts = {}
    elapsed = 0.0
    if trace:
        out = os.path.join(top, "strace.txt")
        args = [tree.exe, "platform_tovrin_cfg.json", os.path.join(tree.tovrin, "platform-tovrin.log"),
                "endpoint-1", "Nuvarra", "https://agent.invalid", "1.0.1064.0"]
        result = subprocess.run(["strace", "-f", "-c", "-o", out, "-e", "trace=" + ",".join(SYNC_CALLS)]
                                + args, cwd=tree.tovrin, capture_output=True, timeout=3600)
        counts = count_syncs(out)
    else:
        start = time.monotonic()
        result = tree.run(timeout=3600)
        elapsed = time.monotonic() - start
    if result.returncode != 0:
        raise SystemExit("the program failed: %r" % result.stdout)
    rows = tree.rows()
    bad = [n for n, r in rows.items() if r["status"] != "INSTALL_SUCCESS"]
    if bad:
        raise SystemExit("packages not installed: %s" % bad[:5])
    for p in range(packages):
        for n, c in contents(p, files).items():
            with open(os.path.join(tree.root, "apps", "pkg%03d" % p, n)) as f:
                if f.read() != c:
                    raise SystemExit("pkg%03d/%s has not its new content" % (p, n))
    shutil.rmtree(top)
    return elapsed, counts


def main():
    binary, against, parent, n = parse(sys.argv[1:])
    binaries = [os.path.abspath(b) for b in (binary, against) if b]
    for b in binaries:
        if not os.path.isfile(b):
            usage()
    parent = os.path.abspath(parent or os.path.dirname(binaries[0]))
    if not os.path.isdir(parent):
        usage()
    argv = [os.path.abspath(__file__), binaries[0], "--dir", parent, "--packages", str(n["--packages"]),
            "--runs", str(n["--runs"]), "--files", str(n["--files"])]
    if against:
        argv += ["--against", binaries[1]]
    # The other binary is read before the sandbox replaces /tmp, where it may lie.
    other = None
    if against and os.environ.get("TOVRIN_SANDBOX") == "1":
        with open(binaries[1], "rb") as f:
            other = f.read()
    copies = [agenttree.sandbox(argv, binaries[0])]
    if other is not None:
        copies.append(copies[0] + "-against")
        with open(copies[1], "wb") as f:
            f.write(other)
        os.chmod(copies[1], 0o755)
    kind = subprocess.run(["stat", "-f", "-c", "%T", parent], capture_output=True, text=True).stdout.strip()
    if kind in ("tmpfs", "ramfs"):
        raise SystemExit("%s is a %s: syncs cost nothing there" % (parent, kind))
    work = tempfile.mkdtemp(dir=parent, prefix="package_bench-")
    try:
        many = n["--packages"]
        print("%d files per package; %d runs each; trees in %s" % (n["--files"], n["--runs"], work))
        for label, replace, backup in MODES:
            times = {(c, k): [] for c in copies for k in (1, many)}
            for _ in range(n["--runs"]):
                for packages in (1, many):
                    for c in copies:
                        times[c, packages].append(
                            run_once(work, c, packages, n["--files"], replace, backup, False)[0])
            for c, b in zip(copies, binaries):
                one, all_ = statistics.median(times[c, 1]), statistics.median(times[c, many])
                _, syncs1 = run_once(work, c, 1, n["--files"], replace, backup, True)
                _, syncsN = run_once(work, c, many, n["--files"], replace, backup, True)
                per = (all_ - one) / (many - 1) * 1000
                calls = {k: (syncsN.get(k, 0) - syncs1.get(k, 0)) / (many - 1) for k in SYNC_CALLS}
                shown = " ".join("%s %.1f" % (k, v) for k, v in calls.items() if v)
                print("%-20s %s: run of 1: %.3f s, of %d: %.3f s; %.2f ms per package; syncs per"
                      " package: %s" % (label, os.path.basename(b), one, many, all_, per, shown or "none"))
                sys.stdout.flush()
    finally:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
