"""Black-box tests of what bounds a run: the deadline of --max-time, the free
space that a download leaves on its file system, --limit-rate, and the forms
of --progress on a terminal and on a pipe."""

import json
import os
import re
import unittest

import harness
from harness import (CHECKING, CONNECTING, PROMPT, Reply, compressible, connect_error, dots,
                     installed_report, outdated_report, payload, summary)

NO_FILES = b"; no files today\n"
MIB = 1 << 20


def out_of_time(seconds):
    return "    Download failed, the run's time limit of %d seconds is up.\n" % seconds


def not_done(release, seconds):
    return ("  %s (%s): not done, the run's time limit of %d seconds is up\n\n"
            % (release.name, release.description, seconds))


def no_room(reserve_mib):
    return ("    Download failed, going on would leave less than %d MiB free on the file system.\n"
            % reserve_mib)


def downloading_begun(release):
    """An outdated entry's lines up to the downloading line, without its dots or line feed."""
    return ("  %s (%s): old, latest version is %s\n    Downloading %s %s"
            % (release.name, release.description, release.version, release.name,
               release.version))


class BoundsCase(harness.BlackBoxCase):
    pass


class OptionValueTest(BoundsCase):

    def test_a_value_not_of_the_options_form_ends_the_run_before_any_request(self):
        server = self.serve(NO_FILES)
        seconds = "a whole number of seconds above 0"
        rate = "a whole number of bytes per second above 0, with k, M or G for KiB, MiB or GiB"
        forms = "dots, bar or none"
        for args, option, value, form in (
                (["--max-time", "0"], "--max-time", "0", seconds),
                (["--max-time=-1"], "--max-time", "-1", seconds),
                (["--max-time", "1.5"], "--max-time", "1.5", seconds),
                (["--max-time", "5m"], "--max-time", "5m", seconds),
                (["--max-time="], "--max-time", "", seconds),
                (["--limit-rate", "0"], "--limit-rate", "0", rate),
                (["--limit-rate", "100kb"], "--limit-rate", "100kb", rate),
                (["--limit-rate=1.5M"], "--limit-rate", "1.5M", rate),
                (["--limit-rate", "fast"], "--limit-rate", "fast", rate),
                (["--limit-rate", "99999999999999999999"], "--limit-rate", "99999999999999999999",
                 rate),
                (["--progress", "bars"], "--progress", "bars", forms),
                (["--progress=NONE"], "--progress", "NONE", forms),
                (["--progress", "-q"], "--progress", "-q", forms),
                # The first bad value ends the reading: --help after it is not seen.
                (["--quiet", "--max-time", "x", "--help"], "--max-time", "x", seconds)):
            with self.subTest(args=args):
                result = self.run_program(*args, keep_stdin_open=True)
                self.assertRun(result, 1, "Error: %s takes %s, not '%s'.\n" % (option, form, value))
        for option, what in (("--max-time", "max time"), ("--limit-rate", "limit rate"),
                             ("--progress", "progress")):
            with self.subTest(args=[option]):
                result = self.run_program("-q", option, keep_stdin_open=True)
                self.assertRun(result, 1, "Error: Missing argument for %s.\n" % what)
        self.assertEqual([r.line for r in server.requests], [])

    def test_proxy_cut_short_is_still_the_proxy(self):
        origin = self.serve(NO_FILES)
        proxy = harness.proxy_server(origin)
        proxy.start()
        self.addCleanup(proxy.stop)
        for option in ("--pr", "--pro", "--prox"):
            with self.subTest(option=option):
                before = len(proxy.requests)
                result = self.run_program("-q", option, proxy.authority)
                self.assertRun(result, 0, CONNECTING + CHECKING)
                self.assertEqual(len(proxy.requests) - before, 1)
        self.assertEqual([r.line for r in origin.requests], [])


