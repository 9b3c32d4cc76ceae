"""Black-box tests of the per-file update: the installed-file check, the
download into NAME.tmp.gz, decompression into NAME.tmp, the signature check and
the installation in place, with real gzip releases signed by the test key."""

import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import harness
from harness import (CHECKING, CONNECTING, OLD, PROMPT, Release, Reply, UpdateCase, can_mount,
                     compressible, entries, mark_stopped_dots, not_installed, payload, refused,
                     stopped_download, up_to_date, verified_report, without_capabilities)

SLEEP = shutil.which("sleep")


class InstalledFileCheckTest(UpdateCase):

    def test_entry_that_cannot_be_opened_or_read_is_not_installed(self):
        for name in ("loop.dat", "dangling.dat", "missing.dat"):
            self.assertFalse(self.wd.exists(name))
        (self.wd.path / "loop.dat").symlink_to("loop.dat")
        (self.wd.path / "dangling.dat").symlink_to("nowhere.dat")
        releases = [Release(n, b"release of " + n.encode(), "1.5", "file " + n)
                    for n in ("missing.dat", "loop.dat", "dangling.dat")]
        server = self.serve(harness.manifest(*releases), *releases)
        before = entries(self.wd.path)
        result = self.run_program()
        self.assertReports(result, *(not_installed(r.name, r.description) for r in releases))
        self.assertReleaseRequests(server)
        self.assertEqual(entries(self.wd.path), before)

    def test_file_without_read_permission_is_not_installed(self):
        with without_capabilities("dac_override", "dac_read_search") as applied:
            if not applied:
                self.skipTest("running as root without setpriv: every file is readable")
            locked = self.outdated("locked.dat", b"new\n", "3.0", "locked", mode=0o000)
            server = self.serve(harness.manifest(locked), locked)
            result = self.run_program()
        self.assertReports(result, not_installed("locked.dat", "locked"))
        self.assertReleaseRequests(server)
        self.assertFiles(["locked.dat"])
        self.assertEqual(os.stat(self.wd.path / "locked.dat").st_mode & 0o7777, 0)

    def test_up_to_date_file_is_left_alone_without_a_request(self):
        releases = []
        for name, spell in (("lower.dat", str.lower), ("upper.dat", str.upper),
                            ("mixed.dat", lambda h: h[:20].upper() + h[20:]),
                            ("longer.dat", lambda h: h + "ffff0000")):
            release = Release(name, b"current " + name.encode() + b"\n", "4.2", "kept")
            release.hash = spell(release.hash)
            self.wd.write(name, release.payload, 0o640)
            releases.append(release)
        server = self.serve(harness.manifest(*releases), *releases)
        stamps = {r.name: os.stat(self.wd.path / r.name) for r in releases}
        result = self.run_program()
        self.assertReports(result, *(up_to_date(r) for r in releases))
        self.assertReleaseRequests(server)
        self.assertFiles(r.name for r in releases)
        for release in releases:
            now = os.stat(self.wd.path / release.name)
            self.assertEqual((now.st_mtime_ns, now.st_mode), (stamps[release.name].st_mtime_ns,
                                                              stamps[release.name].st_mode))

    def test_short_hash_never_matches(self):
        # The installed files already hold the release; a hash that lacks
        # characters must not be completed by whatever follows it.
        releases = []
        for name, keep in (("h39.dat", 39), ("h38.dat", 38), ("h1.dat", 1), ("h0.dat", 0)):
            content = b"current " + name.encode() + b"\n"
            release = Release(name, content, "1.0", "short")
            self.assertNotEqual(release.hash[-2:], "ff")
            release.hash = release.hash[:keep]
            self.wd.write(name, content)
            releases.append(release)
        server = self.serve(harness.manifest(*releases), *releases)
        result = self.run_program()
        self.assertReports(result, *(harness.installed_report(r) for r in releases))
        self.assertReleaseRequests(server, *(r.name for r in releases))
        self.assertFiles({r.name: r.payload for r in releases})


