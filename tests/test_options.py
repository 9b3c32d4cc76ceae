"""Black-box tests of the options for runs that nobody watches: --fail's
summary and exit status, --check's comparison that changes nothing, the
password that --password-file gives, the JSON lines of --report and the
folder that -C names. The password file also meets nginx's basic
authentication, set up as test_peers.py sets it up."""

import contextlib
import fcntl
import json
import os
import re
import resource
import signal
import unittest
from dataclasses import dataclass, field
from pathlib import Path

import harness
import test_peers
from harness import (CHECKING, CONNECTING, OLD, PROMPT, Release, Reply, connect_error, payload,
                     served, update_server)
from test_hostile import ANOTHER_RUN, INVALID, HostileCase, snapshot
from test_update import not_installed, refused, up_to_date, verified_report, without_capabilities

# A run whose standard input stays open ends within this unless it waits for
# input that never comes, which is then the fault the test looks for.
NO_READ_TIMEOUT = 30


def summary(current, updated, failed, refusals, missing):
    return ("Summary: %d up to date, %d updated, %d failed, %d refused, %d not installed.\n"
            % (current, updated, failed, refusals, missing))


def check_summary(current, old, refusals, missing):
    return ("Summary: %d up to date, %d old, %d refused, %d not installed.\n"
            % (current, old, refusals, missing))


def manifest_status_error(code):
    return "\rError: the update server answered HTTP %d for the manifest.\n" % code


def old_only(release):
    """What --check shows of an outdated file."""
    return "  %s (%s): old, latest version is %s\n\n" % (
        release.name, release.description, release.version)


def run_output(reports, closing="", quiet=False):
    """Output after the banner of a run that read the manifest."""
    return CONNECTING + CHECKING + "".join(reports) + closing + ("" if quiet else PROMPT)


# --------------------------------------------------------------------------
# Entries in each situation a run can find them in


@dataclass
class Entry:
    """A manifest entry set up in a folder, and what a run makes of it."""
    release: Release
    report: str                 # what a run prints for it, its empty line included
    state: str                  # its state in the JSON report
    reason: str = None          # the reason the JSON report gives for a failure
    routes: list = field(default_factory=list)
    outdated: bool = False      # the installed file differs from the release

    def check_report(self):
        return old_only(self.release) if self.outdated else self.report

    def report_line(self, check=False):
        state = "old" if check and self.outdated else self.state
        line = {"name": self.release.name, "version": self.release.version, "state": state}
        if state in ("failed", "refused"):
            line["reason"] = self.reason
        return line


def current_file(folder, name):
    release = Release(name, payload(1200, name), "1.4", "current")
    (folder / name).write_bytes(release.payload)
    return Entry(release, up_to_date(release), "up-to-date", routes=served(release))


def outdated_file(folder, name):
    release = Release(name, payload(1200, name), "2.0", "outdated")
    (folder / name).write_bytes(OLD)
    return Entry(release, harness.installed_report(release), "updated", routes=served(release),
                 outdated=True)


def missing_file(folder, name, description="missing"):
    release = Release(name, payload(1200, name), "1.0", description)
    return Entry(release, not_installed(name, description), "not-installed", routes=served(release))


def missing_file_with_odd_name(folder, name):
    # Quotes, a backslash and UTF-8, which the JSON text must carry unharmed.
    return missing_file(folder, name.replace(".dat", ' "quoted" \\ caf\u00e9.dat'), "odd name")


def release_not_found(folder, name):
    release = Release(name, payload(1200, name), "2.1", "not found")
    (folder / name).write_bytes(OLD)
    failure = "Download failed, HTTP 404."
    return Entry(release, harness.outdated_report(release, len(harness.NOT_FOUND_BODY))
                 + "    " + failure + "\n\n", "failed", failure, outdated=True)


def connection_dropped(folder, name):
    release = Release(name, payload(30000, name), "2.2", "dropped")
    (folder / name).write_bytes(OLD)
    failure = ("Download failed, transfer closed with %d bytes remaining to read."
               % (len(release.gz) - 12000))
    return Entry(release, harness.outdated_report(release, 12000) + "    " + failure + "\n\n",
                 "failed", failure, routes=served(release, drop_at=12000), outdated=True)


def invalid_signature(folder, name):
    release = Release(name, payload(1200, name), "2.3", "forged")
    release.signature = harness.sign(b"other bytes than the release")
    (folder / name).write_bytes(OLD)
    return Entry(release, verified_report(release, release.gz, len(release.payload), INVALID)
                 + "\n", "failed", INVALID, routes=served(release), outdated=True)


def unwritable_temporary_file(folder, name):
    release = Release(name, payload(1200, name), "2.4", "blocked")
    (folder / name).write_bytes(OLD)
    (folder / (name + ".tmp.gz")).mkdir()
    failure = "ERROR: Couldn't create '%s.tmp.gz' (File exists)." % name
    return Entry(release, "  %s (blocked): old, latest version is 2.4\n    Downloading %s 2.4    "
                 "%s\n\n" % (name, name, failure), "failed", failure, routes=served(release),
                 outdated=True)


def name_out_of_folder(folder, name):
    release = Release("../" + name, payload(1200, name), "6.6", "outside")
    reason = "the name leads out of this folder"
    return Entry(release, refused(release.name, "outside", reason), "refused", "refused, " + reason,
                 routes=served(release))


def folder_at_the_name(folder, name):
    release = Release(name, payload(1200, name), "1.1", "folder")
    (folder / name).mkdir()
    reason = "not a regular file"
    return Entry(release, refused(name, "folder", reason), "refused", "refused, " + reason,
                 routes=served(release))


SITUATIONS = {
    "up to date": current_file,
    "updated": outdated_file,
    "not installed": missing_file,
    "not installed, odd name": missing_file_with_odd_name,
    "release not found": release_not_found,
    "connection dropped": connection_dropped,
    "invalid signature": invalid_signature,
    "unwritable temporary file": unwritable_temporary_file,
    "name out of the folder": name_out_of_folder,
    "folder at the name": folder_at_the_name,
}
EVERY_SITUATION = list(SITUATIONS)
FAILURES = ["release not found", "connection dropped", "invalid signature",
            "unwritable temporary file"]
REFUSALS = ["name out of the folder", "folder at the name"]