class MaxTimeTest(BoundsCase):

    def slow_release(self, name, size):
        """A release and routes that send it at 2 bytes a second."""
        release = self.outdated(name, payload(size, name))
        return release, [(release.path, Reply(body=release.gz, pieces=[2] * len(release.gz),
                                              delay=1.0))]

    def test_deadline_ends_the_download_under_way_and_leaves_the_rest_undone(self):
        first, slow = self.slow_release("slow.bin", 4096)
        second = self.outdated("next.bin", payload(2048, "next"))
        current = harness.Release("current.bin", b"current\n", "1.1", "kept")
        self.wd.write(current.name, current.payload)
        text = harness.manifest(first, second, current)
        report = self.wd.path.parent / (self.wd.path.name + "-report.json")
        self.addCleanup(lambda: report.unlink(missing_ok=True))
        for args, rc, closing in ((["--max-time", "3"], 0, ""),
                                  (["--max-time=3", "--fail", "--report", str(report)], 2,
                                   summary(0, 0, 3, 0, 0))):
            with self.subTest(args=args):
                result, server = self.run_with(text, [second, current], args=["-q"] + args,
                                               routes=slow)
                self.assertTrue(result.out.endswith(closing), result.out)
                rest = self.splitBanner(result)
                pattern = (re.escape(CONNECTING + CHECKING + downloading_begun(first)) + r"\.*\n"
                           + re.escape(out_of_time(3) + "\n" + not_done(second, 3)
                                       + not_done(current, 3) + closing))
                self.assertRegex(rest, "\\A" + pattern + "\\Z")
                self.assertEqual(result.rc, rc)
                # Nothing is fetched once the time is up; nothing is left behind.
                self.assertEqual(server.requests_for(second.path), [])
                self.assertFiles({first.name: harness.OLD, second.name: harness.OLD,
                                  current.name: current.payload})
        lines = [json.loads(line) for line in report.read_text().splitlines()]
        self.assertEqual([(line["name"], line["state"], line["reason"]) for line in lines],
                         [(first.name, "failed", out_of_time(3).strip()),
                          (second.name, "failed",
                           "not done, the run's time limit of 3 seconds is up"),
                          (current.name, "failed",
                           "not done, the run's time limit of 3 seconds is up")])

    def test_deadline_during_a_delta_fails_the_entry_without_the_full_release(self):
        if harness.ZSTD is None:
            self.skipTest("the zstd program, which makes the deltas, is not installed")
        f = harness.delta_fixture()
        release = f.release
        self.wd.write(release.name, f.base)
        base_hash = harness.sha1_hex(f.base)
        text = (harness.OBJECTS + release.section()
                + harness.delta_line(base_hash, len(f.delta), len(release.payload)))
        slow = Reply(body=f.delta, pieces=[2] * len(f.delta), delay=1.0)
        routes = [(harness.delta_path(base_hash, release), slow),
                  harness.object_route(release), (release.path, Reply(body=release.gz))]
        result, server = self.run_with(text.encode(), args=["-q", "--deltas", "--fail", "--max-time=3"],
                                       routes=routes)
        self.assertRegex(self.splitBanner(result),
                         "\\A" + re.escape(CONNECTING + CHECKING + downloading_begun(release)) + r"\.*\n"
                         + re.escape(out_of_time(3) + "\n" + summary(0, 0, 1, 0, 0)) + "\\Z")
        self.assertEqual(result.rc, 2)
        # Out of time is no failure of the delta: nothing else is asked for.
        self.assertEqual([r.path for r in server.requests],
                         [harness.MANIFEST_PATH, harness.delta_path(base_hash, release)])
        self.assertFiles({release.name: f.base})

    def test_deadline_bounds_the_manifest_transfer_below_its_own_limit(self):
        # Served in 4 s, well within the manifest's own 30 s, but not within 2.
        text = NO_FILES * 8
        pieces = Reply(body=text, pieces=[len(NO_FILES)] * 8, delay=0.5)
        for args, rc, expected in ((["-q"], 0, CONNECTING + CHECKING),
                                   (["-q", "--max-time", "2"], 1, CONNECTING + connect_error(28))):
            with self.subTest(args=args):
                result, _ = self.run_with(pieces, args=args)
                self.assertRun(result, rc, expected)

    def test_a_run_that_ends_in_time_is_as_without_the_option(self):
        release = self.outdated("quick.bin", payload(30000, "quick"))
        result, _ = self.run_with(harness.manifest(release), [release],
                                  args=["-q", "--max-time", "600"])
        self.assertRun(result, 0, CONNECTING + CHECKING + installed_report(release))
        self.assertFiles({release.name: release.payload})