class InstallationTest(UpdateCase):

    def test_outdated_file_is_replaced_in_place(self):
        release = self.outdated("kelvo.dat", payload(30000, 1), mode=0o755)
        os.link(self.wd.path / "kelvo.dat", self.wd.path / "link.dat")
        inode = os.stat(self.wd.path / "kelvo.dat").st_ino
        server = self.serve(harness.manifest(release), release)
        result = self.run_program()
        self.assertGreater(len(release.gz), 2 * harness.BYTES_PER_DOT)
        self.assertIn("    Downloading kelvo.dat 2.0...\n", result.out)
        self.assertReports(
            result,
            "  kelvo.dat (game data): old, latest version is 2.0\n"
            "    Downloading kelvo.dat 2.0...\n"
            "    Downloaded %d bytes (#KB/sec), inflated to 30000 bytes.\n" % len(release.gz)
            + "    Verifying... Digital signature is VALID.\n\n")
        self.assertReleaseRequests(server, "kelvo.dat")
        installed = os.stat(self.wd.path / "kelvo.dat")
        self.assertEqual(installed.st_ino, inode, "the file was replaced, not overwritten")
        self.assertEqual(installed.st_mode & 0o7777, 0o755)
        self.assertEqual(installed.st_nlink, 2)
        self.assertEqual(self.wd.read("kelvo.dat"), release.payload)
        self.assertEqual(self.wd.read("link.dat"), release.payload)
        self.assertFiles(["kelvo.dat", "link.dat"])

    def test_mode_bits_are_kept(self):
        modes = {"setuid": 0o4755, "setgid": 0o2750, "both": 0o6711, "sticky": 0o1644,
                 "private": 0o600}
        if os.geteuid() == 0:
            # Only root can read and write these.
            modes.update(readonly=0o444, none=0o000)
        # Larger and smaller than the old contents.
        releases = [self.outdated(name, payload(100 + 9000 * (i % 2), i), "5", name, mode=mode,
                                  old=payload(4000, 100 + i))
                    for i, (name, mode) in enumerate(modes.items())]
        self.serve(harness.manifest(*releases), *releases)
        # Root's writes keep the set-ID bits; an ordinary user's clear them.
        with without_capabilities("fsetid") as applied:
            if not applied:
                self.skipTest("running as root without setpriv: set-ID bits survive any write")
            result = self.run_program()
        self.assertReports(result, *(harness.installed_report(r) for r in releases))
        for release in releases:
            with self.subTest(release.name):
                self.assertEqual(os.stat(self.wd.path / release.name).st_mode & 0o7777,
                                 modes[release.name])
                self.assertEqual(self.wd.read(release.name), release.payload)
        self.assertFiles(list(modes))

    def test_signature_text_variants_that_are_valid(self):
        upper = self.outdated("upper.dat", payload(2000, 2), "1", "upper case")
        upper.signature = upper.signature.upper()
        mixed = self.outdated("mixed.dat", payload(2000, 3), "1", "mixed case")
        mixed.signature = "".join(c.upper() if i % 3 else c for i, c in enumerate(mixed.signature))
        odd = self.outdated("odd.dat", payload(2000, 4), "1", "odd length")
        odd.signature += "z"  # a last odd character is dropped
        releases = (upper, mixed, odd)
        self.serve(harness.manifest(*releases), *releases)
        result = self.run_program()
        self.assertReports(result, *(harness.installed_report(r) for r in releases))
        self.assertFiles({r.name: r.payload for r in releases})

    def test_plain_and_empty_releases(self):
        plain = self.outdated("plain.txt", b"not compressed at all\n" * 600, "7", "plain")
        empty_body = self.outdated("empty.dat", b"", "8", "empty body", mode=0o751)
        empty_gzip = self.outdated("empty.gz.dat", b"", "9", "empty gzip")
        server = self.serve(harness.manifest(plain, empty_body, empty_gzip), empty_gzip,
                            routes=[(plain.path, Reply(body=plain.payload)),
                                    (empty_body.path, Reply(body=b""))])
        result = self.run_program()
        self.assertReports(
            result,
            verified_report(plain, plain.payload, len(plain.payload),
                            "Digital signature is VALID.") + "\n",
            verified_report(empty_body, b"", 0, "Digital signature is VALID.") + "\n",
            harness.installed_report(empty_gzip))
        self.assertReleaseRequests(server, "plain.txt", "empty.dat", "empty.gz.dat")
        self.assertEqual(self.wd.read("plain.txt"), plain.payload)
        self.assertEqual(self.wd.read("empty.dat"), b"")
        self.assertEqual(self.wd.read("empty.gz.dat"), b"")
        self.assertEqual(os.stat(self.wd.path / "empty.dat").st_mode & 0o7777, 0o751)
        self.assertFiles(["plain.txt", "empty.dat", "empty.gz.dat"])

    def test_same_name_listed_twice(self):
        release = self.outdated("kelvo.dat", payload(3000, 5))
        server = self.serve(harness.manifest(release, release), release)
        result = self.run_program()
        self.assertReports(result, harness.installed_report(release), up_to_date(release))
        self.assertReleaseRequests(server, "kelvo.dat")
        self.assertEqual(self.wd.read("kelvo.dat"), release.payload)

    def test_leftover_temporary_files_are_replaced(self):
        release = self.outdated("kelvo.dat", payload(5000, 6))
        # Longer than what replaces them: kept bytes would show in the result.
        self.wd.write("kelvo.dat.tmp.gz", harness.gzip_bytes(b"stale") + payload(20000, 7), 0o600)
        self.wd.write("kelvo.dat.tmp", payload(20000, 8), 0o600)
        self.serve(harness.manifest(release), release)
        result = self.run_program()
        self.assertReports(result, harness.installed_report(release))
        self.assertEqual(self.wd.read("kelvo.dat"), release.payload)
        self.assertFiles(["kelvo.dat"])

    def test_names_in_subfolders(self):
        deep = "data/levels/" + "l" * 150 + "/kelvo.dat"
        releases = [self.outdated(name, payload(1500, i), "1", "sub %d" % i)
                    for i, name in enumerate(("data/kelvo.dat", "a..b/c..dat", "..x/y..", deep))]
        server = self.serve(harness.manifest(*releases), *releases)
        result = self.run_program()
        self.assertReports(result, *(harness.installed_report(r) for r in releases))
        self.assertReleaseRequests(server, *(r.name for r in releases))
        self.assertFiles({r.name: r.payload for r in releases})

    @unittest.skipUnless(can_mount(), "mounting a file system needs root")
    def test_release_is_installed_where_the_file_system_cannot_reserve_room(self):
        # A ramfs has no fallocate: the installed file is grown to make room instead.
        with harness.small_file_system(self.wd.path / "ramfs", kind="ramfs") as disk:
            larger = Release("larger.dat", payload(50000, 80), "2", "larger")
            smaller = Release("smaller.dat", payload(3000, 81), "2", "smaller")
            (disk / "larger.dat").write_bytes(OLD)
            (disk / "larger.dat").chmod(0o640)
            (disk / "smaller.dat").write_bytes(payload(20000, 82))
            result, _ = self.run_with(harness.manifest(larger, smaller), [larger, smaller],
                                      cwd=disk)
            self.assertReports(result, harness.installed_report(larger),
                               harness.installed_report(smaller))
            self.assertFiles({"larger.dat": larger.payload, "smaller.dat": smaller.payload},
                             disk)
            self.assertEqual(os.stat(disk / "larger.dat").st_mode & 0o7777, 0o640)


