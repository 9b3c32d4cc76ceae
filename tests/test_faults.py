"""Fault injection: a misbehaving update server, a working directory that runs
out of room or inodes, and interrupts in every state of a run. After each fault
the run reports it as the program defines and every installed file is either
untouched or wholly the verified release.

The tests that need a small file system mount a tmpfs and so must run as root;
without that they are skipped."""

import os
import random
import termios
import time
import unittest

import harness
from harness import (ABORTED, CHECKING, CONNECTING, PROMPT, SIGINT, Release, Reply,
                     TmpfsWorkdir, common_prefix, connect_error, dots)

OLD = b"old contents, version 1\n"


def payload(size, seed):
    """Incompressible bytes: the release is as large as its content."""
    return random.Random(seed).randbytes(size)


def compressible(size, seed):
    """Bytes that gzip shrinks to a few kilobytes however large they are."""
    block = random.Random(seed).randbytes(4096)
    whole, rest = divmod(size, 4096)
    return block * whole + block[:rest]


def comment_text(size):
    """`size` bytes of comment lines, which the manifest reader passes over."""
    lines, rest = divmod(size, 64)
    return ("; " + "c" * 61 + "\n") * lines + (";" * (rest - 1) + "\n" if rest else "")


def free_bytes(path):
    stats = os.statvfs(str(path))
    return stats.f_bfree * stats.f_frsize


class FaultCase(harness.BlackBoxCase):

    def serve(self, manifest=None, **reply_args):
        server = harness.UpdateServer()
        if manifest is not None:
            server.serve_manifest(manifest, **reply_args)
        server.start()
        self.addCleanup(server.stop)
        return server

    def outdated(self, name, content, version="2.0", description="game data", wd=None):
        """A release of `content` and an installed copy that differs from it."""
        (wd or self.wd).write(name, OLD)
        return Release(name, content, version, description)

    def assertFiles(self, wd, expected):
        """The working directory holds exactly these files with these contents."""
        self.assertEqual(wd.files(), sorted(expected), "unexpected set of files")
        for name, content in expected.items():
            self.assertEqual(wd.read(name), content, "%s has the wrong contents" % name)


# --------------------------------------------------------------------------
# The update server misbehaves


