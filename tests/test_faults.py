"""Fault injection: a misbehaving update server, a working directory that runs
out of room or inodes, and interrupts in every state of a run. After each fault
the run reports it as the program defines and every installed file is either
untouched or wholly the verified release.

The tests that need a small file system mount a tmpfs and so must run as root;
without that they are skipped."""

import os
import resource
import threading
import unittest
from pathlib import Path

import harness
from harness import (ABORTED, CHECKING, CONNECTING, OLD, PROMPT, SIGINT, Release, Reply,
                     TmpfsWorkdir, comment_lines, common_prefix, compressible, dots, payload)


def free_bytes(path):
    stats = os.statvfs(str(path))
    return stats.f_bfree * stats.f_frsize


def available_bytes(path):
    """What is free for a user's writes, as the program's reserve counts it."""
    stats = os.statvfs(str(path))
    return stats.f_bavail * stats.f_frsize


MIB = 1024 * 1024


# --------------------------------------------------------------------------
# The update server misbehaves


class ManifestFaultTest(harness.BlackBoxCase):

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
            with self.subTest(name), self.fresh_folder() as wd:
                wd.write("first.dat", OLD)
                wd.write("second.dat", OLD)
                result, server = self.run_with(text, [first, second])
                self.assertRun(result, 0, CONNECTING + CHECKING + report + PROMPT)
                self.assertFiles(files)
                self.assertEqual(server.requests_for(second.path), [],
                                 "a section after the NUL byte was read")

    def test_manifest_of_forty_megabytes(self):
        release = self.outdated("kelvo.dat", payload(3000, 6))
        text = comment_lines(40 * 1024 * 1024).encode() + harness.manifest(release)
        result, _ = self.run_with(text, [release], timeout=100)
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(release)
                       + PROMPT)
        self.assertFiles({"kelvo.dat": release.payload})


class ReleaseFaultTest(harness.BlackBoxCase):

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
            with self.subTest(name), self.fresh_folder() as wd:
                wd.write("broken.dat", OLD)
                wd.write("good.dat", OLD)
                result, _ = self.run_with(harness.manifest(broken, good), [good],
                                          routes=harness.served(broken, **reply_args))
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.outdated_report(broken, received) + failure + "\n"
                               + harness.installed_report(good) + PROMPT)
                self.assertFiles({"broken.dat": OLD, "good.dat": good.payload})

    def test_release_cut_where_its_output_fills_the_readers_buffer_is_not_installed(self):
        # 256 KiB is one fill of the reader's output: a cut that leaves the
        # whole output of the release but not the end of its member used to
        # pass as a release that was complete.
        edge = Release("edge.dat", b"0123456789abcdef" * 16384, "2.0", "edge")
        good = Release("good.dat", payload(5000, 8), "2.1", "good")
        for name, received in (("without its trailer", len(edge.gz) - 8),
                               ("one byte short", len(edge.gz) - 1)):
            with self.subTest(name), self.fresh_folder() as wd:
                wd.write("edge.dat", OLD)
                wd.write("good.dat", OLD)
                result, _ = self.run_with(harness.manifest(edge, good), [good],
                                          routes=harness.served(edge, framing="close",
                                                                drop_at=received))
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.outdated_report(edge, received)
                               + "    ERROR: Couldn't decompress 'edge.dat.tmp.gz'\n\n"
                               + harness.installed_report(good) + PROMPT)
                self.assertFiles({"edge.dat": OLD, "good.dat": good.payload})


# --------------------------------------------------------------------------
# The working directory cannot take the update


class FullFileSystemTest(harness.BlackBoxCase):

    def run_on_tmpfs(self, release, installed, size, inodes=None, args=()):
        wd = TmpfsWorkdir(size, inodes)
        self.addCleanup(wd.cleanup)
        wd.write(release.name, installed)
        free = free_bytes(wd.path)
        result, _ = self.run_with(harness.manifest(release), [release], args=args, cwd=wd)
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
        full = "      Reason: No space left on device\n"
        cases = [
            # The download fits, but inflates far past the free space.
            ("gzip bomb", bomb, 256 * 1024, None,
             harness.outdated_report(bomb) + "    ERROR: Couldn't write 'kelvo.dat.tmp'\n", full),
            # NAME.tmp fits, but not a second copy of it in NAME; the line names the cause.
            ("installing", roomy, 512 * 1024, None,
             harness.installed_report(roomy)[:-1]
             + "    ERROR: Not enough room to update kelvo.dat (No space left on device).\n", ""),
            # Inodes for NAME alone, then for one more file.
            ("no inode for NAME.tmp.gz", big, 1024 * 1024, 2,
             downloading + "    ERROR: Couldn't create 'kelvo.dat.tmp.gz'\n", full),
            ("no inode for NAME.tmp", roomy, 1024 * 1024, 3,
             harness.outdated_report(roomy) + "    ERROR: Couldn't create 'kelvo.dat.tmp'\n", full),
        ]
        self.assertGreater(len(roomy.payload), 4 * len(roomy.gz))
        for name, release, size, inodes, report, cause in cases:
            # --verbose adds the cause under the line, and changes nothing else.
            for args, expected in (([], report), (["-v"], report + cause)):
                with self.subTest(name, args=args):
                    wd, free, result = self.run_on_tmpfs(release, OLD, size, inodes, args)
                    self.assertRun(result, 0, CONNECTING + CHECKING + expected + "\n" + PROMPT)
                    self.assertFiles({"kelvo.dat": OLD}, wd)
                    self.assertEqual(free_bytes(wd.path), free, "the space was not given back")