class RefusedNameTest(UpdateCase):

    def test_unsafe_names_are_refused_before_anything_is_touched(self):
        # The program runs in inner/; the files these names point at exist and are outdated.
        inner = self.wd.path / "inner"
        inner.mkdir()
        self.wd.write("outside.dat", OLD)
        (inner / "sub").mkdir()
        absolute = str(inner / "abs.dat")
        (inner / "abs.dat").write_bytes(OLD)
        absolute_reason = "the name is an absolute path"
        out = "the name leads out of this folder"
        cases = [(absolute, absolute_reason), ("/", absolute_reason),
                 ("../outside.dat", out), ("sub/../../outside.dat", out), ("..", out),
                 ("sub/..", out), ("x" * 300, "the name is too long")]
        releases = [Release(name, b"hostile\n", "6.6", "case %d" % i)
                    for i, (name, _) in enumerate(cases)]
        server = self.serve(harness.manifest(*releases), *releases)
        before = entries(self.wd.path)
        result = self.run_program(cwd=inner)
        self.assertReports(result, *(refused(r.name, r.description, reason)
                                     for r, (_, reason) in zip(releases, cases)))
        self.assertReleaseRequests(server)
        self.assertEqual(entries(self.wd.path), before)
        self.assertEqual(self.wd.read("outside.dat"), OLD)
        self.assertEqual((inner / "abs.dat").read_bytes(), OLD)


