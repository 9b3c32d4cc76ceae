"""Black-box tests of kelvo-publish's delta releases: build --history keeps
the last K releases of each file in its history folder and lists a zstd delta
from each older one kept, which the zstd command itself decodes; check
decodes them with the updater's own decoder and names every object that is
missing or wrong; the same releases give the same bytes, and a rebuild of
unchanged releases writes nothing.

Environment: KELVO_PUBLISH_BIN (the tool) besides the harness's variables."""

import gzip
import os
import random
import re
import subprocess
import unittest

import harness
from harness import TOOL_TIMEOUT, payload, publish, sections, sha1_hex, snapshot, tree, tree_but_serial


def published(*folders):
    """What the folders hold, and when each file and folder was written."""
    return [snapshot(folder, times=True, folders=True) for folder in folders]


def text_release(version, size=60000):
    """A text file of which each version changes a few words: what deltas are for."""
    rng = random.Random(7)
    words = [bytes(rng.choice(b"abcdefghijklmnop") for _ in range(rng.randint(2, 9))) for _ in range(800)]
    body = bytearray(b" ".join(rng.choice(words) for _ in range(size // 6))[:size])
    for change in range(1, version + 1):
        at = (change * 7919) % (size - 20)
        body[at:at + 12] = b"version %4d" % change
    return bytes(body)


def delta_lines(manifest_text, name):
    """[(OLD, DELTA_BYTES, NEW_BYTES)] of the delta lines in name's section."""
    found = []
    for line in sections(manifest_text)[name].split("\n"):
        if line.startswith("delta="):
            kind, old, delta_bytes, new_bytes = line[len("delta="):].split(" ")
            assert kind == "zstd", line
            found.append((old, int(delta_bytes), int(new_bytes)))
    return found


def history_index(folder):
    """{name: [SHA-1, newest first]} of a history folder's index."""
    kept = {}
    for line in (folder / "history.tsv").read_text().splitlines():
        if line and not line.startswith("#"):
            name, *hashes = line.split("\t")
            kept[name] = hashes
    return kept


def zstd_decodes(frame_path, base, where):
    """What the zstd command makes of the delta at frame_path with base as its reference."""
    reference = where / "reference.bin"
    reference.write_bytes(base)
    result = subprocess.run(["zstd", "-q", "-d", "-c", "--patch-from=%s" % reference, str(frame_path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TOOL_TIMEOUT)
    if result.returncode != 0:
        raise AssertionError("zstd refuses %s: %s" % (frame_path, result.stderr.decode()))
    return result.stdout


class DeltaCase(harness.PublishCase):

    def releases_at(self, version, folder="releases", extra=None):
        """A releases folder holding version of kelvo.txt, an unchanging readme.txt and extra {name: bytes}."""
        files = {"kelvo.txt": text_release(version), "readme.txt": b"Kelvo\n", **(extra or {})}
        listing = "".join("%s\t%d\t%s\n" % (name, version, name) for name in files)
        return files, self.make_releases(files, listing, folder)

    def build_version(self, version, out, history, *extra, releases="releases", files=None):
        kept, folder = self.releases_at(version, releases, files)
        result = self.build(folder, out, "--history", history, *extra)
        self.assertOk(result, "build of version %d" % version)
        return kept, result.stdout.decode()


class HistoryTest(DeltaCase):

    def test_the_last_releases_of_each_file_are_kept_and_each_older_one_gives_a_delta(self):
        for keep in (None, 1, 2):
            kept_count = keep or 3
            with self.subTest(keep=keep):
                out, history = self.root / ("out-%s" % keep), self.root / ("history-%s" % keep)
                option = ["--keep", str(keep)] if keep else []
                for version in range(1, 6):
                    files, said = self.build_version(version, out, history, *option)
                    versions = list(range(version, max(0, version - kept_count), -1))
                    expected = [sha1_hex(text_release(v)) for v in versions]
                    index = history_index(history)
                    self.assertEqual(index, {"kelvo.txt": expected, "readme.txt": [sha1_hex(b"Kelvo\n")]})
                    objects = history / "objects"
                    self.assertEqual(sorted(os.listdir(objects)), sorted(expected + index["readme.txt"]),
                                     "contents that no name keeps must go, the kept ones stay")
                    for v, hash in zip(versions, expected):
                        self.assertEqual((objects / hash).read_bytes(), text_release(v))
                    removed = 1 if version > kept_count else 0
                    self.assertIn("%s/history.tsv written, the last %d release%s of each file kept, %d older removed\n"
                                  % (history, kept_count, "" if kept_count == 1 else "s", removed), said)

                    text = (out / "update.ini").read_text()
                    serial = int(re.match(r"serial=([0-9]+)\nobjects=by-hash\n\n\[", text).group(1))
                    if version == 1:
                        first = serial
                    # Each build changes kelvo.txt, so each numbers the manifest one higher.
                    self.assertEqual(serial, first + version - 1)
                    new = files["kelvo.txt"]
                    lines = delta_lines(text, "kelvo.txt")
                    self.assertEqual([old for old, _, _ in lines], expected[1:])
                    self.assertEqual(delta_lines(text, "readme.txt"), [], "an unchanged file has no earlier release")
                    for (old, delta_bytes, new_bytes), v in zip(lines, versions[1:]):
                        frame = out / "by-hash" / ("%s-%s.zst" % (old, sha1_hex(new)))
                        self.assertEqual(frame.stat().st_size, delta_bytes)
                        self.assertEqual(new_bytes, len(new))
                        self.assertLess(delta_bytes * 10, (out / "kelvo.txt.gz").stat().st_size * 7)
                        self.assertEqual(zstd_decodes(frame, text_release(v), self.root), new)
                        self.assertIn("    delta from %s: %d bytes\n" % (old, delta_bytes), said)
                result = publish("check", "--dir", out, "--history", history)
                self.assertEqual(result.returncode, 0, result.stdout.decode())
                decoded = kept_count - 1
                self.assertIn("'kelvo.txt' (line 4): ok, version 5%s\n"
                              % ("" if decoded == 0 else ", %d delta%s decoded" % (decoded, "" if decoded == 1 else "s")),
                              result.stdout.decode())

    def test_a_kept_release_that_is_missing_or_damaged_gives_no_delta_and_is_dropped(self):
        cases = [
            ("missing", lambda path: path.unlink(), "is not a file in the history folder: No such file or directory"),
            ("damaged", lambda path: path.write_bytes(b"something else\n"),
             "does not hold the content it is named for (its SHA-1 is %s)" % sha1_hex(b"something else\n")),
        ]
        for what, damage, reason in cases:
            with self.subTest(what):
                out, history = self.root / ("out-" + what), self.root / ("history-" + what)
                for version in (1, 2):
                    self.build_version(version, out, history)
                first, second = sha1_hex(text_release(1)), sha1_hex(text_release(2))
                damage(history / "objects" / first)
                kept, _ = self.releases_at(3)
                result = self.build(self.root / "releases", out, "--history", history)
                self.assertOk(result, "build")
                self.assertEqual(result.stderr.decode(),
                                 "kelvo-publish: warning: %s/objects/%s %s: no delta from it to 'kelvo.txt', "
                                 "which no longer keeps it\n" % (history, first, reason))
                self.assertEqual(history_index(history)["kelvo.txt"], [sha1_hex(kept["kelvo.txt"]), second])
                self.assertFalse((history / "objects" / first).exists())
                self.assertEqual([old for old, _, _ in delta_lines((out / "update.ini").read_text(), "kelvo.txt")],
                                 [second])

    def test_a_history_whose_objects_lead_out_of_it_is_refused_and_nothing_written(self):
        # (what objects/ is made, where its contents are then, refused)
        cases = [
            ("a link out by its absolute path", lambda history, elsewhere: str(elsewhere), True),
            ("a link out by a relative path", lambda history, elsewhere: "../" + elsewhere.name, True),
            ("a link to a folder of the history", lambda history, elsewhere: "store", False),
        ]
        for number, (what, target, refused) in enumerate(cases):
            with self.subTest(what):
                out, history = self.root / ("out%d" % number), self.root / ("history%d" % number)
                elsewhere = self.root / ("elsewhere%d" % number)
                self.build_version(1, out, history, releases="releases%d" % number)
                link = target(history, elsewhere)
                (history / "objects").rename(history / link if link == "store" else elsewhere)
                (history / "objects").symlink_to(link)
                kept = history / link if link == "store" else elsewhere
                _, folder = self.releases_at(2, "releases%d" % number)
                before = published(out, history, kept)
                result = self.build(folder, out, "--history", history)
                if not refused:
                    self.assertOk(result, "build")
                    self.assertEqual(sorted(os.listdir(kept)),
                                     sorted(sha1_hex(data) for data in (text_release(1), text_release(2), b"Kelvo\n")))
                    self.assertEqual(len(delta_lines((out / "update.ini").read_text(), "kelvo.txt")), 1)
                    continue
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertEqual(result.stderr.decode(), "kelvo-publish: %s/objects leads out of the history folder, "
                                 "which must hold the contents that it keeps\n" % history)
                self.assertEqual(result.stdout.decode(), "")
                self.assertEqual(published(out, history, kept), before,
                                 "a refused build wrote or removed files")

    def test_a_delta_not_below_seventy_percent_of_the_release_is_neither_listed_nor_written(self):
        out, history = self.root / "out", self.root / "history"
        self.build_version(1, out, history, files={"noise.bin": payload(30000, 1)})
        _, said = self.build_version(2, out, history, files={"noise.bin": payload(30000, 2)})
        old, new = sha1_hex(payload(30000, 1)), sha1_hex(payload(30000, 2))
        gz_bytes = (out / "noise.bin.gz").stat().st_size
        found = [line for line in said.splitlines() if line.startswith("    delta from %s: " % old)]
        self.assertEqual(len(found), 1, said)
        delta_bytes = int(found[0].split(": ")[1].split(" ")[0])
        self.assertGreaterEqual(delta_bytes * 10, gz_bytes * 7, "random content must not shrink by a delta")
        self.assertEqual(found[0], "    delta from %s: %d bytes, not listed: not below 70%% of %d bytes of noise.bin.gz"
                         % (old, delta_bytes, gz_bytes))
        text = (out / "update.ini").read_text()
        self.assertEqual(delta_lines(text, "noise.bin"), [])
        self.assertFalse((out / "by-hash" / ("%s-%s.zst" % (old, new))).exists())
        self.assertEqual(len(delta_lines(text, "kelvo.txt")), 1, "the text file's delta is listed")
        self.assertEqual(history_index(history)["noise.bin"], [new, old], "the history keeps it all the same")


class DeterminismTest(DeltaCase):

    def test_the_same_releases_give_the_same_trees_and_an_unchanged_rebuild_writes_nothing(self):
        for run in ("a", "b"):
            for version in (1, 2, 3):
                self.build_version(version, self.root / ("out-" + run), self.root / ("history-" + run),
                                   releases="releases-" + run)
        self.assertEqual(tree_but_serial(self.root / "out-a"), tree_but_serial(self.root / "out-b"))
        self.assertEqual(tree(self.root / "history-a"), tree(self.root / "history-b"))
        out, history = self.root / "out-a", self.root / "history-a"
        self.assertEqual(len(delta_lines((out / "update.ini").read_text(), "kelvo.txt")), 2)
        before = published(out, history)
        _, said = self.build_version(3, out, history, releases="releases-a")
        self.assertEqual(published(out, history), before, "an unchanged rebuild wrote or removed files")
        self.assertIn("%s/history.tsv unchanged, the last 3 releases of each file kept, 0 older removed" % history, said)
        for old in (sha1_hex(text_release(2)), sha1_hex(text_release(1))):
            self.assertRegex(said, r"\n    delta from %s: \d+ bytes, unchanged\n" % old)


class CheckDeltasTest(DeltaCase):

    def published(self):
        out, history = self.root / "out", self.root / "history"
        for version in (1, 2, 3):
            files, _ = self.build_version(version, out, history)
        return files, out, history

    def run_check(self, out, *extra):
        result = publish("check", "--dir", out, *extra)
        return result.returncode, result.stdout.decode() + result.stderr.decode()

    def test_deltas_decode_with_the_history_and_are_a_warning_without_it(self):
        files, out, history = self.published()
        rc, output = self.run_check(out, "--history", history)
        self.assertEqual(rc, 0, output)
        self.assertIn("'kelvo.txt' (line 4): ok, version 3, 2 deltas decoded\n", output)
        self.assertNotIn("warning", output)
        rc, output = self.run_check(out)
        self.assertEqual(rc, 0, output)
        self.assertIn("'kelvo.txt' (line 4): ok, version 3\n    warning: 2 deltas not decoded: give check --history "
                      "HISTDIR to decode them against their bases\n", output)
        self.assertIn("\ncheck: ok\n", output)

    def test_every_missing_or_wrong_object_fails_its_entry(self):
        files, out, history = self.published()
        new = sha1_hex(files["kelvo.txt"])
        older = sha1_hex(text_release(2))
        frame = out / "by-hash" / ("%s-%s.zst" % (older, new))
        frame_name = "by-hash/%s-%s.zst" % (older, new)
        hashed = out / "by-hash" / (new + ".gz")
        good_frame, good_manifest = frame.read_bytes(), (out / "update.ini").read_text()
        size = len(good_frame)
        kept = history / "objects" / older

        def flipped(data):
            middle = len(data) // 2
            return data[:middle] + bytes([data[middle] ^ 0x55]) + data[middle + 1:]

        def replace(path, data):
            # by-hash/NEW.gz is a link of NAME.gz: a write in place would change both.
            path.unlink()
            if data is not None:
                path.write_bytes(data)

        manifest = out / "update.ini"
        line = "delta=zstd %s %d %d" % (older, size, len(files["kelvo.txt"]))
        # (what, damage, what check says)
        cases = [
            ("a damaged delta", lambda: replace(frame, flipped(good_frame)),
             "delta %s, decoded against its base: " % frame_name),
            ("a missing delta", lambda: replace(frame, None),
             "delta %s is not a file in the published folder: No such file or directory" % frame_name),
            ("a longer delta", lambda: replace(frame, good_frame + b"\0"),
             "delta %s is %d bytes, not the %d that its line gives" % (frame_name, size + 1, size)),
            ("a shorter delta", lambda: replace(frame, good_frame[:-1]),
             "delta %s is %d bytes, not the %d that its line gives" % (frame_name, size - 1, size)),
            ("a wrong by-hash release", lambda: replace(hashed, gzip.compress(b"other", mtime=0)),
             "object by-hash/%s.gz is not the same bytes as kelvo.txt.gz" % new),
            ("a missing by-hash release", lambda: replace(hashed, None),
             "object by-hash/%s.gz is not a file in the published folder: No such file or directory" % new),
            ("a base the history lacks", lambda: replace(kept, None),
             "delta %s was not decoded: its base objects/%s is not a file in the history folder: "
             "No such file or directory" % (frame_name, older)),
            ("a damaged base", lambda: replace(kept, b"x"),
             "delta %s was not decoded: its base objects/%s does not hold the content it is named for"
             % (frame_name, older)),
            ("a wrong size of the release", lambda: manifest.write_text(
                good_manifest.replace(line, "delta=zstd %s %d %d" % (older, size, len(files["kelvo.txt"]) + 1))),
             "delta %s cannot be this release's delta: its frame header gives %d bytes, not %d"
             % (frame_name, len(files["kelvo.txt"]), len(files["kelvo.txt"]) + 1)),
            ("a delta line the reader passes over", lambda: manifest.write_text(
                good_manifest.replace(line, line.upper().replace("DELTA=ZSTD", "delta=zstd"))),
             "line %d: the updater passes over this line; a delta line reads delta=zstd OLD DELTA_BYTES NEW_BYTES, "
             "lower-case hex and decimal, after the signature line" % (good_manifest.split("\n").index(line) + 1)),
            ("deltas without objects=by-hash", lambda: manifest.write_text(
                good_manifest.replace("objects=by-hash\n", "")),
             "it lists deltas, but no objects=by-hash line before the first section says that the server has "
             "by-hash/"),
        ]
        good_out, good_history = tree(out), tree(history)
        for what, damage, reason in cases:
            with self.subTest(what):
                damage()
                rc, output = self.run_check(out, "--history", history)
                self.assertEqual(rc, 1, output)
                self.assertRegex(output, r"'kelvo.txt' \(line \d\): FAILED\n")
                self.assertIn("\n    " + reason, output)
                self.assertRegex(output, r"'readme.txt' \(line \d+\): ok, version 3\n")
                for folder, good in ((out, good_out), (history, good_history)):
                    for name, data in good.items():
                        path = folder / name
                        if not path.exists():
                            path.write_bytes(data)
                        elif path.read_bytes() != data:
                            replace(path, data)
                rc, output = self.run_check(out, "--history", history)
                self.assertEqual(rc, 0, "the folder was not put back after %s:\n%s" % (what, output))


class OptionTest(DeltaCase):

    def test_options_that_do_not_fit_are_refused_with_one_line_and_nothing_made(self):
        files, releases = self.releases_at(1)
        history = self.root / "history"
        keep_message = "--keep needs a whole number of releases, 1 or more, not '%s'"
        cases = [
            (["--keep", "2"], "--keep needs --history, the folder that keeps the releases"),
            (["--history"], "--history needs a value"),
            (["--history", history, "--history", history], "--history given twice"),
            (["--history", history, "--keep", "2", "--keep", "3"], "--keep given twice"),
            (["--history", history, "--keep"], "--keep needs a value"),
        ] + [(["--history", history, "--keep", value], keep_message % value)
             for value in ("0", "-1", "x", "1.5", "", "+2", " 2", "2 ", "99999999999999999999")]
        for extra, message in cases:
            with self.subTest(extra=[str(a) for a in extra]):
                out = self.root / "out"
                result = self.build(releases, out, *extra)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                lines = result.stderr.decode().splitlines()
                self.assertEqual(lines[0], "kelvo-publish: " + message)
                self.assertTrue(lines[1].startswith("usage: kelvo-publish build"), lines)
                self.assertFalse(out.exists() or history.exists(), "a refused build made a folder")

        for extra, status, message in [
                (["--history"], 2, "--history needs a value"),
                (["--history", self.root / "nowhere"], 1, "%s: No such file or directory" % (self.root / "nowhere"))]:
            with self.subTest(check=[str(a) for a in extra]):
                result = publish("check", "--dir", self.root, *extra)
                self.assertEqual(result.returncode, status, result.stderr.decode())
                self.assertEqual(result.stderr.decode().splitlines()[0], "kelvo-publish: " + message)

    def test_a_history_index_that_kelvo_publish_did_not_write_is_refused(self):
        out, history = self.root / "out", self.root / "history"
        self.build_version(1, out, history)
        good = (history / "history.tsv").read_text()
        hash = sha1_hex(text_release(1))
        for text in ("kelvo.txt\n", "kelvo.txt\t%s\n" % hash.upper(), "kelvo.txt\t%s\t\n" % hash,
                     "\t%s\n" % hash, good + "kelvo.txt\t%s\n" % hash):
            with self.subTest(text=text):
                (history / "history.tsv").write_text(text)
                before = published(out, history)
                result = self.build(self.root / "releases", out, "--history", history)
                self.assertEqual(result.returncode, 1)
                line = len(text.splitlines())
                self.assertEqual(result.stderr.decode(),
                                 "kelvo-publish: %s/history.tsv:%d: expected NAME<TAB>SHA-1[<TAB>SHA-1...], each name "
                                 "once, as kelvo-publish writes it\n" % (history, line))
                self.assertEqual(published(out, history), before, "a refused build changed files")


if __name__ == "__main__":
    unittest.main()