# --------------------------------------------------------------------------
# No descriptor left


NO_DESCRIPTOR_FOR_THE_MANIFEST = \
    "\rError: Cannot connect to the update server (too many open files).\n"


class DescriptorLimitTest(harness.BlackBoxCase):

    def test_a_descriptor_limit_is_reported_as_such_and_never_as_a_connection_failure(self):
        # Each limit runs out at another of the run's opens (the server's
        # socket among them): whichever it is, the line or the reason under
        # it says that no descriptor was left, and the installed file stays
        # as it was.
        release = Release("kelvo.dat", payload(3000, 14), "2.0", "game data")
        limits = {}
        for limit in range(4, 16):
            with self.subTest(limit=limit), harness.Workdir() as wd:
                wd.write(release.name, OLD)

                def descriptors(limit=limit):
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
                # A line that keeps its exact text gives its cause under --verbose.
                # The leak check of a sanitized build needs descriptors of its
                # own at the end, which these limits leave it none of.
                sanitizer = os.environ.get("ASAN_OPTIONS", "")
                env = harness.clean_environ(ASAN_OPTIONS=(sanitizer + ":" if sanitizer else "") + "detect_leaks=0")
                result, _ = self.run_with(harness.manifest(release), [release], args=["-v"], cwd=wd,
                                          preexec=descriptors, env=env)
                shown = self.splitBanner(result)
                if "Error connecting to update server" in shown:
                    self.fail("limit %d: a connection failure\n%s" % (limit, shown))
                installed = wd.read(release.name)
                if installed == release.payload:
                    self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(release)
                                   + PROMPT)
                    limits[limit] = "updated"
                    continue
                self.assertEqual(installed, OLD, "limit %d" % limit)
                self.assertIn("too many open files", shown.lower(), "limit %d" % limit)
                if NO_DESCRIPTOR_FOR_THE_MANIFEST in shown:
                    self.assertRun(result, 1, CONNECTING + NO_DESCRIPTOR_FOR_THE_MANIFEST)
                    limits[limit] = "manifest"
        # Some limit leaves no descriptor for the manifest's connection, and
        # a higher one is enough for the whole run.
        self.assertIn("manifest", limits.values(), limits)
        self.assertIn("updated", limits.values(), limits)


class KeptRoomTest(harness.BlackBoxCase):
    """What a run keeps of a release on a file system keeps its reserve free
    (the larger of 1% of its size and 16 MiB; on these small ones, 16 MiB):
    the part of a broken download and the copy of the installed file that a
    delta is decoded against."""

    def test_a_part_is_kept_only_while_its_file_system_keeps_the_reserve(self):
        # The state folder on a file system of 24 MiB, 8 MiB above its
        # reserve; the install folder elsewhere, so that the part is a copy.
        release = Release("kelvo.dat", payload(10 * MIB, "large"), "2.0", "game data")
        path = harness.UPDATE_DIR + "by-hash/%s.gz" % release.hash.lower()
        text = harness.manifest("objects=by-hash\n", release)
        # (what, where the download breaks, what others write there after, whether it is kept)
        for label, cut, filler, kept in [
                ("a part that leaves the reserve free", 3 * MIB, 0, True),
                ("a part that would eat into the reserve", 9 * MIB, 0, False),
                ("a part whose file system has less than its reserve free since", 3 * MIB, 6 * MIB, True)]:
            with self.subTest(label), self.fresh_folder(), harness.Workdir() as place, \
                    harness.small_file_system(place.path / "fs", 24 * MIB, reserve=True) as disk:
                state = disk / "state"
                state.mkdir(mode=0o700)
                env = harness.clean_environ(STATE_DIRECTORY=str(state))
                self.wd.write(release.name, OLD)
                result, _ = self.run_with(text, args=["-q", "--deltas"], env=env,
                                          routes=[(path, Reply(body=release.gz, drop_at=cut))])
                self.assertIn("Download failed, transfer closed with", result.out)
                parts = list(Path(harness.state_folder(self.wd.path, env)).glob("part-*"))
                self.assertEqual([p.stat().st_size for p in parts], [cut] if kept else [])
                self.assertGreaterEqual(free_bytes(disk), 16 * MIB)
                if filler:
                    (disk / "filler").write_bytes(bytes(filler))
                result, server = self.run_with(text, args=["-q", "--deltas"], env=env,
                                               routes=[(path, Reply(body=release.gz))])
                self.assertEqual(result.rc, 0, result.out)
                self.assertEqual([r.header("Range") for r in server.requests_for(path)],
                                 ["bytes=%d-" % cut if kept and not filler else None])
                self.assertFiles({release.name: release.payload})
                self.assertEqual(list(Path(harness.state_folder(self.wd.path, env)).glob("part-*")), [])

    def test_a_delta_whose_copy_of_the_installed_file_would_break_the_reserve_is_not_taken(self):
        # On 24 MiB, an installed file of 5 MiB leaves 3 MiB above the
        # reserve: the delta comes, but no copy of the file to decode it against.
        if harness.ZSTD is None:
            self.skipTest("the zstd program, which makes the deltas, is not installed")
        base = payload(5 * MIB, "installed")
        no_room = "going on would leave less than 16 MiB free on the file system"
        for label, content, updated, ending in [
                ("the full release fits", payload(512 * 1024, "small"), True,
                 "    Downloaded %d bytes (#KB/sec), inflated to %d bytes.\n"
                 "    Verifying... Digital signature is VALID.\n"),
                ("the full release does not fit either", payload(2 * MIB, "larger"), False,
                 "    ERROR: Couldn't write 'kelvo.dat.tmp', %s.\n" % no_room)]:
            with self.subTest(label), self.fresh_folder(tmpfs=24 * MIB, reserve=True) as wd:
                release = self.outdated("kelvo.dat", content, old=base)
                text, routes, delta = harness.delta_offer(base, release)
                watch = FreeRoomWatch(wd.path)
                watch.start()
                result, _ = self.run_with(text.encode(), args=["-q", "--deltas"], routes=routes)
                watch.stop()
                if "%d" in ending:
                    ending %= (len(release.gz), len(content))
                self.assertRun(result, 0, CONNECTING + CHECKING + harness.old_line(release)
                               + harness.downloading(release, len(delta))
                               + "    Delta failed (%s); downloading the full release.\n" % no_room
                               + harness.downloading(release, len(release.gz)) + ending + "\n")
                self.assertFiles({release.name: content if updated else base}, wd)
                self.assertGreaterEqual(watch.least, 16 * MIB, "the reserve was eaten into")


