"""Black-box tests of --deltas: a release fetched as a zstd delta against the
installed file, or whole from the server's by-hash/ folder, and each way back
to the full release when a delta cannot be taken. The deltas are real ones
from the zstd program; the damaged ones are real frames with their header or
their bytes changed, and the signatures are the test key's.

Without --deltas a manifest that lists deltas is read as it always was: the
same requests, the same output, the same report."""

import copy
import dataclasses
import json
import os
import re
import unittest
from pathlib import Path
from dataclasses import dataclass

import harness
from harness import (CHECKING, CONNECTING, DELTA_NAME, INVALID, MANIFEST_PATH, NOT_FOUND_BODY,
                     OBJECTS, PASSWORD, PROMPT, Release, Reply, VALID, ZSTD, delta_fixture,
                     delta_line, delta_path, dots, downloading, edited, full_lines, not_installed,
                     object_path, object_route, old_line, payload, sha1_hex, summary, up_to_date)


# --------------------------------------------------------------------------
# zstd frames: real ones from the zstd program, and changes to their header


ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
KEEP = object()


def frame_header(frame):
    """(content size or None, window size, checksum flag, the frame after its header)."""
    if frame[:4] != ZSTD_MAGIC:
        raise ValueError("not a zstd frame")
    descriptor = frame[4]
    size_flag, single_segment = descriptor >> 6, descriptor >> 5 & 1
    at = 5
    window = None
    if not single_segment:
        exponent, mantissa = frame[at] >> 3, frame[at] & 7
        window = (1 << (10 + exponent)) * (8 + mantissa) // 8
        at += 1
    at += (0, 1, 2, 4)[descriptor & 3]
    size_length = (single_segment, 2, 4, 8)[size_flag]
    size = None
    if size_length:
        size = int.from_bytes(frame[at:at + size_length], "little") + (256 if size_length == 2 else 0)
    at += size_length
    return size, size if window is None else window, bool(descriptor & 4), frame[at:]


def window_descriptor(window):
    """The window descriptor of the smallest window a header can give that holds `window`."""
    for exponent in range(32):
        for mantissa in range(8):
            if (1 << (10 + exponent)) * (8 + mantissa) // 8 >= window:
                return bytes([exponent << 3 | mantissa])
    raise ValueError("no window descriptor holds %d bytes" % window)


def reframe(frame, size=KEEP, window=None):
    """frame under a header of its own: the content size `size` (None: no
    size), a window of `window` bytes or the smallest that holds the old one,
    the checksum flag as it was. Blocks and checksum stay as they are."""
    old_size, old_window, checksum, rest = frame_header(frame)
    size = old_size if size is KEEP else size
    descriptor = (3 << 6 if size is not None else 0) | (4 if checksum else 0)
    return (ZSTD_MAGIC + bytes([descriptor]) + window_descriptor(window or old_window)
            + (size.to_bytes(8, "little") if size is not None else b"") + rest)


RLE_BLOCK = 128 * 1024


def zero_bomb(size, blocks):
    """A frame of `blocks` blocks of 128 KiB of zeros, each of them four bytes
    (run-length coded), under a header that gives `size` (None: no size). Its
    checksum is never reached: the frame holds more than any size it gives."""
    descriptor = (3 << 6 if size is not None else 0) | 4
    header = (ZSTD_MAGIC + bytes([descriptor]) + window_descriptor(RLE_BLOCK)
              + (size.to_bytes(8, "little") if size is not None else b""))
    block = (RLE_BLOCK << 3 | 1 << 1).to_bytes(3, "little") + b"\0"
    last = (RLE_BLOCK << 3 | 1 << 1 | 1).to_bytes(3, "little") + b"\0"
    return header + block * (blocks - 1) + last + b"\0\0\0\0"


def skippable_frame(data):
    return (0x184D2A50).to_bytes(4, "little") + len(data).to_bytes(4, "little") + data


# --------------------------------------------------------------------------
# The installed file, its release and the deltas between them


# --------------------------------------------------------------------------
# Manifests, addresses and expected output


def delta_installed(release, old_hash, delta):
    """Lines of an entry brought up to date by `delta`, its empty line included."""
    return (old_line(release) + downloading(release, len(delta))
            + "    Downloaded delta %s-%s.zst (%d bytes, #KB/sec), decoded to %d bytes.\n"
              % (old_hash, release.hash.lower(), len(delta), len(release.payload))
            + "    Verifying... " + VALID + "\n\n")


def missing_object(release):
    return "    by-hash/%s.gz is missing (HTTP 404); downloading %s.gz.\n" % (release.hash.lower(),
                                                                          release.name)


