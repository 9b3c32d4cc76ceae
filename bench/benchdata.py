#!/usr/bin/env python3
"""Helpers of bench/run.sh: a free port, realistic binary files, the manifest
of many names that are not installed, real release pairs from Debian's
archive, the peak private memory of a command, and the table of medians,
ratios and targets.

Standard library only. The data is deterministic for a given machine: the
binary content is cut from the shared libraries that are installed here, and
the release pairs are files of named package versions. Releases that are
installed are published with kelvo-publish, not here.
"""
import argparse
import hashlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# Where the installed binaries are; BENCH_CORPUS_DIRS (colon-separated) overrides.
CORPUS_DIRS = tuple(os.environ.get(
    "BENCH_CORPUS_DIRS", "/usr/lib/x86_64-linux-gnu:/usr/lib:/usr/bin").split(":"))
CORPUS_CAP = 64 << 20
MIB = 1 << 20


def corpus(cap=CORPUS_CAP):
    """Concatenated installed binaries, at most cap bytes: compresses like a
    real program package (code, tables, strings), unlike zeros or noise."""
    parts, total = [], 0
    for top in CORPUS_DIRS:
        if not os.path.isdir(top):
            continue
        for name in sorted(os.listdir(top)):
            path = os.path.join(top, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read(cap - total)
            except OSError:
                continue
            if len(data) < 4096:
                continue
            parts.append(data)
            total += len(data)
            if total >= cap:
                return b"".join(parts)
    if total == 0:
        sys.exit("benchdata: no binaries found to build content from")
    return b"".join(parts)


def stream(size, start, base):
    """size bytes of base repeated, beginning at offset start."""
    view = memoryview(base)
    pos = start % len(base)
    while size > 0:
        piece = view[pos:pos + size]
        yield piece
        size -= len(piece)
        pos = 0


def write_blob(path, size, start, base, patch):
    """Writes the content; patch stamps 64 changed bytes into every MiB, the
    way a rebuilt program differs from its predecessor."""
    digest = hashlib.sha1()
    written = 0
    with open(path, "wb") as out:
        for piece in stream(size, start, base):
            if patch:
                piece = bytearray(piece)
                for at in range((-written) % MIB, len(piece), MIB):
                    stamp = hashlib.sha512(b"old %d" % (written + at)).digest()
                    piece[at:at + 64] = stamp[:len(piece[at:at + 64])]
            out.write(piece)
            digest.update(piece)
            written += len(piece)
    return digest.hexdigest()


def cmd_blob(args):
    base = corpus()
    print(write_blob(args.out, args.size, args.start, base, args.patch))


def cmd_tree(args):
    """count files of size bytes each under dir, all different, and the
    releases.tsv that kelvo-publish publishes them from."""
    base = corpus()
    os.makedirs(args.dir, exist_ok=True)
    with open(os.path.join(args.dir, "releases.tsv"), "w") as listing:
        for i in range(args.count):
            name = "lib%04d.so" % i
            write_blob(os.path.join(args.dir, name), args.size, i * 7919 * 4096, base, False)
            listing.write("%s\t2.%d\tLibrary %d\n" % (name, i, i))


def cmd_absent(args):
    """A manifest of count entries whose files are not installed, in the form
    kelvo-publish writes (which would have to sign and compress a release for
    each), and the list of their names. Every entry carries its own 40-digit
    hash and 512-digit signature."""
    with open(args.manifest, "w") as manifest, open(args.names, "w") as names:
        for i in range(args.count):
            seed = b"entry %d" % i
            name = "pack%06d.bin" % i
            sha1 = hashlib.sha1(seed).hexdigest()
            signature = "".join(hashlib.sha512(seed + bytes([k])).hexdigest()
                                for k in range(4))
            manifest.write("[%s]\nhash=%s\nversion=1.0.%d\ndescription=Data pack %d\n"
                           "signature=%s\n\n" % (name, sha1, i, i, signature))
            names.write(name + "\n")


# Release pairs: two versions of a file as Debian shipped them, one a point
# release of the other (the stable suite against its updates or security
# suite). Package, old version, new version, the files taken from it. A
# version that the archive no longer holds ends the fetch with its name:
# then pick the pair anew from `apt-cache madison PACKAGE`.
PAIRS = (
    ("libssl3", "3.0.20-1~deb12u2", "3.0.22-1~deb12u2",
     ("usr/lib/x86_64-linux-gnu/libcrypto.so.3", "usr/lib/x86_64-linux-gnu/libssl.so.3")),
    ("openssl", "3.0.20-1~deb12u2", "3.0.22-1~deb12u2", ("usr/bin/openssl",)),
    ("libcurl4", "7.88.1-10+deb12u5", "7.88.1-10+deb12u15",
     ("usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0",)),
    ("libc6", "2.36-9+deb12u14", "2.36-9+deb12u15",
     ("lib/x86_64-linux-gnu/libc.so.6", "lib/x86_64-linux-gnu/libm.so.6")),
    ("systemd", "252.38-1~deb12u1", "252.39-1~deb12u2", ("bin/systemctl",)),
    ("libsystemd-shared", "252.38-1~deb12u1", "252.39-1~deb12u2",
     ("usr/lib/x86_64-linux-gnu/systemd/libsystemd-shared-252.so",
      "usr/lib/x86_64-linux-gnu/systemd/libsystemd-core-252.so")),
    ("libpython3.11", "3.11.2-6+deb12u8", "3.11.2-6+deb12u9",
     ("usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0",)),
    ("libglib2.0-0", "2.74.6-2+deb12u2", "2.74.6-2+deb12u9",
     ("usr/lib/x86_64-linux-gnu/libglib-2.0.so.0.7400.6",)),
    ("qemu-system-x86", "1:7.2+dfsg-7+deb12u15", "1:7.2+dfsg-7+deb12u18+b3",
     ("usr/bin/qemu-system-x86_64",)),
    # lib/modules, the Java runtime's class image, is the pair's file of over 100 MB.
    ("openjdk-17-jre-headless", "17.0.19+10-1~deb12u2", "17.0.21.1+2-1~deb12u1",
     ("usr/lib/jvm/java-17-openjdk-amd64/lib/server/libjvm.so",
      "usr/lib/jvm/java-17-openjdk-amd64/lib/modules")),
)


def fetch_package(cache, package, version):
    """The package's folder, extracted from its .deb, which apt-get download
    fetches into the cache the first time."""
    tree = os.path.join(os.path.abspath(cache), "tree", "%s_%s" % (package, version.replace(":", "%3a")))
    if os.path.isdir(tree):
        return tree
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=debs) as fetching:
        # An empty folder of its own: the .deb's name drops the epoch.
        result = subprocess.run(["apt-get", "download", "-q", "%s=%s" % (package, version)],
                                cwd=fetching, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, check=False)
        got = [f for f in os.listdir(fetching) if f.endswith(".deb")]
        if result.returncode != 0 or len(got) != 1:
            sys.exit("benchdata: apt-get download %s=%s failed (is it still in the archive? "
                     "apt-cache madison %s): %s" % (package, version, package, result.stderr.strip()))
        deb = os.path.join(debs, got[0])
        os.replace(os.path.join(fetching, got[0]), deb)
    partial = tree + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(os.path.dirname(tree), exist_ok=True)
    subprocess.run(["dpkg-deb", "-x", deb, partial], check=True)
    os.replace(partial, tree)
    return tree