class FreeRoomWatch(threading.Thread):
    """The least room that a file system had free for users from its start
    to its stop, looked at again and again while a run goes on."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.least = available_bytes(path)
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.least = min(self.least, available_bytes(self.path))

    def stop(self):
        self.done.set()
        self.join()


# --------------------------------------------------------------------------
# Interrupts


class InterruptTest(harness.BlackBoxCase):

    def test_interrupt_in_each_state_of_a_run(self):
        first = Release("first.dat", payload(3000, 14), "1.1", "first")
        second = Release("second.dat", payload(40000, 15), "1.2", "second")
        shown = "    Downloading second.dat 1.2.."
        both = harness.manifest(first, second)
        cases = [
            # name, manifest reply, second release reply, trigger, expected stdout,
            # contents of first.dat and second.dat afterwards, temporary files left
            ("connecting", Reply(silent=True), {}, "manifest", CONNECTING + ABORTED,
             OLD, OLD, []),
            ("connecting, part of the manifest received", Reply(body=both, stall_at=400), {},
             "manifest", CONNECTING + ABORTED, OLD, OLD, []),
            ("connecting, some comment lines received",
             Reply(body=b"; x\n" * 1000, stall_at=2000), {}, "manifest",
             CONNECTING + ABORTED, OLD, OLD, []),
            # The interrupted download's file stays, holding a prefix of the body.
            ("downloading the second file", Reply(body=both), {"stall_at": 15000}, shown,
             CONNECTING + CHECKING + harness.installed_report(first)
             + "  second.dat (second): old, latest version is 1.2\n" + shown + ABORTED,
             first.payload, OLD, ["second.dat.tmp.gz"]),
            ("downloading the first file", Reply(body=harness.manifest(second, first)),
             {"stall_at": 15000}, shown,
             CONNECTING + CHECKING + "  second.dat (second): old, latest version is 1.2\n"
             + shown + ABORTED, OLD, OLD, ["second.dat.tmp.gz"]),
            ("at the closing prompt", Reply(body=both), {}, "stdin",
             CONNECTING + CHECKING + harness.installed_report(first)
             + harness.installed_report(second) + PROMPT + ABORTED,
             first.payload, second.payload, []),
        ]
        for (name, manifest_reply, second_args, when, expected, first_after, second_after,
             left) in cases:
            with self.subTest(name), self.fresh_folder() as wd:
                wd.write("first.dat", OLD)
                wd.write("second.dat", OLD)
                server = harness.update_server(manifest_reply, first,
                                               routes=harness.served(second, **second_args))
                # "Connecting..." must be on show while the manifest transfer hangs.
                trigger = {"manifest": harness.all_of(
                               harness.on_request(server, harness.MANIFEST_PATH),
                               harness.on_stdout(CONNECTING)),
                           "stdin": harness.waiting_for_stdin()}.get(when)
                with server:
                    result = self.run_program(keep_stdin_open=True, timeout=30,
                                              events=[(trigger or harness.on_stdout(when), SIGINT)])
                self.assertRun(result, 1, expected)
                self.assertFiles({"first.dat": first_after, "second.dat": second_after,
                                  **dict.fromkeys(left)})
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

        self.serve(harness.manifest(release), release)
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


if __name__ == "__main__":
    unittest.main()