class OptionCase(HostileCase):
    """HostileCase's fresh folders and snapshots, and entries in situations."""

    def entries(self, situations, folder=None):
        folder = self.wd.path if folder is None else folder
        return [SITUATIONS[what](folder, "e%d.dat" % i) for i, what in enumerate(situations)]

    def server_for(self, *parts, status=200):
        """An update server (not started) for a manifest of entries and other
        text, in that order, answered with `status`, serving the entries' releases."""
        text = harness.manifest(*(p.release if isinstance(p, Entry) else p for p in parts))
        server = update_server(text, routes=[route for p in parts if isinstance(p, Entry)
                                             for route in p.routes])
        if status != 200:
            server.serve_manifest(text, status=status)
        return server

    def assertRequests(self, server, *paths):
        self.assertEqual([r.path for r in server.requests], list(paths))

    def assertNotStarted(self, result, server, before, error):
        """The run ended with error and status 1, before any request and
        without touching the folder, whose snapshot was before."""
        self.assertRun(result, 1, error)
        self.assertRequests(server)
        self.assertEntries(snapshot(self.wd.path, times=True), before, "the folder changed")

    def assertEachStopsAtOnce(self, option, rows, capabilities):
        """Rows of (label, name, make, error): in a fresh folder that make
        prepares (unless it is None), a run given option and name ends at
        once with error. The runs lack these capabilities of root, as an
        ordinary user lacks them, so that permissions count."""
        for label, name, make, error in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                if make is not None:
                    make(wd)
                entries = self.entries(["updated"])
                before = snapshot(wd.path, times=True)
                with without_capabilities(*capabilities) as applied:
                    if not applied:
                        self.skipTest("running as root without setpriv: permissions do not count")
                    with self.server_for(harness.PASSWORD_SECTION, *entries) as server:
                        # Standard input stays open: a prompt would hang the run.
                        result = self.run_program(option, name, keep_stdin_open=True,
                                                  timeout=NO_READ_TIMEOUT)
                self.assertNotStarted(result, server, before, error)

    def assertReport(self, path, expected):
        """The report holds exactly these objects, their keys in this order,
        one JSON text a line."""
        text = Path(path).read_bytes().decode("utf-8")
        lines = text.split("\n")
        self.assertEqual(lines[-1], "", "the report does not end with a line feed: %r" % text)
        try:
            found = [json.loads(line, object_pairs_hook=list) for line in lines[:-1]]
        except ValueError as error:
            self.fail("a report line is no JSON text (%s):\n%s" % (error, text))
        self.assertEqual(found, [list(line.items()) for line in expected])


# --------------------------------------------------------------------------
# --fail


class FailOptionTest(OptionCase):

    def test_manifest_that_is_not_read_ends_the_run_before_the_versions(self):
        html = [("Content-Type", "text/html")]
        rows = [
            ("HTTP 404", 404, html, ["--fail"], manifest_status_error(404)),
            ("HTTP 500", 500, html, ["--fail"], manifest_status_error(500)),
            ("HTTP 401 under --check", 401, html + [("WWW-Authenticate", 'Basic realm="kelvo"')],
             ["--fail", "--check"], manifest_status_error(401)),
            ("HTTP 302, quiet", 302, [("Location", harness.MANIFEST_PATH)], ["--fail", "-q"],
             manifest_status_error(302)),
            ("HTTP 204", 204, [], ["--fail"], manifest_status_error(204)),
            ("connection refused", None, [], ["--fail"], connect_error(7)),
            ("connection refused under --check", None, [], ["--check"], connect_error(7)),
        ]
        for label, status, headers, args, error in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                (entry,) = self.entries(["updated"])
                server = self.server_for(entry)
                # The error page lists the outdated file: read as a manifest,
                # it would have the file updated.
                body = b"" if status == 204 else harness.manifest(entry.release)
                server.route(harness.MANIFEST_PATH, Reply(status=status or 200, body=body,
                                                          headers=headers))
                before = snapshot(wd.path, times=True)
                with server if status else contextlib.nullcontext():
                    # A closing prompt would wait for the input that stays open.
                    result = self.run_program(*args, keep_stdin_open=True,
                                              timeout=NO_READ_TIMEOUT)
                self.assertRun(result, 1, CONNECTING + error)
                self.assertRequests(server, *([harness.MANIFEST_PATH] if status else []))
                self.assertEntries(snapshot(wd.path, times=True), before, "the folder changed")

    def test_summary_counts_the_outcomes_and_status_2_tells_of_failures_and_refusals(self):
        rows = [
            ([], [], (0, 0, 0, 0, 0), 0),
            ([], ["up to date", "updated", "not installed"], (1, 1, 0, 0, 1), 0),
            *(([], [failure], (0, 0, 1, 0, 0), 2) for failure in FAILURES),
            *(([], [refusal], (0, 0, 0, 1, 0), 2) for refusal in REFUSALS),
            ([], EVERY_SITUATION, (1, 1, 4, 2, 2), 2),
            (["-q"], ["updated", "not installed"], (0, 1, 0, 0, 1), 0),
            (["-q"], ["updated", "release not found"], (0, 1, 1, 0, 0), 2),
        ]
        for more, situations, counts, status in rows:
            with self.subTest(args=more, entries=situations), self.fresh_folder():
                entries = self.entries(situations)
                with self.server_for(*entries):
                    result = self.run_program("--fail", *more)
                self.assertRun(result, status, run_output([e.report for e in entries],
                                                          summary(*counts), quiet="-q" in more))


    def test_a_console_that_takes_no_output_fails_the_run_only_under_fail(self):
        def stdout_to_full():
            full = os.open("/dev/full", os.O_WRONLY)
            os.dup2(full, 1)
            os.close(full)

        rows = [
            # The file is updated all the same; only the report of it is lost.
            ("under --fail", ["--fail"], ["updated"], 1),
            ("under --fail and --check", ["--fail", "--check"], ["up to date"], 1),
            # A status that says more is kept.
            ("under --fail, a file failed", ["--fail"], ["release not found"], 2),
            ("without --fail", [], ["updated"], 0),
        ]
        for label, args, situations, status in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                entries = self.entries(situations)
                with self.server_for(*entries):
                    result = self.run_program(*args, preexec=stdout_to_full)
                self.assertEqual((result.rc, result.err), (status, ""))
                for entry in entries:
                    if entry.state == "updated":
                        self.assertEqual((wd.path / entry.release.name).read_bytes(),
                                         entry.release.payload)


# --------------------------------------------------------------------------
# --check


