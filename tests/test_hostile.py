"""Black-box tests of a run in a hostile setting: objects that someone who can
write to the folder plants at an entry's name, on its path or at its temporary
names; a named pipe swapped in while a release is put in place; the mode of
the temporary files and termination signals during the copy; a second run in
the same folder; a release that stops arriving, a file-size limit and a closed
standard output.

Whatever happens, the run ends, nothing outside the folder changes and each
installed file is either as it was or exactly the verified release. Device
nodes and small file systems need root, as in CI."""

import os
import resource
import shutil
import signal
import socket
import stat
import threading
import time
import unittest

import harness
from harness import (ANOTHER_RUN, CHECKING, CONNECTING, HostileCase, INVALID, OLD, OTHER, PROMPT,
                     Reply, SIGINT, VALID, VICTIM, compressible, mark_stopped_dots, not_installed,
                     payload, refused, snapshot, stopped_download, update_server, verified_report)

LEADS_OUT = "the name leads out of this folder"
NOT_REGULAR = "not a regular file"


# A run that meets a planted object ends in about a second; one that hangs on
# it is stopped here.
PLANTED_RUN_TIMEOUT = 15


# --------------------------------------------------------------------------
# Planted objects


class Scene:
    """The folder of a row, and a folder outside it with a victim file and a
    folder holding the entry's name."""

    def __init__(self, folder, outside):
        self.folder = folder
        self.outside = outside
        self.victim = outside / "victim.dat"
        self.victim.write_bytes(VICTIM)
        (outside / "data").mkdir()
        (outside / "data" / "kelvo.dat").write_bytes(OLD)


def link_inside(scene, path):
    (path.parent / "other.dat").write_bytes(OTHER)
    path.symlink_to("other.dat")


def link_out(scene, path):
    path.symlink_to(scene.victim)


def link_out_through_parent(scene, path):
    path.symlink_to(os.path.relpath(scene.victim, path.parent))


def dangling_link_out(scene, path):
    path.symlink_to(scene.outside / "absent.dat")


def dangling_link_inside(scene, path):
    path.symlink_to("absent.dat")


def named_pipe(scene, path):
    os.mkfifo(path)


def device_node(scene, path):
    # /dev/zero's numbers: endless to read, and it swallows whatever is written.
    os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 5))


def unix_socket(scene, path):
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(str(path))


def subfolder(scene, path):
    path.mkdir()


def folder_link_inside(scene, path):
    (path.parent / "real").mkdir()
    (path.parent / "real" / "kelvo.dat").write_bytes(OLD)
    path.symlink_to("real")


def folder_link_out(scene, path):
    path.symlink_to(scene.outside / "data")


def folder_link_out_through_parent(scene, path):
    path.symlink_to(os.path.relpath(scene.outside / "data", path.parent))


FOLLOWED, LEADING_OUT, NOT_A_FILE, ABSENT, REMOVED, IN_THE_WAY = (
    "followed", "leading out", "not a file", "absent", "removed", "in the way")

OBJECTS = {
    "link to a file inside": link_inside, "link to a file outside": link_out,
    "link out through ..": link_out_through_parent, "dangling link out": dangling_link_out,
    "dangling link inside": dangling_link_inside, "named pipe": named_pipe,
    "device node": device_node, "socket": unix_socket, "folder": subfolder,
    # Objects for the folder on an entry's path
    "folder linked inside": folder_link_inside, "folder linked outside": folder_link_out,
    "folder linked out through ..": folder_link_out_through_parent,
}