def cmd_pairs(args):
    """Fetches every pair into the cache and writes one line per file to the
    listing: name, old file, new file, package, old version, new version."""
    rows = []
    for package, old, new, files in PAIRS:
        trees = fetch_package(args.cache, package, old), fetch_package(args.cache, package, new)
        for path in files:
            old_file, new_file = (os.path.join(tree, path) for tree in trees)
            for f in (old_file, new_file):
                if not os.path.isfile(f) or os.path.islink(f):
                    sys.exit("benchdata: %s is not a file in %s" % (path, package))
            rows.append((os.path.basename(path), old_file, new_file, package, old, new))
    with open(args.listing, "w") as listing:
        for row in rows:
            listing.write("\t".join(row) + "\n")


def rss_anon_kib(pid):
    """RssAnon of a process in KiB, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def cmd_anon(args):
    """Runs the command and prints its peak RssAnon (private memory: heap,
    stacks, anonymous mappings; not the file-backed pages it maps), sampled
    from /proc/PID/status every interval seconds while it runs."""
    child = subprocess.Popen(args.command, stdout=subprocess.DEVNULL)
    peak = 0
    while child.poll() is None:
        value = rss_anon_kib(child.pid)
        if value is not None:
            peak = max(peak, value)
        time.sleep(args.interval)
    if child.returncode != 0:
        sys.exit("benchdata: %s exited with status %d" % (args.command[0], child.returncode))
    print(peak)


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def cmd_port(args):
    """The wanted loopback port if it is free now, else one the kernel picks;
    never one of the avoided ones (the test suites' servers)."""
    avoid = set(args.avoid)
    if args.want not in avoid and port_is_free(args.want):
        print(args.want)
        return
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in avoid:
            print(port)
            return


def read_results(path):
    """Lines "key value", several per key: one per timed run."""
    values = {}
    with open(path) as f:
        for line in f:
            key, value = line.split()
            values.setdefault(key, []).append(float(value))
    return values


def spread(samples):
    """Half the range relative to the median, in per cent."""
    med = statistics.median(samples)
    return 0.0 if med == 0 else 50.0 * (max(samples) - min(samples)) / med


# The floor of an update: each stage of it done alone by the fastest tool at
# hand, one after the other on one core. key, what runs, which size it moves.
FLOOR_STAGES = (
    ("hash", "openssl dgst -sha1 of the installed file", "update"),
    ("download", "curl -o of the release (loopback)", "release"),
    ("inflate", "igzip -d -c of the release into a file", "update"),
    ("digest", "openssl dgst -sha1 -verify of the new file", "update"),
    ("copy", "cp of the new file over the installed one", "update"),
)


def table(header, rows):
    widths = [max(len(row[i]) for row in [header] + rows) for i in range(len(header))]

    def line(row):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |"

    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))


