#!/usr/bin/env python3
"""Helpers of bench/run.sh: a free port, realistic binary files, the manifest
of many names that are not installed, and the table of medians, ratios and
targets.

Standard library only. The data is deterministic for a given machine: the
binary content is cut from the shared libraries that are installed here.
Releases that are installed are published with kelvo-publish, not here.
"""
import argparse
import hashlib
import os
import socket
import statistics
import sys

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

    print("Figures against their targets (medians; wall time unless it says otherwise):")
    table(("figure", "build", "program", "yardstick", "ratio", "target", "met", "cpu ratio"), rows)
    print()
    print("ratio: wall time (or peak RSS) of the program over that of its yardstick; cpu ratio: the")
    print("same for user + system time of every process of each side, which other load on the")
    print("machine disturbs less. The tools' pipeline runs on both cores; the program on one.")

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
        if key.startswith("rss."):
            shown = " ".join("%d" % v for v in samples)
            middle = "%d KiB" % med(key)
        else:
            shown = " ".join("%.3f" % v for v in samples)
            middle = "%.3f s" % med(key)
        print("  %-30s n=%d  median %-11s spread %5.1f%%  [%s]"
              % (key, len(samples), middle, spread(samples), shown))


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
    p.set_defaults(run=cmd_report)

    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