class ManifestFaultTest(FaultCase):

    def test_manifest_cut_short_is_a_connection_error_and_nothing_is_updated(self):
        release = self.outdated("kelvo.dat", payload(3000, 1))
        # The file's section comes first, so a reader of the partial text would act on it.
        text = harness.manifest(release) + comment_text(20000).encode()
        for name, reply in (
                ("dropped mid-body", Reply(body=text, drop_at=len(text) // 2)),
                ("dropped mid-chunk", Reply(body=text, framing="chunked", pieces=[4096],
                                            drop_at=9000)),
                ("longer Content-Length", Reply(body=text, content_length=len(text) + 5000))):
            with self.subTest(name):
                server = harness.UpdateServer()
                server.route(harness.MANIFEST_PATH, reply)
                server.serve_release(release)
                with server:
                    # Standard input stays open: a closing prompt would hang the run.
                    result = self.run_program(keep_stdin_open=True)
                # 18 is the library's "partial file": the body ended before its announced end.
                self.assertRun(result, 1, CONNECTING + connect_error(18))
                self.assertEqual([r.path for r in server.requests], [harness.MANIFEST_PATH])
                self.assertFiles(self.wd, {"kelvo.dat": OLD})

    def test_body_of_any_status_is_read_as_the_manifest(self):
        for status in (401, 403, 500, 301, 302, 307):
            with self.subTest(status=status):
                wd = harness.Workdir()
                self.addCleanup(wd.cleanup)
                release = self.outdated("kelvo.dat", payload(3000, 2), wd=wd)
                headers = [("Content-Type", "text/plain")]
                if status == 401:
                    headers.append(("WWW-Authenticate", 'Basic realm="kelvo"'))
                if 300 <= status < 400:
                    headers.append(("Location", "/stuff/kelvo/moved/update.ini"))
                server = harness.UpdateServer()
                server.route(harness.MANIFEST_PATH,
                             Reply(status=status, body=harness.manifest(release), headers=headers))
                server.route("/stuff/kelvo/moved/update.ini", Reply(body=b"; moved\n"))
                server.serve_release(release)
                with server:
                    result = self.run_program(cwd=wd)
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.installed_report(release) + PROMPT)
                self.assertFiles(wd, {"kelvo.dat": release.payload})
                self.assertEqual([r.path for r in server.requests],
                                 [harness.MANIFEST_PATH, release.path],
                                 "the redirect was followed or something else was fetched")

    def test_manifest_in_odd_pieces(self):
        release = Release("kelvo.dat", payload(3000, 3))
        text = b"; the files of this release\n" + harness.manifest(release)
        for name, reply_args in (
                ("single bytes", {"pieces": [1] * len(text), "delay": 0.001}),
                ("single-byte chunks", {"framing": "chunked", "pieces": [1] * len(text),
                                        "delay": 0.001}),
                ("uneven pieces to the close", {"framing": "close",
                                                "pieces": [3, 1, 200, 2, 511, 1],
                                                "delay": 0.02})):
            with self.subTest(name):
                wd = harness.Workdir()
                self.addCleanup(wd.cleanup)
                wd.write("kelvo.dat", OLD)
                server = harness.UpdateServer()
                server.serve_manifest(text, **reply_args)
                server.serve_release(release)
                with server:
                    result = self.run_program(cwd=wd)
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.installed_report(release) + PROMPT)
                self.assertFiles(wd, {"kelvo.dat": release.payload})

    def test_nul_byte_ends_the_manifest(self):
        first = Release("first.dat", payload(2000, 4), "1.1", "first")
        second = Release("second.dat", payload(2000, 5), "1.2", "second")
        a = first.section().encode()
        b = second.section().encode()
        cut = a.index(b"signature=") + len("signature=") + 100
        invalid = ("  first.dat (first): old, latest version is 1.1\n    Downloading first.dat 1.1"
                   + dots(len(first.gz)) + "\n    Downloaded %d bytes (#KB/sec), inflated to %d "
                   "bytes.\n    Verifying... ERROR: Digital signature is INVALID.\n\n"
                   % (len(first.gz), len(first.payload)))
        cases = [
            ("between the sections", a + b"\0" + b, harness.installed_report(first),
             {"first.dat": first.payload, "second.dat": OLD}),
            ("inside the next hash", a + b[:20] + b"\0" + b[21:], harness.installed_report(first),
             {"first.dat": first.payload, "second.dat": OLD}),
            # The signature then runs to the NUL: too short, so it cannot verify.
            ("inside a signature", a[:cut] + b"\0" + a[cut:] + b, invalid,
             {"first.dat": OLD, "second.dat": OLD}),
        ]
        for name, text, report, files in cases:
            with self.subTest(name):
                wd = harness.Workdir()
                self.addCleanup(wd.cleanup)
                wd.write("first.dat", OLD)
                wd.write("second.dat", OLD)
                server = harness.UpdateServer()
                server.serve_manifest(text)
                server.serve_release(first)
                server.serve_release(second)
                with server:
                    result = self.run_program(cwd=wd)
                self.assertRun(result, 0, CONNECTING + CHECKING + report + PROMPT)
                self.assertFiles(wd, files)
                self.assertEqual(server.requests_for(second.path), [],
                                 "a section after the NUL byte was read")

    def test_manifest_of_forty_megabytes(self):
        release = self.outdated("kelvo.dat", payload(3000, 6))
        text = comment_text(40 * 1024 * 1024).encode() + harness.manifest(release)
        server = self.serve(text)
        server.serve_release(release)
        result = self.run_program(timeout=100)
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(release)
                       + PROMPT)
        self.assertFiles(self.wd, {"kelvo.dat": release.payload})