class PlantedObjectTest(HostileCase):

    def expected_report(self, outcome, release, valid, at):
        name, description = release.name, release.description
        if outcome == LEADING_OUT:
            return refused(name, description, LEADS_OUT)
        if outcome == NOT_A_FILE:
            return refused(name, description, NOT_REGULAR)
        if outcome == ABSENT:
            return not_installed(name, description)
        if outcome == IN_THE_WAY and at.endswith(".gz"):
            # The compressed copy is made before anything is fetched.
            return ("  %s (%s): old, latest version is %s\n    Downloading %s %s"
                    "    ERROR: Couldn't create '%s'\n\n"
                    % (name, description, release.version, name, release.version, at))
        if outcome == IN_THE_WAY:
            return harness.outdated_report(release) + "    ERROR: Couldn't create '%s'\n\n" % at
        verdict = VALID if valid else INVALID
        return verified_report(release, release.gz, len(release.payload), verdict) + "\n"

    def check_planted(self, label, name, at, outcome, receiver=None):
        """Plants the object `label` at `at` and runs with a valid and an
        invalid release of `name`. `receiver` is the file that a valid release
        reaches."""
        plant = OBJECTS[label]
        content = payload(3000, len(label))
        for valid in (True, False):
            with self.subTest(label, at=at, release="valid" if valid else "invalid"), \
                    self.fresh_folder(tmpfs=4 << 20) as wd, harness.Workdir() as outside:
                scene = Scene(wd.path, outside.path)
                if at != name and not name.startswith(at + "/"):
                    wd.write(name, OLD)
                plant(scene, wd.path / at)
                release = self.release(name, content, valid)
                inside_before = snapshot(wd.path)
                outside_before = snapshot(outside.path, times=True)
                with update_server(harness.manifest(release), release) as server:
                    result = self.run_program(timeout=PLANTED_RUN_TIMEOUT)

                self.assertEntries(snapshot(outside.path, times=True), outside_before,
                                   "outside the folder, something changed")
                expected = dict(inside_before)
                if outcome == REMOVED:
                    del expected[at]
                if receiver is not None and valid:
                    expected[receiver] = (stat.S_IFREG, release.payload)
                self.assertEntries(snapshot(wd.path), expected, "inside the folder")
                self.assertReports(result, self.expected_report(outcome, release, valid, at))
                fetched = outcome in (FOLLOWED, REMOVED) or outcome == IN_THE_WAY \
                    and not at.endswith(".gz")
                self.assertReleaseRequests(server, *([name] if fetched else []))

    def test_object_planted_at_the_name_or_on_its_path_is_followed_only_inside_to_a_file(self):
        rows = [
            ("link to a file inside", FOLLOWED, "other.dat"),
            ("link to a file outside", LEADING_OUT), ("link out through ..", LEADING_OUT),
            ("dangling link out", LEADING_OUT), ("dangling link inside", ABSENT),
            ("named pipe", NOT_A_FILE), ("device node", NOT_A_FILE), ("socket", NOT_A_FILE),
            ("folder", NOT_A_FILE),
            # These are planted at sub, on the path of sub/kelvo.dat.
            ("folder linked inside", FOLLOWED, "real/kelvo.dat"),
            ("folder linked outside", LEADING_OUT), ("folder linked out through ..", LEADING_OUT),
        ]
        for label, outcome, *receiver in rows:
            at = "sub" if label.startswith("folder linked") else "kelvo.dat"
            name = "sub/kelvo.dat" if at == "sub" else "kelvo.dat"
            self.check_planted(label, name, at, outcome, *receiver)

    def test_object_planted_at_a_temporary_name_is_removed_unopened(self):
        for suffix in (".tmp.gz", ".tmp"):
            for label in ("link to a file inside", "link to a file outside",
                          "link out through ..", "dangling link out", "dangling link inside",
                          "named pipe", "device node"):
                self.check_planted(label, "kelvo.dat", "kelvo.dat" + suffix, REMOVED,
                                   "kelvo.dat")
            # Only a folder stays: nothing can be made at its name.
            self.check_planted("folder", "kelvo.dat", "kelvo.dat" + suffix, IN_THE_WAY)


# --------------------------------------------------------------------------
# A named pipe swapped in while the release is put in place


class PipeIntruder(threading.Thread):
    """Someone else who keeps a named pipe of their own at `path` and feeds
    `content` to whoever opens it for reading. With `first` the pipe is there
    before the run; otherwise it replaces the run's own file once that shows.
    From then on, whenever the run removes the pipe or puts a file there, a
    new pipe goes in."""

    def __init__(self, path, content, first):
        super().__init__(daemon=True)
        self.path = str(path)
        self.content = content
        self.armed = first
        self.inode = None
        self.planted = 0
        self.fed = 0
        self.done = threading.Event()
        if first:
            self.plant()

    def plant(self):
        aside = self.path + ".intruder"
        os.mkfifo(aside, 0o666)
        self.inode = os.lstat(aside).st_ino
        os.rename(aside, self.path)  # in one step, also over the run's own file
        self.planted += 1

    def feed(self):
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return  # nobody reads it (yet), or it is gone
        try:
            info = os.fstat(fd)
            # Only the own pipe: a file of the run's is not the intruder's to write.
            if stat.S_ISFIFO(info.st_mode) and info.st_ino == self.inode:
                os.write(fd, self.content)  # within the pipe's buffer: never blocks
                self.fed += 1
        except OSError:
            pass  # the reader went away
        finally:
            os.close(fd)

    def run(self):
        deadline = time.monotonic() + harness.MAX_WAIT
        while not self.done.is_set() and time.monotonic() < deadline:
            try:
                info = os.lstat(self.path)
            except FileNotFoundError:
                info = None
            if info is None and self.armed or info is not None and stat.S_ISREG(info.st_mode):
                self.armed = True
                self.plant()
            elif info is not None and stat.S_ISFIFO(info.st_mode):
                self.feed()
            time.sleep(0.0005)

    def stop(self):
        self.done.set()
        self.join(10)