class CheckOptionTest(OptionCase):

    def test_check_compares_without_downloading_asking_or_changing_anything(self):
        rows = [
            ([], ["up to date", "not installed"], None, 0),
            ([], ["updated"], None, 2),
            ([], EVERY_SITUATION, None, 2),
            (["-q"], ["up to date", "updated"], None, 2),
            (["--fail"], ["up to date", "not installed"], (1, 0, 0, 1), 0),
            (["--fail"], REFUSALS, (0, 0, 2, 0), 2),
            (["--fail"], EVERY_SITUATION, (1, 5, 2, 2), 2),
        ]
        for more, situations, counts, status in rows:
            with self.subTest(args=more, entries=situations), self.fresh_folder() as wd:
                entries = self.entries(situations)
                for entry in entries:
                    if entry.outdated:
                        # What an interrupted run left: a run that changes
                        # nothing leaves it too.
                        wd.write(entry.release.name + ".tmp", b"left by an earlier run\n")
                before = snapshot(wd.path, times=True)
                quiet = "-q" in more
                with self.server_for(harness.PASSWORD_SECTION, *entries) as server:
                    # Standard input stays open: asking for the password would
                    # take the line feed that the closing prompt is to end on,
                    # and a quiet run must not read at all.
                    result = self.run_program("--check", *more, stdin=b"" if quiet else b"\n",
                                              keep_stdin_open=True, timeout=NO_READ_TIMEOUT)
                closing = check_summary(*counts) if counts else ""
                self.assertRun(result, status, run_output([e.check_report() for e in entries],
                                                          closing, quiet))
                self.assertRequests(server, harness.MANIFEST_PATH)
                self.assertEntries(snapshot(wd.path, times=True), before, "the folder changed")


# --------------------------------------------------------------------------
# --password-file


PASSWORD_FILE_ERROR = "Error: Cannot read the password file %s (%s).\n"
SHARED_PASSWORD_FILE = ("Error: The password file %s may be read or written by others than its "
                        "owner.\n")
LONG_PASSWORD = "Error: The password in %s is longer than 254 characters.\n"
OTHER_OWNERS_PASSWORD_FILE = "Error: The password file %s belongs to neither this user nor root.\n"


