"""Black-box tests of an install that is cut off and of what the next runs make
of it: a crash at each system call that changes the folder, SIGKILL at moments
of a large copy, termination signals that arrive during the copy, the folder's
lock, names that reach one file twice or a set-ID or another user's file
through a link, install records that someone else planted or a staged release
that another user of the folder took away and put back, and --replace.

After any crash the next run, even one that cannot reach the server, leaves
each installed file either as it was or wholly the verified release, and a run
that can reach it leaves the release and nothing else. strace (for the crashes
at a chosen call) and root (for other owners, capabilities and ACLs) are
needed by some of these tests, which are skipped without them."""

import contextlib
import fcntl
import json
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

import harness
# load_tests: CTest runs this module's tests in shares side by side (tests/CMakeLists.txt).
from harness import (ANOTHER_RUN, CHECKING, CONNECTING, HostileCase, OLD, PROMPT, Release, Reply,
                     compressible, load_tests, nobody, old_only, payload, refused, snapshot,
                     up_to_date, update_server, wrapped_binary)

STRACE = shutil.which("strace")
NAME = "kelvo.dat"
# The install record, in the install folder's private state folder.
RECORD = "install"
UNREACHABLE = CONNECTING + harness.connect_error(7)


def completing(name):
    return "Completing the interrupted update of %s.\n" % name


def waiting(name):
    return "An interrupted update of %s waits to be completed.\n" % name


def foreign_record(reason):
    return "Removed an install record that is not this updater's own (%s).\n" % reason


# The calls that change a file or the folder (and openat, which creates);
# names that a machine lacks never show in its trace.
CHANGING_CALLS = ("write", "pwrite64", "writev", "copy_file_range", "fsync", "fdatasync",
                  "rename", "renameat", "renameat2", "unlink", "unlinkat", "ftruncate",
                  "fchmod", "fchown", "fsetxattr", "fallocate", "linkat", "openat")
# At most this many crash points per call before the release is verified,
# and after; taken evenly from the calls of a run that was not cut off.
POINTS_BEFORE, POINTS_AFTER = 2, 8

# Numbers of system calls in /proc/PID/syscall, by machine.
SYSCALL_NUMBERS = {"x86_64": {"copy_file_range": "326", "write": "1"},
                   "aarch64": {"copy_file_range": "285", "write": "64"}}


def need_root(what):
    if os.geteuid() != 0:
        raise unittest.SkipTest("%s needs root" % what)