class TemporaryNameRaceTest(HostileCase):

    def test_named_pipe_at_the_decompressed_copy_never_brings_unsigned_bytes_in(self):
        # Large enough that decompressing it leaves time to swap the pipe in;
        # the release arrives in pieces, so the download leaves time as well.
        release = self.release("kelvo.dat", compressible(32 << 20, 90))
        unsigned = b"unsigned bytes from someone else\n" * 100
        for label, first in (("planted before the run", True),
                             ("swapped in for the run's own file", False)):
            with self.subTest(label), self.fresh_folder() as wd:
                wd.write("kelvo.dat", OLD)
                intruder = PipeIntruder(wd.path / "kelvo.dat.tmp", unsigned, first)
                intruder.start()
                try:
                    with update_server(harness.manifest(release), routes=[
                            (release.path, Reply(body=release.gz, pieces=[4096] * 8,
                                                 delay=0.05))]):
                        result = self.run_program(timeout=30)
                finally:
                    intruder.stop()
                content = wd.read("kelvo.dat")
                self.assertReleaseOrOld(
                    content, release, OLD, "kelvo.dat",
                    "; %s the intruder's bytes (its pipe planted %d times, read %d times); "
                    "stdout: %r" % ("it holds" if unsigned[:100] in content else "not",
                                    intruder.planted, intruder.fed, result.out[-300:]))
                self.assertEqual(result.rc, 0, result.out[-300:])


# --------------------------------------------------------------------------
# The run's own files and signals


class FolderWatch(threading.Thread):
    """Every name seen in a folder from its start to its stop, looked at
    again and again while a run goes on."""

    def __init__(self, folder):
        super().__init__(daemon=True)
        self.folder = folder
        self.seen = set()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                self.seen.update(os.listdir(self.folder))
            except OSError:
                pass  # moved on again: nothing of the run's can be there

    def stop(self):
        self.done.set()
        self.join()


class MovedFolderTest(HostileCase):

    def test_folder_moved_out_during_the_download_receives_no_temporary_file(self):
        # Another user of the folder moves the entry's folder out of the tree
        # while the release arrives. NAME.tmp.gz went with it, and what still
        # arrives goes there through its descriptor; no file is made there after.
        for args in ([], ["--replace"], ["--deltas"]):
            with self.subTest(args=args), self.fresh_folder():
                (self.wd.path / "sub").mkdir()
                release = self.outdated("sub/kelvo.dat", payload(30000, 66))
                deltas = "--deltas" in args
                path = (harness.UPDATE_DIR + "by-hash/%s.gz" % release.hash.lower()) if deltas else release.path
                away = self.wd.path.parent / (self.wd.path.name + "-away")
                away.mkdir()
                self.addCleanup(shutil.rmtree, away, True)
                watch = FolderWatch(away / "sub")
                server = self.serve(harness.manifest("objects=by-hash\n" if deltas else "", release), routes=[
                    (path, Reply(body=release.gz, pieces=[5000], delay=0.3))])

                def move_away(proc):
                    os.rename(self.wd.path / "sub", away / "sub")
                    watch.start()
                result = self.run_program("-q", *args, events=[(harness.on_request(server, path), move_away)])
                watch.stop()
                server.stop()  # the next row serves on the same port
                self.assertRun(result, 0, CONNECTING + CHECKING + harness.outdated_report(release)
                               + "    ERROR: Couldn't create 'sub/kelvo.dat.tmp'\n\n")
                self.assertLessEqual(watch.seen, {"kelvo.dat", "kelvo.dat.tmp.gz"})
                self.assertEqual(os.listdir(away / "sub"), ["kelvo.dat"])
                self.assertEqual((away / "sub" / "kelvo.dat").read_bytes(), OLD)
                self.assertFiles([])