class ReleaseFaultTest(FaultCase):

    def test_release_cut_short_is_not_installed_and_the_next_file_still_is(self):
        broken = Release("broken.dat", payload(30000, 7), "2.0", "broken")
        good = Release("good.dat", payload(5000, 8), "2.1", "good")
        size = len(broken.gz)
        cases = [
            ("dropped mid-body", {"drop_at": 12000}, 12000,
             "    Download failed, transfer closed with %d bytes remaining to read.\n"
             % (size - 12000)),
            ("dropped mid-chunk", {"framing": "chunked", "pieces": [5000], "drop_at": 12000},
             12000, "    Download failed, transfer closed with outstanding read data remaining.\n"),
            ("longer Content-Length", {"content_length": size + 777}, size,
             "    Download failed, transfer closed with 777 bytes remaining to read.\n"),
            # Without a length the cut goes unseen until decompression.
            ("cut before the close", {"framing": "close", "drop_at": 12000}, 12000,
             "    ERROR: Couldn't decompress 'broken.dat.tmp.gz'\n"),
        ]
        for name, reply_args, received, failure in cases:
            with self.subTest(name):
                wd = harness.Workdir()
                self.addCleanup(wd.cleanup)
                wd.write("broken.dat", OLD)
                wd.write("good.dat", OLD)
                server = harness.UpdateServer()
                server.serve_manifest(harness.manifest(broken, good))
                server.serve_release(broken, **reply_args)
                server.serve_release(good)
                with server:
                    result = self.run_program(cwd=wd)
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.outdated_report(broken, received) + failure + "\n"
                               + harness.installed_report(good) + PROMPT)
                self.assertFiles(wd, {"broken.dat": OLD, "good.dat": good.payload})

    def test_release_in_odd_pieces(self):
        small = Release("small.dat", payload(1500, 9), "3.0", "small")
        large = Release("large.dat", payload(40000, 10), "3.1", "large")
        around_dots = [10239, 2, 10238, 1, 1, 10240]
        cases = [
            ("single bytes", small, {"pieces": [1] * len(small.gz), "delay": 0.001}),
            ("single-byte chunks", small, {"framing": "chunked", "pieces": [1] * len(small.gz),
                                           "delay": 0.001}),
            ("chunks around the dot blocks", large, {"framing": "chunked",
                                                     "pieces": around_dots, "delay": 0.01}),
            ("pieces around the dot blocks to the close", large,
             {"framing": "close", "pieces": around_dots, "delay": 0.01}),
        ]
        for name, release, reply_args in cases:
            with self.subTest(name):
                wd = harness.Workdir()
                self.addCleanup(wd.cleanup)
                wd.write(release.name, OLD)
                server = harness.UpdateServer()
                server.serve_manifest(harness.manifest(release))
                server.serve_release(release, **reply_args)
                with server:
                    result = self.run_program(cwd=wd)
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.installed_report(release) + PROMPT)
                self.assertFiles(wd, {release.name: release.payload})

    def test_release_body_with_a_status_other_than_200_is_discarded(self):
        # Each body is the genuine, correctly signed release: only the status refuses it.
        release = Release("kelvo.dat", payload(3000, 11))
        for status, headers in (
                (401, [("WWW-Authenticate", 'Basic realm="kelvo"')]),
                (403, []), (500, []), (206, [("Content-Range", "bytes 0-99/100")]),
                (301, [("Location", "/stuff/kelvo/update/copy.dat.gz")]),
                (302, [("Location", "/stuff/kelvo/update/copy.dat.gz")]),
                (307, [("Location", "/stuff/kelvo/update/copy.dat.gz")])):
            with self.subTest(status=status):
                wd = harness.Workdir()
                self.addCleanup(wd.cleanup)
                wd.write("kelvo.dat", OLD)
                server = harness.UpdateServer()
                server.serve_manifest(harness.manifest(release))
                server.route(release.path, Reply(status=status, body=release.gz, headers=headers))
                server.route("/stuff/kelvo/update/copy.dat.gz", Reply(body=release.gz))
                with server:
                    result = self.run_program(cwd=wd)
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.outdated_report(release)
                               + "    Download failed, HTTP %d.\n\n" % status + PROMPT)
                self.assertFiles(wd, {"kelvo.dat": OLD})
                self.assertEqual([r.path for r in server.requests],
                                 [harness.MANIFEST_PATH, release.path])