def cmd_report(args):
    values = read_results(args.results)

    def med(key):
        return statistics.median(values[key])

    def have(*keys):
        return all(k in values for k in keys)

    floor_keys = ["floor." + key for key, _, _ in FLOOR_STAGES]
    if have(*floor_keys):
        values["floor.update"] = [sum(med(k) for k in floor_keys)]
        values["cpu.floor.update"] = [sum(med("cpu." + k) for k in floor_keys)]

    rows = []

    def row(figure, build, key, yardstick, target, unit):
        if not have(key, yardstick):
            rows.append((figure, build, "not measured", "", "", "<= %.2f" % target, "", ""))
            return
        p, y = med(key), med(yardstick)
        ratio = p / y
        if unit == "s":
            shown = ("%.3f s" % p, "%.3f s" % y)
            cpu = ("%.2f" % (med("cpu." + key) / med("cpu." + yardstick))
                   if have("cpu." + key, "cpu." + yardstick) else "")
        else:
            shown = ("%d KiB" % p, "%d KiB" % y)
            cpu = ""
        rows.append((figure, build) + shown + ("%.2f" % ratio, "<= %.2f" % target,
                                               "yes" if ratio <= target else "NO", cpu))

    for build in args.builds:
        program = "program." + build
        row("update %s / tools pipeline" % args.update_size, build,
            "update." + program, "update.tools", 0.50, "s")
        row("update %s / tools pipeline with its syncs" % args.update_size, build,
            "update." + program, "update.tools_sync", 0.50, "s")
        row("update %s / its single-core floor" % args.update_size, build,
            "update." + program, "floor.update", 1.10, "s")
        row("check %s in %s files / openssl dgst -sha1" % (args.check_size, args.check_files),
            build, "check." + program, "check.tools", 0.72, "s")
        row("peak RSS of the update / curl -o of its release", build,
            "rss.update." + program, "rss.update.curl", 1.00, "KiB")
        row("peak RSS of the update / the %s update" % args.small_size, build,
            "rss.update." + program, "rss.small." + program, 1.05, "KiB")
        row("manifest of %s entries / manifest floor" % args.entries, build,
            "manifest." + program, "manifest.floor", 1.20, "s")

    if any(r[2] != "not measured" for r in rows):
        print("Figures against their targets (medians; wall time unless it says otherwise):")
        table(("figure", "build", "program", "yardstick", "ratio", "target", "met", "cpu ratio"), rows)
        print()
        print("ratio: wall time (or peak RSS) of the program over that of its yardstick; cpu ratio: the")
        print("same for user + system time of every process of each side, which other load on the")
        print("machine disturbs less. The tools' pipeline runs on both cores; the program on one.")

    if args.pairs:
        report_deltas(args, values, med)

    if have(*floor_keys):
        print()
        print("The update's single-core floor: each stage alone, summed (%s):" % args.update_size)
        stage_rows = []
        for key, what, size in FLOOR_STAGES:
            moved = args.update_bytes if size == "update" else args.release_bytes
            wall, cpu = med("floor." + key), med("cpu.floor." + key)
            stage_rows.append((what, "%.3f s" % wall, "%.3f s" % cpu,
                               "%.0f MB/s" % (moved / wall / 1e6) if wall > 0 else "-"))
        stage_rows.append(("sum: the floor", "%.3f s" % med("floor.update"),
                           "%.3f s" % med("cpu.floor.update"), ""))
        table(("stage", "wall", "cpu", "rate (wall)"), stage_rows)

    if have("manifest.floor", "manifest.curl"):
        print()
        print("The manifest's floor is its fetch by libcurl into nothing and one failed open per")
        print("name: %.3f s, where a bare curl -o /dev/null takes %.3f s (%.1f times)."
              % (med("manifest.floor"), med("manifest.curl"),
                 med("manifest.floor") / med("manifest.curl")))

    print()
    print("Every run (spread: half the range relative to the median):")
    for key in sorted(values):
        samples = values[key]
        if key.startswith(("rss.", "anon.")):
            shown = " ".join("%d" % v for v in samples)
            middle = "%d KiB" % med(key)
        elif key.startswith("bytes."):
            # Counted once: the same in every run.
            continue
        else:
            shown = " ".join("%.3f" % v for v in samples)
            middle = "%.3f s" % med(key)
        print("  %-30s n=%d  median %-11s spread %5.1f%%  [%s]"
              % (key, len(samples), middle, spread(samples), shown))


