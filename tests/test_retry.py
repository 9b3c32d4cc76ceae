"""Black-box tests of a run's transfers under trouble: --retry on the
failures that may pass and never on the others, Retry-After, the resume of a
by-hash/ object with a Range request, the build's mirrors, and the one
connection that the manifest and the releases of a run share.

The waits between tries are real ones in a test build cut to a hundredth
(KELVO_TEST_WAIT_PERCENT); what the run says of each wait is checked, never
how long it took."""

import contextlib
import os
import re
import stat
import threading
import unittest
from pathlib import Path

import harness
from harness import (CHECKING, CONNECTING, MANIFEST_PATH, OBJECTS, PROMPT, Reply, UpdateServer,
                     downloading, object_path, old_line, payload)

NAME = "kelvo.dat"
WAIT = re.compile(r"in (\d+\.\d) s\.\n")
SHORT_WAITS = {"KELVO_TEST_WAIT_PERCENT": "1"}


def environ(**extra):
    return harness.clean_environ(**SHORT_WAITS, **extra)


def downloaded(release):
    return ("    Downloaded %d bytes (#KB/sec), inflated to %d bytes.\n"
            "    Verifying... Digital signature is VALID.\n\n" % (len(release.gz), len(release.payload)))


def part_path(folder, release):
    """Where a broken download of the release's by-hash/ object waits: in the
    state folder of the install folder, never in the install folder."""
    return Path(harness.state_folder(folder)) / ("part-%s.gz" % release.hash)


class TriesCase(harness.BlackBoxCase):

    def waits(self, text):
        """The waits that the run announced, and its text with each shown as '#'."""
        return [float(w) for w in WAIT.findall(text)], WAIT.sub("in # s.\n", text)

    def assertWaits(self, text, expected, rest):
        """The run's text after the banner is `rest` with its waits as '#'; each
        wait lies in its (low, high) bounds."""
        waits, shown = self.waits(harness.normalize_speed(text))
        self.assertText(shown, rest)
        self.assertEqual(len(waits), len(expected), "waits %r" % waits)
        for wait, (low, high) in zip(waits, expected):
            self.assertTrue(low <= wait <= high, "a wait of %.1f s, not from %.1f to %.1f" % (wait, low, high))

    def scripted_run(self, text, scripts, args, **env):
        """One run with `args` while a server answers the manifest `text` and
        each path of `scripts` with its replies in turn. Returns the result and
        the server, which has stopped."""
        server = harness.update_server(text)
        for path, replies in scripts.items():
            server.route(path, *replies)
        with server:
            result = self.run_program(*args, env=environ(**env))
        return result, server

    def release_run(self, first_reply, args, **env):
        """A run with `args` in which the release is answered first by
        `first_reply`, then as it should be. Returns the result, the release's
        requests and the release."""
        release = self.outdated(NAME, payload(30000, 3))
        # The library tries a request again by itself when a kept connection
        # turns out closed: the release's comes on a connection of its own.
        result, server = self.scripted_run(Reply(body=harness.manifest(release), close=True),
                                           {release.path: [first_reply(release), Reply(body=release.gz)]},
                                           args, **env)
        return result, server.requests_for(release.path), release


# What a try that may pass looks like, and how the library words it.
def broken(release):
    return Reply(body=release.gz, drop_at=12000)


def empty(release):
    return Reply(hangup=True)


def stalled(release):
    return Reply(body=release.gz, stall_at=5000)


def status(code, *headers):
    return lambda release: Reply(status=code, body=b"busy\n", headers=list(headers))


MAY_PASS = [
    ("the connection broke", broken, 12000, r"transfer closed with \d+ bytes remaining to read"),
    ("nothing came back", empty, 0, r"Empty reply from server"),
    ("the server stalled", stalled, 5000, r"Operation too slow\. .*"),
    ("HTTP 500", status(500), 5, r"HTTP 500"),
    ("HTTP 503", status(503), 5, r"HTTP 503"),
    ("HTTP 429", status(429), 5, r"HTTP 429"),
]