# What a failed delta's lines are in the expected text: the dots of the
# delta's download and the reason, both checked apart.
DELTA_DOTS = "<dots>"
DELTA_REASON = "<reason>"
DELTA_ATTEMPT = "    Downloading %s %s" + DELTA_DOTS + "\n"
DELTA_FAILED = "    Delta failed (" + DELTA_REASON + "); downloading the full release.\n"
FAILED_LINE = re.compile(r"    Delta failed \((.*)\); downloading the full release\.\n")


def failed_delta(release):
    """The lines of a delta that is downloaded and not taken."""
    return DELTA_ATTEMPT % (release.name, release.version) + DELTA_FAILED


def mark_failed_delta(text, release):
    """text with the dots of the entry's first download and the reason of its
    delta's failure as in failed_delta(); the number of dots and the reason
    (None where there is no such line)."""
    reason = None
    found = FAILED_LINE.search(text)
    if found is not None:
        reason = found.group(1)
        text = text[:found.start(1)] + DELTA_REASON + text[found.end(1):]
    count = None
    attempt = re.search(re.escape("    Downloading %s %s" % (release.name, release.version))
                        + r"(\.*)\n", text)
    if attempt is not None and reason is not None:
        count = len(attempt.group(1))
        text = text[:attempt.start(1)] + DELTA_DOTS + text[attempt.end(1):]
    return text, count, reason


def run_output(reports, closing=""):
    return CONNECTING + CHECKING + "".join(reports) + closing + PROMPT


# --------------------------------------------------------------------------