class TemporaryFileModeTest(HostileCase):

    def test_temporary_file_is_private_whatever_the_mode_and_the_umask(self):
        release = self.release("kelvo.dat", payload(40000, 91))
        for mode, mask in ((0o644, 0o022), (0o666, 0o000), (0o755, 0o002)):
            with self.subTest(mode="%o" % mode, umask="%03o" % mask), self.fresh_folder() as wd:
                wd.write("kelvo.dat", OLD, mode)
                with update_server(harness.manifest(release),
                                   routes=[(release.path, Reply(body=release.gz,
                                                                stall_at=15000))]):
                    result = self.run_program(
                        keep_stdin_open=True, preexec=lambda: os.umask(mask),
                        events=[(harness.on_stdout("    Downloading kelvo.dat 2.0."), SIGINT)])
                self.assertEqual(result.rc, 1, result.out[-300:])
                # The interrupted download's file stays, with what had arrived.
                made = os.stat(wd.path / "kelvo.dat.tmp.gz").st_mode & 0o7777
                self.assertEqual("%o" % made, "600", "the mode of kelvo.dat.tmp.gz")
                self.assertEqual(os.stat(wd.path / "kelvo.dat").st_mode & 0o7777, mode)
                self.assertEqual(wd.read("kelvo.dat"), OLD)


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class HeldSignalTest(HostileCase):

    def test_termination_signal_during_the_copy_ends_the_run_once_the_release_is_in_place(self):
        # Large, so that the copy into place takes a while; it compresses
        # well, so the download is quick. The old file is of another size.
        release = self.release("kelvo.dat", compressible(128 << 20, 92))
        old = payload(3 << 20, 93)
        for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signum.name), self.fresh_folder() as wd:
                wd.write("kelvo.dat", old)
                with update_server(harness.manifest(release), release):
                    # "Verifying... " is flushed before the check; the copy follows it.
                    result = self.run_program(
                        keep_stdin_open=True, timeout=100, preexec=no_core_dumps,
                        events=[(harness.on_stdout("    Verifying... "),
                                 harness.repeat_signal(signum))])
                self.assertReleaseOrOld(wd.read("kelvo.dat"), release, old, "kelvo.dat")
                self.assertEqual(result.rc, -signum,
                                 "exit status %d, not death by %s; stdout: %r"
                                 % (result.rc, signum.name, result.out[-300:]))


# --------------------------------------------------------------------------
# Two runs at once


class ConcurrentRunTest(HostileCase):

    def test_second_run_in_the_same_folder_stops_before_any_request(self):
        release = self.release("kelvo.dat", payload(40000, 94))
        # where the second run starts, whether the first run holds it back
        rows = [("the same folder", None, True),
                ("the same folder through a link", "link", True),
                ("another folder", "other", False)]
        for label, start_in, held in rows:
            with self.subTest(label), self.fresh_folder() as wd, harness.Workdir() as elsewhere:
                wd.write("kelvo.dat", OLD)
                where = wd.path
                if start_in == "link":
                    where = elsewhere.path / "linked"
                    where.symlink_to(wd.path)
                elif start_in == "other":
                    where = elsewhere.path
                second = {}
                with update_server(harness.manifest(release),
                                   routes=[(release.path, Reply(body=release.gz,
                                                                stall_at=15000))]) as server:

                    def run_second(proc):
                        # The first run holds the folder while its download stalls.
                        second["before"] = (len(server.requests), snapshot(wd.path, times=True))
                        try:
                            second["result"] = harness.run([], cwd=where, timeout=15)
                        except harness.RunTimeout as error:
                            second["result"] = error
                        second["after"] = (len(server.requests), snapshot(wd.path, times=True))

                    first = self.run_program(keep_stdin_open=True, events=[
                        (harness.on_stdout("    Downloading kelvo.dat 2.0."), run_second),
                        (lambda proc, out: True, SIGINT)])
                result = second["result"]
                if isinstance(result, harness.RunTimeout):
                    self.fail("the second run went on beside the first: %s" % result)
                (asked, files), (asked_after, files_after) = second["before"], second["after"]
                if held:
                    self.assertRun(result, 1, ANOTHER_RUN)
                    self.assertEqual(asked_after, asked, "the second run sent requests")
                else:
                    self.assertRun(result, 0, CONNECTING + CHECKING
                                   + not_installed("kelvo.dat", "game data") + PROMPT)
                self.assertEntries(files_after, files, "the second run touched the folder")
                self.assertEqual(first.rc, 1, first.out[-300:])
                self.assertTrue(first.out.endswith(harness.ABORTED), first.out[-300:])
                self.assertEqual(wd.read("kelvo.dat"), OLD)