class RetryTest(TriesCase):

    def test_a_failure_that_may_pass_is_tried_again_on_a_line_of_its_own(self):
        for name, first, sent, reason in MAY_PASS:
            with self.subTest(name), self.fresh_folder():
                result, requests, release = self.release_run(first, ["-q", "--retry", "2"],
                                                             KELVO_TEST_STALL_SECONDS="1")
                rest = self.splitBanner(result)
                said = re.search(r"    Download failed, (.*); trying again in", rest)
                self.assertIsNotNone(said, rest)
                self.assertRegex(said.group(1), "^%s$" % reason)
                rest = rest.replace(said.group(1), "REASON")
                self.assertWaits(rest, [(1.0, 1.5)], CONNECTING + CHECKING + old_line(release)
                                 + downloading(release, sent)
                                 + "    Download failed, REASON; trying again in # s.\n"
                                 + downloading(release, len(release.gz)) + downloaded(release))
                self.assertEqual(result.rc, 0)
                self.assertEqual(len(requests), 2)
                self.assertIsNone(requests[1].header("Range"), "a release by name is never resumed")
                self.assertFiles({NAME: release.payload})

    def test_without_retry_the_first_failure_stands(self):
        for args in ([], ["--retry", "0"]):
            with self.subTest(args=args), self.fresh_folder():
                result, requests, release = self.release_run(status(503), ["-q", "--fail"] + args)
                self.assertRun(result, 2, CONNECTING + CHECKING + old_line(release) + downloading(release, 5)
                               + "    Download failed, HTTP 503.\n\n"
                               + "Summary: 0 up to date, 0 updated, 1 failed, 0 refused, 0 not installed.\n")
                self.assertEqual(len(requests), 1)

    def test_a_failure_that_cannot_pass_is_never_tried_again(self):
        def bad_signature(release):
            return Reply(body=harness.gzip_bytes(release.payload[:-1] + b"!"))

        for name, first, sent, said in [
                ("HTTP 404", status(404), 5, "    Download failed, HTTP 404.\n"),
                ("HTTP 403", status(403), 5, "    Download failed, HTTP 403.\n"),
                ("HTTP 401", status(401), 5, "    Download failed, HTTP 401.\n"),
                ("a redirect", status(302, ("Location", "/elsewhere")), 5, "    Download failed, HTTP 302.\n"),
                ("a release that does not verify", bad_signature, None,
                 "    Downloaded # bytes (#KB/sec), inflated to 30000 bytes.\n"
                 "    Verifying... ERROR: Digital signature is INVALID.\n")]:
            with self.subTest(name), self.fresh_folder():
                result, requests, release = self.release_run(first, ["-q", "--fail", "--retry", "3"])
                rest = re.sub(r"Downloaded \d+ bytes", "Downloaded # bytes", self.splitBanner(result))
                size = len(first(release).body) if sent is None else sent
                self.assertText(harness.normalize_speed(rest),
                                CONNECTING + CHECKING + old_line(release) + downloading(release, size) + said
                                + "\nSummary: 0 up to date, 0 updated, 1 failed, 0 refused, 0 not installed.\n")
                self.assertEqual(result.rc, 2)
                self.assertEqual(len(requests), 1)
                self.assertFiles({NAME: harness.OLD})

    def test_each_try_waits_twice_as_long_and_the_last_failure_is_reported(self):
        release = self.outdated(NAME, payload(3000, 4))
        result, server = self.scripted_run(harness.manifest(release), {release.path: [status(500)(release)]},
                                           ["-q", "--fail", "--retry", "3"])
        retry = "    Download failed, HTTP 500; trying again in # s.\n" + downloading(release, 5)
        self.assertWaits(self.splitBanner(result), [(1.0, 1.5), (2.0, 3.0), (4.0, 6.0)],
                         CONNECTING + CHECKING + old_line(release) + downloading(release, 5) + retry * 3
                         + "    Download failed, HTTP 500.\n\n"
                         + "Summary: 0 up to date, 0 updated, 1 failed, 0 refused, 0 not installed.\n")
        self.assertEqual(result.rc, 2)
        self.assertEqual(len(server.requests_for(release.path)), 4)

    def test_retry_after_is_honoured_up_to_a_minute(self):
        for after, expected in [("7", (7.0, 7.0)), ("60", (60.0, 60.0)), ("61", (1.0, 1.5)),
                                ("3600", (1.0, 1.5)), ("soon", (1.0, 1.5))]:
            with self.subTest(retry_after=after), self.fresh_folder():
                result, requests, release = self.release_run(status(503, ("Retry-After", after)),
                                                             ["-q", "--retry", "1"])
                self.assertWaits(self.splitBanner(result), [expected],
                                 CONNECTING + CHECKING + old_line(release) + downloading(release, 5)
                                 + "    Download failed, HTTP 503; trying again in # s.\n"
                                 + downloading(release, len(release.gz)) + downloaded(release))
                self.assertEqual(len(requests), 2)

    def test_the_manifest_is_tried_again_and_read_from_the_try_that_worked(self):
        release = self.outdated(NAME, payload(3000, 5))
        for name, first, reason in [("HTTP 503", Reply(status=503, body=b"[wrong]\n"), "HTTP 503"),
                                    ("a broken connection", Reply(body=b"x" * 5000, drop_at=100),
                                     "Transferred a partial file")]:
            with self.subTest(name):
                result, server = self.scripted_run(None, {MANIFEST_PATH: [first, Reply(body=harness.manifest(release))],
                                                          release.path: [Reply(body=release.gz)]},
                                                   ["-q", "--retry", "1"])
                self.assertWaits(self.splitBanner(result), [(1.0, 1.5)],
                                 CONNECTING + "\rCould not fetch update.ini (%s); trying again in # s.\n" % reason
                                 + CONNECTING + CHECKING + harness.installed_report(release))
                self.assertEqual(len(server.requests_for(MANIFEST_PATH)), 2)
                self.wd.write(NAME, harness.OLD)

    def test_a_server_that_is_not_up_yet_is_reached_by_a_later_try(self):
        release = self.outdated(NAME, payload(3000, 6))
        server = harness.update_server(harness.manifest(release), release)
        self.addCleanup(server.stop)
        # The wait is a full second here, time enough to start the server.
        result = self.run_program("-q", "--retry", "2", env=harness.clean_environ(),
                                  events=[(harness.on_stdout("trying again"), lambda proc: server.start())])
        rest = re.sub(r" after \d+ ms:", " after # ms:", self.splitBanner(result))
        self.assertWaits(rest, [(1.0, 1.5)],
                         CONNECTING + "\rCould not fetch update.ini (Couldn't connect to server); "
                                      "trying again in # s.\n"
                         + CONNECTING + CHECKING + harness.installed_report(release))
        self.assertFiles({NAME: release.payload})

    def test_a_download_that_cannot_connect_is_tried_again(self):
        release = self.outdated(NAME, payload(3000, 11))
        # The manifest's server goes with its connection, and another comes
        # up on the port while the run waits its full second.
        first = self.serve(Reply(body=harness.manifest(release), close=True, refuse_after=True))
        later = harness.update_server(None, release)
        self.addCleanup(later.stop)

        def replace_the_server(proc):
            first.stop()
            later.start()
        result = self.run_program("-q", "--retry", "1", env=harness.clean_environ(),
                                  events=[(harness.on_stdout("trying again"), replace_the_server)])
        rest = re.sub(r" after \d+ ms:", " after # ms:", self.splitBanner(result))
        self.assertWaits(rest, [(1.0, 1.5)], CONNECTING + CHECKING + old_line(release) + downloading(release, 0)
                         + "    Download failed, Failed to connect to %s port %d after # ms: Couldn't connect to "
                           "server; trying again in # s.\n" % harness.update_host()
                         + downloading(release, len(release.gz)) + downloaded(release))
        self.assertEqual(len(later.requests_for(release.path)), 1)
        self.assertFiles({NAME: release.payload})

    def test_a_retry_count_that_is_not_one_is_refused(self):
        for value in ("", "-1", "x", "3x", "101", " 2", "99999999999999999999"):
            with self.subTest(value=value):
                result = self.run_program("--retry", value, keep_stdin_open=True)
                self.assertRun(result, 1, "Error: --retry takes a count from 0 to 100, not '%s'.\n" % value)
        result = self.run_program("--retry", keep_stdin_open=True)
        self.assertRun(result, 1, "Error: Missing argument for retry.\n")


