"""Black-box tests of a whole run: command line, manifest transfer, closing
prompt, proxies, and the HTTP side of release downloads."""

import json
import re
import shutil
import tempfile
import unittest
from pathlib import Path

import harness
from harness import (CHECKING, CONNECTING, DEBUG_LINES, OLD, PROMPT, Release, Reply, comment_lines,
                     connect_error, dots, payload, usage)

MANIFEST_URL = "http://%s%s" % (harness.update_authority(), harness.MANIFEST_PATH)
NOTHING_TO_DO = CONNECTING + CHECKING + PROMPT
NO_FILES = b"; no files today\n"
HTML_PAGE = b"<html><head><title>Not here</title></head><body>Nothing to see.</body></html>\n"


class RunCase(harness.BlackBoxCase):

    def proxy(self, origin):
        proxy = harness.proxy_server(origin)
        proxy.start()
        self.addCleanup(proxy.stop)
        return proxy

    def assertNoRequests(self, *servers):
        for server in servers:
            self.assertEqual([r.line for r in server.requests], [],
                             "no request was expected at %s" % server.authority)


class CommandLineTest(RunCase):

    def assertHelp(self, result, argv0):
        """The usage line, then one line for each option."""
        self.assertEqual(result.rc, 0)
        text = self.splitBanner(result)
        self.assertTrue(text.startswith(usage(argv0) + "Options:\n"), text)
        lines = text.splitlines()[2:]
        for option in harness.OPTIONS:
            self.assertEqual(len([line for line in lines if option in line.split()
                                  or option + "," in line.split()]), 1, option)

    def test_help_prints_usage_and_ends_before_connecting(self):
        server = self.serve(NO_FILES)
        for args in (["-h"], ["--help"], ["-q", "--help"], ["-d", "-q", "-h"], ["-qh"],
                     ["-p", "127.0.0.1:9", "--help"], ["--help", "-p"], ["-h", "-x"], ["-help"]):
            with self.subTest(args=args):
                result = self.run_program(*args, argv0="KelvoUpdater", keep_stdin_open=True)
                self.assertHelp(result, "KelvoUpdater")
                self.assertEqual(result.stderr, b"")
        self.assertNoRequests(server)

    def test_unrecognised_argument_prints_usage_and_ignores_the_rest(self):
        server = self.serve(NO_FILES)
        # A proxy option without its value after the argument is never reached.
        for arg, option in (("-H", "-H"), ("--Help", "--Help"), ("-Q", "-Q"), ("-qx", "-x"),
                            ("-xq", "-x"), ("--quiet=1", "--quiet=1"), ("--nothing", "--nothing"),
                            # Words that are no options ask for the usage alone.
                            ("-", None), ("", None), ("--", None), (" -q", None),
                            ("update.ini", None)):
            with self.subTest(arg=arg):
                result = self.run_program(arg, "-p", argv0="KelvoUpdater", keep_stdin_open=True)
                self.assertRun(result, 0, usage("KelvoUpdater") if option is None
                               else harness.unknown_option(option, "KelvoUpdater"))
        with self.subTest(args=["-q", "-d", "-x"]):
            result = self.run_program("-q", "-d", "-x", argv0="KelvoUpdater")
            self.assertRun(result, 0, harness.unknown_option("-x", "KelvoUpdater"))
            self.assertEqual(result.stderr, b"")
        self.assertNoRequests(server)

    def test_unknown_argument_under_fail_ends_with_status_1_before_any_request(self):
        server = self.serve(NO_FILES)
        unknown = harness.unknown_option("-x", "KelvoUpdater")
        for args, status, expected in (
                (["-x"], 0, unknown),
                (["--fail", "-x"], 1, unknown),
                (["-x", "--fail"], 1, unknown),
                (["-q", "-x", "-d", "--fail"], 1, unknown),
                (["--fail", "update.ini"], 1, usage("KelvoUpdater")),
                (["update.ini", "--fail"], 1, usage("KelvoUpdater")),
                # Taken as the proxy's address, it is no --fail.
                (["-x", "-p", "--fail"], 0, unknown)):
            with self.subTest(args=args):
                result = self.run_program(*args, argv0="KelvoUpdater", keep_stdin_open=True)
                self.assertRun(result, status, expected)
                self.assertEqual(result.stderr, b"")
                self.assertFiles([])
        self.assertNoRequests(server)

    def test_version_names_the_program_and_what_the_build_trusts_and_nothing_else(self):
        server = self.serve(NO_FILES)
        expected = harness.version_text()
        for args in (["--version"], ["-q", "--version", "-x"], ["--vers"]):
            with self.subTest(args=args):
                result = self.run_program(*args, keep_stdin_open=True)
                self.assertEqual((result.rc, result.out, result.stderr), (0, expected, b""))
        self.assertNoRequests(server)

    def test_usage_names_the_program_as_it_was_started(self):
        for argv0 in ("./KelvoUpdater", "/opt/kelvo/bin/KelvoUpdater", "kelvo update %s %d"):
            with self.subTest(argv0=argv0):
                self.assertHelp(self.run_program("--help", argv0=argv0), argv0)
                self.assertRun(self.run_program("update.ini", argv0=argv0), 0, usage(argv0))

    def test_proxy_option_without_value_is_an_error(self):
        server = self.serve(NO_FILES)
        for args in (["-p"], ["--proxy"], ["-q", "-d", "-p"], ["-p", "127.0.0.1:9", "--proxy"]):
            with self.subTest(args=args):
                result = self.run_program(*args, keep_stdin_open=True)
                self.assertRun(result, 1, "Error: Missing argument for proxy.\n")
        self.assertNoRequests(server)

    def test_proxy_option_takes_the_next_argument_whatever_it_is(self):
        origin = self.serve(NO_FILES)
        proxy = self.proxy(origin)
        # The second proxy option wins, so the run itself shows what became of
        # the option-like text taken as the first address.
        for args, expected in (
                (["-p", "-q", "-p", proxy.authority], NOTHING_TO_DO),
                (["-p", "--help", "--proxy", proxy.authority], NOTHING_TO_DO),
                (["--proxy", "-d", "-p", proxy.authority], NOTHING_TO_DO),
                (["-p", "-p", proxy.authority], usage("KelvoUpdater")),
                (["--proxy=" + proxy.authority], NOTHING_TO_DO),
                (["-qp" + proxy.authority], CONNECTING + CHECKING)):
            with self.subTest(args=args):
                before = len(proxy.requests)
                result = self.run_program(*args, argv0="KelvoUpdater")
                self.assertRun(result, 0, expected)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(len(proxy.requests) - before,
                                 0 if expected.startswith("Usage") else 1)
        self.assertNoRequests(origin)

    def test_repeated_and_combined_options(self):
        self.serve(NO_FILES)
        for args, expected in (
                (["-q", "-q"], CONNECTING + CHECKING),
                (["--quiet", "-q", "--quiet"], CONNECTING + CHECKING),
                (["-d", "--debug"], CONNECTING + DEBUG_LINES + CHECKING + PROMPT),
                (["-q", "-d"], CONNECTING + DEBUG_LINES + CHECKING),
                (["--debug", "--quiet", "-d"], CONNECTING + DEBUG_LINES + CHECKING),
                (["-qd"], CONNECTING + DEBUG_LINES + CHECKING),
                (["-dq", "-q"], CONNECTING + DEBUG_LINES + CHECKING)):
            with self.subTest(args=args):
                result = self.run_program(*args)
                self.assertRun(result, 0, expected)