# --------------------------------------------------------------------------
# The working directory cannot take the update


class FullFileSystemTest(FaultCase):

    def run_on_tmpfs(self, release, installed, size, inodes=None):
        wd = TmpfsWorkdir(size, inodes)
        self.addCleanup(wd.cleanup)
        wd.write(release.name, installed)
        free = free_bytes(wd.path)
        server = harness.UpdateServer()
        server.serve_manifest(harness.manifest(release))
        server.serve_release(release)
        with server:
            result = self.run_program(cwd=wd)
        return wd, free, result

    def test_no_room_or_no_inode_left_gives_everything_back(self):
        # Running out of room at each plain step is the update tests' business;
        # here the download is a bomb, the room runs out while the release is
        # put in place after room for it was set aside, or no inode is left.
        # Whichever: the installed file is untouched and every byte that the
        # update took is free again.
        big = Release("kelvo.dat", payload(200 * 1024, 12))
        # 64 MiB of zeros in a download of about 64 KiB.
        bomb = Release("kelvo.dat", bytes(64 * 1024 * 1024))
        roomy = Release("kelvo.dat", compressible(300 * 1024, 13))
        downloading = "  kelvo.dat (test file): old, latest version is 1.0\n    Downloading kelvo.dat 1.0"
        cases = [
            # The download fits, but inflates far past the free space.
            ("gzip bomb", bomb, 256 * 1024, None,
             harness.outdated_report(bomb) + "    ERROR: Couldn't write 'kelvo.dat.tmp'\n"),
            # NAME.tmp fits, but not a second copy of it in NAME.
            ("installing", roomy, 512 * 1024, None,
             harness.installed_report(roomy)[:-1]
             + "    ERROR: Not enough room to update kelvo.dat (No space left on device).\n"),
            # Inodes for NAME alone, then for one more file.
            ("no inode for NAME.tmp.gz", big, 1024 * 1024, 2,
             downloading + "    ERROR: Couldn't create 'kelvo.dat.tmp.gz'\n"),
            ("no inode for NAME.tmp", roomy, 1024 * 1024, 3,
             harness.outdated_report(roomy) + "    ERROR: Couldn't create 'kelvo.dat.tmp'\n"),
        ]
        self.assertGreater(len(roomy.payload), 4 * len(roomy.gz))
        for name, release, size, inodes, report in cases:
            with self.subTest(name):
                wd, free, result = self.run_on_tmpfs(release, OLD, size, inodes)
                self.assertRun(result, 0, CONNECTING + CHECKING + report + "\n" + PROMPT)
                self.assertFiles(wd, {"kelvo.dat": OLD})
                self.assertEqual(free_bytes(wd.path), free, "the space was not given back")


# --------------------------------------------------------------------------
# Interrupts