class ReserveTest(BoundsCase):
    """A download stops before its file system keeps less than the larger of
    1% of its size and 16 MiB; on these small file systems, 16 MiB."""

    def test_download_keeps_the_reserve_free_and_a_small_one_still_fits(self):
        stopped = no_room(16)
        inflated = ("    ERROR: Couldn't write 'data.bin.tmp', going on would leave less than 16 MiB "
                    "free on the file system.\n")
        for name, tmpfs, reply, content, failure in (
                ("a release without end", 24 * MIB,
                 lambda r: Reply(body=r.gz, framing="close", endless=True),
                 payload(64 * 1024, "endless"), stopped),
                ("a release that would eat into the reserve", 20 * MIB,
                 lambda r: Reply(body=r.gz), payload(6 * MIB, "large"), stopped),
                # A few kilobytes that decompress to more than the room above the reserve.
                ("a release that decompresses beyond the room", 24 * MIB,
                 lambda r: Reply(body=r.gz), compressible(40 * MIB, "bomb"), inflated),
                ("a release that leaves the reserve free", 24 * MIB,
                 lambda r: Reply(body=r.gz), payload(2 * MIB, "small"), None)):
            with self.subTest(name), self.fresh_folder(tmpfs=tmpfs, reserve=True) as wd:
                release = self.outdated("data.bin", content)
                result, _ = self.run_with(harness.manifest(release), [],
                                          args=["-q", "--fail"],
                                          routes=[(release.path, reply(release))])
                if failure is None:
                    self.assertRun(result, 0, CONNECTING + CHECKING + installed_report(release)
                                   + summary(0, 1, 0, 0, 0))
                    self.assertFiles({release.name: release.payload}, wd)
                    continue
                rest = self.splitBanner(result)
                self.assertRegex(rest, "\\A" + re.escape(CONNECTING + CHECKING + downloading_begun(release))
                                 + r"\.+\n" + re.escape(failure + "\n" + summary(0, 0, 1, 0, 0))
                                 + "\\Z")
                self.assertEqual(result.rc, 2)
                self.assertFiles({release.name: harness.OLD}, wd)


    def test_a_delta_that_decodes_beyond_the_room_gives_way_to_the_full_release(self):
        if harness.ZSTD is None:
            self.skipTest("the zstd program, which makes the deltas, is not installed")
        base, content = payload(64 * 1024, "base"), compressible(12 * MIB, "grown")
        with self.fresh_folder(tmpfs=24 * MIB, reserve=True) as wd:
            release = self.outdated("data.bin", content)
            wd.write(release.name, base)
            text, routes, _ = harness.delta_offer(base, release)
            result, _ = self.run_with(text.encode(), args=["-q", "--deltas", "--fail"], routes=routes)
            self.assertIn("    Delta failed (going on would leave less than 16 MiB free on the file system); "
                          "downloading the full release.\n", result.out)
            self.assertEqual(result.rc, 2, result.out)
            self.assertFiles({release.name: base}, wd)

class LimitRateTest(BoundsCase):

    def test_limited_downloads_arrive_whole(self):
        # How fast they arrive is bench/limit_rate.sh's to measure.
        release = self.outdated("limited.bin", compressible(256 * 1024, "limited"))
        for rate in ("10M", "4096k", "1G"):
            with self.subTest(rate=rate):
                self.wd.write(release.name, harness.OLD)
                result, _ = self.run_with(harness.manifest(release), [release],
                                          args=["-q", "--limit-rate", rate])
                self.assertRun(result, 0, CONNECTING + CHECKING + installed_report(release))
                self.assertFiles({release.name: release.payload})


# One draw of the bar: a share, what came of the whole, the speed and the time left.
BAR = r"    +\d+%  +[\d.]+ (B|KiB|MiB) of [\d.]+ (B|KiB|MiB) +  +[\d.]+ (B|KiB|MiB)/s  +[\d:-]+ left"