class InvalidReleaseTest(UpdateCase):

    def test_bad_signatures_leave_the_file_unchanged(self):
        other = harness.sign(payload(2000, 20))
        cases = [("tampered", None), ("other file's", lambda s: other),
                 ("one byte short", lambda s: s[:-2]), ("one byte long", lambda s: s + "00"),
                 ("empty", lambda s: ""), ("not hex", lambda s: "g" + s[1:])]
        releases, bodies, routes = [], [], []
        for i, (what, spoil) in enumerate(cases):
            release = self.outdated("f%d.dat" % i, payload(3000, 30 + i), "2", what)
            body = release.gz
            if spoil is None:
                # One bit of the content flipped on the way.
                altered = bytearray(release.payload)
                altered[1234] ^= 0x01
                body = harness.gzip_bytes(bytes(altered))
            else:
                release.signature = spoil(release.signature)
            releases.append(release)
            bodies.append(body)
            routes.append((release.path, Reply(body=body)))
        server = self.serve(harness.manifest(*releases), routes=routes)
        result = self.run_program()
        self.assertReports(result, *(verified_report(r, body, 3000,
                                                     "ERROR: Digital signature is INVALID.") + "\n"
                                     for r, body in zip(releases, bodies)))
        self.assertReleaseRequests(server, *(r.name for r in releases))
        for release in releases:
            self.assertEqual(self.wd.read(release.name), OLD, release.description)
        self.assertFiles(r.name for r in releases)

    def test_damaged_gzip_is_not_installed(self):
        release = Release("kelvo.dat", payload(40000, 40), "3", "game data")
        gz = release.gz
        crc = bytearray(gz)
        crc[-6] ^= 0x40
        inner = bytearray(gz)
        inner[len(gz) // 2] ^= 0xff
        cases = {"cut in half": gz[:len(gz) // 2], "no trailer": gz[:-8], "no length": gz[:-4],
                 "header only": gz[:10], "bad CRC": bytes(crc), "bad data": bytes(inner)}
        for i, (what, body) in enumerate(cases.items()):
            with self.subTest(what):
                name = "d%d.dat" % i
                damaged = self.outdated(name, release.payload, "3", what)
                result, _ = self.run_with(harness.manifest(damaged),
                                          routes=[(damaged.path, Reply(body=body))])
                self.assertReports(result, harness.outdated_report(damaged, len(body))
                                   + "    ERROR: Couldn't decompress '%s.tmp.gz'\n\n" % name)
                self.assertEqual(self.wd.read(name), OLD)
                self.assertFiles("d%d.dat" % j for j in range(i + 1))

    def test_failed_download_removes_a_leftover_temporary_file(self):
        missing = self.outdated("missing.dat", payload(1000, 50), "1", "missing")
        moved = self.outdated("moved.dat", payload(1000, 51), "1", "moved")
        for release in (missing, moved):
            self.wd.write(release.name + ".tmp.gz", release.gz)
        server = self.serve(harness.manifest(missing, moved), routes=[
            (moved.path, Reply(status=302, body=b"moved\n",
                               headers=[("Location", missing.path)]))])
        result = self.run_program()
        self.assertReports(
            result,
            harness.outdated_report(missing, len(harness.NOT_FOUND_BODY))
            + "    Download failed, HTTP 404.\n\n",
            harness.outdated_report(moved, len(b"moved\n")) + "    Download failed, HTTP 302.\n\n")
        self.assertReleaseRequests(server, "missing.dat", "moved.dat")
        self.assertEqual((self.wd.read("missing.dat"), self.wd.read("moved.dat")), (OLD, OLD))
        self.assertFiles(["missing.dat", "moved.dat"])


class UnwritableTest(UpdateCase):

    def blocked_temporary_files(self):
        """Entries whose NAME.tmp.gz or NAME.tmp cannot be created: a folder in
        the way of each, and, where a file system can be mounted, a read-only
        folder. Returns the releases, each one's report and the cause that
        --verbose names under its failure."""
        gz_blocked = self.outdated("gz.dat", payload(2000, 60), "1", "blocked .tmp.gz")
        tmp_blocked = self.outdated("tmp.dat", payload(2000, 61), "1", "blocked .tmp")
        (self.wd.path / "gz.dat.tmp.gz").mkdir()
        (self.wd.path / "tmp.dat.tmp").mkdir()
        releases = [gz_blocked, tmp_blocked]
        reports = [
            "  gz.dat (blocked .tmp.gz): old, latest version is 1\n"
            "    Downloading gz.dat 1    ERROR: Couldn't create 'gz.dat.tmp.gz'\n",
            harness.outdated_report(tmp_blocked) + "    ERROR: Couldn't create 'tmp.dat.tmp'\n"]
        causes = ["File exists", "File exists"]
        if can_mount():
            frozen = self.wd.path / "ro"
            stack = contextlib.ExitStack()
            self.addCleanup(stack.close)
            stack.enter_context(harness.small_file_system(frozen, 1 << 20))
            ro = Release("ro/kelvo.dat", payload(2000, 62), "1", "read-only")
            (frozen / "kelvo.dat").write_bytes(OLD)
            harness.remount_read_only(frozen)
            releases.append(ro)
            reports.append("  ro/kelvo.dat (read-only): old, latest version is 1\n"
                           "    Downloading ro/kelvo.dat 1    ERROR: Couldn't create "
                           "'ro/kelvo.dat.tmp.gz'\n")
            causes.append("Read-only file system")
        return releases, reports, causes

    def test_temporary_file_that_cannot_be_created(self):
        releases, reports, _ = self.blocked_temporary_files()
        server = self.serve(harness.manifest(*releases), *releases)
        result = self.run_program()
        self.assertReports(result, *(report + "\n" for report in reports))
        # Nothing is fetched when there is nowhere to put it.
        self.assertReleaseRequests(server, "tmp.dat")
        for release in releases:
            self.assertEqual(self.wd.read(release.name), OLD)
        expected = ["gz.dat", "gz.dat.tmp.gz", "tmp.dat", "tmp.dat.tmp"]
        if len(releases) > 2:
            expected += ["ro", "ro/kelvo.dat"]
        self.assertFiles(expected)

    def test_verbose_names_the_cause_under_each_line_and_in_the_report(self):
        releases, reports, causes = self.blocked_temporary_files()
        self.serve(harness.manifest(*releases), *releases)
        report = Path(tempfile.mkdtemp(prefix="kelvo-report-")) / "report.json"
        self.addCleanup(shutil.rmtree, report.parent)
        for args in (["-v"], ["--verbose"]):
            with self.subTest(args=args):
                result = self.run_program(*args, "--report", str(report))
                self.assertReports(result, *(text + "      Reason: %s\n\n" % cause
                                             for text, cause in zip(reports, causes)))
                lines = [json.loads(line) for line in report.read_text().splitlines()]
                self.assertEqual([(line["reason"], line["cause"]) for line in lines],
                                 [(text.rsplit("    ", 1)[1].rstrip("\n"), cause)
                                  for text, cause in zip(reports, causes)])
        for release in releases:
            self.assertEqual(self.wd.read(release.name), OLD)

    def test_file_removed_or_replaced_during_the_download_is_left_alone(self):
        removed = self.outdated("removed.dat", payload(30000, 63))
        replaced = self.outdated("replaced.dat", payload(30000, 64))
        # Another user of the folder renames a set-user-ID file onto the name
        # that is being updated: it must not receive that name's release.
        helper = self.wd.write("helper.dat", b"a set-user-ID helper\n", 0o4755)
        server = self.serve(harness.manifest(removed, replaced), routes=[
            (r.path, Reply(body=r.gz, pieces=[5000], delay=0.3)) for r in (removed, replaced)])
        result = self.run_program(keep_stdin_open=True, events=[
            (harness.on_request(server, removed.path),
             lambda proc: (self.wd.path / removed.name).unlink()),
            (harness.on_request(server, replaced.path),
             lambda proc: os.rename(helper, self.wd.path / replaced.name)),
            (harness.on_request(server, replaced.path), harness.CLOSE_STDIN)])
        valid = "Digital signature is VALID."
        self.assertReports(
            result,
            verified_report(removed, removed.gz, len(removed.payload), valid)
            + "    ERROR: Couldn't examine removed.dat (No such file or directory).\n\n",
            verified_report(replaced, replaced.gz, len(replaced.payload), valid)
            + "    ERROR: replaced.dat was replaced during the update; it is left as it is.\n\n")
        self.assertFiles(["replaced.dat"])
        self.assertEqual(self.wd.read("replaced.dat"), b"a set-user-ID helper\n")
        self.assertEqual(os.stat(self.wd.path / "replaced.dat").st_mode & 0o7777, 0o4755)

    def test_folder_moved_out_during_the_download_receives_nothing(self):
        # Another user of the folder moves the entry's folder out of it while
        # the release arrives: the name no longer leads there, and nothing of
        # the release may follow the folder to where it went.
        for args in ([], ["--replace"]):
            with self.subTest(args=args):
                (self.wd.path / "sub").mkdir()
                release = self.outdated("sub/kelvo.dat", payload(30000, 65))
                away = Path(tempfile.mkdtemp(dir=self.wd.path.parent))
                self.addCleanup(shutil.rmtree, away, True)
                server = self.serve(harness.manifest(release), routes=[
                    (release.path, Reply(body=release.gz, pieces=[5000], delay=0.3))])
                result = self.run_program(*args, keep_stdin_open=True, events=[
                    (harness.on_request(server, release.path),
                     lambda proc: os.rename(self.wd.path / "sub", away / "sub")),
                    (harness.on_request(server, release.path), harness.CLOSE_STDIN)])
                server.stop()  # the next row serves on the same port
                # NAME.tmp would be the first file made after the move: it is not.
                self.assertReports(
                    result,
                    harness.outdated_report(release)
                    + "    ERROR: Couldn't create 'sub/kelvo.dat.tmp'\n\n")
                self.assertEqual(sorted(p.name for p in (away / "sub").iterdir()), ["kelvo.dat"])
                self.assertEqual((away / "sub" / "kelvo.dat").read_bytes(), OLD)
                self.assertFiles([])

    @unittest.skipIf(SLEEP is None, "no sleep program to run")
    def test_running_program_is_not_overwritten(self):
        shutil.copy(SLEEP, self.wd.path / "kelvod")
        original = self.wd.read("kelvod")
        process = subprocess.Popen(["./kelvod", "60"], cwd=str(self.wd.path))
        self.addCleanup(process.wait, 10)
        self.addCleanup(process.kill)
        release = Release("kelvod", b"#!/bin/sh\necho new daemon\n" * 50, "2.1", "daemon")
        self.serve(harness.manifest(release), release)
        result = self.run_program()
        self.assertIsNone(process.poll(), "the running program was disturbed")
        self.assertReports(result, verified_report(release, release.gz, len(release.payload),
                                                   "Digital signature is VALID.")
                           + "    ERROR: Unable to write to kelvod. Is it still in use?\n\n")
        self.assertEqual(self.wd.read("kelvod"), original)
        self.assertFiles(["kelvod"])


@unittest.skipUnless(can_mount(), "mounting a small file system needs root")
class FullDiskTest(UpdateCase):
    """Runs in a 256 KiB file system; each case fills it at another step."""

    DISK = 256 * 1024

    def run_on_disk(self, release, old, size=DISK):
        with harness.small_file_system(self.wd.path / "disk", size) as disk:
            (disk / release.name).write_bytes(old)
            result, _ = self.run_with(harness.manifest(release), [release], cwd=disk)
            self.assertFiles([release.name], disk)
            content = (disk / release.name).read_bytes()
        return result, content

    def test_no_room_at_each_step(self):
        cases = [
            ("compressed release", payload(300 * 1024, 70),
             lambda r: stopped_download(r, "No space left on device")),
            ("decompressed release", bytes(400 * 1024),
             lambda r: harness.outdated_report(r) + "    ERROR: Couldn't write 'big.dat.tmp'\n"),
            ("installed file", compressible(150 * 1024, 71),
             lambda r: verified_report(r, r.gz, len(r.payload), "Digital signature is VALID.")
             + "    ERROR: Not enough room to update big.dat (No space left on device).\n"),
        ]
        for what, content, report in cases:
            with self.subTest(what):
                release = Release("big.dat", content, "9", what)
                result, installed = self.run_on_disk(release, b"x")
                marked, dot_count = mark_stopped_dots(result.out)
                result.stdout = marked.encode("utf-8", "surrogateescape")
                self.assertReports(result, report(release) + "\n")
                if dot_count is not None:
                    # The download ended at the failed write, not after the whole release.
                    self.assertLess(dot_count, len(harness.dots(len(release.gz))))
                self.assertEqual(installed, b"x")

    def test_every_disk_size_leaves_the_old_file_or_the_new_one(self):
        # Half of it compresses: each step needs more room than the one before.
        release = Release("big.dat", payload(20 * 1024, 75) + bytes(20 * 1024), "9", "sweep")
        old = payload(4 * 1024, 76)
        valid = verified_report(release, release.gz, len(release.payload),
                                "Digital signature is VALID.")
        outcomes = {
            "compressed": stopped_download(release, "No space left on device") + "\n",
            "decompressed": harness.outdated_report(release)
            + "    ERROR: Couldn't write 'big.dat.tmp'\n\n",
            "installation": valid
            + "    ERROR: Not enough room to update big.dat (No space left on device).\n\n",
            "installed": valid + "\n",
        }
        seen = []
        for size in range(8 * 1024, 112 * 1024, 8 * 1024):
            with self.subTest(size=size):
                result, installed = self.run_on_disk(release, old, size)
                rest = harness.normalize_speed(self.splitBanner(result))
                body, _ = mark_stopped_dots(rest[len(CONNECTING + CHECKING):-len(PROMPT)])
                self.assertIn(body, outcomes.values(), "unexpected report")
                outcome = next(k for k, v in outcomes.items() if v == body)
                self.assertEqual(installed, release.payload if outcome == "installed" else old)
                seen.append(outcome)
        # The sizes reach from the first step failing to the release fitting.
        self.assertEqual(list(dict.fromkeys(seen)), list(outcomes), "outcomes by disk size")

    def test_release_that_fits_once_its_compressed_copy_is_gone(self):
        # Compressed copy, decompressed copy and new contents do not fit at once;
        # the last two do.
        release = Release("big.dat", payload(100 * 1024, 72), "9", "fits")
        self.assertGreater(3 * len(release.payload), self.DISK)
        result, installed = self.run_on_disk(release, b"x")
        self.assertReports(result, harness.installed_report(release))
        self.assertEqual(installed, release.payload)

    def test_smaller_release_over_a_large_file_needs_no_new_room(self):
        # Old contents and decompressed release fill the disk together.
        release = Release("big.dat", compressible(100 * 1024, 73), "9", "shrinks")
        result, installed = self.run_on_disk(release, payload(140 * 1024, 74))
        self.assertReports(result, harness.installed_report(release))
        self.assertEqual(installed, release.payload)


if __name__ == "__main__":
    unittest.main()
