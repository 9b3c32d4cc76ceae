#!/usr/bin/env python3
"""Test data and figures for bench/run.sh: realistic binary files, manifests
of many entries, and the medians and ratios of the timed runs.

Standard library only. Every command is deterministic for a given machine:
the binary content is cut from the shared libraries that are installed here.
"""
import argparse
import hashlib
import os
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


def entry(name, sha1, signature, version, description):
    return ("[%s]\nhash=%s\nversion=%s\ndescription=%s\nsignature=%s\n"
            % (name, sha1, version, description, signature))


def cmd_blob(args):
    base = corpus()
    print(write_blob(args.out, args.size, args.start, base, args.patch))


def cmd_tree(args):
    """count files of size bytes each under dir, all different, and the
    manifest that lists every one of them as up to date."""
    base = corpus()
    os.makedirs(args.dir, exist_ok=True)
    with open(args.signature) as f:
        signature = f.read().strip()
    with open(args.manifest, "w") as manifest:
        for i in range(args.count):
            name = "lib%04d.so" % i
            sha1 = write_blob(os.path.join(args.dir, name), args.size,
                              i * 7919 * 4096, base, False)
            manifest.write(entry(name, sha1, signature, "2.%d" % i,
                                 "Library %d" % i))


def cmd_absent(args):
    """A manifest of count entries whose files are not installed; every
    entry carries its own 40-digit hash and 512-digit signature."""
    with open(args.manifest, "w") as manifest:
        for i in range(args.count):
            seed = b"entry %d" % i
            sha1 = hashlib.sha1(seed).hexdigest()
            signature = "".join(hashlib.sha512(seed + bytes([k])).hexdigest()
                                for k in range(4))
            manifest.write(entry("pack%06d.bin" % i, sha1, signature,
                                 "1.0.%d" % i, "Data pack %d" % i))


def cmd_entry(args):
    with open(args.signature) as f:
        signature = f.read().strip()
    sys.stdout.write(entry(args.name, args.sha1, signature, args.version,
                           args.description))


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


STAGES = (
    # key, what it shows, which size it moves
    ("hash_program", "program, installed file current (hash only)", "update"),
    ("sha1sum", "sha1sum of the file", "update"),
    ("verify", "openssl dgst -sha1 -verify of the file", "update"),
    ("curl", "curl -o of the release (loopback)", "release"),
    ("gunzip", "gzip -dc > /dev/null", "update"),
    ("gunzip_file", "gzip -dc > file", "update"),
    ("copy", "cp of the file over an existing one", "update"),
)


def cmd_report(args):
    values = read_results(args.results)

    def med(key):
        return statistics.median(values[key])

    rows = []

    def timing(scenario, key, target):
        if key + ".program" not in values:
            return
        for prefix, label in (("", "wall"), ("cpu.", "cpu")):
            p, t = med(prefix + key + ".program"), med(prefix + key + ".tools")
            r = p / t
            rows.append(("%s (%s)" % (scenario, label), "%.3f s" % p, "%.3f s" % t,
                         "%.2f" % r, "<= %.2f" % target if label == "wall" else "",
                         ("yes" if r <= target else "NO") if label == "wall" else ""))

    def memory(scenario, key, other, target):
        if key not in values or other not in values:
            return
        r = med(key) / med(other)
        rows.append((scenario, "%.1f MiB" % (med(key) / 1024), "%.1f MiB" % (med(other) / 1024),
                     "%.3f" % r, "<= %.2f" % target, "yes" if r <= target else "NO"))

    timing("update, %s outdated file" % args.update_size, "update", 0.70)
    timing("check, %s in %s up-to-date files" % (args.check_size, args.check_files), "check", 0.80)
    memory("peak RSS, %s update / %s update" % (args.update_size, args.small_size),
           "rss.update", "rss.small", 1.05)
    memory("peak RSS, %s update / curl -o of it" % args.update_size, "rss.update", "rss.curl", 1.00)
    timing("manifest of %s entries, none installed" % args.entries, "manifest", 2.00)

    header = ("scenario", "program", "tools", "ratio", "target", "met")
    table = [header] + rows
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]

    def line(row):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |"

    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))
    print()
    print("wall: elapsed time, the figure the target applies to; cpu: user + system time")
    print("of every process of that side (the tools' pipeline runs on both cores).")

    stage_rows = []
    for key, what, size in STAGES:
        if "stage." + key not in values:
            continue
        moved = args.update_bytes if size == "update" else args.release_bytes
        wall, cpu = med("stage." + key), med("cpu.stage." + key)
        stage_rows.append((what, "%.3f s" % wall, "%.3f s" % cpu,
                           "%.0f MB/s" % (moved / wall / 1e6) if wall > 0 else "-"))
    if stage_rows:
        print()
        print("Stages of the update, each alone (%s):" % args.update_size)
        header = ("stage", "wall", "cpu", "rate (wall)")
        table = [header] + stage_rows
        widths = [max(len(row[i]) for row in table) for i in range(len(header))]
        print(line(header))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for row in stage_rows:
            print(line(row))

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
        print("  %-24s n=%d  median %-11s spread %5.1f%%  [%s]"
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

    p = sub.add_parser("tree", help="many up-to-date files and their manifest")
    p.add_argument("--dir", required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--size", type=int, required=True)
    p.add_argument("--signature", required=True, help="file with a signature in hex")
    p.add_argument("--manifest", required=True)
    p.set_defaults(run=cmd_tree)

    p = sub.add_parser("absent", help="a manifest of entries that are not installed")
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--manifest", required=True)
    p.set_defaults(run=cmd_absent)

    p = sub.add_parser("entry", help="one manifest section on standard output")
    p.add_argument("--name", required=True)
    p.add_argument("--sha1", required=True)
    p.add_argument("--signature", required=True, help="file with the signature in hex")
    p.add_argument("--version", required=True)
    p.add_argument("--description", required=True)
    p.set_defaults(run=cmd_entry)

    p = sub.add_parser("report", help="the table of medians and ratios")
    p.add_argument("--results", required=True)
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