class DeltaCase(harness.BlackBoxCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if ZSTD is None:
            raise unittest.SkipTest("the zstd program, which makes the deltas, is not installed "
                                    "(scripts/install-deps.sh --test)")
        cls.f = delta_fixture()

    def run_deltas(self, text, routes, *args):
        """One run with args and --report while a server gives text as the
        manifest and answers routes; (result, server, report objects)."""
        with harness.Workdir() as reports:
            path = reports.path / "report.json"
            result, server = self.run_with(text, routes=routes, args=[*args, "--report", str(path)])
            lines = path.read_text().splitlines() if path.exists() else []
        return result, server, [json.loads(line) for line in lines]

    def assertRequests(self, server, *paths):
        self.assertEqual([r.path for r in server.requests], [MANIFEST_PATH, *paths],
                         "the requests the server saw")

    def assertFailedDelta(self, result, rc, expected, release, reason, most_bytes, whole):
        """The run's status and output, the delta's dots and reason apart:
        reason is a text that the reason holds (empty: any words of the
        program's own), or "=" and the whole reason;
        the dots are those of at most most_bytes, or of just that many with whole."""
        text, count, found = mark_failed_delta(result.out, release)
        self.assertRun(dataclasses.replace(result, stdout=text.encode()), rc, expected)
        if reason.startswith("="):
            self.assertEqual(found, reason[1:], "the delta's failure")
        elif reason:
            self.assertIn(reason, found, "the delta's failure")
        most = len(dots(most_bytes))
        if whole:
            self.assertEqual(count, most, "dots of the delta's download of %d bytes" % most_bytes)
        else:
            self.assertLessEqual(count, most, "the delta's download went on past %d bytes: "
                                 "%d dots, not at most %d" % (most_bytes, count, most))


@dataclass
class Fallback:
    """A delta that is not taken: what the server answers for it (None: 404),
    what the manifest's delta line says, and why it fails."""
    label: str
    answer: object                  # bytes, a Reply or None
    reason: str                     # what the reason holds; "=..." for the whole reason
    delta_bytes: int = None         # the delta line's sizes, by default the answer's and the release's
    new_bytes: int = None
    whole: bool = False             # the delta is told apart only at its end, all of it downloaded
    answer_bytes: int = None        # how much of the answer there is, when it is not its body
    asked: bool = True              # whether the delta is asked for at all


@dataclass
class BothFail:
    """A delta that is not taken and a full release that fails too."""
    label: str
    release: Release
    routes: list
    reason: str                     # as Fallback's
    most_bytes: int                 # the most of the delta that may be downloaded
    whole: bool                     # whether all of those are
    lines: str                      # the entry's lines after its first
    requests: list                  # after the manifest's
    failure: str                    # the report's reason
    fetched: str                    # None: nothing was downloaded, and the report says nothing
    planted: str = None             # a folder at this name beside the installed file


class FallbackTest(DeltaCase):

    def test_delta_that_cannot_be_taken_gives_way_to_the_full_release(self):
        f = self.f
        release = f.release
        size = len(release.payload)
        delta = f.delta
        rows = [
            Fallback("HTTP 404", None, "=HTTP 404", delta_bytes=len(delta),
                     answer_bytes=len(NOT_FOUND_BODY)),
            Fallback("HTTP 500", Reply(status=500, body=b"broken\n"), "=HTTP 500",
                     delta_bytes=len(delta), answer_bytes=7),
            Fallback("more bytes than listed", delta + payload(40000, "after"), "",
                     delta_bytes=len(delta)),
            Fallback("listed one byte short", delta, "", delta_bytes=len(delta) - 1),
            Fallback("endless body", Reply(body=delta, framing="close", endless=True), "",
                     delta_bytes=len(delta), answer_bytes=10 ** 9),
            Fallback("listed as no bytes at all", delta, "holds no frame", delta_bytes=0,
                     answer_bytes=0, asked=False),
            Fallback("listed larger than any file", delta, "", delta_bytes=10 ** 19 - 1,
                     answer_bytes=0, asked=False),
            Fallback("fewer bytes than listed", delta, "", delta_bytes=len(delta) + 1, whole=True),
            Fallback("connection dropped midway", Reply(body=delta, drop_at=len(delta) // 2), "",
                     delta_bytes=len(delta), answer_bytes=len(delta) // 2),
            Fallback("not a zstd frame", release.gz, "does not start with a zstd frame header"),
            Fallback("a skippable frame", skippable_frame(delta), "skippable"),
            Fallback("header gives a byte more", reframe(delta, size=size + 1),
                     "gives %d bytes, not %d" % (size + 1, size)),
            Fallback("delta line lists a byte less", delta, "gives %d bytes, not %d" % (size, size - 1),
                     new_bytes=size - 1),
            Fallback("header gives no size (zstd --no-content-size)", f.unsized, "gives no size"),
            Fallback("no checksum (zstd --no-check)", f.unchecked, "checksum"),
            Fallback("window of 1 GiB and an eighth", reframe(delta, window=(1 << 30) * 9 // 8),
                     "window"),
            Fallback("window of 2 GiB", reframe(delta, window=1 << 31), "window"),
            Fallback("decodes past the size it gives", reframe(f.longer, size=size),
                     "decodes to more than"),
            Fallback("ends before the size it gives", reframe(f.shorter, size=size), "",
                     whole=True),
            Fallback("2 GiB of zeros in 64 KiB behind the size listed", zero_bomb(size, 16384),
                     "decodes to more than"),
            Fallback("2 GiB of zeros in 64 KiB without a size", zero_bomb(None, 16384),
                     "gives no size"),
            Fallback("data after the frame", delta + b"\0" * 7, "data follows its frame",
                     whole=True),
            Fallback("a second frame after it", delta + delta, "data follows its frame"),
            Fallback("a skippable frame after it", delta + skippable_frame(b"note"),
                     "data follows its frame", whole=True),
            Fallback("frame cut in half", delta[:len(delta) // 2], "it ends before its frame does",
                     whole=True),
            Fallback("checksum cut short", delta[:-1], "it ends before its frame does", whole=True),
            Fallback("wrong checksum", delta[:-1] + bytes([delta[-1] ^ 1]), "checksum"),
            Fallback("made against another base", f.wrong_base, "checksum"),
            Fallback("decodes to other content of the same size", f.other_content, ""),
        ]
        for row in rows:
            with self.subTest(row.label), self.fresh_folder() as wd:
                wd.write(DELTA_NAME, f.base)
                body = row.answer.body if isinstance(row.answer, Reply) else row.answer
                listed = row.delta_bytes if row.delta_bytes is not None else len(body)
                old_hash = sha1_hex(f.base)
                text = (OBJECTS + release.section()
                        + delta_line(old_hash, listed, size if row.new_bytes is None else row.new_bytes))
                routes = [object_route(release), (release.path, Reply(body=release.gz))]
                if row.answer is not None:
                    answer = row.answer if isinstance(row.answer, Reply) else Reply(body=row.answer)
                    routes.append((delta_path(old_hash, release), answer))
                result, server, report = self.run_deltas(text.encode(), routes, "--deltas", "--fail")
                available = row.answer_bytes if row.answer_bytes is not None else len(body)
                self.assertFailedDelta(
                    result, 0,
                    run_output([old_line(release) + failed_delta(release) + full_lines(release)
                                + "\n"], summary(0, 1, 0, 0, 0)),
                    release, row.reason, min(available, listed + 1), row.whole)
                self.assertRequests(server, *[delta_path(old_hash, release)] * row.asked,
                                    object_path(release))
                self.assertFiles({DELTA_NAME: release.payload})
                self.assertEqual(report, [{"name": DELTA_NAME, "version": "2.0", "state": "updated",
                                           "fetched": "by-hash"}])

    def test_entry_fails_only_when_the_full_release_fails_too(self):
        f = self.f
        release, forged = f.release, f.forged
        old_hash = sha1_hex(f.base)
        size = len(release.payload)
        damaged = release.gz[:len(release.gz) // 2]
        bad_checksum = f.delta[:-1] + bytes([f.delta[-1] ^ 1])
        decoding = "    Downloaded delta %s-%s.zst (%d bytes, #KB/sec), decoded to %d bytes.\n" % (
            old_hash, release.hash, len(f.delta), size)
        attempt = DELTA_ATTEMPT % (DELTA_NAME, "2.0")
        delta_routes = [(delta_path(old_hash, release), Reply(body=f.delta)), object_route(release)]
        rows = [
            BothFail("signature that verifies neither", forged,
                     [(delta_path(old_hash, forged), Reply(body=f.delta)), object_route(forged)],
                     "", len(f.delta), True,
                     attempt + decoding + "    Verifying... " + INVALID + "\n"
                     + DELTA_FAILED + full_lines(forged, INVALID),
                     [delta_path(old_hash, forged), object_path(forged)], INVALID, "by-hash"),
            BothFail("delta, object and release all missing", release, [],
                     "=HTTP 404", len(NOT_FOUND_BODY), False,
                     failed_delta(release) + downloading(release, len(NOT_FOUND_BODY))
                     + missing_object(release) + downloading(release, len(NOT_FOUND_BODY))
                     + "    Download failed, HTTP 404.\n",
                     [delta_path(old_hash, release), object_path(release), release.path],
                     "Download failed, HTTP 404.", "full"),
            BothFail("damaged delta and damaged object", release,
                     [(delta_path(old_hash, release), Reply(body=bad_checksum)),
                      (object_path(release), Reply(body=damaged))],
                     "checksum", len(f.delta), False,
                     failed_delta(release) + downloading(release, len(damaged))
                     + "    ERROR: Couldn't decompress '%s.tmp.gz'\n" % DELTA_NAME,
                     [delta_path(old_hash, release), object_path(release)],
                     "ERROR: Couldn't decompress '%s.tmp.gz'" % DELTA_NAME, "by-hash"),
            BothFail("a folder where the download goes", release, delta_routes,
                     "=couldn't create '%s.tmp.gz' (File exists)" % DELTA_NAME, 0, False,
                     failed_delta(release) + "    Downloading %s 2.0    ERROR: Couldn't create "
                     "'%s.tmp.gz'\n" % (DELTA_NAME, DELTA_NAME),
                     [], "ERROR: Couldn't create '%s.tmp.gz'" % DELTA_NAME, None,
                     planted=DELTA_NAME + ".tmp.gz"),
            BothFail("a folder where the content goes", release, delta_routes,
                     "couldn't create '%s.tmp' (File exists)" % DELTA_NAME, len(f.delta), True,
                     failed_delta(release) + downloading(release, len(release.gz))
                     + "    ERROR: Couldn't create '%s.tmp'\n" % DELTA_NAME,
                     [delta_path(old_hash, release), object_path(release)],
                     "ERROR: Couldn't create '%s.tmp'" % DELTA_NAME, "by-hash", planted=DELTA_NAME + ".tmp"),
        ]
        for row in rows:
            with self.subTest(row.label), self.fresh_folder() as wd:
                wd.write(DELTA_NAME, f.base)
                if row.planted:
                    (wd.path / row.planted).mkdir()
                text = OBJECTS + row.release.section() + delta_line(old_hash, len(f.delta), size)
                result, server, report = self.run_deltas(text.encode(), row.routes, "--deltas",
                                                         "--fail")
                self.assertFailedDelta(
                    result, 2,
                    run_output([old_line(row.release) + row.lines + "\n"], summary(0, 0, 1, 0, 0)),
                    row.release, row.reason, row.most_bytes, row.whole)
                self.assertRequests(server, *row.requests)
                self.assertFiles({DELTA_NAME: f.base, **({row.planted: None} if row.planted else {})})
                fetched = {"fetched": row.fetched} if row.fetched else {}
                self.assertEqual(report, [{"name": DELTA_NAME, "version": row.release.version,
                                           "state": "failed", "reason": row.failure, **fetched}])


class DeltaTakenTest(DeltaCase):

    def test_delta_for_the_installed_file_is_all_that_is_fetched(self):
        f = self.f
        release = f.release
        size = len(release.payload)
        base_hash = sha1_hex(f.base)
        elsewhere = [sha1_hex(b"release %d" % n) for n in range(3)]
        gigabyte_window = reframe(f.delta, window=1 << 30)
        capitals = copy.copy(release)
        capitals.hash = release.hash.upper()
        in_folder = copy.copy(release)
        in_folder.name = "data/" + DELTA_NAME
        # (label, installed, release, delta, the section's delta lines)
        rows = [
            ("the one delta listed", f.base, release, f.delta,
             delta_line(base_hash, len(f.delta), size)),
            ("the second of three", f.base, release, f.delta,
             delta_line(elsewhere[0], 999, size) + delta_line(base_hash, len(f.delta), size)
             + delta_line(elsewhere[1], 1234, size)),
            ("lines ending in CR LF", f.base, release, f.delta,
             delta_line(elsewhere[2], 55, size, "\r\n")
             + delta_line(base_hash, len(f.delta), size, "\r\n")),
            ("the last line without its line feed", f.base, release, f.delta,
             delta_line(base_hash, len(f.delta), size, "")),
            ("the section's hash in capitals", f.base, capitals, f.delta,
             delta_line(base_hash, len(f.delta), size)),
            ("a file in a folder", f.base, in_folder, f.delta,
             delta_line(base_hash, len(f.delta), size)),
            ("a window of exactly 1 GiB", f.base, release, gigabyte_window,
             delta_line(base_hash, len(gigabyte_window), size)),
            ("an empty installed file", b"", release, f.from_nothing,
             delta_line(sha1_hex(b""), len(f.from_nothing), size)),
            ("an empty release", f.base, f.empty_release, f.to_nothing,
             delta_line(base_hash, len(f.to_nothing), 0)),
        ]
        for label, installed, listed, delta, lines in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                wd.write(listed.name, installed, 0o640)
                before = (wd.path / listed.name).stat()
                old_hash = sha1_hex(installed)
                text = OBJECTS + listed.section() + lines
                routes = [(delta_path(old_hash, listed), Reply(body=delta)), object_route(listed),
                          (listed.path, Reply(body=listed.gz))]
                result, server, report = self.run_deltas(text.encode(), routes, "--deltas", "--fail")
                self.assertRun(result, 0, run_output([delta_installed(listed, old_hash, delta)],
                                                     summary(0, 1, 0, 0, 0)))
                self.assertRequests(server, delta_path(old_hash, listed))
                self.assertFiles({listed.name: listed.payload})
                after = (wd.path / listed.name).stat()
                self.assertEqual((after.st_ino, after.st_mode & 0o7777), (before.st_ino, 0o640),
                                 "the installed file was replaced, or lost its mode")
                self.assertEqual(report, [{"name": listed.name, "version": listed.version,
                                           "state": "updated", "fetched": "delta"}])

    def test_without_a_delta_for_the_installed_file_the_object_is_fetched(self):
        f = self.f
        release = f.release
        size = len(release.payload)
        base_hash = sha1_hex(f.base)
        other = sha1_hex(b"another release")
        # (label, the section's delta lines, routes besides NAME.gz's, lines after the
        # first, requests, fetched)
        whole_object = ([object_route(release)], full_lines(release), [object_path(release)],
                        "by-hash")
        from_release = ([], downloading(release, len(NOT_FOUND_BODY)) + missing_object(release)
                        + full_lines(release), [object_path(release), release.path], "full")
        rows = [
            ("no delta lines", "", *whole_object),
            ("deltas for other releases only",
             delta_line(other, len(f.delta), size) + delta_line(sha1_hex(b"x"), 10, size),
             *whole_object),
            ("the installed hash in capitals", delta_line(base_hash.upper(), len(f.delta), size),
             *whole_object),
            ("a delta line without its new size", "delta=zstd %s %d\n" % (base_hash, len(f.delta)),
             *whole_object),
            ("a delta line of another kind", "delta=xdelta %s %d %d\n" % (base_hash, len(f.delta),
                                                                          size),
             *whole_object),
            ("no object on the server", "", *from_release),
            ("delta for another release, no object", delta_line(other, 10, size), *from_release),
        ]
        for label, lines, routes, after, requests, fetched in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                wd.write(DELTA_NAME, f.base)
                text = OBJECTS + release.section() + lines
                result, server, report = self.run_deltas(
                    text.encode(), [*routes, (release.path, Reply(body=release.gz)),
                                    (delta_path(base_hash, release), Reply(body=f.delta))],
                    "--deltas", "--fail")
                self.assertRun(result, 0, run_output([old_line(release) + after + "\n"],
                                                     summary(0, 1, 0, 0, 0)))
                self.assertRequests(server, *requests)
                self.assertFiles({DELTA_NAME: release.payload})
                self.assertEqual(report, [{"name": DELTA_NAME, "version": "2.0", "state": "updated",
                                           "fetched": fetched}])

    def test_manifest_without_objects_is_read_as_before(self):
        f = self.f
        release = f.release
        base_hash = sha1_hex(f.base)
        deltas = delta_line(base_hash, len(f.delta), len(release.payload))
        # Objects are named by a digest, which a hash that today's check
        # takes as one (its first 40 digits) need not be.
        longer = copy.copy(release)
        longer.hash = release.hash + "ffff0000"
        rows = [
            ("no objects line", release.section() + deltas),
            ("objects line after the first section",
             release.section() + deltas + OBJECTS),
            ("objects line of another kind", "objects=by-name\n" + release.section() + deltas),
            ("objects line with more after it", "objects=by-hash2\n" + release.section() + deltas),
            ("a section hash longer than a digest", OBJECTS + longer.section() + deltas),
        ]
        routes = [(release.path, Reply(body=release.gz)), object_route(release),
                  (delta_path(base_hash, release), Reply(body=f.delta))]
        for label, text in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                wd.write(DELTA_NAME, f.base)
                result, server, report = self.run_deltas(text.encode(), routes, "--deltas")
                self.assertRun(result, 0, run_output([harness.installed_report(release)]))
                self.assertRequests(server, release.path)
                self.assertFiles({DELTA_NAME: release.payload})
                self.assertEqual(report, [{"name": DELTA_NAME, "version": "2.0", "state": "updated",
                                           "fetched": "full"}])

    def test_check_with_deltas_compares_only(self):
        f = self.f
        release = f.release
        base_hash = sha1_hex(f.base)
        text = (OBJECTS + release.section()
                + delta_line(base_hash, len(f.delta), len(release.payload))).encode()
        self.wd.write(DELTA_NAME, f.base)
        routes = [(delta_path(base_hash, release), Reply(body=f.delta)), object_route(release),
                  (release.path, Reply(body=release.gz))]
        result, server, report = self.run_deltas(text, routes, "--deltas", "--check")
        self.assertRun(result, 2, run_output([old_line(release) + "\n"]))
        self.assertRequests(server)
        self.assertFiles({DELTA_NAME: f.base})
        self.assertEqual(report, [{"name": DELTA_NAME, "version": "2.0", "state": "old"}])


    def test_downloads_after_a_password_section_send_its_password(self):
        f = self.f
        base_hash = sha1_hex(f.base)
        size = len(f.release.payload)
        before = Release("before.pak", f.release.payload, "2.0", "before")
        by_delta = Release("delta.pak", f.release.payload, "2.0", "by delta")
        by_object = Release("object.pak", payload(30000, "object"), "2.1", "by object")
        # Objects are named by their content: this one must have its own.
        fell_back = Release("fallback.pak", payload(20000, "fell back"), "2.2", "fell back")
        for release in (before, by_delta, by_object, fell_back):
            self.wd.write(release.name, f.base)
        line = delta_line(base_hash, len(f.delta), size)
        text = (OBJECTS + before.section() + line + harness.PASSWORD_SECTION + by_delta.section()
                + line + by_object.section() + fell_back.section() + line)
        routes = [(delta_path(base_hash, before), Reply(body=f.delta)),
                  (delta_path(base_hash, by_delta), Reply(body=f.delta)), object_route(by_object),
                  # Refused, as a server refuses a delta it does not keep.
                  (delta_path(base_hash, fell_back), Reply(status=403, body=b"no\n")),
                  object_route(fell_back)]
        server = self.serve(text.encode(), routes=routes)
        result = self.run_program("--deltas", stdin=b"s3cret\n")
        self.assertFailedDelta(
            result, 0,
            run_output([delta_installed(before, base_hash, f.delta), PASSWORD,
                        delta_installed(by_delta, base_hash, f.delta),
                        old_line(by_object) + full_lines(by_object) + "\n",
                        old_line(fell_back) + failed_delta(fell_back) + full_lines(fell_back)
                        + "\n"]),
            fell_back, "=HTTP 403", 3, whole=True)
        self.assertEqual([(r.path, r.basic_credentials()) for r in server.requests],
                         [(MANIFEST_PATH, None), (delta_path(base_hash, before), None),
                          (delta_path(base_hash, by_delta), "Update:s3cret"),
                          (object_path(by_object), "Update:s3cret"),
                          (delta_path(base_hash, fell_back), "Update:s3cret"),
                          (object_path(fell_back), "Update:s3cret")])
        self.assertFiles({r.name: r.payload for r in (before, by_delta, by_object, fell_back)})

class PartTest(DeltaCase):
    """What broken downloads of by-hash/ objects leave: parts in the install
    folder's private state, never in the folder, kept while the manifest
    lists their objects."""

    def parts(self):
        """The parts in the state folder of self.wd: {name: bytes}."""
        state = Path(harness.state_folder(self.wd.path))
        return {p.name: p.read_bytes() for p in state.glob("part-*")} if state.exists() else {}

    def test_a_broken_part_stays_only_while_the_manifest_lists_its_object(self):
        f = self.f
        release = f.release
        old_hash, new_hash = sha1_hex(f.base), release.hash.lower()
        listed = OBJECTS + release.section() + delta_line(old_hash, len(f.delta), len(release.payload))
        newer = Release(DELTA_NAME, edited(f.base, "a newer stretch"), "3.0", "game data")
        other = Release("other.dat", payload(3000, "other"), "1.0", "other data")
        cut_delta, cut_object = len(f.delta) // 2, len(release.gz) // 2
        broken = [(delta_path(old_hash, release), Reply(body=f.delta, drop_at=cut_delta)),
                  (object_path(release), Reply(body=release.gz, drop_at=cut_object))]
        kept = {"part-%s-%s.zst" % (old_hash, new_hash): f.delta[:cut_delta],
                "part-%s.gz" % new_hash: release.gz[:cut_object]}
        for label, later in [
                ("a newer release is listed, with its delta from the installed file",
                 OBJECTS + newer.section() + delta_line(old_hash, 100, len(newer.payload))),
                ("the manifest keeps no objects any more",
                 release.section() + delta_line(old_hash, len(f.delta), len(release.payload))),
                ("the entry is gone from the manifest", OBJECTS + other.section())]:
            with self.subTest(label), self.fresh_folder() as wd:
                wd.write(DELTA_NAME, f.base)
                result, _ = self.run_with(listed.encode(), routes=broken, args=["-q", "--deltas"])
                self.assertIn("Download failed, transfer closed with", result.out)
                self.assertEqual(self.parts(), kept)
                self.assertFiles({DELTA_NAME: f.base})
                # Still listed: a run without --deltas, whose release is missing, leaves them.
                result, _ = self.run_with(listed.encode(), args=["-q"])
                self.assertIn("Download failed, HTTP 404.", result.out)
                self.assertEqual(self.parts(), kept)
                # Listed no more: the next run takes them away, whatever becomes of its entries.
                result, _ = self.run_with(later.encode(), args=["-q"])
                self.assertEqual(result.rc, 0, result.out)
                self.assertEqual(self.parts(), {})
                self.assertFiles({DELTA_NAME: f.base})

    def test_check_and_a_run_without_a_manifest_keep_the_parts(self):
        release = self.f.release
        self.wd.write(DELTA_NAME, self.f.base)
        cut = len(release.gz) // 2
        self.run_with((OBJECTS + release.section()).encode(), args=["-q", "--deltas"],
                      routes=[(object_path(release), Reply(body=release.gz, drop_at=cut))])
        kept = {"part-%s.gz" % release.hash.lower(): release.gz[:cut]}
        self.assertEqual(self.parts(), kept)
        for label, manifest, args in [
                ("--check of a manifest that lists it no more", OBJECTS.encode(), ["-q", "--check"]),
                ("an error page read as the manifest", Reply(status=500, body=b"down\n"), ["-q"]),
                ("no server at all", None, ["-q"])]:
            with self.subTest(label):
                result, _ = self.run_with(manifest, args=args)
                self.assertEqual(self.parts(), kept, result.out)


class ReportTest(DeltaCase):

    def test_report_tells_how_each_release_was_fetched(self):
        f = self.f
        base_hash = sha1_hex(f.base)
        by_delta = Release("delta.pak", f.release.payload, "2.0", "by delta")
        by_object = Release("object.pak", payload(30000, "object"), "2.1", "by object")
        by_name = Release("name.pak", payload(20000, "name"), "2.2", "by name")
        fell_back = Release("fallback.pak", f.release.payload + b"!", "2.3", "fell back")
        current = Release("current.pak", payload(5000, "current"), "1.0", "current")
        absent = Release("absent.pak", payload(5000, "absent"), "1.0", "absent")
        self.wd.write(by_delta.name, f.base)
        self.wd.write(by_object.name, f.base)
        self.wd.write(by_name.name, f.base)
        self.wd.write(fell_back.name, f.base)
        self.wd.write(current.name, current.payload)
        size = len(f.release.payload)
        text = (OBJECTS + by_delta.section() + delta_line(base_hash, len(f.delta), size)
                + by_object.section() + current.section() + absent.section() + by_name.section()
                + fell_back.section() + delta_line(base_hash, len(f.delta), size + 1))
        routes = [(delta_path(base_hash, by_delta), Reply(body=f.delta)),
                  object_route(by_object), (by_name.path, Reply(body=by_name.gz)),
                  # A delta that decodes to one byte less than its line says.
                  (delta_path(base_hash, fell_back), Reply(body=f.delta)),
                  object_route(fell_back)]
        result, server, report = self.run_deltas(text.encode(), routes, "--deltas")
        self.assertFailedDelta(
            result, 0,
            run_output([delta_installed(by_delta, base_hash, f.delta),
                        old_line(by_object) + full_lines(by_object) + "\n",
                        up_to_date(current), not_installed(absent.name, absent.description),
                        old_line(by_name) + downloading(by_name, len(NOT_FOUND_BODY))
                        + missing_object(by_name) + full_lines(by_name) + "\n",
                        old_line(fell_back) + failed_delta(fell_back) + full_lines(fell_back)
                        + "\n"]),
            fell_back, "gives %d bytes, not %d" % (size, size + 1), len(f.delta), whole=False)
        self.assertRequests(server, delta_path(base_hash, by_delta), object_path(by_object),
                            object_path(by_name), by_name.path, delta_path(base_hash, fell_back),
                            object_path(fell_back))
        self.assertFiles({r.name: r.payload for r in (by_delta, by_object, by_name, fell_back,
                                                     current)})
        self.assertEqual(report, [
            {"name": "delta.pak", "version": "2.0", "state": "updated", "fetched": "delta"},
            {"name": "object.pak", "version": "2.1", "state": "updated", "fetched": "by-hash"},
            {"name": "current.pak", "version": "1.0", "state": "up-to-date"},
            {"name": "absent.pak", "version": "1.0", "state": "not-installed"},
            {"name": "name.pak", "version": "2.2", "state": "updated", "fetched": "full"},
            {"name": "fallback.pak", "version": "2.3", "state": "updated", "fetched": "by-hash"},
        ])


class WithoutTheOptionTest(DeltaCase):

    def test_updater_without_the_option_reads_a_delta_manifest_as_before(self):
        """The same folder and releases, once with a plain manifest and once
        with objects=by-hash and delta lines: the runs cannot be told apart."""
        f = self.f
        base_hash = sha1_hex(f.base)
        outdated = f.release
        listed_other = Release("other.pak", edited(f.base, "other stretch"), "3.1", "other base")
        current = Release("current.pak", payload(4000, "current"), "1.0", "current")
        absent = Release("absent.pak", payload(4000, "absent"), "1.0", "absent")
        releases = (outdated, listed_other, current, absent)
        size = len(outdated.payload)
        plain = harness.manifest(*releases)
        with_deltas = (OBJECTS + outdated.section() + delta_line(base_hash, len(f.delta), size)
                       + listed_other.section()
                       + delta_line(sha1_hex(b"an older one"), 100, len(listed_other.payload))
                       + current.section() + delta_line(base_hash, len(f.delta), 4000)
                       + absent.section()).encode()
        routes = [(r.path, Reply(body=r.gz)) for r in releases]
        routes += [object_route(r) for r in releases]
        routes.append((delta_path(base_hash, outdated), Reply(body=f.delta)))
        updated = [harness.installed_report(outdated), harness.installed_report(listed_other),
                   up_to_date(current), not_installed(absent.name, absent.description)]
        checked = [old_line(outdated) + "\n", old_line(listed_other) + "\n", up_to_date(current),
                   not_installed(absent.name, absent.description)]
        rows = [
            ("no options", (), 0, run_output(updated), "updated"),
            ("--fail", ("--fail",), 0, run_output(updated, summary(1, 2, 0, 0, 1)), "updated"),
            ("--check", ("--check",), 2, run_output(checked), "old"),
        ]
        for label, args, rc, expected, state in rows:
            runs = {}
            for kind, text in (("plain", plain), ("with deltas", with_deltas)):
                with self.subTest(label, manifest=kind), self.fresh_folder() as wd:
                    for release in (outdated, listed_other):
                        wd.write(release.name, f.base)
                    wd.write(current.name, current.payload)
                    result, server, report = self.run_deltas(text, routes, *args)
                    self.assertRun(result, rc, expected)
                    changed = state == "updated"
                    self.assertRequests(server, *([outdated.path, listed_other.path] if changed
                                                  else []))
                    self.assertFiles({outdated.name: outdated.payload if changed else f.base,
                                      listed_other.name: listed_other.payload if changed else f.base,
                                      current.name: current.payload})
                    self.assertEqual(report, [
                        {"name": outdated.name, "version": "2.0", "state": state},
                        {"name": listed_other.name, "version": "3.1", "state": state},
                        {"name": current.name, "version": "1.0", "state": "up-to-date"},
                        {"name": absent.name, "version": "1.0", "state": "not-installed"}])
                    runs[kind] = (harness.normalize_speed(result.out), result.rc,
                                  [r.header("User-Agent") for r in server.requests])
            with self.subTest(label, manifest="both"):
                self.assertEqual(runs["plain"], runs["with deltas"])


if __name__ == "__main__":
    unittest.main()