def report_deltas(args, values, med):
    """The deltas scenario: each pair's bytes, then its four figures."""
    with open(args.pairs) as listing:
        pairs = [line.rstrip("\n").split("\t") for line in listing if line.strip()]
    # What each run fetched, by the kind of object: OLD-NEW.zst a delta,
    # NEW.gz the release by its hash, NAME.gz the full release.
    fetched = {}
    if args.fetched and os.path.exists(args.fetched):
        with open(args.fetched) as f:
            for line in f:
                key, *objects = line.split()
                kinds = []
                for item in objects:
                    uri, _, status = item.rpartition("(")
                    kind = ("delta" if uri.endswith(".zst") else
                            "by-hash" if len(uri) == 43 and uri.endswith(".gz") else "full")
                    kinds.append(kind + ("" if status == "200)" else " (HTTP %s" % status))
                fetched[key] = ", ".join(kinds)
    print()
    print("Delta updates of %d files from Debian package pairs (bytes the server sent; one run"
          % len(pairs))
    print("each, the same in every run). objects: the release objects alone; run: with the")
    print("manifest and its signature, which both kinds of update fetch (%d bytes published)."
          % med("bytes.site.manifest"))
    rows, to_zstd, to_full, to_full_objects = [], [], [], []
    for name, _, _, package, old, new in pairs:
        delta = med("bytes.delta.%s.objects" % name)
        full = med("bytes.full.%s.objects" % name)
        delta_run = delta + med("bytes.delta.%s.manifest" % name)
        full_run = full + med("bytes.full.%s.manifest" % name)
        zstd = med("bytes.zstd.%s" % name)
        to_zstd.append(delta / zstd)
        to_full.append(delta_run / full_run)
        to_full_objects.append(delta / full)
        rows.append((name, "%s %s > %s" % (package, old, new), "%d" % med("bytes.size.%s" % name),
                     "%d" % full, "%d" % delta, "%d" % zstd, "%.3f" % (delta / zstd),
                     "%.3f" % (delta_run / full_run), fetched.get("delta." + name, ""),
                     fetched.get("full." + name, "")))
    table(("file", "package, versions", "new size", "full objects", "delta objects",
           "zstd --patch-from", "delta / zstd", "delta / full (run)", "fetched: --deltas", "without"),
          rows)

    figures = []

    def figure(what, value, shown, target):
        figures.append((what, shown, "<= %.2f" % target, "yes" if value <= target else "NO"))

    worst = max(to_zstd)
    figure("bytes of a delta update / zstd -19 --long --patch-from of the pair "
           "(worst of %d; median %.3f)" % (len(to_zstd), statistics.median(to_zstd)),
           worst, "%.3f" % worst, 1.05)
    middle = statistics.median(to_full)
    figure("bytes fetched by a delta update / by the full update (median of %d, run totals; "
           "objects alone %.3f)" % (len(to_full), statistics.median(to_full_objects)),
           middle, "%.3f" % middle, 0.25)
    if "deltas.delta" in values and "deltas.full" in values:
        ratio = med("deltas.delta") / med("deltas.full")
        figure("wall time of the delta update of %s / its full update (%.3f s / %.3f s; cpu %.2f)"
               % (args.big, med("deltas.delta"), med("deltas.full"),
                  med("cpu.deltas.delta") / med("cpu.deltas.full")), ratio, "%.2f" % ratio, 0.60)
    if "anon.deltas.delta" in values and "anon.deltas.full" in values:
        ratio = med("anon.deltas.delta") / med("anon.deltas.full")
        figure("peak RssAnon of that delta update / its full update (%d KiB / %d KiB, sampled every 2 ms)"
               % (med("anon.deltas.delta"), med("anon.deltas.full")), ratio, "%.2f" % ratio, 1.25)
    print()
    print("Delta figures against their targets (medians of the timed runs):")
    table(("figure", "value", "target", "met"), figures)
    if "deltas.hashes" in values and "deltas.full" in values:
        hashes = med("deltas.hashes")
        print()
        print("Both updates of %s take the SHA-1 of the installed file and of the result: %.3f s"
              % (args.big, hashes))
        print("by openssl dgst -sha1 of the two files, so the time ratio cannot go below %.2f here."
              % (hashes / med("deltas.full")))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("blob", help="one file of realistic binary content; prints its SHA-1")
    p.add_argument("--out", required=True)
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--start", type=int, default=0)
    p.add_argument("--patch", action="store_true", help="the previous version of the same content")
    p.set_defaults(run=cmd_blob)

    p = sub.add_parser("tree", help="many different files and the releases.tsv that lists them")
    p.add_argument("--dir", required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--size", type=int, required=True)
    p.set_defaults(run=cmd_tree)

    p = sub.add_parser("absent", help="a manifest of names that are not installed, and the names")
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--manifest", required=True)
    p.add_argument("--names", required=True, help="where the names go, one per line")
    p.set_defaults(run=cmd_absent)

    p = sub.add_parser("pairs", help="real release pairs from Debian's archive, and their listing")
    p.add_argument("--cache", required=True, help="where the packages are kept between runs")
    p.add_argument("--listing", required=True, help="where the lines name, old, new, versions go")
    p.set_defaults(run=cmd_pairs)

    p = sub.add_parser("anon", help="the peak RssAnon of a command, in KiB")
    p.add_argument("--interval", type=float, default=0.002)
    p.add_argument("command", nargs="+")
    p.set_defaults(run=cmd_anon)

    p = sub.add_parser("port", help="a free loopback port, the wanted one if it is free")
    p.add_argument("--want", type=int, required=True)
    p.add_argument("--avoid", type=int, action="append", default=[])
    p.set_defaults(run=cmd_port)

    p = sub.add_parser("report", help="the table of medians, ratios and targets")
    p.add_argument("--results", required=True)
    p.add_argument("--builds", nargs="+", required=True, help="the inflate builds measured")
    p.add_argument("--update-size", default="")
    p.add_argument("--small-size", default="")
    p.add_argument("--check-size", default="")
    p.add_argument("--check-files", default="")
    p.add_argument("--entries", default="")
    p.add_argument("--update-bytes", type=int, default=0)
    p.add_argument("--release-bytes", type=int, default=0)
    p.add_argument("--pairs", help="the deltas scenario's listing of pairs (benchdata.py pairs)")
    p.add_argument("--fetched", help="what each of its runs fetched, one line a run")
    p.add_argument("--big", default="", help="the file whose update was timed")
    p.set_defaults(run=cmd_report)

    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