class ResumeTest(TriesCase):
    """A by-hash/ object whose download broke, kept and asked for again with Range."""

    CUT = 20000

    def object_run(self, replies, args=("--retry", "1")):
        release = self.outdated(NAME, payload(40000, 7))
        result, server = self.scripted_run(harness.manifest(OBJECTS, release), {object_path(release): replies(release)},
                                           ["-q", "--deltas", *args])
        return result, server.requests_for(object_path(release)), release

    def cut(self, release):
        return Reply(body=release.gz, drop_at=self.CUT)

    def test_the_rest_is_asked_for_and_a_206_or_a_200_completes_the_object(self):
        for name, second in [
                ("206 with the rest", lambda r: Reply(status=206, body=r.gz[self.CUT:], headers=[
                    ("Content-Range", "bytes %d-%d/%d" % (self.CUT, len(r.gz) - 1, len(r.gz)))])),
                ("200, the server ignores Range", lambda r: Reply(body=r.gz))]:
            with self.subTest(name), self.fresh_folder():
                result, requests, release = self.object_run(lambda r: [self.cut(r), second(r)])
                body = len(second(release).body)
                rest = harness.normalize_speed(WAIT.sub("in # s.\n", self.splitBanner(result)))
                self.assertRegex(rest, re.escape(downloading(release, self.CUT)) + r"    Download failed, .*; "
                                 + re.escape("trying again in # s.\n" + downloading(release, body)
                                             + downloaded(release)) + r"\Z")
                self.assertEqual([r.header("Range") for r in requests], [None, "bytes=%d-" % self.CUT])
                self.assertFiles({NAME: release.payload})

    def test_a_wrong_part_or_another_answer_drops_what_was_kept(self):
        for name, second, said in [
                ("206 with the wrong bytes", lambda r: Reply(status=206, body=r.gz[self.CUT + 7:]),
                 "    ERROR: Couldn't decompress 'kelvo.dat.tmp.gz'\n"),
                ("404", lambda r: Reply(status=404, body=b"no\n"), None)]:
            with self.subTest(name), self.fresh_folder():
                result, requests, release = self.object_run(lambda r: [self.cut(r), second(r), Reply(body=r.gz)])
                rest = self.splitBanner(result)
                if said is not None:
                    self.assertTrue(rest.endswith(said + "\n"), rest)
                    self.assertFiles({NAME: harness.OLD})
                else:  # a missing object gives way to the release by name, which is missing too
                    self.assertIn("by-hash/%s.gz is missing (HTTP 404)" % release.hash, rest)
                    self.assertFiles({NAME: harness.OLD})
                self.assertEqual([r.header("Range") for r in requests], [None, "bytes=%d-" % self.CUT])

    def test_a_part_with_no_rest_to_give_is_asked_for_whole_at_once(self):
        for name, first, kept in [
                ("the connection broke after the last byte",
                 lambda r: Reply(body=r.gz, framing="chunked", drop_at=len(r.gz)), lambda r: len(r.gz)),
                ("the connection broke early", self.cut, lambda r: self.CUT)]:
            with self.subTest(name), self.fresh_folder():
                result, requests, release = self.object_run(
                    lambda r: [first(r), Reply(status=416, body=b"no\n"), Reply(body=r.gz)], args=("--retry", "1"))
                rest = harness.normalize_speed(WAIT.sub("in # s.\n", self.splitBanner(result)))
                self.assertTrue(rest.endswith("    Download failed, HTTP 416; asking for the whole object.\n"
                                              + downloading(release, len(release.gz)) + downloaded(release)), rest)
                self.assertEqual([r.header("Range") for r in requests], [None, "bytes=%d-" % kept(release), None])
                self.assertFiles({NAME: release.payload})

    def test_an_error_page_cut_short_is_never_kept_as_part_of_the_object(self):
        def busy(release):
            return Reply(status=503, body=b"busy\n", content_length=100)
        for name, replies, ranges in [
                ("on the first try", lambda r: [busy(r), Reply(body=r.gz)], [None, None]),
                ("on a try that asked for the rest", lambda r: [self.cut(r), busy(r), Reply(body=r.gz)],
                 [None, "bytes=%d-" % self.CUT, None])]:
            with self.subTest(name), self.fresh_folder():
                result, requests, release = self.object_run(replies, args=("--retry", "2"))
                self.assertEqual(result.rc, 0, result.out)
                self.assertEqual([r.header("Range") for r in requests], ranges)
                self.assertFiles({NAME: release.payload})

    def test_a_part_waits_privately_for_the_next_run(self):
        result, requests, release = self.object_run(lambda r: [self.cut(r)], args=())
        self.assertTrue(self.splitBanner(result).endswith("    Download failed, transfer closed with %d bytes "
                                                          "remaining to read.\n\n" % (len(release.gz) - self.CUT)))
        part = part_path(self.wd.path, release)
        self.assertFiles({NAME: harness.OLD})
        self.assertEqual(part.read_bytes(), release.gz[:self.CUT])
        self.assertEqual(stat.S_IMODE(part.stat().st_mode), 0o600)
        result, server = self.scripted_run(harness.manifest(OBJECTS, release), {object_path(release): [Reply(
            status=206, body=release.gz[self.CUT:])]}, ["-q", "--deltas"])
        self.assertRun(result, 0, CONNECTING + CHECKING + old_line(release)
                       + downloading(release, len(release.gz) - self.CUT) + downloaded(release))
        self.assertEqual([r.header("Range") for r in server.requests_for(object_path(release))],
                         ["bytes=%d-" % self.CUT])
        self.assertFiles({NAME: release.payload})
        self.assertFalse(part.exists())

    def test_the_parts_of_a_file_go_once_a_newer_release_brings_it_up_to_date(self):
        result, requests, release = self.object_run(lambda r: [self.cut(r)], args=())
        self.assertEqual(result.rc, 0, result.out)
        self.assertFiles({NAME: harness.OLD})
        self.assertEqual(part_path(self.wd.path, release).read_bytes(), release.gz[:self.CUT])
        newer = self.outdated(NAME, payload(40000, 8))
        # What earlier versions kept beside the file goes with it, what is of no part's form stays.
        self.wd.write(NAME + ".tmp-notes", b"not a part\n", 0o600)
        self.wd.write("%s.tmp-%s.gz" % (NAME, release.hash), release.gz[:self.CUT], 0o600)
        result, server = self.scripted_run(harness.manifest(OBJECTS, newer), {object_path(newer): [Reply(
            body=newer.gz)]}, ["-q", "--deltas"])
        self.assertRun(result, 0, CONNECTING + CHECKING + old_line(newer)
                       + downloading(newer, len(newer.gz)) + downloaded(newer))
        self.assertFiles({NAME: newer.payload, NAME + ".tmp-notes": b"not a part\n"})
        self.assertEqual([n for n in os.listdir(harness.state_folder(self.wd.path)) if n.startswith("part-")], [])

    def test_a_part_that_is_not_ours_alone_is_not_taken(self):
        for name, plant in [("readable by others", lambda path: path.chmod(0o644)),
                            ("a second link", lambda path: os.link(path, path.with_name("other")))]:
            with self.subTest(name), self.fresh_folder():
                release = self.outdated(NAME, payload(40000, 7))
                part = part_path(self.wd.path, release)
                part.parent.mkdir(mode=0o700, exist_ok=True)  # a folder of an earlier row may have had its inode
                part.write_bytes(release.gz[:self.CUT])
                part.chmod(0o600)
                plant(part)
                result, server = self.scripted_run(harness.manifest(OBJECTS, release),
                                                   {object_path(release): [Reply(body=release.gz)]},
                                                   ["-q", "--deltas"])
                self.assertRun(result, 0, CONNECTING + CHECKING + old_line(release)
                               + downloading(release, len(release.gz)) + downloaded(release))
                self.assertEqual([r.header("Range") for r in server.requests_for(object_path(release))], [None])
                self.assertFalse(part.exists())

    def test_an_old_part_beside_the_file_is_never_taken_up(self):
        # Earlier versions kept parts as NAME.tmp-OBJECT in the install
        # folder, where another user may put one: nothing reads them now.
        release = self.outdated(NAME, payload(40000, 7))
        self.wd.write("%s.tmp-%s.gz" % (NAME, release.hash), release.gz[:self.CUT], 0o600)
        result, server = self.scripted_run(harness.manifest(OBJECTS, release),
                                           {object_path(release): [Reply(body=release.gz)]}, ["-q", "--deltas"])
        self.assertRun(result, 0, CONNECTING + CHECKING + old_line(release)
                       + downloading(release, len(release.gz)) + downloaded(release))
        self.assertEqual([r.header("Range") for r in server.requests_for(object_path(release))], [None])
        self.assertFiles({NAME: release.payload})