# --------------------------------------------------------------------------
# A release that stops arriving, and writes that fail


STALL_SECONDS = 3
TOO_SLOW = ("    Download failed, Operation too slow. Less than 1 bytes/sec transferred the "
            "last %d seconds.\n" % STALL_SECONDS)
FILE_SIZE_LIMIT = 16 * 1024


def file_size_limit():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))


class StalledReleaseTest(HostileCase):

    def test_release_that_stops_arriving_fails_after_the_limit_and_the_run_goes_on(self):
        release = self.release("stalled.dat", payload(40000, 95))
        following = self.release("next.dat", payload(2000, 96), description="next")
        cases = [
            ("headers, then nothing", {"stall_at": 0},
             harness.outdated_report(release, 0) + TOO_SLOW + "\n", OLD),
            ("part of the body, then nothing", {"stall_at": 15000},
             harness.outdated_report(release, 15000) + TOO_SLOW + "\n", OLD),
            ("a pause shorter than the limit", {"pieces": [15000], "delay": 1.0},
             harness.installed_report(release), release.payload),
        ]
        env = harness.clean_environ(KELVO_TEST_STALL_SECONDS=str(STALL_SECONDS))
        for label, reply_args, report, after in cases:
            with self.subTest(label), self.fresh_folder() as wd:
                wd.write("stalled.dat", OLD)
                wd.write("next.dat", OLD)
                with update_server(harness.manifest(release, following), following, routes=[
                        (release.path, Reply(body=release.gz, **reply_args))]):
                    try:
                        result = self.run_program(env=env, timeout=10 * STALL_SECONDS)
                    except harness.RunTimeout as error:
                        raise self.failureException(
                            "the stalled download did not end (a build without "
                            "KELVO_TEST_HOOKS=ON waits 120 s): %s" % error) from None
                self.assertReports(result, report, harness.installed_report(following))
                self.assertFiles({"stalled.dat": after, "next.dat": following.payload})


class FileSizeLimitTest(HostileCase):

    def test_release_beyond_the_file_size_limit_fails_and_the_run_goes_on(self):
        big = self.release("big.dat", payload(64 * 1024, 97), description="big")
        following = self.release("next.dat", payload(2000, 98), description="next")
        endless = payload(64 * 1024, 99)
        cases = [("larger than the limit", Reply(body=big.gz)),
                 ("endless", Reply(body=endless, framing="close", endless=True))]
        for label, reply in cases:
            with self.subTest(label), self.fresh_folder() as wd:
                wd.write("big.dat", OLD)
                wd.write("next.dat", OLD)
                with update_server(harness.manifest(big, following), following,
                                   routes=[(big.path, reply)]):
                    result = self.run_program(preexec=file_size_limit, timeout=30)
                marked, shown = mark_stopped_dots(result.out)
                result.stdout = marked.encode("utf-8", "surrogateescape")
                self.assertReports(result, stopped_download(big, "File too large") + "\n",
                                   harness.installed_report(following))
                # The download ends at the failed write, not long after it.
                self.assertLessEqual(shown, len(harness.dots(FILE_SIZE_LIMIT + (1 << 20))),
                                     "dots shown: the download went on long after the "
                                     "failed write")
                self.assertFiles({"big.dat": OLD, "next.dat": following.payload})


class ClosedOutputTest(HostileCase):

    def test_run_with_standard_output_closed_installs_the_release(self):
        release = self.release("kelvo.dat", payload(30000, 100))
        for args in (["-q"], ["-q", "-d"]):
            with self.subTest(" ".join(args)), self.fresh_folder() as wd:
                wd.write("kelvo.dat", OLD)
                with update_server(harness.manifest(release), release) as server:
                    result = self.run_program(*args, preexec=lambda: os.close(1))
                self.assertEqual(result.rc, 0, result.err[-500:])
                self.assertEntries(snapshot(wd.path), {"kelvo.dat": (stat.S_IFREG,
                                                                     release.payload)},
                                   "the folder after the run")
                self.assertReleaseRequests(server, "kelvo.dat")


if __name__ == "__main__":
    unittest.main()