class PasswordFileTest(OptionCase):

    def releases_behind_passwords(self):
        """Entries of three outdated files, and the parts of a manifest that
        lists the first before any password section and the others each after one."""
        entries = self.entries(["updated", "updated", "updated"])
        return entries, [entries[0], harness.PASSWORD_SECTION, entries[1],
                         harness.PASSWORD_SECTION, entries[2]]

    def run_without_input(self, *args, **kwargs):
        """A run whose only input is the line feed that its closing prompt takes."""
        return self.run_program(*args, stdin=b"\n", keep_stdin_open=True,
                                timeout=NO_READ_TIMEOUT, **kwargs)

    def test_first_line_of_the_file_answers_every_password_section(self):
        rows = [
            (b"secret\n", "secret"),
            (b"no line feed", "no line feed"),
            (b"first\nsecond\n", "first"),
            (b"", ""),
            (b"\nsecond line\n", ""),
            (b"carriage\r\n", "carriage\r"),
            (b" blanks\tand: colons \n", " blanks\tand: colons "),
            (b"a" * 254 + b"\n", "a" * 254),
            (b"a" * 254, "a" * 254),
            (b"b" * 254 + b"\n" + b"c" * 1000 + b"\n", "b" * 254),
        ]
        for number, (content, password) in enumerate(rows):
            with self.subTest(content=content[:30], length=len(content)), self.fresh_folder() as wd:
                wd.write("pw", content, 0o600)
                entries, parts = self.releases_behind_passwords()
                option = ["--password-file", "pw"] if number % 2 else ["--password-file=pw"]
                with self.server_for(*parts) as server:
                    result = self.run_without_input(*option)
                self.assertRun(result, 0, run_output([e.report for e in entries]))
                self.assertEqual([(r.path, r.basic_credentials()) for r in server.requests],
                                 [(harness.MANIFEST_PATH, None), (entries[0].release.path, None)]
                                 + [(e.release.path, "Update:" + password) for e in entries[1:]])

    def test_file_that_others_may_use_is_refused_outside_the_credentials_folder(self):
        # (label, the file, its mode, CREDENTIALS_DIRECTORY, accepted)
        rows = [
            ("owner may read", "pw", 0o400, None, True),
            ("owner may read and write", "pw", 0o600, None, True),
            ("owner may do all", "pw", 0o700, None, True),
            ("group may read", "pw", 0o640, None, False),
            ("group may write", "pw", 0o620, None, False),
            ("others may read", "pw", 0o604, None, False),
            ("others may write", "pw", 0o602, None, False),
            ("anyone may read and write", "pw", 0o666, None, False),
            ("readable by all in the credentials folder", "creds/pw", 0o644, "creds", True),
            ("writable by all below the credentials folder", "creds/sub/pw", 0o666, "creds", True),
            ("credentials folder named with a slash at its end", "creds/pw", 0o644, "creds/", True),
            ("named by its absolute path", "ABS/creds/pw", 0o644, "creds", True),
            ("folder whose name only begins like the credentials folder", "creds2/pw", 0o644,
             "creds", False),
            ("credentials folder elsewhere", "pw", 0o644, "creds", False),
        ]
        for label, name, mode, credentials, accepted in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                given = name.replace("ABS", str(wd.path))
                wd.write(name.replace("ABS/", ""), b"from the file\n", mode)
                (wd.path / "creds").mkdir(exist_ok=True)
                env = harness.clean_environ()
                if credentials is not None:
                    env["CREDENTIALS_DIRECTORY"] = str(wd.path) + "/" + credentials
                (entry,) = self.entries(["updated"])
                before = snapshot(wd.path, times=True)
                with self.server_for(harness.PASSWORD_SECTION, entry) as server:
                    result = self.run_without_input("--password-file", given, env=env)
                if accepted:
                    self.assertRun(result, 0, run_output([entry.report]))
                    self.assertEqual(server.requests[-1].basic_credentials(),
                                     "Update:from the file")
                else:
                    self.assertNotStarted(result, server, before, SHARED_PASSWORD_FILE % given)

    def test_file_of_another_owner_than_the_user_or_root_is_refused(self):
        uid = os.geteuid()
        # (label, the file's owner, accepted)
        rows = [
            ("owned by the run's user", uid, True),
            ("owned by root", 0, True),
            ("owned by another user", uid + 4242, False),
        ]
        for label, owner, accepted in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                secret = wd.write("pw", b"from the file\n", 0o600)
                try:
                    os.chown(secret, owner, -1)
                except PermissionError:
                    self.skipTest("only root can give a file to another user")
                (entry,) = self.entries(["updated"])
                before = snapshot(wd.path, times=True)
                # Root may read the other user's file: only its owner stands in the way.
                with self.server_for(harness.PASSWORD_SECTION, entry) as server:
                    result = self.run_without_input("--password-file", "pw")
                if accepted:
                    self.assertRun(result, 0, run_output([entry.report]))
                    self.assertEqual(server.requests[-1].basic_credentials(), "Update:from the file")
                else:
                    self.assertNotStarted(result, server, before, OTHER_OWNERS_PASSWORD_FILE % "pw")

    def test_a_run_that_holds_a_password_is_not_dumpable(self):
        """A process that is not dumpable (no core dump, no tracing by the
        user's other processes) has the files of its /proc entry owned by
        root; the runs go as a user other than root, so that this shows."""
        uid = os.geteuid() or 65534

        def as_user():
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)

        at_manifest = "waiting for the manifest"
        at_prompt = "at the password prompt"
        # (label, password file given, the moment, dumpable then)
        rows = [
            ("no password held yet", False, at_manifest, True),
            ("the password file read", True, at_manifest, False),
            ("the password asked for", False, at_prompt, False),
        ]
        for label, from_file, moment, dumpable in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                os.chown(wd.path, uid, uid)
                args = ["--quiet"]
                if from_file:
                    os.chown(wd.write("pw", b"secret\n", 0o600), uid, uid)
                    args += ["--password-file", "pw"]
                # The manifest's last bytes come late, so the run waits for them.
                reply = Reply(body=harness.manifest(harness.PASSWORD_SECTION), pieces=[1], delay=1.0)
                owners = []
                with harness.update_server(reply) as server:
                    trigger = (harness.on_request(server, harness.MANIFEST_PATH) if moment == at_manifest
                               else harness.all_of(harness.on_stdout("Password: "), harness.waiting_for_stdin()))
                    result = self.run_program(
                        *args, keep_stdin_open=True, preexec=as_user, timeout=NO_READ_TIMEOUT,
                        env=harness.state_of_user(self, uid),
                        events=[(trigger, lambda proc: owners.append(os.stat("/proc/%d/status" % proc.pid).st_uid)),
                                (lambda proc, out: True, b"typed\n")])
                self.assertEqual(result.rc, 0, result.out)
                self.assertEqual(owners, [uid if dumpable else 0], moment)

    def test_file_that_cannot_be_read_ends_the_run_before_any_request(self):
        def plain(content):
            return lambda wd: wd.write("pw", content, 0o600)
        rows = [
            ("missing", "nowhere", None,
             PASSWORD_FILE_ERROR % ("nowhere", "No such file or directory")),
            ("below a file", "pw/inner", plain(b"secret\n"),
             PASSWORD_FILE_ERROR % ("pw/inner", "Not a directory")),
            ("folder", "folder", lambda wd: (wd.path / "folder").mkdir(mode=0o700),
             PASSWORD_FILE_ERROR % ("folder", "not a regular file")),
            # Opening a named pipe must not wait for someone to write to it.
            ("named pipe", "pipe", lambda wd: os.mkfifo(wd.path / "pipe", 0o600),
             PASSWORD_FILE_ERROR % ("pipe", "not a regular file")),
            ("not readable by its owner", "pw", lambda wd: wd.write("pw", b"secret\n", 0o200),
             PASSWORD_FILE_ERROR % ("pw", "Permission denied")),
            # Whoever may write the folder could point a link at any file.
            ("symbolic link to a private file", "link",
             lambda wd: (wd.write("pw", b"secret\n", 0o600), os.symlink("pw", wd.path / "link")),
             PASSWORD_FILE_ERROR % ("link", "a symbolic link")),
            ("symbolic link to nowhere", "link", lambda wd: os.symlink("nowhere", wd.path / "link"),
             PASSWORD_FILE_ERROR % ("link", "a symbolic link")),
            ("255 characters", "pw", plain(b"a" * 255 + b"\n"), LONG_PASSWORD % "pw"),
            ("255 characters without a line feed", "pw", plain(b"a" * 255), LONG_PASSWORD % "pw"),
            ("1000 characters", "pw", plain(b"a" * 1000 + b"\n"), LONG_PASSWORD % "pw"),
        ]
        self.assertEachStopsAtOnce("--password-file", rows,
                                   ("dac_override", "dac_read_search"))


class NginxPasswordFileTest(test_peers.NginxCase):

    def test_password_file_answers_the_basic_authentication(self):
        right, wrong = self.PASSWORD + "\n", "Kelvo s3cret\n"
        # (label, where the file lies, its mode, its content, options, outcome, status)
        rows = [
            ("right password", "pw", 0o600, right, [], "installed", 0),
            ("wrong password", "pw", 0o600, wrong, [], "denied", 0),
            ("wrong password under --fail", "pw", 0o600, wrong, ["--fail"], "denied", 2),
            ("readable by others", "pw", 0o644, right, [], "not started", 1),
            ("readable by others in the credentials folder", "creds/pw", 0o644, right, [],
             "installed", 0),
        ]
        for label, name, mode, content, more, outcome, status in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                secret = wd.write(name, content.encode(), mode)
                release = self.outdated("kelvo.dat", payload(30000, label))
                self.publish(harness.PASSWORD_SECTION, release)
                page = self.unauthorized_page_size()
                before = len(self.logged())
                env = harness.clean_environ(CREDENTIALS_DIRECTORY=str(wd.path / "creds"))
                result = self.run_program("--password-file", str(secret), *more, cwd=wd, env=env,
                                          stdin=b"\n", keep_stdin_open=True,
                                          timeout=NO_READ_TIMEOUT)
                logged = [entry[:3] for entry in self.logged()[before:]]
                manifest_request = ("-", "GET %s HTTP/1.1" % harness.MANIFEST_PATH, 200)
                release_request = "GET %s HTTP/1.1" % release.path
                if outcome == "installed":
                    self.assertRun(result, status, run_output([harness.installed_report(release)]))
                    self.assertFiles({"kelvo.dat": release.payload, name: content.encode()}, wd)
                    self.assertEqual(logged, [manifest_request, ("Update", release_request, 200)])
                elif outcome == "denied":
                    closing = summary(0, 0, 1, 0, 0) if "--fail" in more else ""
                    self.assertRun(result, status, run_output(
                        [harness.outdated_report(release, page)
                         + "    Download failed, HTTP 401.\n\n"], closing))
                    self.assertFiles({"kelvo.dat": OLD, name: content.encode()}, wd)
                    self.assertEqual(logged, [manifest_request, ("Update", release_request, 401)])
                else:
                    self.assertRun(result, status, SHARED_PASSWORD_FILE % secret)
                    self.assertFiles({"kelvo.dat": OLD, name: content.encode()}, wd)
                    self.assertEqual(logged, [])