def need_strace():
    if STRACE is None:
        raise unittest.SkipTest("strace is not installed (scripts/install-deps.sh --test)")
    # A container may forbid ptrace.
    probe = subprocess.run([STRACE, "-o", "/dev/null", "true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=30)
    if probe.returncode != 0:
        raise unittest.SkipTest("strace cannot trace here: %s"
                                % probe.stderr.decode(errors="replace").strip()[-200:])


def evenly(items, most):
    """At most `most` of `items`, spread evenly from the first to the last."""
    if len(items) <= most:
        return list(items)
    if most == 1:
        return [items[-1]]
    return [items[round(i * (len(items) - 1) / (most - 1))] for i in range(most)]


TRACE_LINE = re.compile(r"^(?:\d+ +)?(\w+)\(")


def verified(call, line):
    """Whether a traced call writes out "Downloaded", after which the
    release is verified and put in place."""
    return call == "write" and re.match(r"1(<[^>]*>)?,", line.split("(", 1)[1]) is not None \
        and "Downloaded" in line


def looks_for_the_record(call, line):
    return '"%s"' % RECORD in line


def record_of(folder):
    """Where a run in `folder` keeps its install record."""
    return Path(harness.state_folder(folder)) / RECORD


def calls_of_a_run(trace, since=verified):
    """The changing calls of a strace log, each with the numbers (counted
    from 1, as strace's when= counts) of its calls before the first call
    that `since` picks, and from that one on."""
    seen, before, after = {}, {}, {}
    started = False
    for line in trace.splitlines():
        match = TRACE_LINE.match(line)
        if match is None:
            continue
        call = match.group(1)
        started = started or since(call, line)
        if call not in CHANGING_CALLS:
            continue
        seen[call] = seen.get(call, 0) + 1
        (after if started else before).setdefault(call, []).append(seen[call])
    return {call: (before.get(call, []), after.get(call, [])) for call in seen}


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class CrashCase(HostileCase):
    """An update that is cut off, then a run without the server and one with it."""

    def release_and_old(self, size, seed):
        # Large, but it compresses well: the download is quick and small.
        release = Release(NAME, compressible(size, seed), "2.0", "game data")
        return release, payload(1 << 20, seed + 1)

    def crash_before_the_copy(self, release, old):
        """A Scene of the update of `release` killed as its copy starts."""
        need_strace()
        scene = Scene(self.wd.path)
        installed = scene.folder / release.name
        installed.parent.mkdir(parents=True)
        installed.write_bytes(old)
        with update_server(harness.manifest(release), release), \
                wrapped_binary(STRACE, "-f", "-o", "/dev/null", "-e",
                               "inject=copy_file_range:error=EINTR:signal=KILL:when=1"):
            crashed = self.run_program(cwd=scene.folder, timeout=60)
        self.assertEqual(crashed.rc, -signal.SIGKILL, crashed.out[-300:])
        # Nothing of the record in the install folder, whose other users could reach it.
        self.assertFiles({release.name: old, release.name + ".tmp": release.payload},
                         scene.folder)
        self.assertEqual("%o" % stat.S_IMODE(os.stat(scene.record).st_mode), "600",
                         "the mode of the record")
        head, fields = read_record(scene.record)
        self.assertEqual(head, "kelvo-install-v2")
        info = os.stat(installed)
        staged = os.stat(scene.folder / (release.name + ".tmp"))
        self.assertEqual({key: fields.get(key) for key in ("name", "device", "inode", "hash",
                                                            "staged-device", "staged-inode")},
                         {"name": release.name, "device": str(info.st_dev),
                          "inode": str(info.st_ino), "hash": release.hash,
                          "staged-device": str(staged.st_dev),
                          "staged-inode": str(staged.st_ino)}, "the record's fields")
        self.assertEqual(fields.get("signature", "").lower(), release.signature)
        self.assertRegex(fields.get("mode", ""), r"^0?[0-7]+$")
        self.assertRegex(fields.get("size", ""), r"^\d+$")
        return scene

    def check_next_runs(self, row, release, old, folder=None):
        """What the runs after a crash in `folder` (self.wd's) must leave."""
        folder = self.wd.path if folder is None else folder
        installed = folder / NAME
        left = set(harness.entries(folder))
        record = record_of(folder)
        recorded = record.exists()
        unfinished = installed.read_bytes()
        second = self.run_program(cwd=folder, timeout=60)
        content = installed.read_bytes()
        problems = []
        if content not in (old, release.payload):
            problems.append("%s is torn after the run without the server: %d bytes, of which "
                            "the first %d are the release's"
                            % (NAME, len(content), harness.common_prefix(content, release.payload)))
        shown = self.splitBanner(second)
        expected = UNREACHABLE
        if recorded and NAME + ".tmp" in left:
            expected = completing(NAME) + UNREACHABLE
        if shown != expected or second.rc != 1:
            problems.append("the run without the server (crash left %s; %s %s):\n%s\nstatus %d"
                            % (sorted(left), NAME, "was the release" if unfinished ==
                               release.payload else "was not the release",
                               harness.describe_difference(expected, shown), second.rc))
        if recorded and content != release.payload:
            problems.append("the crash left an install record, yet %s is not the release after "
                            "the next run" % NAME)
        # A record that a crash left before its rename is gone as well.
        stays = set(harness.entries(folder)) - {NAME, NAME + ".tmp.gz", NAME + ".tmp"}
        if stays:
            problems.append("after the run without the server the folder holds %s"
                            % sorted(stays))
        with update_server(harness.manifest(release), release):
            third = self.run_program(cwd=folder, timeout=60)
        reports = (harness.installed_report(release), up_to_date(release))
        shown = harness.normalize_speed(self.splitBanner(third))
        if third.rc != 0 or shown not in (CONNECTING + CHECKING + r + PROMPT for r in reports):
            problems.append("the run with the server: status %d, stdout %r"
                            % (third.rc, shown[-400:]))
        if record.exists():
            problems.append("the install record stays after the run with the server")
        if harness.entries(folder) != [NAME] or installed.read_bytes() != release.payload:
            problems.append("after the run with the server the folder holds %s, %s %s"
                            % (harness.entries(folder), NAME, "the release"
                               if installed.read_bytes() == release.payload
                               else "not the release"))
        if problems:
            self.fail("%s:\n  %s" % (row, "\n  ".join(problems)))


# --------------------------------------------------------------------------
# A crash at a system call


# How the release is put in place: the updater's arguments, and strace's
# (which refuse copy_file_range as across file systems, so that the copy goes
# by 16 KiB reads and writes).
MODES = [("copied by the file system", [], []),
         ("copied by reads and writes", [], ["-e", "inject=copy_file_range:error=EXDEV"]),
         ("renamed into place (--replace)", ["--replace"], [])]


class TracedRunCase(CrashCase):

    def traced_run(self, release, old, args, strace_args, plant=None):
        """The strace log (with the paths of descriptors) of a run that was not
        cut off, and the folder it ran in (which is gone by then). `plant`
        puts the installed file in place instead of a plain copy of `old`."""
        with self.fresh_folder() as wd, tempfile.TemporaryDirectory() as logs:
            (plant or (lambda wd: wd.write(release.name, old)))(wd)
            log = Path(logs) / "trace"
            # Named while the folder is there: its device and inode name it.
            self.traced_state = os.path.realpath(harness.state_folder(wd.path))
            with update_server(harness.manifest(release), release), \
                    wrapped_binary(STRACE, "-f", "-y", "-o", log, *strace_args):
                result = self.run_program(*args, timeout=60)
            self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(release)
                           + PROMPT)
            return log.read_text(), os.path.realpath(wd.path)


def crash_points(calls, strace_args):
    """(call, its number, how many there were) for each crash point of a run."""
    for call, (before, after) in sorted(calls.items()):
        if strace_args and call == "copy_file_range":
            continue  # refused in that mode: a crash there is the first mode's
        for number in evenly(before, POINTS_BEFORE) + evenly(after, POINTS_AFTER):
            yield call, number, len(before) + len(after)


class CrashAtEachCallTest(TracedRunCase):

    def crash_at(self, row, call, number, args, strace_args, folder):
        """A run in `folder` that strace kills as it makes the call."""
        inject = "inject=%s:error=EINTR:signal=KILL:when=%d" % (call, number)
        with wrapped_binary(STRACE, "-f", "-o", "/dev/null", *strace_args, "-e", inject):
            crashed = self.run_program(*args, cwd=folder, timeout=60)
        self.assertEqual(crashed.rc, -signal.SIGKILL, "%s: the run was not killed (status %d); "
                         "stdout %r" % (row, crashed.rc, crashed.out[-300:]))

    def test_crash_at_any_call_leaves_the_old_file_or_the_release_and_the_next_runs_finish(self):
        need_strace()
        release, old = self.release_and_old(4 << 20, 200)
        for mode, args, strace_args in MODES:
            calls = calls_of_a_run(self.traced_run(release, old, args, strace_args)[0])
            for call, number, count in crash_points(calls, strace_args):
                row = "%s, killed at %s #%d (of %d)" % (mode, call, number, count)
                with self.subTest(row), self.fresh_folder() as wd:
                    wd.write(NAME, old)
                    with update_server(harness.manifest(release), release):
                        self.crash_at(row, call, number, args, strace_args, wd.path)
                    self.check_next_runs(row, release, old)

    def test_crash_while_replacing_another_users_set_id_file_keeps_its_owner_mode_and_attributes(
            self):
        need_strace()
        need_root("files of another owner")
        uid, gid = nobody()
        release, old = self.release_and_old(4 << 20, 202)

        def plant(wd):
            path = wd.write(NAME, old)
            os.chown(path, uid, gid)
            path.chmod(0o4750)  # after the chown, which clears it
            try:
                os.setxattr(path, "user.kelvo-test", b"kept")
            except OSError as error:
                self.skipTest("no extended attributes here: %s" % error)

        def standing(wd):
            path = wd.path / NAME
            info = os.stat(path)
            return info.st_uid, info.st_gid, "%o" % stat.S_IMODE(info.st_mode), attributes(path)

        calls = calls_of_a_run(self.traced_run(release, old, ["--replace"], [], plant)[0])
        for call, number, count in crash_points(calls, []):
            row = "replacing, killed at %s #%d (of %d)" % (call, number, count)
            with self.subTest(row), self.fresh_folder() as wd:
                plant(wd)
                before = standing(wd)
                # The set-ID bits come only once the release is in place: a
                # crash just then leaves it there without them, never more.
                uid, gid, mode, kept = before
                unprivileged = (uid, gid, "%o" % (int(mode, 8) & ~0o6000), kept)
                with update_server(harness.manifest(release), release):
                    self.crash_at(row, call, number, ["--replace"], [], wd.path)
                left = standing(wd)
                replaced = wd.read(NAME) == release.payload
                self.assertIn(left, (before, unprivileged) if replaced else (before,),
                              "%s: what the crash left" % row)
                self.check_next_runs(row, release, old)
                self.assertEqual(standing(wd), left, "%s: after the next runs" % row)

    def test_crash_while_an_interrupted_update_is_completed_leaves_it_to_the_next_run(self):
        need_strace()
        release, old = self.release_and_old(4 << 20, 201)
        for mode, _, strace_args in MODES[:2]:
            with self.fresh_folder(), tempfile.TemporaryDirectory() as logs:
                scene = self.crash_before_the_copy(release, old)
                log = Path(logs) / "trace"
                with wrapped_binary(STRACE, "-f", "-o", log, *strace_args):
                    result = self.run_program(cwd=scene.folder, timeout=60)
                self.assertRun(result, 1, completing(NAME) + UNREACHABLE)
                calls = calls_of_a_run(log.read_text(), since=looks_for_the_record)
            for call, number, count in crash_points(calls, strace_args):
                row = "completing, %s, killed at %s #%d (of %d)" % (mode, call, number, count)
                with self.subTest(row), self.fresh_folder():
                    scene = self.crash_before_the_copy(release, old)
                    self.crash_at(row, call, number, [], strace_args, scene.folder)
                    self.check_next_runs(row, release, old, scene.folder)


# --------------------------------------------------------------------------
# What is flushed, and when


TRACED_CALL = re.compile(r"^(?:\d+ +)?(\w+)\((.*)\) += (-?\d+)")
# Calls that change a file's bytes, size, room, mode, owner or attributes.
FILE_CHANGES = ("write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "fallocate",
                "fchmod", "fchown", "fsetxattr", "fremovexattr")
RENAMES = ("rename", "renameat", "renameat2")
UNLINKS = ("unlink", "unlinkat")


@dataclass
class Call:
    name: str
    paths: list      # the paths of the descriptors among its arguments, in order
    names: list      # its quoted arguments
    result: int


def traced_calls(trace):
    calls = []
    for line in trace.splitlines():
        match = TRACED_CALL.match(line)
        if match:
            name, args, result = match.groups()
            calls.append(Call(name, re.findall(r"\d+<([^>]*)>", args),
                              re.findall(r'"([^"]*)"', args), int(result)))
    return calls


def changes(path):
    """A call that changes the file at `path` (copy_file_range: its target)."""
    def match(call):
        if call.name == "copy_file_range":
            return len(call.paths) > 1 and call.paths[1] == path
        return call.name in FILE_CHANGES and call.paths[:1] == [path]
    return match


def flushes(path):
    return lambda call: call.name in ("fsync", "fdatasync") and call.paths[:1] == [path]


def renames(old, new):
    return lambda call: call.name in RENAMES and call.result == 0 and \
        [os.path.basename(n) for n in call.names] == [old, new]


def removes(name):
    return lambda call: call.name in UNLINKS and call.result == 0 and \
        [os.path.basename(n) for n in call.names] == [name]


def find(calls, match, after=-1, before=None, last=False):
    """The index of the first (or last) call that matches strictly between
    `after` and `before`, or None."""
    end = len(calls) if before is None else before
    found = [i for i in range(after + 1, end) if match(calls[i])]
    return (found[-1] if last else found[0]) if found else None


def flushed_in_order(calls, folder, state, name, replaced):
    """What is not flushed where a later step relies on it, in words. The
    record lives in the state folder `state` of the install folder `folder`,
    NAME.tmp beside NAME."""
    installed = os.path.join(folder, name)
    tmp = installed + ".tmp"
    base = os.path.basename(name)
    beside = os.path.dirname(installed)
    record_tmp = os.path.join(state, RECORD + ".tmp")
    missing = []

    def between(what, match, after, before):
        if after is None or before is None or find(calls, match, after, before) is None:
            missing.append(what)

    if replaced:
        rename = find(calls, renames(base + ".tmp", base))
        between("%s.tmp flushed after its last change and before it is renamed over %s"
                % (name, name), flushes(tmp),
                find(calls, changes(tmp), before=rename, last=True) if rename else None, rename)
        between("the folder of %s flushed after the rename" % name, flushes(beside), rename,
                len(calls))
        return missing
    first = find(calls, changes(installed))
    last = find(calls, changes(installed), last=True)
    between("%s.tmp flushed before %s changes" % (name, name), flushes(tmp),
            find(calls, changes(tmp), before=first, last=True) if first else None, first)
    placed = find(calls, renames(RECORD + ".tmp", RECORD))
    between("%s.tmp flushed before it is renamed to %s" % (RECORD, RECORD), flushes(record_tmp),
            find(calls, changes(record_tmp), before=placed, last=True) if placed else None,
            placed)
    between("the record in place and the state folder flushed before %s changes" % name,
            flushes(state), placed, first if placed is not None and first is not None
            and placed < first else None)
    gone = find(calls, removes(base + ".tmp"), after=last if last is not None else -1)
    between("%s flushed after its copy and before %s.tmp goes" % (name, name),
            flushes(installed), last, gone)
    record_gone = find(calls, removes(RECORD), after=gone if gone is not None else -1)
    between("the folder of %s flushed after %s.tmp goes and before the record goes"
            % (name, name), flushes(beside), gone, record_gone)
    between("the state folder flushed after the record goes", flushes(state), record_gone,
            len(calls))
    return missing


class FlushOrderTest(TracedRunCase):

    def test_each_step_is_on_disk_before_a_later_one_relies_on_it(self):
        need_strace()
        release, old = self.release_and_old(1 << 20, 205)
        # In a subfolder, NAME.tmp's removal is a step of that folder, and the
        # record's one of the install folder's state folder.
        deeper = Release("data/" + NAME, release.payload, "2.0", "game data")
        for mode, args, strace_args in MODES:
            for entry in (release, deeper):
                with self.subTest(mode, name=entry.name):
                    trace, folder = self.traced_run(entry, old, args, strace_args)
                    missing = flushed_in_order(traced_calls(trace), folder, self.traced_state,
                                               entry.name, "--replace" in args)
                    self.assertEqual(missing, [], "%s, %s: the steps of the install"
                                     % (mode, entry.name))


# --------------------------------------------------------------------------
# SIGKILL at a moment of the copy


class KillDuringTheCopyTest(CrashCase):

    def test_kill_at_moments_of_a_large_copy_leaves_the_old_file_or_the_release(self):
        release, old = self.release_and_old(64 << 20, 210)

        def grown(proc, out):
            # The copy has begun once the installed file is no longer its old size.
            try:
                return os.stat(self.wd.path / NAME).st_size != len(old)
            except OSError:
                return False

        # "Verifying... " is written out before the check; the copy follows it.
        verifying = harness.on_stdout("    Verifying... ")
        rows = [("%g s after verifying" % delay, verifying, delay)
                for delay in (0, 0.01, 0.03, 0.06, 0.1, 0.2, 0.4)]
        rows.append(("as the installed file grows", grown, 0))
        for label, trigger, delay in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                wd.write(NAME, old)

                def kill(proc, delay=delay):
                    time.sleep(delay)
                    proc.kill()
                with update_server(harness.manifest(release), release):
                    try:
                        self.run_program(timeout=100, events=[(trigger, kill)])
                    except harness.RunTimeout as error:
                        if "before the trigger fired" not in str(error):
                            raise
                        # The copy was over before the installed file was seen to grow.
                self.check_next_runs(label, release, old)


# --------------------------------------------------------------------------
# Termination signals during the copy

# Each signal whose default action ends the process and that can be blocked.
HELD_SIGNALS = [signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGPIPE, signal.SIGALRM,
                signal.SIGHUP, signal.SIGQUIT, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU,
                signal.SIGIO, signal.SIGPWR, signal.SIGSTKFLT, signal.SIGRTMIN, signal.SIGRTMAX]


def traced_program(proc):
    """The pid of the program that strace (the run's process) runs, or None."""
    try:
        children = Path("/proc/%d/task/%d/children" % (proc.pid, proc.pid)).read_text().split()
    except OSError:
        return None
    return int(children[0]) if children else None


def held_in(call, target):
    """Trigger: the program that strace runs is held on entering `call`
    with a descriptor of the file `target` (a Path) as its first argument,
    or of any file when `target` is None."""
    number = SYSCALL_NUMBERS[os.uname().machine][call]

    def check(proc, out):
        pid = traced_program(proc)
        try:
            fields = Path("/proc/%d/syscall" % pid).read_text().split() if pid else []
            if len(fields) < 2 or fields[0] != number:
                return False
            return target is None or \
                os.readlink("/proc/%d/fd/%d" % (pid, int(fields[1], 16))) == str(target)
        except (OSError, ValueError):
            return False
    return check


class SignalDuringTheCopyTest(TracedRunCase):

    def test_signal_during_the_copy_acts_once_the_release_is_whole(self):
        need_strace()
        if os.uname().machine not in SYSCALL_NUMBERS:
            self.skipTest("the system calls' numbers on %s are not known" % os.uname().machine)
        release, old = self.release_and_old(4 << 20, 220)
        by_writes = MODES[1][2]
        # The write halfway through the copy, when reads and writes do it.
        trace, folder = self.traced_run(release, old, [], by_writes)
        writes = [call for call in traced_calls(trace) if call.name == "write"]
        into = [number for number, call in enumerate(writes, 1)
                if call.paths[:1] == [os.path.join(folder, NAME)]]
        self.assertGreater(len(into), 10, "the copy by reads and writes took %d writes"
                           % len(into))
        halfway = into[len(into) // 2]
        # where the program is held, strace's arguments
        places = {
            "before the copy's first byte": (
                "copy_file_range", ["-e", "inject=copy_file_range:delay_enter=500000:when=1"]),
            "halfway through a copy by reads and writes": (
                "write", by_writes + ["-e", "inject=write:delay_enter=500000:when=%d" % halfway]),
        }
        rows = [("before the copy's first byte", signum)
                for signum in [signal.SIGINT] + HELD_SIGNALS]
        rows += [("halfway through a copy by reads and writes", signum)
                 for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2,
                                signal.SIGPIPE, signal.SIGALRM)]
        for place, signum in rows:
            name = {signal.SIGRTMIN: "SIGRTMIN", signal.SIGRTMAX: "SIGRTMAX"}.get(signum) \
                or signal.Signals(signum).name
            call, strace_args = places[place]
            row = "%s %s" % (name, place)
            with self.subTest(row), self.fresh_folder() as wd:
                wd.write(NAME, old)
                target = Path(os.path.realpath(wd.path)) / NAME if call == "write" else None

                def send(proc, signum=signum):
                    os.kill(traced_program(proc), signum)
                with update_server(harness.manifest(release), release), \
                        wrapped_binary(STRACE, "-f", "-o", "/dev/null", *strace_args):
                    result = self.run_program(timeout=60, preexec=no_core_dumps,
                                              events=[(held_in(call, target), send)])
                content = wd.read(NAME)
                if signum == signal.SIGINT:
                    # Ctrl-C ends the run its own way once the copy is over.
                    self.assertEqual((result.rc, result.out.endswith(harness.ABORTED)), (1, True),
                                     "%s: status %d, stdout %r" % (row, result.rc,
                                                                   result.out[-300:]))
                else:
                    self.assertEqual(result.rc, -signum, "%s: status %d, not death by it; "
                                     "stdout %r" % (row, result.rc, result.out[-300:]))
                if content != release.payload:
                    self.fail("%s: arrived during the copy, yet %s is not the whole release "
                              "afterwards: %d bytes, of which the first %d are the release's"
                              % (row, NAME, len(content),
                                 harness.common_prefix(content, release.payload)))
                self.check_next_runs(row, release, old)


# --------------------------------------------------------------------------
# The folder's lock


@contextlib.contextmanager
def lock_held_by_nobody(path):
    """flock(1) as nobody, holding a lock on `path` until the block ends."""
    uid, gid = nobody()
    holder = subprocess.Popen(["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid,
                               "--clear-groups", "flock", "-o", str(path), "cat"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
    try:
        fd = os.open(path, os.O_RDONLY)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    fcntl.flock(fd, fcntl.LOCK_UN)
                except BlockingIOError:
                    break  # the user nobody holds it now
                if holder.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("flock as nobody never held %s: %r"
                                         % (path, holder.stderr.read()))
                time.sleep(0.02)
        finally:
            os.close(fd)
        yield
    finally:
        holder.stdin.close()  # cat ends, and flock with it
        try:
            holder.wait(10)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait(10)
        holder.stderr.close()


def remove_if_empty(folder):
    try:
        os.rmdir(folder)
    except OSError:
        pass  # another run keeps its state there


def held_locks(folder):
    """The entries of `folder` that someone holds a lock on now."""
    held = []
    for entry in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        try:
            fd = os.open(os.path.join(folder, entry), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            held.append(entry)
        finally:
            os.close(fd)  # and with it any lock it took
    return held


class FolderLockTest(CrashCase):

    def test_lock_that_another_user_holds_in_the_folder_does_not_stop_a_run(self):
        need_root("running flock as another user")
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        release = Release(NAME, payload(40000, 230), "2.0", "game data")
        for label, locked in (("on the folder", "."), ("on the installed file", NAME)):
            with self.subTest(label), self.fresh_folder() as wd:
                wd.write(NAME, OLD)
                wd.path.chmod(0o755)  # so that nobody may open it
                with lock_held_by_nobody(wd.path / locked):
                    result, _ = self.run_with(harness.manifest(release), [release], timeout=30)
                self.assertReports(result, harness.installed_report(release))
                self.assertFiles({NAME: release.payload})

    def test_second_run_of_the_same_user_in_the_folder_stops_wherever_the_lock_lives(self):
        need_root("running as another user")
        release = Release(NAME, payload(40000, 231), "2.0", "game data")
        uid, gid = nobody()
        as_nobody = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--"]

        def old_places_taken(env, runtime):
            # Where the lock once lived, folders that root made open to all:
            # the run as nobody neither uses them nor goes on unlocked.
            for variable, place in (("RUNTIME_DIRECTORY", runtime / "unit"),
                                    ("XDG_RUNTIME_DIR", runtime / "user")):
                (place / "kelvoupdater").mkdir(parents=True)
                for made in (place, place / "kelvoupdater"):
                    os.chown(made, 0, 0)
                    made.chmod(0o777)
                env[variable] = str(place)
            env["XDG_STATE_HOME"] = str(runtime / "state")
            os.chown(runtime, uid, gid)

        # who runs (None: root), the variables that name the state's place
        # (a value None: the runtime folder), the state folder of the user
        # (in the runtime folder when not a Path)
        rows = [("root, systemd's state folder", None, {"STATE_DIRECTORY": None}, ""),
                ("root", None, {}, Path("/var/lib/kelvoupdater")),
                ("root, XDG_STATE_HOME passed over", None, {"XDG_STATE_HOME": None},
                 Path("/var/lib/kelvoupdater")),
                ("another user, XDG_STATE_HOME", as_nobody, {"XDG_STATE_HOME": None},
                 "kelvoupdater"),
                ("another user, the state folder in the home", as_nobody, {"HOME": None},
                 ".local/state/kelvoupdater"),
                ("another user, the lock's old places taken by root", as_nobody,
                 old_places_taken, "state/kelvoupdater")]
        for label, command, variables, user_state in rows:
            with self.subTest(label), self.fresh_folder() as wd, harness.Workdir() as runtime, \
                    (harness.program_for_user(uid, gid) if command else contextlib.nullcontext()):
                wd.write(NAME, OLD)
                env = harness.clean_environ()
                for unset in ("STATE_DIRECTORY", "XDG_STATE_HOME", "RUNTIME_DIRECTORY",
                              "XDG_RUNTIME_DIR"):
                    env.pop(unset, None)
                env["HOME"] = "/nonexistent"
                if command:
                    for path in (wd.path, runtime.path, *wd.path.rglob("*")):
                        os.chown(path, uid, gid)
                if callable(variables):
                    variables(env, runtime.path)
                else:
                    env.update({name: str(runtime.path) for name in variables})
                if not isinstance(user_state, Path):
                    user_state = runtime.path / user_state
                here = os.stat(wd.path)
                state = user_state / ("%x-%x" % (here.st_dev, here.st_ino))
                if not str(state).startswith(str(runtime.path)):
                    if not user_state.exists():  # made by this run: it goes when empty again
                        self.addCleanup(remove_if_empty, user_state)
                    self.addCleanup(shutil.rmtree, state, True)  # root's own, of this folder alone
                second = {}
                with update_server(harness.manifest(release),
                                   routes=[(release.path, Reply(body=release.gz,
                                                                stall_at=15000))]) as server, \
                        (wrapped_binary(*command) if command else contextlib.nullcontext()):

                    def run_second(proc):
                        asked = len(server.requests)
                        second["locks"] = held_locks(state)
                        second["result"] = harness.run([], cwd=wd.path, env=env, timeout=15)
                        second["asked"] = len(server.requests) - asked

                    first = self.run_program(keep_stdin_open=True, env=env, events=[
                        (harness.on_stdout("    Downloading kelvo.dat 2.0."), run_second),
                        (lambda proc, out: True, harness.SIGINT)])
                self.assertIn("result", second, "%s: the first run never downloaded: %r"
                              % (label, first.out[-300:]))
                self.assertRun(second["result"], 1, ANOTHER_RUN)
                self.assertEqual(second["asked"], 0, "%s: the second run sent requests" % label)
                self.assertEqual(second["locks"], ["lock"], "%s: the locks held in %s while the "
                                 "first run ran" % (label, state))
                for folder in (user_state, state):
                    info = os.stat(folder)
                    self.assertEqual((info.st_uid, "%o" % stat.S_IMODE(info.st_mode)),
                                     (uid if command else 0, "700"),
                                     "%s: the owner and mode of %s" % (label, folder))
                self.assertTrue(first.out.endswith(harness.ABORTED), first.out[-300:])
                self.assertEqual(wd.read(NAME), OLD)

    def test_run_without_a_private_state_folder_ends_before_any_request(self):
        need_root("folders of another owner")
        uid, gid = nobody()
        release = Release(NAME, payload(4000, 232), "2.0", "game data")
        # how the state folder is made unfit, what the reason says
        rows = [("another user's", lambda place: os.chown(place, uid, gid),
                 "not a folder of this user's own closed to others"),
                ("open to others", lambda place: place.chmod(0o777),
                 "not a folder of this user's own closed to others"),
                ("a file", lambda place: (place.rmdir(), place.write_bytes(b"")),
                 "Not a directory")]
        for label, spoil, reason in rows:
            with self.subTest(label), self.fresh_folder() as wd, harness.Workdir() as base:
                wd.write(NAME, OLD)
                place = base.path / "state"
                place.mkdir(mode=0o700)
                spoil(place)
                with update_server(harness.manifest(release), release) as server:
                    result = self.run_program(env=harness.clean_environ(STATE_DIRECTORY=str(place)))
                self.assertRun(result, 1, "Error: No private state folder for this run (%s: %s).\n"
                               % (place, reason))
                self.assertEqual(server.requests, [], label)
                self.assertEqual(wd.read(NAME), OLD)


# --------------------------------------------------------------------------
# One file reached by two names, or through a link to a set-ID or another user's file


ALREADY_UPDATED = "the file was already updated under another name"
SET_ID_LINK = "a link to a set-ID file or to another user's file"


class LinkedNameTest(CrashCase):

    def test_file_reached_under_a_second_name_of_the_run_is_refused(self):
        first = Release("a.dat", payload(3000, 240), "2.0", "first")
        second = Release("b.dat", payload(3000, 241), "2.1", "second")
        # how b.dat reaches a.dat, and which is listed first
        rows = [("b.dat a symbolic link to a.dat", "symbolic", [first, second]),
                ("b.dat a hard link to a.dat", "hard", [first, second]),
                ("the symbolic link listed first", "symbolic", [second, first])]
        for label, kind, order in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                wd.write("a.dat", OLD)
                if kind == "symbolic":
                    (wd.path / "b.dat").symlink_to("a.dat")
                else:
                    os.link(wd.path / "a.dat", wd.path / "b.dat")
                written, later = order
                with update_server(harness.manifest(*order), *order) as server:
                    result = self.run_program()
                self.assertReports(result, harness.installed_report(written),
                                   refused(later.name, later.description, ALREADY_UPDATED))
                self.assertReleaseRequests(server, written.name)
                self.assertEqual(wd.read("a.dat"), written.payload, label)
                self.assertEqual((wd.path / "b.dat").is_symlink(), kind == "symbolic", label)

    def test_link_to_a_set_id_or_another_users_file_is_refused(self):
        need_root("files of another owner")
        uid, gid = nobody()
        release = Release("link.dat", payload(3000, 242), "2.0", "linked")
        # the target's owner and mode, the link's owner, whether it is followed
        rows = [("another user's file", uid, 0o644, 0, False),
                ("root's set-user-ID file", 0, 0o4755, 0, False),
                ("root's set-group-ID file", 0, 0o2755, 0, False),
                ("another user's set-user-ID file", uid, 0o4755, 0, False),
                ("another user's file, the link theirs too", uid, 0o644, uid, True),
                ("root's plain file", 0, 0o644, 0, True)]
        for label, owner, mode, link_owner, followed in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                target = wd.write("target.dat", OLD)
                os.chown(target, owner, gid if owner else 0)
                target.chmod(mode)
                link = wd.path / "link.dat"
                link.symlink_to("target.dat")
                os.lchown(link, link_owner, gid if link_owner else 0)
                with update_server(harness.manifest(release), release) as server:
                    result = self.run_program()
                info = os.stat(target)
                if followed:
                    self.assertReports(result, harness.installed_report(release))
                    self.assertEqual(wd.read("target.dat"), release.payload, label)
                else:
                    self.assertReports(result, refused("link.dat", "linked", SET_ID_LINK))
                    self.assertReleaseRequests(server)
                    self.assertEqual(wd.read("target.dat"), OLD, label)
                self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (owner, mode), label)
                self.assertTrue(link.is_symlink(), label)


# --------------------------------------------------------------------------
# Install records


def read_record(path):
    """The lines of a record: its first line, then {key: value}."""
    lines = path.read_text().splitlines()
    return lines[0], dict(line.split("=", 1) for line in lines[1:])


def write_record(path, head, fields):
    path.parent.mkdir(mode=0o700, exist_ok=True)
    path.write_text(head + "\n" + "".join("%s=%s\n" % item for item in fields.items()))
    path.chmod(0o600)


def edit_record(**changes):
    """A planting that rewrites fields of the record (None drops one)."""
    def plant(scene):
        head, fields = read_record(scene.record)
        for key, value in changes.items():
            if value is None:
                del fields[key]
            else:
                fields[key] = value(scene) if callable(value) else value
        write_record(scene.record, head, fields)
    return plant


def other_first_line(scene):
    _, fields = read_record(scene.record)
    write_record(scene.record, "kelvo-install-v1", fields)


def chown_to_nobody(which):
    def plant(scene):
        os.chown(scene.path(which), *nobody())
    return plant


def chmod(which, mode):
    def plant(scene):
        os.chmod(scene.path(which), mode)
    return plant


def linked(which):
    """The file at `which` moved aside and a symbolic link to it in its place."""
    def plant(scene):
        path = scene.path(which)
        aside = path.with_name(path.name + ".real")
        os.rename(path, aside)
        path.symlink_to(aside.name)
    return plant


def fifo(which):
    """A named pipe of the user's own in place of the file at `which`."""
    def plant(scene):
        path = scene.path(which)
        path.unlink()
        os.mkfifo(path, 0o600)
    return plant


def flip_a_byte(scene):
    path = scene.path("tmp")
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 1
    with open(path, "r+b") as file:  # in place: the same file, only the byte differs
        file.write(bytes(data))


def replaced_since(scene):
    """The installed file copied and the copy renamed over it: a new inode."""
    path = scene.path("installed")
    copy = path.with_name("copy")
    shutil.copy2(path, copy)
    os.rename(copy, path)


def outside(name_of):
    """A planting that points the record at a file outside the folder that
    would otherwise pass every check: its NAME.tmp verifies and the record
    names its device and inode."""
    def plant(scene):
        victim = scene.base / "x.dat"
        victim.write_bytes(OLD)
        shutil.copy2(scene.path("tmp"), scene.base / "x.dat.tmp")
        info = os.stat(victim)
        edit_record(name=name_of(scene, victim), device=str(info.st_dev),
                    inode=str(info.st_ino))(scene)
    return plant


class Scene:
    """What a crash before the copy left: the install folder `folder`
    (inside `base`), its installed file, NAME.tmp and the record in the
    folder's state folder."""

    def __init__(self, base):
        self.base = base
        self.folder = base / "inst"

    @property
    def record(self):
        return record_of(self.folder)

    def path(self, which):
        return {"record": self.record, "tmp": self.folder / (NAME + ".tmp"),
                "installed": self.folder / NAME}[which]


class InstallRecordTest(CrashCase):

    def hand_made(self, release, old):
        """A Scene as a crash before the copy leaves it, with a record written
        here in the form the updater writes: text lines, the numbers in decimal,
        the mode in octal."""
        scene = Scene(self.wd.path)
        scene.folder.mkdir()
        installed = scene.folder / NAME
        installed.write_bytes(old)
        installed.chmod(0o644)
        tmp = scene.folder / (NAME + ".tmp")
        tmp.write_bytes(release.payload)
        tmp.chmod(0o600)
        info, staged = os.stat(installed), os.stat(tmp)
        write_record(scene.record, "kelvo-install-v2", {
            "name": NAME, "device": info.st_dev, "inode": info.st_ino,
            "staged-device": staged.st_dev, "staged-inode": staged.st_ino,
            "size": len(release.payload), "mode": "%o" % stat.S_IMODE(info.st_mode),
            "hash": release.hash, "signature": release.signature})
        return scene

    def test_record_of_a_file_in_a_subfolder_lives_in_the_install_folders_state_and_is_completed(
            self):
        release = Release("data/" + NAME, compressible(1 << 20, 265), "2.0", "game data")
        old = payload(1 << 20, 266)
        scene = self.crash_before_the_copy(release, old)
        result = self.run_program(cwd=scene.folder, timeout=30)
        self.assertRun(result, 1, completing(release.name) + UNREACHABLE)
        self.assertFiles({release.name: release.payload}, scene.folder)

    def test_record_that_is_not_this_updaters_own_is_removed_and_nothing_written(self):
        release, old = self.release_and_old(1 << 20, 250)
        other_hash = harness.sha1_hex(b"other bytes")
        tmp_fails = "its %s.tmp does not verify" % NAME
        # what is done to the record or NAME.tmp, the reason shown (None: any),
        # whether it needs root
        rows = [
            ("record of another owner", chown_to_nobody("record"), "owned by another user", True),
            ("record others may write", chmod("record", 0o602), "others may write it", False),
            ("record the group may write", chmod("record", 0o620), None, False),
            ("record a symbolic link", linked("record"), None, False),
            ("record a named pipe", fifo("record"), "not a regular file", False),
            ("record with another first line", other_first_line, None, False),
            ("record without a hash", edit_record(hash=None), None, False),
            ("record with a hash that is not hexadecimal", edit_record(hash="z" * 40), None,
             False),
            ("record naming ../x.dat", outside(lambda scene, victim: "../x.dat"), None, False),
            ("record naming a path from the root", outside(lambda scene, victim: str(victim)),
             None, False),
            ("record naming data/../../x.dat", outside(lambda scene, victim: "data/../../x.dat"),
             None, False),
            ("NAME.tmp of another owner", chown_to_nobody("tmp"), None, True),
            ("NAME.tmp others may write", chmod("tmp", 0o606), None, False),
            ("NAME.tmp the group may write", chmod("tmp", 0o660), None, False),
            ("NAME.tmp a symbolic link", linked("tmp"), None, False),
            ("NAME.tmp a named pipe", fifo("tmp"), None, False),
            ("NAME.tmp with a byte changed", flip_a_byte, tmp_fails, False),
            ("record with another hash", edit_record(hash=other_hash), tmp_fails, False),
            ("record with the signature of other bytes",
             edit_record(signature=harness.sign(b"other bytes")), tmp_fails, False),
            ("installed file replaced since", replaced_since,
             "%s is not the file it names" % NAME, False),
        ]
        for label, plant, reason, root in rows:
            with self.subTest(label), self.fresh_folder():
                if root:
                    need_root(label)
                scene = self.crash_before_the_copy(release, old)
                plant(scene)
                before = snapshot(scene.base, times=True)
                result = self.run_program(cwd=scene.folder, timeout=30)
                shown = self.splitBanner(result)
                pattern = re.escape(foreign_record("REASON")).replace("REASON", "[^()\n]+") \
                    if reason is None else re.escape(foreign_record(reason))
                if not re.fullmatch(pattern + re.escape(UNREACHABLE), shown) or result.rc != 1:
                    self.fail("%s: status %d\n%s" % (label, result.rc, harness.describe_difference(
                        foreign_record(reason or "...") + UNREACHABLE, shown)))
                expected = dict(before)
                if reason == tmp_fails:
                    # The run's own NAME.tmp that does not verify goes with its record.
                    del expected[os.path.join("inst", NAME + ".tmp")]
                self.assertEntries(snapshot(scene.base, times=True), expected,
                                   "%s: the folder after the run" % label)
                self.assertFalse(os.path.lexists(scene.record), "%s: the record stays" % label)

    def test_record_whose_staged_release_is_gone_or_another_file_is_given_up(self):
        release, old = self.release_and_old(1 << 20, 251)

        def put_back_a_copy(scene):
            # Bytes that verify, but in a file that this install never staged.
            tmp = scene.path("tmp")
            shutil.copy2(tmp, tmp.with_name("copy"))
            os.rename(tmp.with_name("copy"), tmp)

        rows = [("NAME.tmp gone, the installed file not the release",
                 lambda scene: scene.path("tmp").unlink(), "its %s.tmp is gone" % NAME),
                ("NAME.tmp another file of the same bytes", put_back_a_copy,
                 "its %s.tmp is not the release it staged" % NAME)]
        for label, plant, reason in rows:
            with self.subTest(label), self.fresh_folder():
                scene = self.crash_before_the_copy(release, old)
                plant(scene)
                before = snapshot(scene.base, times=True)
                result = self.run_program(cwd=scene.folder, timeout=30)
                self.assertRun(result, 1, "Error: the interrupted update of %s could not be "
                               "completed (%s).\n" % (NAME, reason) + UNREACHABLE)
                self.assertEntries(snapshot(scene.base, times=True), before,
                                   "%s: the folder after the run" % label)
                self.assertFalse(os.path.lexists(scene.record), "%s: the record stays" % label)
                # Given up once: the next run finds nothing to complete.
                again = self.run_program(cwd=scene.folder, timeout=30)
                self.assertRun(again, 1, UNREACHABLE)

    def test_own_record_is_completed_or_with_check_shown_as_waiting(self):
        release, old = self.release_and_old(1 << 20, 260)
        empty = b"; nothing listed\n"
        rows = [
            # label, args, manifest served (None: no server), what the folder
            # holds before the run, expected output, status, completed
            ("without the server", [], None, "cut off", completing(NAME) + UNREACHABLE, 1, True),
            ("with the server", [], harness.manifest(release), "cut off",
             completing(NAME) + CONNECTING + CHECKING + up_to_date(release) + PROMPT, 0, True),
            ("the installed file half copied", [], None, "half copied",
             completing(NAME) + UNREACHABLE, 1, True),
            # Cut off after the copy: the file is whole and NAME.tmp went first.
            ("NAME.tmp gone, the installed file already the release", [], None, "copied",
             UNREACHABLE, 1, True),
            ("a record written by hand", [], None, "by hand", completing(NAME) + UNREACHABLE, 1,
             True),
            # -C names the folder; the run starts outside it.
            ("with -C", ["-C", "inst"], None, "cut off", completing(NAME) + UNREACHABLE, 1, True),
            ("--check, nothing listed", ["--check"], empty, "cut off",
             waiting(NAME) + CONNECTING + CHECKING + PROMPT, 2, False),
            ("--check, the file listed", ["--check"], harness.manifest(release), "cut off",
             waiting(NAME) + CONNECTING + CHECKING + old_only(release) + PROMPT, 2, False),
            # Only a run that may write removes a record that does not pass.
            ("--check, NAME.tmp that does not verify", ["--check"], empty, "flipped",
             CONNECTING + CHECKING + PROMPT, 0, False),
            ("--check, NAME.tmp gone", ["--check"], empty, "gone",
             CONNECTING + CHECKING + PROMPT, 0, False),
        ]
        for label, args, listing, holds, expected, status, completed in rows:
            with self.subTest(label), self.fresh_folder():
                scene = self.hand_made(release, old) if holds == "by hand" else \
                    self.crash_before_the_copy(release, old)
                installed = scene.folder / NAME
                inode = os.stat(installed).st_ino
                if holds in ("copied", "half copied"):
                    with open(installed, "r+b") as file:
                        file.write(release.payload[:len(release.payload) // (
                            2 if holds == "half copied" else 1)])
                        if holds == "copied":
                            file.truncate()
                            (scene.folder / (NAME + ".tmp")).unlink()
                if holds == "flipped":
                    flip_a_byte(scene)
                if holds == "gone":
                    scene.path("tmp").unlink()
                before = snapshot(scene.base, times=True)
                record = scene.record.read_bytes()
                server = update_server(listing) if listing is not None else \
                    contextlib.nullcontext()
                with server:
                    result = self.run_program(*args, timeout=30,
                                              cwd=scene.base if "-C" in args else scene.folder)
                self.assertRun(result, status, expected)
                if completed:
                    self.assertFiles({NAME: release.payload}, scene.folder)
                    self.assertEqual(os.stat(installed).st_ino, inode,
                                     "%s: not completed in place" % label)
                    self.assertFalse(scene.record.exists(), "%s: the record stays" % label)
                else:
                    self.assertEntries(snapshot(scene.base, times=True), before,
                                       "%s: the folder after the run" % label)
                    self.assertEqual(scene.record.read_bytes(), record,
                                     "%s: the record after the run" % label)


class ReplayTest(CrashCase):

    def test_staged_release_taken_away_during_the_install_and_put_back_rolls_nothing_back(self):
        need_root("a root-owned set-user-ID file")
        need_strace()
        if os.uname().machine not in SYSCALL_NUMBERS:
            self.skipTest("the system calls' numbers on %s are not known" % os.uname().machine)
        second = Release(NAME, payload(23, 280), "2.0", "a program")
        third = Release(NAME, payload(23, 281), "3.0", "a program")
        # A folder that every user may write, as the folder's other user needs.
        self.wd.path.chmod(0o777)
        program = self.wd.write(NAME, OLD)
        os.chown(program, 0, 0)
        program.chmod(0o4755)
        moved = {}

        def take_away(proc):
            # What another user of the folder may do: rename, never read.
            for entry in sorted(os.listdir(self.wd.path)):
                if entry != NAME:
                    aside = "taken-%d" % len(moved)
                    os.rename(self.wd.path / entry, self.wd.path / aside)
                    moved[aside] = entry

        # Held for a while as the copy into NAME starts, long enough for the renames.
        with update_server(harness.manifest(second), second), \
                wrapped_binary(STRACE, "-f", "-o", "/dev/null", "-e",
                               "inject=copy_file_range:delay_enter=2000000:when=1"):
            result = self.run_program(timeout=60,
                                      events=[(held_in("copy_file_range", None), take_away)])
        self.assertReports(result, harness.installed_report(second))
        self.assertIn(NAME + ".tmp", moved.values(), "what the install staged, taken away")
        self.assertEqual((self.wd.read(NAME), stat.S_IMODE(program.stat().st_mode)),
                         (second.payload, 0o4755), "the update under way")
        result, _ = self.run_with(harness.manifest(third), [third], timeout=30)
        self.assertReports(result, harness.installed_report(third))
        program.chmod(0o755)  # the administrator drops the set-ID bit
        for aside, entry in moved.items():
            os.rename(self.wd.path / aside, self.wd.path / entry)
        # So that a download at NAME.tmp.gz fails.
        (self.wd.path / (NAME + ".tmp.gz")).mkdir(exist_ok=True)

        def newest_with_the_administrators_mode(label):
            self.assertEqual((self.wd.read(NAME), "%o" % stat.S_IMODE(program.stat().st_mode)),
                             (third.payload, "755"), label)
        unreachable = self.run_program(timeout=30)
        self.assertRun(unreachable, 1, UNREACHABLE)
        newest_with_the_administrators_mode("after the run without the server")
        result, _ = self.run_with(harness.manifest(third), [third], timeout=30)
        self.assertReports(result, up_to_date(third))
        newest_with_the_administrators_mode("after the run with the server")


# --------------------------------------------------------------------------
# --replace


def links_line(name, count):
    return "    %s has %d links; it is updated in place.\n" % (name, count)


def attributes(path):
    """The extended attributes of a file (capabilities, ACLs, ...)."""
    return {key: os.getxattr(path, key) for key in sorted(os.listxattr(path))}


def give_capability(case, path, capability):
    """Gives path a file capability, or skips the test where that cannot be."""
    done = subprocess.run(["setcap", capability, str(path)],
                          capture_output=True) if shutil.which("setcap") else None
    if done is None or done.returncode != 0:
        case.skipTest("setcap is not installed or not possible here")


class ReplaceTest(CrashCase):

    def test_running_program_is_replaced_and_keeps_running(self):
        sleep = shutil.which("sleep")
        true = shutil.which("true")
        release = Release("prog", Path(true).read_bytes(), "2.0", "a program")
        program = self.wd.write("prog", Path(sleep).read_bytes(), 0o755)
        inode = os.stat(program).st_ino
        running = subprocess.Popen([str(program), "30"])
        self.addCleanup(running.wait, 10)
        self.addCleanup(running.kill)
        result, _ = self.run_with(harness.manifest(release), [release], args=["--replace"])
        self.assertReports(result, harness.installed_report(release))
        self.assertEqual(self.wd.read("prog"), release.payload)
        self.assertNotEqual(os.stat(program).st_ino, inode, "not a new file at the name")
        self.assertIsNone(running.poll(), "the running program ended")
        self.assertTrue(os.readlink("/proc/%d/exe" % running.pid).endswith(" (deleted)"),
                        os.readlink("/proc/%d/exe" % running.pid))
        self.assertEqual(stat.S_IMODE(os.stat(program).st_mode), 0o755)

    def test_replaced_file_keeps_owner_mode_and_attributes_and_a_linked_one_is_updated_in_place(
            self):
        need_root("files of another owner, capabilities and ACLs")
        uid, gid = nobody()
        release = Release(NAME, payload(30000, 270), "2.0", "game data")

        def capability(path):
            give_capability(self, path, "cap_net_bind_service+ep")

        def acl(path):
            done = subprocess.run(["setfacl", "-m", "u:%d:r--" % uid, str(path)],
                                  capture_output=True) if shutil.which("setfacl") else None
            if done is None or done.returncode != 0:
                self.skipTest("setfacl is not installed or ACLs not possible here")

        def user_attribute(path):
            os.setxattr(path, "user.kelvo-test", b"kept")

        # label, args, owner, mode, extra set-up, hard links, replaced
        rows = [
            ("another owner and mode 0640", ["--replace"], (uid, gid), 0o640, None, 1, True),
            ("set-user-ID", ["--replace"], (0, 0), 0o4755, None, 1, True),
            ("set-group-ID, another group", ["--replace"], (0, gid), 0o2755, None, 1, True),
            ("another owner's set-user-ID file", ["--replace"], (uid, gid), 0o4750, None, 1,
             True),
            ("a file capability", ["--replace"], (0, 0), 0o755, capability, 1, True),
            ("a file capability and set-user-ID", ["--replace"], (0, 0), 0o4755, capability, 1,
             True),
            ("a file capability, in place", [], (0, 0), 0o755, capability, 1, False),
            ("a file capability and set-user-ID, in place", [], (0, 0), 0o4755, capability, 1,
             False),
            ("an ACL", ["--replace"], (0, 0), 0o640, acl, 1, True),
            ("a user attribute", ["--replace"], (0, 0), 0o644, user_attribute, 1, True),
            ("two links", ["--replace"], (0, 0), 0o644, None, 2, False),
            ("three links, set-user-ID", ["--replace"], (0, 0), 0o4755, None, 3, False),
            ("without --replace", [], (uid, gid), 0o4755, None, 1, False),
        ]
        for label, args, owner, mode, extra, links, replaced in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                path = wd.write(NAME, OLD)
                os.chown(path, *owner)
                path.chmod(mode)
                if extra:
                    extra(path)
                for number in range(1, links):
                    os.link(path, wd.path / ("link%d" % number))
                before = os.stat(path)
                kept = attributes(path)
                with harness.Workdir() as reports:
                    report_file = reports.path / "report.json"
                    result, _ = self.run_with(harness.manifest(release), [release],
                                              args=args + ["--report=%s" % report_file])
                    # The same state whichever way the file was put in place.
                    self.assertEqual([json.loads(line) for line in
                                      report_file.read_text().splitlines()],
                                     [{"name": NAME, "version": "2.0", "state": "updated"}],
                                     "%s: the report" % label)
                report = harness.installed_report(release)
                if links > 1:
                    line = links_line(NAME, links)
                    self.assertEqual(result.out.count(line), 1, "%s: %r" % (label, result.out))
                    result.stdout = result.out.replace(line, "").encode()
                self.assertReports(result, report)
                after = os.stat(path)
                self.assertEqual(wd.read(NAME), release.payload, label)
                self.assertEqual(after.st_ino != before.st_ino, replaced,
                                 "%s: the inode %s" % (label, "kept" if replaced else "changed"))
                self.assertEqual((after.st_uid, after.st_gid, "%o" % stat.S_IMODE(after.st_mode)),
                                 (before.st_uid, before.st_gid,
                                  "%o" % stat.S_IMODE(before.st_mode)), label)
                self.assertEqual(attributes(path), kept, "%s: the extended attributes" % label)
                for number in range(1, links):
                    self.assertEqual(wd.read("link%d" % number), release.payload, label)

    def test_no_privileged_copy_of_a_replaced_file_can_be_taken_from_an_open_folder(self):
        need_root("set-ID files of root and capabilities")
        need_strace()
        release = Release(NAME, payload(30000, 271), "2.0", "a program")

        def capability(path):
            give_capability(self, path, "cap_net_raw+ep")

        # label, mode, extra set-up
        rows = [
            ("set-user-ID", 0o4755, None),
            ("set-group-ID", 0o2755, None),
            ("a file capability", 0o755, capability),
        ]
        for label, mode, extra in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                wd.path.chmod(0o777)
                path = wd.write(NAME, OLD)
                path.chmod(mode)
                if extra:
                    extra(path)
                kept = attributes(path)
                # The rename waits, so that whatever NAME.tmp is just before
                # it stands long enough for the watcher to see it.
                with Watcher(wd.path, spare=NAME) as watcher, \
                        wrapped_binary(STRACE, "-f", "-o", "/dev/null", "-e",
                                       "inject=?renameat,?renameat2:delay_enter=300000"):
                    result, _ = self.run_with(harness.manifest(release), [release],
                                              args=["--replace"])
                self.assertEqual(watcher.taken, [], "%s: privileged copies taken" % label)
                self.assertReports(result, harness.installed_report(release))
                self.assertEqual(wd.read(NAME), release.payload, label)
                self.assertEqual("%o" % stat.S_IMODE(os.stat(path).st_mode), "%o" % mode, label)
                self.assertEqual(attributes(path), kept, "%s: the extended attributes" % label)
                self.assertEqual(harness.entries(wd.path), [NAME], label)


class Watcher:
    """Another user of an open folder, as a thread: every set-ID or
    capability-carrying file that it sees there but `spare` it renames away
    at once, and keeps under a name of its own."""

    def __init__(self, folder, spare):
        self.folder, self.spare = folder, spare
        self.taken = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join(10)
        for name in self.taken:
            with contextlib.suppress(OSError):
                os.unlink(self.folder / name)

    def privileged(self, path):
        info = os.lstat(path)
        if not stat.S_ISREG(info.st_mode):
            return False
        if info.st_mode & (stat.S_ISUID | stat.S_ISGID):
            return True
        try:
            return "security.capability" in os.listxattr(path, follow_symlinks=False)
        except OSError:
            return False

    def watch(self):
        while not self.stopped.is_set():
            for entry in os.listdir(self.folder):
                if entry == self.spare or entry.startswith("taken-"):
                    continue
                try:
                    if self.privileged(self.folder / entry):
                        taken = "taken-%d-%s" % (len(self.taken), entry)
                        os.rename(self.folder / entry, self.folder / taken)
                        self.taken.append(taken)
                except OSError:
                    pass  # gone meanwhile


if __name__ == "__main__":
    unittest.main()