class ManifestTransferTest(RunCase):

    def test_manifest_request_line_and_headers(self):
        server = self.serve(NO_FILES)
        self.assertRun(self.run_program(), 0, NOTHING_TO_DO)
        requests = server.requests
        self.assertEqual([r.line for r in requests],
                         ["GET %s HTTP/1.1" % harness.MANIFEST_PATH])
        request = requests[0]
        self.assertEqual(request.header("Host"), harness.update_authority())
        self.assertEqual(request.header("User-Agent"), harness.USER_AGENT)
        self.assertIsNone(request.header("Authorization"))
        self.assertIsNone(request.header("Accept-Encoding"))

    def test_any_complete_response_is_read_as_the_manifest(self):
        release = Release("kelvo.dat", payload(3000, 2))
        listing = harness.manifest(release)
        moved_to = "/stuff/kelvo/moved/update.ini"
        html = [("Content-Type", "text/html")]
        basic = [("WWW-Authenticate", 'Basic realm="kelvo"')]
        moved = [("Location", moved_to)]
        cases = [
            ("404 page", Reply(status=404, body=HTML_PAGE, headers=html)),
            ("500 page", Reply(status=500, body=HTML_PAGE, headers=html)),
            ("401 page", Reply(status=401, body=HTML_PAGE, headers=html + basic)),
            ("redirect", Reply(status=302, body=HTML_PAGE, headers=moved)),
            ("empty body", Reply(status=200, body=b"")),
            ("no body", Reply(status=204)),
            ("chunked", Reply(body=b"; nothing listed\n" * 500, framing="chunked",
                              pieces=[1, 4000, 7], delay=0.05)),
            ("ends at close", Reply(body=b"; nothing listed\n" * 50, framing="close")),
            ("nul bytes", Reply(body=b"\0\0; after a nul\n\0")),
            # A body that lists the file has it updated, whatever the status.
            *(("HTTP %d listing the file" % status,
               Reply(status=status, body=listing, headers=[("Content-Type", "text/plain")]
                     + (basic if status == 401 else []) + (moved if 300 <= status < 400 else [])))
              for status in (401, 403, 500, 301, 302, 307)),
        ]
        for name, reply in cases:
            with self.subTest(name), self.fresh_folder():
                self.wd.write(release.name, OLD)
                result, server = self.run_with(reply, [release],
                                               routes=[(moved_to, Reply(body=b"; moved\n"))])
                lists = reply.body == listing
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + (harness.installed_report(release) if lists else "") + PROMPT)
                self.assertFiles({release.name: release.payload if lists else OLD})
                # A redirect is not followed, and nothing else is fetched.
                self.assertEqual([r.path for r in server.requests],
                                 [harness.MANIFEST_PATH] + ([release.path] if lists else []))

    def test_failed_transfer_ends_the_run_with_the_library_code(self):
        release = Release("kelvo.dat", payload(3000, 1))
        # The file's section comes first, so a reader of the partial text would act on it.
        text = harness.manifest(release) + comment_lines(20000).encode()
        cases = [
            ("connection refused", None, [], 7),
            ("connection refused, quiet", None, ["-q"], 7),
            ("closed without answer", Reply(hangup=True), [], 52),
            # 18 is the library's "partial file": the body ended before its announced end.
            ("closed after the first section", Reply(body=text, drop_at=1000), [], 18),
            ("closed mid-body", Reply(body=text, drop_at=len(text) // 2), [], 18),
            ("body shorter than its length", Reply(body=text[:40], content_length=400),
             ["--quiet"], 18),
            ("longer Content-Length", Reply(body=text, content_length=len(text) + 5000), [], 18),
            ("chunked body cut", Reply(body=text, framing="chunked", pieces=[100], drop_at=300),
             [], 18),
            ("dropped mid-chunk", Reply(body=text, framing="chunked", pieces=[4096], drop_at=9000),
             [], 18),
        ]
        for name, reply, args, code in cases:
            with self.subTest(name), self.fresh_folder():
                self.wd.write(release.name, OLD)
                # Standard input stays open: a prompt here would hang the run.
                result, server = self.run_with(reply, [release], args, keep_stdin_open=True)
                self.assertRun(result, 1, CONNECTING + connect_error(code))
                self.assertEqual([r.path for r in server.requests],
                                 [] if reply is None else [harness.MANIFEST_PATH])
                self.assertFiles({release.name: OLD})

    def test_manifest_is_read_whole_however_it_arrives(self):
        release = Release("kelvo.dat", payload(3000, 3), "5.0", "game data")
        short = b"; the files of this release\n" + harness.manifest(release)
        # Its entry straddles the last boundary of pieces of 1, 16384 and 7 bytes.
        entry = release.section()
        long = (comment_lines(16392 - len(entry)) + entry).encode()
        self.assertEqual(len(long), 16392)
        installed = harness.installed_report(release)
        current = "  kelvo.dat (game data): already up to date (5.0)\n\n"
        # (label, text, how it arrives, what the installed file holds, report)
        cases = [
            ("single bytes", short, {"pieces": [1] * len(short), "delay": 0.001}, OLD, installed),
            ("single-byte chunks", short, {"framing": "chunked", "pieces": [1] * len(short),
                                           "delay": 0.001}, OLD, installed),
            ("uneven pieces to the close", short, {"framing": "close",
                                                   "pieces": [3, 1, 200, 2, 511, 1],
                                                   "delay": 0.02}, OLD, installed),
            ("across the block boundary", long, {"pieces": [1, 16384, 7], "delay": 0.05},
             release.payload, current),
            ("chunks across the block boundary", long, {"framing": "chunked",
                                                        "pieces": [1, 16384, 7], "delay": 0.05},
             release.payload, current),
            ("pieces to the close", long, {"framing": "close", "pieces": [8000], "delay": 0.05},
             release.payload, current),
        ]
        for name, text, reply_args, before, report in cases:
            with self.subTest(name), self.fresh_folder():
                self.wd.write(release.name, before)
                result, server = self.run_with(Reply(body=text, **reply_args), [release])
                self.assertRun(result, 0, CONNECTING + CHECKING + report + PROMPT)
                self.assertFiles({release.name: release.payload})
                self.assertEqual([r.path for r in server.requests], [harness.MANIFEST_PATH]
                                 + ([release.path] if before != release.payload else []))

    def test_silent_server_times_the_manifest_transfer_out(self):
        # Takes the transfer's full time limit of 30 seconds.
        self.serve(Reply(silent=True))
        result = self.run_program(timeout=100, keep_stdin_open=True)
        self.assertRun(result, 1, CONNECTING + connect_error(28))

    def test_debug_mode_shows_call_names_and_the_library_trace(self):
        self.serve(NO_FILES)
        result = self.run_program("-d")
        self.assertRun(result, 0, CONNECTING + DEBUG_LINES + CHECKING + PROMPT)
        trace = result.err
        for text in ("GET %s HTTP/1.1" % harness.MANIFEST_PATH,
                     "User-Agent: %s" % harness.USER_AGENT,
                     "HTTP/1.1 200 OK"):
            self.assertIn(text, trace, "debug trace lacks %r" % text)

    def test_debug_mode_with_connection_error(self):
        result = self.run_program("--debug", keep_stdin_open=True)
        self.assertRun(result, 1, CONNECTING + DEBUG_LINES + connect_error(7))
        self.assertNotEqual(result.stderr, b"", "no library trace on standard error")

    def test_verbose_names_the_cause_of_a_refused_connection_under_its_line(self):
        port = harness.update_authority().rsplit(":", 1)[1]
        for args in (["-v"], ["--verbose", "-q"]):
            with self.subTest(args=args):
                result = self.run_program(*args, keep_stdin_open=True)
                self.assertEqual(result.rc, 1)
                self.assertRegex(self.splitBanner(result), r"\A" + re.escape(CONNECTING + connect_error(7))
                                 + r"      Reason: [^\n]* port %s [^\n]*\(Connection refused\)\n\Z" % port)

    def test_no_trace_without_debug_mode(self):
        self.serve(NO_FILES)
        result = self.run_program()
        self.assertRun(result, 0, NOTHING_TO_DO)
        self.assertEqual(result.stderr, b"")


class ClosingPromptTest(RunCase):

    def test_prompt_takes_one_character_or_the_end_of_input(self):
        self.serve(NO_FILES)
        for stdin in (b"", b"\n", b"x", b"more\nthan one line\n"):
            with self.subTest(stdin=stdin):
                self.assertRun(self.run_program(stdin=stdin), 0, NOTHING_TO_DO)

    def test_prompt_waits_for_enter(self):
        self.serve(NO_FILES)
        # The run may only end after ENTER: ending before the program blocks on
        # its input fails the trigger.
        result = self.run_program(keep_stdin_open=True,
                                  events=[(harness.waiting_for_stdin(), b"\n")])
        self.assertRun(result, 0, NOTHING_TO_DO)

    def test_quiet_mode_does_not_wait(self):
        self.serve(NO_FILES)
        result = self.run_program("-q", keep_stdin_open=True)
        self.assertRun(result, 0, CONNECTING + CHECKING)


class ProxyTest(RunCase):

    def test_proxy_from_the_option_or_the_environment_or_none(self):
        origin = self.serve(NO_FILES)
        proxy = self.proxy(origin)
        url = "http://" + proxy.authority
        other = "http://127.0.0.1:9"
        # (options, environment, whether the manifest is asked for through the proxy)
        cases = [
            (["-p", proxy.authority], {}, True),
            (["--proxy", url], {}, True),
            (["-p", "127.0.0.1:9", "-p", proxy.authority], {}, True),
            (["-p", proxy.authority], {"http_proxy": other, "all_proxy": other}, True),
            ([], {"http_proxy": url}, True),
            ([], {"all_proxy": url}, True),
            ([], {"ALL_PROXY": proxy.authority}, True),
            (["-p", ""], {"http_proxy": url}, False),
            (["--proxy", ""], {"http_proxy": url, "all_proxy": url}, False),
            (["-p", proxy.authority, "-p", ""], {"http_proxy": url}, False),
            ([], {"http_proxy": url, "no_proxy": "127.0.0.1"}, False),
            ([], {"http_proxy": url, "NO_PROXY": "*"}, False),
        ]
        for args, env, via_proxy in cases:
            with self.subTest(args=args, env=env):
                seen = len(proxy.requests), len(origin.requests)
                result = self.run_program(*args, env=harness.clean_environ(**env))
                self.assertRun(result, 0, NOTHING_TO_DO)
                proxied, direct = proxy.requests[seen[0]:], origin.requests[seen[1]:]
                if via_proxy:
                    self.assertEqual([r.line for r in proxied], ["GET %s HTTP/1.1" % MANIFEST_URL])
                    self.assertEqual(proxied[0].header("User-Agent"), harness.USER_AGENT)
                    self.assertEqual(direct, [], "a request went past the proxy")
                else:
                    self.assertEqual([r.line for r in direct],
                                     ["GET %s HTTP/1.1" % harness.MANIFEST_PATH])
                    self.assertEqual(proxied, [], "a request went through the proxy")


class ReleaseDownloadTest(RunCase):
    """The HTTP side of updating outdated files: dots, counters, failures,
    authentication and connection reuse."""

    def test_outdated_file_is_downloaded_and_installed(self):
        usual = Release("kelvo.dat", payload(30000, 1), "2.0", "game data")
        small = Release("kelvo.dat", payload(1500, 9), "3.0", "small")
        large = Release("kelvo.dat", payload(40000, 10), "3.1", "large")
        around_dots = [10239, 2, 10238, 1, 1, 10240]
        cases = [
            ("in one piece", usual, {}),
            ("chunked", usual, {"framing": "chunked", "pieces": [7, 16384, 100], "delay": 0.02}),
            ("ends at close", usual, {"framing": "close", "pieces": [20000], "delay": 0.02}),
            ("connection closed after", usual, {"close": True}),
            # Stored compressed and labelled so: it must still arrive compressed.
            ("labelled gzip", usual, {"headers": [("Content-Encoding", "gzip")]}),
            ("single bytes", small, {"pieces": [1] * len(small.gz), "delay": 0.001}),
            ("single-byte chunks", small, {"framing": "chunked", "pieces": [1] * len(small.gz),
                                           "delay": 0.001}),
            ("chunks around the dot blocks", large, {"framing": "chunked", "pieces": around_dots,
                                                     "delay": 0.01}),
            ("pieces around the dot blocks to the close", large,
             {"framing": "close", "pieces": around_dots, "delay": 0.01}),
        ]
        for name, release, reply_args in cases:
            with self.subTest(name), self.fresh_folder():
                self.wd.write(release.name, OLD)
                result, server = self.run_with(harness.manifest(release),
                                               routes=harness.served(release, **reply_args))
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.installed_report(release) + PROMPT)
                self.assertFiles({release.name: release.payload})
                downloads = server.requests_for(release.path)
                self.assertEqual([r.line for r in downloads], ["GET %s HTTP/1.1" % release.path])
                self.assertEqual(downloads[0].header("Host"), harness.update_authority())
                self.assertEqual(downloads[0].header("User-Agent"), harness.USER_AGENT)
                self.assertIsNone(downloads[0].header("Authorization"))
                self.assertIsNone(downloads[0].header("Accept-Encoding"))

    def test_download_that_cannot_connect(self):
        release = self.outdated("kelvo.dat", payload(3000, 13))
        # The manifest's connection goes too, or the download would take it over.
        server = self.serve(harness.manifest(release), refuse_after=True, close=True)
        server.serve_release(release)
        result = self.run_program()
        rest = re.sub(r" after \d+ ms:", " after # ms:", self.splitBanner(result))
        self.assertText(rest, CONNECTING + CHECKING + harness.outdated_report(release, 0)
                        + "    Download failed, Failed to connect to %s port %d after # ms: "
                          "Couldn't connect to server.\n\n" % harness.update_host() + PROMPT)
        self.assertEqual(result.rc, 0)
        self.assertFiles({release.name: OLD})

    def test_names_are_percent_encoded_in_the_address(self):
        # Every byte outside the unreserved characters and '/' is encoded, so
        # the server is asked for the file of that very name.
        for name, encoded in (("Plain-name_1.0~x.dat", "Plain-name_1.0~x.dat"),
                              ("50%off.dat", "50%25off.dat"), ("%s%d%n.dat", "%25s%25d%25n.dat"),
                              ("a%2Fb.dat", "a%252Fb.dat"), ("a b.dat", "a%20b.dat"),
                              ("what?.dat", "what%3F.dat"), ("no#1.dat", "no%231.dat"),
                              ("caf\u00e9.dat", "caf%C3%A9.dat"), ("a+b=c.dat", "a%2Bb%3Dc.dat")):
            with self.subTest(name=name), self.fresh_folder():
                release = self.outdated(name, payload(1000, 14))
                result, server = self.run_with(harness.manifest(release), routes=[
                    (harness.UPDATE_DIR + encoded + ".gz", Reply(body=release.gz))])
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.installed_report(release) + PROMPT)
                self.assertEqual([r.target for r in server.requests],
                                 [harness.MANIFEST_PATH, harness.UPDATE_DIR + encoded + ".gz"])
                self.assertFiles({name: release.payload})

    def test_progress_dots_count_started_blocks_of_10240_bytes(self):
        release = self.outdated("levels.pak", b"new levels\n", "3.1", "levels")
        for size, reply_args in ((0, {}), (1, {}), (300, {}), (10240, {}), (10241, {}),
                                 (25000, {"pieces": [16384, 8616], "delay": 0.05}),
                                 (20481, {"framing": "chunked", "pieces": [4096], "delay": 0.01}),
                                 (10240, {"pieces": [1] * 8 + [10232], "delay": 0.01})):
            with self.subTest(size=size, **reply_args):
                result, _ = self.run_with(harness.manifest(release), routes=[
                    (release.path, Reply(status=404, body=b"n" * size, **reply_args))])
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.outdated_report(release, size)
                               + "    Download failed, HTTP 404.\n\n" + PROMPT)
                self.assertFiles({release.name: OLD})

    def test_release_answered_with_an_error_status_is_not_installed(self):
        release = Release("kelvo.dat", payload(3000, 2), "2.0", "game data")
        elsewhere = harness.UPDATE_DIR + "elsewhere.gz"
        moved = [("Location", elsewhere)]
        # The later bodies are the genuine, correctly signed release: only the
        # status refuses them.
        cases = [
            (404, HTML_PAGE, []), (500, HTML_PAGE, []), (403, b"", []), (302, HTML_PAGE, moved),
            (401, release.gz, [("WWW-Authenticate", 'Basic realm="kelvo"')]),
            (403, release.gz, []), (500, release.gz, []),
            (206, release.gz, [("Content-Range", "bytes 0-99/100")]),
            (301, release.gz, moved), (302, release.gz, moved), (307, release.gz, moved),
        ]
        for status, body, headers in cases:
            with self.subTest(status=status, genuine=body == release.gz), self.fresh_folder():
                self.wd.write(release.name, OLD)
                result, server = self.run_with(harness.manifest(release), routes=[
                    (release.path, Reply(status=status, body=body, headers=headers)),
                    (elsewhere, Reply(body=release.gz))])
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.outdated_report(release, len(body))
                               + "    Download failed, HTTP %d.\n\n" % status + PROMPT)
                self.assertFiles({release.name: OLD})
                self.assertEqual([r.path for r in server.requests],
                                 [harness.MANIFEST_PATH, release.path])

    def test_verbose_gives_the_status_line_of_a_release_answered_with_an_error(self):
        release = Release("kelvo.dat", payload(3000, 2), "2.0", "game data")
        report = Path(tempfile.mkdtemp(prefix="kelvo-report-")) / "report.json"
        self.addCleanup(shutil.rmtree, report.parent)
        for status, headers in ((404, []), (500, []), (302, [("Location", harness.UPDATE_DIR + "x.gz")])):
            with self.subTest(status=status), self.fresh_folder():
                self.wd.write(release.name, OLD)
                result, _ = self.run_with(harness.manifest(release), args=["-v", "--report", str(report)],
                                          routes=[(release.path, Reply(status=status, body=HTML_PAGE,
                                                                       headers=headers))])
                line = "HTTP/1.1 %d %s" % (status, harness.REASONS[status])
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.outdated_report(release, len(HTML_PAGE))
                               + "    Download failed, HTTP %d.\n      Reason: %s\n\n" % (status, line)
                               + PROMPT)
                self.assertEqual(json.loads(report.read_text()),
                                 {"name": release.name, "version": release.version, "state": "failed",
                                  "reason": "Download failed, HTTP %d." % status, "cause": line})
                self.assertFiles({release.name: OLD})

    def test_broken_release_transfer_reports_the_library_message(self):
        release = self.outdated("kelvo.dat", payload(30000, 3))
        server = self.serve(harness.manifest(release))
        server.serve_release(release, drop_at=12000)
        result = self.run_program()
        self.assertRun(result, 0, CONNECTING + CHECKING
                       + harness.outdated_report(release, 12000)
                       + "    Download failed, transfer closed with %d bytes remaining to read.\n\n"
                       % (len(release.gz) - 12000) + PROMPT)
        self.assertFiles({release.name: OLD})

    def test_downloads_share_one_connection_and_restart_their_counters(self):
        # The first leaves 5480 bytes of dot credit, more than the whole second.
        first = self.outdated("a.dat", payload(14990, 4), "1.1", "first")
        second = self.outdated("b.dat", payload(4000, 5), "1.2", "second")
        self.assertLessEqual(len(second.gz), 2 * harness.BYTES_PER_DOT - len(first.gz))
        server = self.serve(harness.manifest(first, second))
        server.serve_release(first)
        server.serve_release(second)
        result = self.run_program()
        self.assertEqual((len(dots(len(first.gz))), len(dots(len(second.gz)))), (2, 1))
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(first)
                       + harness.installed_report(second) + PROMPT)
        self.assertFiles({first.name: first.payload, second.name: second.payload})
        downloads = server.requests_for(first.path) + server.requests_for(second.path)
        self.assertEqual(len(downloads), 2)
        self.assertEqual(downloads[0].connection, downloads[1].connection,
                         "the second download opened a new connection")

    def test_download_after_the_server_closed_the_connection(self):
        first = self.outdated("a.dat", payload(3000, 16), "1.1", "first")
        second = self.outdated("b.dat", payload(3000, 17), "1.2", "second")
        server = self.serve(harness.manifest(first, second))
        server.serve_release(first, close=True)
        server.serve_release(second)
        result = self.run_program()
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(first)
                       + harness.installed_report(second) + PROMPT)
        self.assertFiles({first.name: first.payload, second.name: second.payload})
        self.assertEqual(len(server.requests_for(second.path)), 1)

    def test_downloads_go_through_the_proxy(self):
        release = self.outdated("kelvo.dat", payload(5000, 11))
        origin = self.serve(harness.manifest(release))
        origin.serve_release(release)
        proxy = self.proxy(origin)
        result = self.run_program("-p", proxy.authority)
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(release)
                       + PROMPT)
        self.assertFiles({release.name: release.payload})
        self.assertEqual([r.target for r in proxy.requests],
                         [MANIFEST_URL, "http://%s%s" % (harness.update_authority(), release.path)])
        self.assertNoRequests(origin)

    def test_download_waits_for_a_slow_server(self):
        # Unlike the manifest, a download has no time limit: a pause longer
        # than the manifest's 30 seconds must not end it.
        release = self.outdated("kelvo.dat", payload(20000, 20))
        server = self.serve(harness.manifest(release))
        server.serve_release(release, pieces=[5000], delay=35)
        result = self.run_program(timeout=100)
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(release)
                       + PROMPT)
        self.assertFiles({release.name: release.payload})

if __name__ == "__main__":
    unittest.main()