class ConnectionTest(TriesCase):

    def test_a_run_costs_one_connection_while_the_server_keeps_it(self):
        releases = [self.outdated("file%d.dat" % n, payload(20000 + n, n)) for n in range(3)]
        for name, args in [("the default", []), ("--deltas from by-hash/", ["--deltas"])]:
            with self.subTest(name):
                for release in releases:
                    self.wd.write(release.name, harness.OLD)
                text = harness.manifest(OBJECTS, *releases) if args else harness.manifest(*releases)
                routes = [(object_path(r), Reply(body=r.gz)) for r in releases]
                result, server = self.run_with(text, releases, args=["-q"] + args, routes=routes)
                self.assertEqual(result.rc, 0, result.out)
                self.assertEqual(len(server.requests), 4)
                self.assertEqual(server.connections, 1)
                self.assertFiles({r.name: r.payload for r in releases})


def mirror_hosts():
    hosts = os.environ.get("KELVO_MIRROR_HOSTS", "")
    return [tuple(h.rsplit(":", 1)) for h in hosts.split(",") if h]


@unittest.skipUnless(os.environ.get("KELVO_MIRRORS_BIN") and len(mirror_hosts()) == 2,
                     "the build has no program with mirrors (KELVO_MIRRORS_BIN, KELVO_MIRROR_HOSTS)")