# --------------------------------------------------------------------------
# --report


@contextlib.contextmanager
def folder_locked(path):
    """Holds the lock that a run keeps for its folder, as another run would."""
    fd = os.open(harness.run_lock_path(path), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield
    finally:
        os.close(fd)


def report_temporaries(folder):
    """The names in folder that are pending files of the run, such as the
    report on its way: short, whatever the length of the report's name."""
    pattern = re.compile(r"\.kelvo-[A-Za-z0-9]{6}")
    return [entry for entry in os.listdir(folder) if pattern.fullmatch(entry)]


class ReportOptionTest(OptionCase):

    @contextlib.contextmanager
    def fresh_folders(self):
        """A fresh folder to run in, and one apart for the report, so that only
        the report's own files come and go there."""
        with self.fresh_folder() as wd, harness.Workdir() as reports:
            self.reports = reports
            self.report = reports.path / "report.json"
            yield wd

    def test_report_holds_one_json_line_per_entry_in_manifest_order(self):
        # (options, entries, the manifest's HTTP status, closing line, exit status)
        rows = [
            ([], EVERY_SITUATION, 200, "", 0),
            (["--check"], EVERY_SITUATION, 200, "", 2),
            (["--fail", "-q"], ["updated", "name out of the folder", "up to date"], 200,
             summary(1, 1, 0, 1, 0), 2),
            ([], [], 200, "", 0),
            # Without --fail an error page is read as the manifest, as ever.
            ([], ["updated", "not installed", "up to date", "release not found"], 404, "", 0),
        ]
        for more, situations, answer, closing, status in rows:
            with self.subTest(args=more, entries=situations, status=answer), \
                    self.fresh_folders():
                entries = self.entries(situations)
                check, quiet = "--check" in more, "-q" in more
                # A password section gives no line of its own.
                parts = entries[:3] + [harness.PASSWORD_SECTION] + entries[3:]
                with self.server_for(*parts, status=answer):
                    result = self.run_program("--report=%s" % self.report, *more,
                                              stdin=b"pw\n")
                reports = [e.check_report() if check else e.report for e in entries]
                if not check:
                    reports.insert(3, "Password: ")
                self.assertRun(result, status, run_output(reports, closing, quiet))
                self.assertReport(self.report, [e.report_line(check) for e in entries])
                self.assertEqual(os.listdir(self.reports.path), ["report.json"])

    def test_report_replaces_the_previous_one_whole_with_the_mode_the_umask_gives(self):
        previous = b'{"name": "previous"}\n'
        for mask, mode in ((0o022, 0o644), (0o077, 0o600), (0o000, 0o666), (0o027, 0o640)):
            with self.subTest(umask="%03o" % mask), self.fresh_folders():
                self.reports.write("report.json", previous, 0o600)
                # Replaced by a rename, the old report lives on under its second link.
                os.link(self.report, self.reports.path / "kept.json")
                entries = self.entries(["updated"])
                at_prompt = {}

                def enter(proc):
                    at_prompt["report"] = self.reports.read("report.json")
                    proc.stdin.write(b"\n")
                    proc.stdin.flush()
                with self.server_for(*entries):
                    # The report is in place by the time the closing prompt waits.
                    result = self.run_program("--report", str(self.report),
                                              preexec=lambda: os.umask(mask),
                                              keep_stdin_open=True,
                                              events=[(harness.waiting_for_stdin(), enter)])
                self.assertRun(result, 0, run_output([entries[0].report]))
                self.assertReport(self.report, [entries[0].report_line()])
                self.assertEqual(at_prompt["report"], self.reports.read("report.json"))
                self.assertEqual("%o" % (os.stat(self.report).st_mode & 0o7777), "%o" % mode)
                self.assertEqual(self.reports.read("kept.json"), previous)
                self.assertEqual(sorted(os.listdir(self.reports.path)),
                                 ["kept.json", "report.json"])

    def test_run_that_ends_early_leaves_the_previous_report_and_no_temporary_file(self):
        # (label, options, the manifest's status or "locked" or None for no server, output)
        rows = [
            ("connection refused", [], None, CONNECTING + connect_error(7)),
            ("manifest answered HTTP 500 under --fail", ["--fail"], 500,
             CONNECTING + manifest_status_error(500)),
            ("another run holds the folder", [], "locked", ANOTHER_RUN),
            ("password file missing", ["--password-file", "nowhere"], 200,
             PASSWORD_FILE_ERROR % ("nowhere", "No such file or directory")),
            ("folder missing", ["-C", "nowhere"], 200,
             "Error: Cannot change to the folder nowhere (No such file or directory).\n"),
        ]
        for label, more, answer, output in rows:
            for previous in (None, b'{"name": "previous"}\n'):
                with self.subTest(label, previous=previous is not None), \
                        self.fresh_folders() as wd:
                    if previous is not None:
                        self.reports.write("report.json", previous, 0o644)
                    entries = self.entries(["updated"])
                    server = self.server_for(*entries,
                                             status=answer if isinstance(answer, int) else 200)
                    before = snapshot(self.reports.path, times=True)
                    with contextlib.ExitStack() as stack:
                        if answer is not None:
                            stack.enter_context(server)
                        if answer == "locked":
                            stack.enter_context(folder_locked(wd.path))
                        result = self.run_program("--report", str(self.report), *more,
                                                  keep_stdin_open=True, timeout=NO_READ_TIMEOUT)
                    self.assertRun(result, 1, output)
                    self.assertEntries(snapshot(self.reports.path, times=True), before,
                                       "the report's folder changed")

    def test_run_stopped_during_a_download_leaves_the_previous_report(self):
        release = Release("kelvo.dat", payload(40000, 3), "2.0", "game data")
        # (signal, exit status, whether the temporary report may stay): Ctrl-C
        # and every signal that ends the run by its default action remove it
        # on the way out; nothing can after SIGKILL.
        for signum, status, may_stay in ((signal.SIGKILL, -signal.SIGKILL, True),
                                         (signal.SIGINT, 1, False),
                                         (signal.SIGTERM, -signal.SIGTERM, False),
                                         (signal.SIGHUP, -signal.SIGHUP, False),
                                         (signal.SIGUSR1, -signal.SIGUSR1, False)):
            for previous in (None, b'{"name": "previous"}\n'):
                with self.subTest(signum.name, previous=previous is not None), \
                        self.fresh_folders() as wd:
                    if previous is not None:
                        self.reports.write("report.json", previous, 0o644)
                    wd.write("kelvo.dat", OLD)
                    before = snapshot(self.reports.path, times=True)
                    during = {}

                    def stop(proc, signum=signum):
                        during["report"] = snapshot(self.reports.path, times=True).get(
                            "report.json")
                        during["temporaries"] = report_temporaries(self.reports.path)
                        proc.send_signal(signum)
                    with update_server(harness.manifest(release),
                                       routes=served(release, stall_at=15000)):
                        result = self.run_program(
                            "--report", str(self.report), keep_stdin_open=True,
                            events=[(harness.on_stdout("    Downloading kelvo.dat 2.0."), stop)])
                    self.assertEqual(result.rc, status, result.out[-300:])
                    # Meanwhile the report is written beside its name.
                    self.assertEqual(during["report"], before.get("report.json"))
                    self.assertEqual(len(during["temporaries"]), 1, during["temporaries"])
                    after = snapshot(self.reports.path, times=True)
                    if may_stay:
                        for name in report_temporaries(self.reports.path):
                            del after[name]
                    self.assertEntries(after, before, "the report's folder changed")
                    self.assertEqual(wd.read("kelvo.dat"), OLD)

    def test_report_takes_any_name_the_file_system_takes(self):
        # Up to the longest name of a folder's entry, which leaves no room for
        # a suffix: the file on its way has a short name of its own.
        for length in (250, "NAME_MAX"):
            with self.subTest(length=length), self.fresh_folders():
                if length == "NAME_MAX":
                    length = os.pathconf(self.reports.path, "PC_NAME_MAX")
                name = "r" * (length - 5) + ".json"
                self.reports.write(name, b'{"name": "previous"}\n', 0o644)
                entries = self.entries(["updated", "up to date"])
                with self.server_for(*entries):
                    result = self.run_program("--report", str(self.reports.path / name))
                self.assertRun(result, 0, run_output([e.report for e in entries]))
                self.assertReport(self.reports.path / name, [e.report_line() for e in entries])
                self.assertEqual(os.listdir(self.reports.path), [name])

    def test_report_whose_temporary_file_cannot_be_made_ends_the_run_before_connecting(self):
        rows = [
            ("folder missing", "missing/report.json", None, "No such file or directory"),
            ("below a file", "file/report.json", lambda wd: wd.write("file", b"a file\n"),
             "Not a directory"),
            ("folder not writable", "locked/report.json",
             lambda wd: (wd.path / "locked").mkdir(mode=0o555), "Permission denied"),
        ]
        self.assertEachStopsAtOnce("--report", [
            (label, name, make, "Error: Cannot write the report %s (%s).\n" % (name, reason))
            for label, name, make, reason in rows], ("dac_override",))

    def test_report_that_cannot_be_completed_gives_status_1_after_the_run(self):
        limit = 64

        def file_size_limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        def folder_at_the_report(reports):
            reports.write("report.json/inside", b"keeps the folder in place\n")

        def previous_report(reports):
            reports.write("report.json", b'{"name": "previous"}\n')
        rows = [
            ("a folder at its name", [], folder_at_the_report, None, "Is a directory"),
            ("beyond the file-size limit", ["--fail"], previous_report, file_size_limit,
             "File too large"),
        ]
        for label, more, make, preexec, reason in rows:
            with self.subTest(label), self.fresh_folders():
                make(self.reports)
                before = snapshot(self.reports.path, times=True)
                # Without the failure, status 2 under --fail for the refused name.
                entries = self.entries(["up to date", "not installed", "name out of the folder"])
                self.assertGreater(sum(len(json.dumps(e.report_line())) for e in entries), limit)
                with self.server_for(*entries):
                    result = self.run_program("--report", str(self.report), *more,
                                              preexec=preexec)
                closing = summary(1, 0, 0, 1, 1) if "--fail" in more else ""
                error = "Error: Writing the report %s failed (%s).\n" % (self.report, reason)
                self.assertRun(result, 1, run_output([e.report for e in entries], closing + error))
                self.assertEntries(snapshot(self.reports.path, times=True), before,
                                   "the report's folder changed")


# --------------------------------------------------------------------------
# -C, --directory


class DirectoryOptionTest(OptionCase):

    def test_run_works_in_the_named_folder_and_locks_it(self):
        # (label, options, folder whose lock another run holds, whether it runs)
        rows = [
            ("-C", ["-C", "sub"], None, True),
            ("--directory with an absolute name", ["--directory", "ABS/sub"], None, True),
            ("--directory= through a link", ["--directory=link"], None, True),
            ("the named folder is locked", ["-C", "sub"], "sub", False),
            ("the named folder is locked, reached through a link", ["-C", "link"], "sub", False),
            ("the starting folder is locked", ["-C", "sub"], ".", True),
        ]
        for label, args, locked, runs in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                sub = wd.path / "sub"
                sub.mkdir()
                (wd.path / "link").symlink_to("sub")
                (entry,) = self.entries(["updated"], folder=sub)
                # The same name where the run starts, and folders at its
                # temporary names there: work there would fail or show.
                wd.write("e0.dat", OLD)
                for temporary in ("e0.dat.tmp.gz", "e0.dat.tmp"):
                    wd.write(temporary + "/inside", b"in the way\n")
                before = snapshot(wd.path, times=True)
                with contextlib.ExitStack() as stack:
                    server = stack.enter_context(self.server_for(entry))
                    if locked is not None:
                        stack.enter_context(folder_locked(wd.path / locked))
                    result = self.run_program(*(a.replace("ABS", str(wd.path)) for a in args),
                                              keep_stdin_open=not runs, timeout=NO_READ_TIMEOUT)
                after = snapshot(wd.path, times=True)
                if runs:
                    self.assertRun(result, 0, run_output([entry.report]))
                    self.assertRequests(server, harness.MANIFEST_PATH, entry.release.path)
                    self.assertEqual(after.pop("sub/e0.dat")[1][0], entry.release.payload)
                    before.pop("sub/e0.dat")
                else:
                    self.assertRun(result, 1, ANOTHER_RUN)
                    self.assertRequests(server)
                self.assertEntries(after, before, "the folders changed")

    def test_folder_that_cannot_be_entered_ends_the_run_before_any_request(self):
        rows = [
            ("missing", "nowhere", None, "No such file or directory"),
            ("a file", "file", lambda wd: wd.write("file", b"a file\n"), "Not a directory"),
            ("no search permission", "locked", lambda wd: (wd.path / "locked").mkdir(mode=0o600),
             "Permission denied"),
        ]
        self.assertEachStopsAtOnce("-C", [
            (label, name, make, "Error: Cannot change to the folder %s (%s).\n" % (name, reason))
            for label, name, make, reason in rows], ("dac_override", "dac_read_search"))

    def test_relative_password_file_and_report_are_taken_from_the_starting_folder(self):
        names = ["--password-file", "pw", "--report", "report.json"]
        # (label, options, whether the starting folder holds the password file)
        rows = [
            ("-C first", ["-C", "sub"] + names, True),
            ("-C last", ["--password-file=pw", "--report=report.json", "--directory", "sub"], True),
            ("password file only in the named folder", ["-C", "sub"] + names, False),
        ]
        for label, args, password_here in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                sub = wd.path / "sub"
                sub.mkdir()
                if password_here:
                    wd.write("pw", b"starting folder\n", 0o600)
                wd.write("sub/pw", b"named folder\n", 0o600)
                (entry,) = self.entries(["updated"], folder=sub)
                with self.server_for(harness.PASSWORD_SECTION, entry) as server:
                    result = self.run_program(*args, stdin=b"\n", keep_stdin_open=True,
                                              timeout=NO_READ_TIMEOUT)
                if password_here:
                    self.assertRun(result, 0, run_output([entry.report]))
                    self.assertEqual(server.requests[-1].basic_credentials(),
                                     "Update:starting folder")
                    self.assertReport(wd.path / "report.json", [entry.report_line()])
                else:
                    self.assertRun(result, 1, PASSWORD_FILE_ERROR
                                   % ("pw", "No such file or directory"))
                    self.assertRequests(server)
                    self.assertFalse(wd.exists("report.json"))
                self.assertEqual(report_temporaries(wd.path), [])
                self.assertEqual(sorted(os.listdir(sub)), ["e0.dat", "pw"])


# --------------------------------------------------------------------------
# --manifest-cache

CACHE = "manifest.cache"
ETAG = '"65a1b2c3-4d"'
MODIFIED = "Thu, 17 Dec 2026 09:00:00 GMT"
CACHE_MAGIC = b"kelvo-manifest-cache 1\n"


def damaged_cache(path):
    return "\rWarning: the manifest kept in %s is damaged; fetching it again.\n" % path


def question(request):
    """The conditional headers of a request, as (If-None-Match, If-Modified-Since)."""
    return request.header("If-None-Match"), request.header("If-Modified-Since")


class ManifestCacheTest(OptionCase):
    """The kept copy in a folder apart, so that only its own files come and go there."""

    def setUp(self):
        super().setUp()
        self.kept = harness.Workdir()
        self.addCleanup(self.kept.cleanup)

    @property
    def cache(self):
        return str(self.kept.path / CACHE)

    def server_cached(self, *entries, **validators):
        """A server (not started) for the entries whose manifest carries
        validators and answers 304 to a question for them."""
        server = self.server_for(*entries)
        text = harness.manifest(*(entry.release for entry in entries))
        server.route(harness.MANIFEST_PATH, Reply(body=text, **validators))
        return server

    def serve_cached(self, *entries, **validators):
        """server_cached(...), started for the rest of the test."""
        server = self.server_cached(*entries, **validators)
        server.start()
        self.addCleanup(server.stop)
        return server

    def run_cached(self, *args):
        return self.run_program("--quiet", "--manifest-cache", self.cache, *args)

    def test_an_unchanged_manifest_is_read_from_the_kept_copy_after_a_304(self):
        # (label, validators the server gives, the question that the second run asks)
        rows = [
            ("an ETag and a date", dict(etag=ETAG, last_modified=MODIFIED), (ETAG, MODIFIED)),
            ("an ETag only", dict(etag=ETAG), (ETAG, None)),
            ("a date only", dict(last_modified=MODIFIED), (None, MODIFIED)),
        ]
        for label, validators, asked in rows:
            with self.subTest(label), self.fresh_folder() as wd:
                entries = self.entries(["updated", "up to date"])
                with self.server_cached(*entries, **validators) as server:
                    self.assertCachedRuns(server, entries, asked)

    def assertCachedRuns(self, server, entries, asked):
        result = self.run_cached()
        self.assertRun(result, 0, run_output([e.report for e in entries], quiet=True))
        first = server.requests_for(harness.MANIFEST_PATH)
        self.assertEqual([question(r) for r in first], [(None, None)])
        kept = (self.kept.path / CACHE).read_bytes()
        self.assertTrue(kept.startswith(CACHE_MAGIC), kept[:80])
        self.assertTrue(kept.endswith(harness.manifest(*(e.release for e in entries))))
        self.assertEqual(stat_mode(self.kept.path / CACHE), 0o600)

        # Nothing changed on the server: the kept copy lists both
        # entries, which are now up to date; --fail takes it as a 200.
        current = [up_to_date(e.release) for e in entries]
        result = self.run_cached("--fail")
        self.assertRun(result, 0, run_output(current, summary(2, 0, 0, 0, 0), quiet=True))
        second = server.requests_for(harness.MANIFEST_PATH)[1:]
        self.assertEqual([question(r) for r in second], [asked])
        self.assertEqual(server.requests[-1].path, harness.MANIFEST_PATH)
        self.assertEqual((self.kept.path / CACHE).read_bytes(), kept)
        self.assertEqual(self.kept.files(), [CACHE])
        (self.kept.path / CACHE).unlink()

    def test_a_changed_manifest_is_read_and_replaces_the_kept_copy(self):
        (entry,) = self.entries(["up to date"])
        server = self.serve_cached(entry, etag=ETAG)
        self.assertRun(self.run_cached(), 0, run_output([entry.report], quiet=True))
        kept = (self.kept.path / CACHE).read_bytes()

        (newer,) = self.entries(["updated"])
        text = harness.manifest(newer.release)
        server.route(harness.MANIFEST_PATH, Reply(body=text, etag='"newer"'))
        for path, reply in newer.routes:
            server.route(path, reply)
        self.assertRun(self.run_cached(), 0, run_output([newer.report], quiet=True))
        self.assertEqual(question(server.requests_for(harness.MANIFEST_PATH)[-1]), (ETAG, None))
        now = (self.kept.path / CACHE).read_bytes()
        self.assertNotEqual(now, kept)
        self.assertTrue(now.endswith(text))
        self.assertIn(b'manifest-etag: "newer"\n', now)
        self.assertEqual(self.kept.files(), [CACHE])

    def test_a_damaged_kept_copy_is_said_and_the_manifest_fetched_whole(self):
        def flip_last_byte(data):
            return data[:-1] + bytes([data[-1] ^ 1])

        # (label, damage, whether the head still asks the question that the 304 answers)
        rows = [
            ("a byte of the manifest changed", flip_last_byte, True),
            ("cut short", lambda data: data[:-5], False),
            ("longer", lambda data: data + b"\n", False),
            ("the head garbled", lambda data: data.replace(b"manifest-size:", b"manifest-size;"), False),
            ("a size that is no number", lambda data: data.replace(b"manifest-size: ", b"manifest-size: x"),
             False),
            ("empty", lambda data: b"", False),
            ("another program's file", lambda data: b"[kelvo.dat]\n" + data, False),
        ]
        for label, damage, asks in rows:
            with self.subTest(label), self.fresh_folder():
                entries = self.entries(["up to date"])
                with self.server_cached(*entries, etag=ETAG) as server:
                    self.assertRun(self.run_cached(), 0, run_output([e.report for e in entries], quiet=True))
                    good = (self.kept.path / CACHE).read_bytes()
                    (self.kept.path / CACHE).write_bytes(damage(good))
                    result = self.run_cached()
                self.assertRun(result, 0, CONNECTING + damaged_cache(self.cache) + CHECKING
                               + "".join(e.report for e in entries))
                questions = [question(r) for r in server.requests_for(harness.MANIFEST_PATH)[1:]]
                self.assertEqual(questions, [(ETAG, None), (None, None)] if asks else [(None, None)])
                self.assertEqual((self.kept.path / CACHE).read_bytes(), good)
                (self.kept.path / CACHE).unlink()

    def test_what_is_not_a_manifest_read_whole_is_never_kept(self):
        rows = [
            ("an error page", Reply(status=404, body=harness.NOT_FOUND_BODY, etag=ETAG), []),
            ("under --check", Reply(body=b"", etag=ETAG), ["--check"]),
        ]
        for label, reply, args in rows:
            with self.subTest(label), self.fresh_folder():
                with update_server(reply) as server:
                    result = self.run_cached(*args)
                self.assertRun(result, 0, run_output([], quiet=True))
                self.assertEqual(self.kept.files(), [])
                self.assertEqual(len(server.requests), 1)

        # --check reads a kept copy, and leaves it as it was.
        (entry,) = self.entries(["updated"])
        server = self.serve_cached(entry, etag=ETAG)
        self.run_cached("--check")
        self.assertEqual(self.kept.files(), [])
        self.assertRun(self.run_cached(), 0, run_output([entry.report], quiet=True))
        kept = snapshot(self.kept.path, times=True)
        (self.wd.path / entry.release.name).write_bytes(OLD)
        self.assertRun(self.run_cached("--check"), 2, run_output([old_only(entry.release)], quiet=True))
        self.assertEqual(question(server.requests_for(harness.MANIFEST_PATH)[-1]), (ETAG, None))
        self.assertEntries(snapshot(self.kept.path, times=True), kept, "--check changed the kept copy")

    def test_a_kept_copy_that_cannot_be_used_ends_the_run_before_any_request(self):
        rows = [
            ("folder missing", "nowhere/" + CACHE, None, "No such file or directory"),
            ("a file on its path", "file/" + CACHE, lambda wd: wd.write("file", b"a file\n"),
             "Not a directory"),
            ("a folder", "kept/", lambda wd: (wd.path / "kept").mkdir(), "Is a directory"),
            ("a folder at the name", "kept", lambda wd: (wd.path / "kept").mkdir(), "Is a directory"),
            ("not readable", CACHE, lambda wd: wd.write(CACHE, CACHE_MAGIC, 0o200), "Permission denied"),
        ]
        self.assertEachStopsAtOnce("--manifest-cache", [
            (label, name, make, "Error: Cannot use the manifest cache %s (%s).\n" % (name, reason))
            for label, name, make, reason in rows], ("dac_override", "dac_read_search"))

    def test_a_copy_that_cannot_be_kept_is_said_and_the_run_goes_on(self):
        (entry,) = self.entries(["updated"])
        self.serve_cached(entry, etag=ETAG)
        self.kept.path.chmod(0o500)
        self.addCleanup(self.kept.path.chmod, 0o700)
        with without_capabilities("dac_override") as applied:
            if not applied:
                self.skipTest("running as root without setpriv: permissions do not count")
            result = self.run_cached("--fail")
        self.assertRun(result, 0, CONNECTING + "\rWarning: Cannot keep the manifest in %s (Permission denied).\n"
                       % self.cache + CHECKING + entry.report + summary(0, 1, 0, 0, 0))
        self.assertEqual(self.kept.files(), [])

    def test_a_relative_cache_is_taken_from_the_starting_folder(self):
        sub = self.wd.path / "sub"
        sub.mkdir()
        (entry,) = self.entries(["updated"], folder=sub)
        self.serve_cached(entry, etag=ETAG)
        result = self.run_program("-q", "-C", "sub", "--manifest-cache", CACHE)
        self.assertRun(result, 0, run_output([entry.report], quiet=True))
        self.assertTrue((self.wd.path / CACHE).read_bytes().startswith(CACHE_MAGIC))
        self.assertEqual(sorted(os.listdir(sub)), [entry.release.name])

    def test_the_option_without_a_value_is_an_error(self):
        result = self.run_program("--manifest-cache", keep_stdin_open=True, timeout=NO_READ_TIMEOUT)
        self.assertRun(result, 1, "Error: Missing argument for manifest cache.\n")


def stat_mode(path):
    return os.stat(path).st_mode & 0o7777


if __name__ == "__main__":
    unittest.main()