class InterruptTest(FaultCase):

    def test_interrupt_in_each_state_of_a_run(self):
        first = Release("first.dat", payload(3000, 14), "1.1", "first")
        second = Release("second.dat", payload(40000, 15), "1.2", "second")
        shown = "    Downloading second.dat 1.2.."
        cases = [
            # name, manifest reply, second release reply, trigger, expected stdout,
            # contents of first.dat and second.dat afterwards, temporary files left
            ("connecting", Reply(silent=True), {}, "manifest", CONNECTING + ABORTED,
             OLD, OLD, []),
            ("connecting, part of the manifest received",
             Reply(body=harness.manifest(first, second), stall_at=400), {}, "manifest",
             CONNECTING + ABORTED, OLD, OLD, []),
            # The interrupted download's file stays, holding a prefix of the body.
            ("downloading the second file", Reply(body=harness.manifest(first, second)),
             {"stall_at": 15000}, shown,
             CONNECTING + CHECKING + harness.installed_report(first)
             + "  second.dat (second): old, latest version is 1.2\n" + shown + ABORTED,
             first.payload, OLD, ["second.dat.tmp.gz"]),
            ("at the closing prompt", Reply(body=harness.manifest(first, second)), {}, "stdin",
             CONNECTING + CHECKING + harness.installed_report(first)
             + harness.installed_report(second) + PROMPT + ABORTED,
             first.payload, second.payload, []),
        ]
        for (name, manifest_reply, second_args, when, expected, first_after, second_after,
             left) in cases:
            with self.subTest(name):
                wd = harness.Workdir()
                self.addCleanup(wd.cleanup)
                wd.write("first.dat", OLD)
                wd.write("second.dat", OLD)
                server = harness.UpdateServer()
                server.route(harness.MANIFEST_PATH, manifest_reply)
                server.serve_release(first)
                server.serve_release(second, **second_args)
                trigger = {"manifest": harness.on_request(server, harness.MANIFEST_PATH),
                           "stdin": harness.waiting_for_stdin()}.get(when)
                with server:
                    result = self.run_program(cwd=wd, keep_stdin_open=True,
                                              events=[(trigger or harness.on_stdout(when), SIGINT)])
                self.assertRun(result, 1, expected)
                self.assertEqual(wd.read("first.dat"), first_after)
                self.assertEqual(wd.read("second.dat"), second_after)
                self.assertEqual(sorted(set(wd.files()) - {"first.dat", "second.dat"}), left)
                for temporary in left:
                    self.assertTrue(second.gz.startswith(wd.read(temporary)))

    def test_interrupt_while_the_release_is_put_in_place(self):
        # Large enough that copying it into place takes a while. The interrupt
        # comes as soon as the installed file is seen to change.
        release = Release("kelvo.dat", compressible(128 * 1024 * 1024, 15))
        installed = self.wd.write("kelvo.dat", OLD)

        def installing(proc, out):
            try:
                return installed.stat().st_size != len(OLD) or installed.read_bytes() != OLD
            except OSError:
                return False

        server = self.serve(harness.manifest(release))
        server.serve_release(release)
        result = self.run_program(keep_stdin_open=True, timeout=100,
                                  events=[(installing, SIGINT)])
        self.assertEqual(result.rc, 1)
        # The interrupt may act at once or once the file is in place.
        self.assertIn("    Verifying... Digital signature is VALID.\n", result.out)
        self.assertTrue(result.out.endswith(ABORTED), result.out[-300:])
        problems = []
        content = installed.read_bytes()
        if content != release.payload:
            problems.append("the file is neither the old one nor the release: %d bytes, of which "
                            "the first %d are the release's"
                            % (len(content), common_prefix(content, release.payload)))
        # Decompression has ended: its input is gone; only NAME.tmp may remain.
        if "kelvo.dat.tmp.gz" in self.wd.files():
            problems.append("kelvo.dat.tmp.gz is still there")
        self.assertEqual(problems, [], "interrupted while installing")

    def test_interrupt_at_the_password_prompt_restores_the_terminal(self):
        # All of the settings, not only the echo: the prompt changes more than that.
        release = self.outdated("kelvo.dat", payload(3000, 16))
        # The manifest comes late, so the terminal is seen as the program found it.
        server = self.serve(harness.manifest(harness.PASSWORD_SECTION, release),
                            pieces=[1], delay=0.5)
        server.serve_release(release)
        with harness.PtySession(cwd=self.wd) as session:
            before = termios.tcgetattr(session.master)
            self.assertTrue(before[3] & termios.ECHO, "the terminal does not echo to begin with")
            session.expect("Password: ")
            deadline = time.monotonic() + 10
            while session.echo_enabled() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertFalse(session.echo_enabled(), "echo is on while the password is read")
            session.interrupt()
            rc = session.wait()
            after = termios.tcgetattr(session.master)
        # Read once the session has ended, so that the last bytes have been collected.
        output = session.output.decode("utf-8", "surrogateescape")
        self.assertEqual(rc, 1)
        self.assertEqual(after, before, "the terminal settings were not restored")
        rest = output[harness.banner_pattern().match(output).end():]
        self.assertText(rest, CONNECTING + CHECKING + "Password: " + ABORTED)
        self.assertEqual(server.requests_for(release.path), [])
        self.assertFiles(self.wd, {"kelvo.dat": OLD})


if __name__ == "__main__":
    unittest.main()