class MirrorTest(TriesCase):

    def mirror(self, index, *replies_by_path, primary=False):
        """A started server for the primary or a mirror, answering each path
        with its replies in turn; it stops when the row's folder goes."""
        host, port = harness.update_host() if primary else mirror_hosts()[index]
        server = UpdateServer(host=host, port=int(port))
        for path, *replies in replies_by_path:
            server.route(path, *replies)
        server.start()
        self.rows.callback(server.stop)
        return server

    def setUp(self):
        super().setUp()
        self.rows = contextlib.ExitStack()
        self.addCleanup(self.rows.close)

    def run_mirrors(self, *args):
        return self.run_program("-q", *args, env=environ(), program=os.environ["KELVO_MIRRORS_BIN"])

    def test_version_names_the_manifest_on_each_mirror(self):
        result = self.run_program("--version", program=os.environ["KELVO_MIRRORS_BIN"], keep_stdin_open=True)
        self.assertEqual(result.out, harness.version_text(mirrors=mirror_hosts()))

    def test_a_server_that_is_down_or_failing_gives_way_to_the_next(self):
        first, second = ["%s:%s" % host for host in mirror_hosts()]
        for name, primary, said in [
                ("the primary is down", None, "Couldn't connect to server"),
                ("the primary answers 500", Reply(status=500, body=b"down\n"), "HTTP 500")]:
            with self.subTest(name), self.fresh_folder(), self.rows:
                release = self.outdated(NAME, payload(3000, 8))
                if primary is not None:
                    self.mirror(None, (MANIFEST_PATH, primary), primary=True)
                self.mirror(0, (MANIFEST_PATH, Reply(status=503, body=b"busy\n")))
                mirror = self.mirror(1, (MANIFEST_PATH, Reply(body=harness.manifest(release))),
                                     (release.path, Reply(body=release.gz)))
                result = self.run_mirrors()
                self.assertRun(result, 0, CONNECTING + "\rCould not fetch update.ini (%s); trying %s.\n" % (said, first)
                               + CONNECTING + "\rCould not fetch update.ini (HTTP 503); trying %s.\n" % second
                               + CONNECTING + CHECKING + harness.installed_report(release))
                self.assertEqual([r.path for r in mirror.requests], [MANIFEST_PATH, release.path])
                self.assertFiles({NAME: release.payload})

    def test_a_release_that_fails_on_the_manifests_server_comes_from_the_next(self):
        first, second = ["%s:%s" % host for host in mirror_hosts()]
        release = self.outdated(NAME, payload(3000, 9))
        primary = self.serve(harness.manifest(release), routes=[(release.path, Reply(status=502, body=b"x\n"))])
        mirror = self.mirror(0, (release.path, Reply(body=release.gz, drop_at=1000)))
        last = self.mirror(1, (release.path, Reply(body=release.gz)))
        result = self.run_mirrors()
        rest = self.splitBanner(result)
        self.assertRegex(harness.normalize_speed(rest), "^" + re.escape(
            CONNECTING + CHECKING + old_line(release) + downloading(release, 2)
            + "    Download failed, HTTP 502; trying %s.\n" % first + downloading(release, 1000))
            + r"    Download failed, transfer closed with \d+ bytes remaining to read; trying "
            + re.escape(second + ".\n" + downloading(release, len(release.gz)) + downloaded(release)) + r"\Z")
        self.assertEqual(len(primary.requests_for(release.path)), 1)
        self.assertEqual(len(mirror.requests_for(release.path)), 1)
        self.assertEqual(len(last.requests_for(release.path)), 1)
        self.assertFiles({NAME: release.payload})

    def test_a_failure_that_cannot_pass_stays_on_its_server(self):
        release = self.outdated(NAME, payload(3000, 10))
        self.serve(harness.manifest(release))
        mirror = self.mirror(0, (release.path, Reply(body=release.gz)))
        result = self.run_mirrors()
        self.assertRun(result, 0, CONNECTING + CHECKING + old_line(release) + downloading(release, len(harness.NOT_FOUND_BODY))
                       + "    Download failed, HTTP 404.\n\n")
        self.assertEqual(mirror.requests, [])


if __name__ == "__main__":
    unittest.main()