class ProgressTest(BoundsCase):

    def test_each_form_on_a_terminal_and_on_a_pipe(self):
        release = self.outdated("shown.bin", payload(200 * 1024, "shown"))
        size = len(release.gz)
        after = ("    Downloaded %d bytes (#KB/sec), inflated to %d bytes.\n"
                 "    Verifying... Digital signature is VALID.\n\n"
                 % (len(release.gz), len(release.payload)))
        whole_bar = "\n" + BAR + r"(\r" + BAR + r")*"
        for args, terminal, shown in (
                ([], False, re.escape(dots(size))),
                ([], True, re.escape(dots(size))),
                (["--progress=dots"], True, re.escape(dots(size))),
                (["--progress=dots"], False, re.escape(dots(size))),
                (["--progress", "none"], False, ""),
                (["--progress", "none"], True, ""),
                # The bar belongs to a terminal; elsewhere a download shows nothing.
                (["--progress=bar"], False, ""),
                (["--progress=bar"], True, whole_bar)):
            with self.subTest(args=args, terminal=terminal):
                self.wd.write(release.name, harness.OLD)
                routes = [(release.path, Reply(body=release.gz, pieces=[16384] * 20, delay=0.05))]
                with harness.update_server(harness.manifest(release), routes=routes):
                    if terminal:
                        with harness.PtySession(["-q"] + args, cwd=self.wd) as session:
                            rc = session.wait()
                            out = session.output.decode("utf-8", "surrogateescape")
                    else:
                        result = self.run_program("-q", *args)
                        rc, out = result.rc, result.out
                self.assertEqual(rc, 0, out)
                rest = harness.normalize_speed(out[out.index(CONNECTING):])
                expected = (re.escape(CONNECTING + CHECKING + downloading_begun(release)) + shown
                            + re.escape("\n" + after) + "\\Z")
                self.assertRegex(rest, "\\A" + expected)
                if shown == whole_bar:
                    # Its last draw shows the whole download.
                    last = rest.split(downloading_begun(release))[1].split("\n")[1].split("\r")[-1]
                    self.assertRegex(last, r"\A    100%  ")
                    self.assertIn(" of %.1f KiB " % (size / 1024), last)
                self.assertFiles({release.name: release.payload})


    def test_the_bar_of_a_resumed_object_counts_the_part_already_kept(self):
        release = self.outdated("shown.bin", payload(200 * 1024, "resumed"))
        size, cut = len(release.gz), len(release.gz) // 2
        state = harness.state_folder(self.wd.path)
        os.makedirs(state, mode=0o700)
        part = os.path.join(state, "part-%s.gz" % release.hash)
        with open(part, "wb") as kept:
            kept.write(release.gz[:cut])
        os.chmod(part, 0o600)
        rest = Reply(status=206, body=release.gz[cut:], pieces=[16384] * 20, delay=0.05,
                     headers=[("Content-Range", "bytes %d-%d/%d" % (cut, size - 1, size))])
        routes = [(harness.UPDATE_DIR + "by-hash/%s.gz" % release.hash, rest)]
        with harness.update_server(harness.manifest("objects=by-hash\n", release), routes=routes):
            with harness.PtySession(["-q", "--deltas", "--progress=bar"], cwd=self.wd) as session:
                rc = session.wait()
                out = session.output.decode("utf-8", "surrogateescape")
        self.assertEqual(rc, 0, out)
        draws = out.split(downloading_begun(release))[1].split("\n")[1].split("\r")
        self.assertRegex(draws[0], r"\A    +(5\d|100)%  ")
        self.assertRegex(draws[-1], r"\A    100%  ")
        self.assertIn(" of %.1f KiB " % (size / 1024), draws[-1])
        self.assertFiles({release.name: release.payload})

class ShippedUnitTest(BoundsCase):

    def test_the_units_options_run_with_no_progress_and_a_deadline(self):
        unit = (harness.HERE.parent / "packaging" / "kelvoupdater@.service.in").read_text()
        command = re.search(r"^ExecStart=(\S+) (.*)$", unit, re.M).group(2).split()
        self.assertIn("--progress=none", command)
        seconds = [int(arg.split("=")[1]) for arg in command if arg.startswith("--max-time=")]
        limit = re.search(r"^TimeoutStartSec=(\d+)h$", unit, re.M)
        self.assertEqual(len(seconds), 1, command)
        self.assertLess(seconds[0], int(limit.group(1)) * 3600, "the run ends before the unit's time-out")
        # Run as the unit runs it, its credential and state folder in scratch folders.
        credentials = harness.Workdir()
        self.addCleanup(credentials.cleanup)
        credentials.write("kelvo-password", b"unused\n", 0o600)
        report = credentials.path / "report.json"
        kept = credentials.path / "manifest"
        args = [arg.replace("${CREDENTIALS_DIRECTORY}", str(credentials.path))
                .replace("%S/kelvoupdater/%i.json", str(report))
                .replace("%S/kelvoupdater/%i.manifest", str(kept)) for arg in command]
        release = self.outdated("unit.bin", payload(50000, "unit"))
        result, _ = self.run_with(harness.manifest(release), [release], args=args,
                                  env=harness.clean_environ(CREDENTIALS_DIRECTORY=str(credentials.path)))
        self.assertRun(result, 0, CONNECTING + CHECKING + outdated_report(release, 0)
                       + installed_report(release)[len(outdated_report(release)):]
                       + summary(0, 1, 0, 0, 0))
        self.assertFiles({release.name: release.payload})
        self.assertTrue(kept.is_file(), "the unit's manifest cache was not kept")


if __name__ == "__main__":
    unittest.main()
