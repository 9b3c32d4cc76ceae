"""Black-box tests of a whole run: command line, manifest transfer, closing
prompt, interrupts, proxies, and the HTTP side of release downloads."""

import base64
import random
import re
import unittest

import harness
from harness import (ABORTED, CHECKING, CONNECTING, PROMPT, SIGINT, Release, Reply,
                     connect_error, dots, usage)

MANIFEST_URL = "http://%s%s" % (harness.update_authority(), harness.MANIFEST_PATH)
DEBUG_LINES = "curl_easy_perform()\ncurl_easy_cleanup()\n"
NOTHING_TO_DO = CONNECTING + CHECKING + PROMPT
HTML_PAGE = b"<html><head><title>Not here</title></head><body>Nothing to see.</body></html>\n"


def payload(size, seed):
    """Incompressible bytes, so that the gzip release is a little larger."""
    return random.Random(seed).randbytes(size)


def comment_lines(size):
    """Exactly `size` bytes of comment lines, which the manifest reader skips."""
    lines, rest = divmod(size, 100)
    text = ("; " + "x" * 97 + "\n") * lines
    return text + (";" * (rest - 1) + "\n" if rest else "")


class RunCase(harness.BlackBoxCase):

    def serve(self, manifest=b"; no files today\n", **reply_args):
        server = harness.UpdateServer()
        server.start()
        self.addCleanup(server.stop)
        if manifest is not None:
            server.serve_manifest(manifest, **reply_args)
        return server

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
        server = self.serve()
        for args in (["-h"], ["--help"], ["-q", "--help"], ["-d", "-q", "-h"], ["-qh"],
                     ["-p", "127.0.0.1:9", "--help"], ["--help", "-p"], ["-h", "-x"], ["-help"]):
            with self.subTest(args=args):
                result = self.run_program(*args, argv0="KelvoUpdater", keep_stdin_open=True)
                self.assertHelp(result, "KelvoUpdater")
                self.assertEqual(result.stderr, b"")
        self.assertNoRequests(server)

    def test_unrecognised_argument_prints_usage_and_ignores_the_rest(self):
        server = self.serve()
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

    def test_version_prints_one_line_and_nothing_else(self):
        server = self.serve()
        for args in (["--version"], ["-q", "--version", "-x"], ["--vers"]):
            with self.subTest(args=args):
                result = self.run_program(*args, keep_stdin_open=True)
                self.assertEqual((result.rc, result.out, result.stderr),
                                 (0, "KelvoUpdater v%s\n" % harness.VERSION, b""))
        self.assertNoRequests(server)

    def test_usage_names_the_program_as_it_was_started(self):
        for argv0 in ("./KelvoUpdater", "/opt/kelvo/bin/KelvoUpdater", "kelvo update %s %d"):
            with self.subTest(argv0=argv0):
                self.assertHelp(self.run_program("--help", argv0=argv0), argv0)
                self.assertRun(self.run_program("update.ini", argv0=argv0), 0, usage(argv0))

    def test_proxy_option_without_value_is_an_error(self):
        server = self.serve()
        for args in (["-p"], ["--proxy"], ["-q", "-d", "-p"], ["-p", "127.0.0.1:9", "--proxy"]):
            with self.subTest(args=args):
                result = self.run_program(*args, keep_stdin_open=True)
                self.assertRun(result, 1, "Error: Missing argument for proxy.\n")
        self.assertNoRequests(server)

    def test_proxy_option_takes_the_next_argument_whatever_it_is(self):
        origin = self.serve()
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
        self.serve()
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
        server = self.serve()
        self.assertRun(self.run_program(), 0, NOTHING_TO_DO)
        requests = server.requests
        self.assertEqual([r.line for r in requests],
                         ["GET %s HTTP/1.1" % harness.MANIFEST_PATH])
        request = requests[0]
        self.assertEqual(request.header("Host"), harness.update_authority())
        self.assertEqual(request.header("User-Agent"), harness.USER_AGENT)
        self.assertIsNone(request.header("Authorization"))
        self.assertIsNone(request.header("Accept-Encoding"))

    def test_any_complete_response_is_taken_as_the_manifest(self):
        html = [("Content-Type", "text/html")]
        cases = {
            "404 page": Reply(status=404, body=HTML_PAGE, headers=html),
            "500 page": Reply(status=500, body=HTML_PAGE, headers=html),
            "401 page": Reply(status=401, body=HTML_PAGE,
                              headers=html + [("WWW-Authenticate", 'Basic realm="kelvo"')]),
            "redirect": Reply(status=302, body=HTML_PAGE,
                              headers=[("Location", "/stuff/kelvo/moved/update.ini")]),
            "empty body": Reply(status=200, body=b""),
            "no body": Reply(status=204),
            "chunked": Reply(body=b"; nothing listed\n" * 500, framing="chunked",
                             pieces=[1, 4000, 7], delay=0.05),
            "ends at close": Reply(body=b"; nothing listed\n" * 50, framing="close"),
            "nul bytes": Reply(body=b"\0\0; after a nul\n\0"),
        }
        for name, reply in cases.items():
            with self.subTest(name):
                server = harness.UpdateServer()
                server.route(harness.MANIFEST_PATH, reply)
                with server:
                    result = self.run_program()
                self.assertRun(result, 0, NOTHING_TO_DO)
                # A redirect is not followed, and nothing else is fetched.
                self.assertEqual([r.path for r in server.requests], [harness.MANIFEST_PATH])

    def test_failed_transfer_ends_the_run_with_the_library_code(self):
        cases = [
            ("connection refused", None, [], 7),
            ("connection refused, quiet", None, ["-q"], 7),
            ("closed without answer", Reply(hangup=True), [], 52),
            ("closed mid-body", Reply(body=b"; x\n" * 1000, drop_at=1000), [], 18),
            ("body shorter than its length", Reply(body=b"; x\n" * 10, content_length=400),
             ["--quiet"], 18),
            ("chunked body cut", Reply(body=b"; x\n" * 1000, framing="chunked",
                                       pieces=[100], drop_at=300), [], 18),
        ]
        for name, reply, args, code in cases:
            with self.subTest(name):
                server = harness.UpdateServer()
                if reply is not None:
                    server.route(harness.MANIFEST_PATH, reply)
                    server.start()
                try:
                    # Standard input stays open: a prompt here would hang the run.
                    result = self.run_program(*args, keep_stdin_open=True)
                finally:
                    server.stop()
                self.assertRun(result, 1, CONNECTING + connect_error(code))

    def test_silent_server_times_the_manifest_transfer_out(self):
        # Takes the transfer's full time limit of 30 seconds.
        server = self.serve(None)
        server.route(harness.MANIFEST_PATH, Reply(silent=True))
        result = self.run_program(timeout=100, keep_stdin_open=True)
        self.assertRun(result, 1, CONNECTING + connect_error(28))

    def test_debug_mode_shows_call_names_and_the_library_trace(self):
        self.serve(b"; nothing listed\n")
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

    def test_no_trace_without_debug_mode(self):
        self.serve()
        result = self.run_program()
        self.assertRun(result, 0, NOTHING_TO_DO)
        self.assertEqual(result.stderr, b"")


class ClosingPromptTest(RunCase):

    def test_prompt_takes_one_character_or_the_end_of_input(self):
        self.serve()
        for stdin in (b"", b"\n", b"x", b"more\nthan one line\n"):
            with self.subTest(stdin=stdin):
                self.assertRun(self.run_program(stdin=stdin), 0, NOTHING_TO_DO)

    def test_prompt_waits_for_enter(self):
        self.serve()
        # The run may only end after ENTER: ending before the program blocks on
        # its input fails the trigger.
        result = self.run_program(keep_stdin_open=True,
                                  events=[(harness.waiting_for_stdin(), b"\n")])
        self.assertRun(result, 0, NOTHING_TO_DO)

    def test_quiet_mode_does_not_wait(self):
        self.serve()
        result = self.run_program("-q", keep_stdin_open=True)
        self.assertRun(result, 0, CONNECTING + CHECKING)


class InterruptTest(RunCase):

    def test_interrupt_during_manifest_transfer(self):
        for name, reply in (("no answer", Reply(silent=True)),
                            ("stalled body", Reply(body=b"; x\n" * 1000, stall_at=2000))):
            with self.subTest(name):
                server = harness.UpdateServer()
                server.route(harness.MANIFEST_PATH, reply)
                # "Connecting..." must be on show while the transfer hangs.
                shown = harness.all_of(harness.on_request(server, harness.MANIFEST_PATH),
                                       harness.on_stdout(CONNECTING))
                with server:
                    result = self.run_program(keep_stdin_open=True, timeout=30,
                                              events=[(shown, SIGINT)])
                self.assertRun(result, 1, CONNECTING + ABORTED)

    def test_interrupt_at_closing_prompt(self):
        self.serve()
        result = self.run_program(keep_stdin_open=True,
                                  events=[(harness.waiting_for_stdin(), SIGINT)])
        self.assertRun(result, 1, NOTHING_TO_DO + ABORTED)


class ProxyTest(RunCase):

    def assertViaProxy(self, origin, proxy, before):
        requests = proxy.requests[before:]
        self.assertEqual([r.line for r in requests], ["GET %s HTTP/1.1" % MANIFEST_URL])
        self.assertEqual(requests[0].header("User-Agent"), harness.USER_AGENT)
        self.assertNoRequests(origin)

    def test_proxy_option(self):
        origin = self.serve()
        proxy = self.proxy(origin)
        other = "http://127.0.0.1:9"
        for args, env in (
                (["-p", proxy.authority], {}),
                (["--proxy", "http://" + proxy.authority], {}),
                (["-p", "127.0.0.1:9", "-p", proxy.authority], {}),
                (["-p", proxy.authority], {"http_proxy": other, "all_proxy": other})):
            with self.subTest(args=args, env=env):
                before = len(proxy.requests)
                result = self.run_program(*args, env=harness.clean_environ(**env))
                self.assertRun(result, 0, NOTHING_TO_DO)
                self.assertViaProxy(origin, proxy, before)

    def test_proxy_from_environment(self):
        origin = self.serve()
        proxy = self.proxy(origin)
        url = "http://" + proxy.authority
        for env in ({"http_proxy": url}, {"all_proxy": url}, {"ALL_PROXY": proxy.authority}):
            with self.subTest(env=env):
                before = len(proxy.requests)
                result = self.run_program(env=harness.clean_environ(**env))
                self.assertRun(result, 0, NOTHING_TO_DO)
                self.assertViaProxy(origin, proxy, before)

    def test_direct_connection_despite_environment(self):
        origin = self.serve()
        proxy = self.proxy(origin)
        url = "http://" + proxy.authority
        for args, env in (
                (["-p", ""], {"http_proxy": url}),
                (["--proxy", ""], {"http_proxy": url, "all_proxy": url}),
                (["-p", proxy.authority, "-p", ""], {"http_proxy": url}),
                ([], {"http_proxy": url, "no_proxy": "127.0.0.1"}),
                ([], {"http_proxy": url, "NO_PROXY": "*"})):
            with self.subTest(args=args, env=env):
                before = len(origin.requests)
                result = self.run_program(*args, env=harness.clean_environ(**env))
                self.assertRun(result, 0, NOTHING_TO_DO)
                self.assertEqual([r.line for r in origin.requests[before:]],
                                 ["GET %s HTTP/1.1" % harness.MANIFEST_PATH])
        self.assertNoRequests(proxy)


class ReleaseDownloadTest(RunCase):
    """The HTTP side of updating outdated files: dots, counters, failures,
    authentication and connection reuse."""

    def outdated(self, name, content, version="2.0", description="game data"):
        """A release of `content` and an installed copy that differs from it."""
        release = Release(name, content, version, description)
        self.wd.write(name, b"old contents of " + name.encode() + b"\n")
        return release

    def assertUnchanged(self, release):
        self.assertEqual(self.wd.read(release.name),
                         b"old contents of " + release.name.encode() + b"\n")
        self.assertEqual(self.wd.files(), [release.name], "temporary files were left")

    def assertInstalled(self, *releases):
        for release in releases:
            self.assertEqual(self.wd.read(release.name), release.payload,
                             "%s was not replaced by its release" % release.name)
        self.assertEqual(self.wd.files(), sorted(r.name for r in releases),
                         "temporary files were left")

    @staticmethod
    def after_password_prompt(text):
        # Whether a line feed follows the prompt when standard input is not a
        # terminal is the business of the password tests; accept either here.
        return text.replace("Password: \n", "Password: ", 1)

    def test_outdated_file_is_downloaded_and_installed(self):
        content = payload(30000, 1)
        for name, reply_args in (
                ("in one piece", {}),
                ("chunked", {"framing": "chunked", "pieces": [7, 16384, 100], "delay": 0.02}),
                ("ends at close", {"framing": "close", "pieces": [20000], "delay": 0.02}),
                ("connection closed after", {"close": True}),
                # Stored compressed and labelled so: it must still arrive compressed.
                ("labelled gzip", {"headers": [("Content-Encoding", "gzip")]})):
            with self.subTest(name):
                self.wd = harness.Workdir()
                self.addCleanup(self.wd.cleanup)
                release = self.outdated("kelvo.dat", content)
                server = harness.UpdateServer()
                server.serve_manifest(harness.manifest(release))
                server.serve_release(release, **reply_args)
                with server:
                    result = self.run_program()
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.installed_report(release) + PROMPT)
                self.assertInstalled(release)
                downloads = server.requests_for(release.path)
                self.assertEqual([r.line for r in downloads], ["GET %s HTTP/1.1" % release.path])
                self.assertEqual(downloads[0].header("Host"), harness.update_authority())
                self.assertEqual(downloads[0].header("User-Agent"), harness.USER_AGENT)
                self.assertIsNone(downloads[0].header("Authorization"))
                self.assertIsNone(downloads[0].header("Accept-Encoding"))

    def test_download_that_cannot_connect(self):
        release = self.outdated("kelvo.dat", payload(3000, 13))
        server = self.serve(harness.manifest(release), refuse_after=True)
        server.serve_release(release)
        result = self.run_program()
        rest = re.sub(r" after \d+ ms:", " after # ms:", self.splitBanner(result))
        self.assertText(rest, CONNECTING + CHECKING + harness.outdated_report(release, 0)
                        + "    Download failed, Failed to connect to %s port %d after # ms: "
                          "Couldn't connect to server.\n\n" % harness.update_host() + PROMPT)
        self.assertEqual(result.rc, 0)
        self.assertUnchanged(release)

    def test_names_are_percent_encoded_in_the_address(self):
        # Every byte outside the unreserved characters and '/' is encoded, so
        # the server is asked for the file of that very name.
        for name, encoded in (("Plain-name_1.0~x.dat", "Plain-name_1.0~x.dat"),
                              ("50%off.dat", "50%25off.dat"), ("%s%d%n.dat", "%25s%25d%25n.dat"),
                              ("a%2Fb.dat", "a%252Fb.dat"), ("a b.dat", "a%20b.dat"),
                              ("what?.dat", "what%3F.dat"), ("no#1.dat", "no%231.dat"),
                              ("caf\u00e9.dat", "caf%C3%A9.dat"), ("a+b=c.dat", "a%2Bb%3Dc.dat")):
            with self.subTest(name=name):
                release = self.outdated(name, payload(1000, 14))
                server = harness.UpdateServer()
                server.serve_manifest(harness.manifest(release))
                server.route(harness.UPDATE_DIR + encoded + ".gz", Reply(body=release.gz))
                with server:
                    result = self.run_program()
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.installed_report(release) + PROMPT)
                self.assertEqual([r.target for r in server.requests],
                                 [harness.MANIFEST_PATH, harness.UPDATE_DIR + encoded + ".gz"])
                self.wd.path.joinpath(name).unlink()

    def test_progress_dots_count_started_blocks_of_10240_bytes(self):
        release = self.outdated("levels.pak", b"new levels\n", "3.1", "levels")
        for size, reply_args in ((0, {}), (1, {}), (300, {}), (10240, {}), (10241, {}),
                                 (25000, {"pieces": [16384, 8616], "delay": 0.05}),
                                 (20481, {"framing": "chunked", "pieces": [4096], "delay": 0.01}),
                                 (10240, {"pieces": [1] * 8 + [10232], "delay": 0.01})):
            with self.subTest(size=size, **reply_args):
                server = harness.UpdateServer()
                server.serve_manifest(harness.manifest(release))
                server.route(release.path, Reply(status=404, body=b"n" * size, **reply_args))
                with server:
                    result = self.run_program()
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.outdated_report(release, size)
                               + "    Download failed, HTTP 404.\n\n" + PROMPT)
                self.assertUnchanged(release)

    def test_release_answered_with_an_error_status_is_not_installed(self):
        release = self.outdated("kelvo.dat", payload(3000, 2))
        for reply, status in (
                (Reply(status=404, body=HTML_PAGE), 404),
                (Reply(status=500, body=HTML_PAGE), 500),
                (Reply(status=403, body=b""), 403),
                (Reply(status=302, body=HTML_PAGE,
                       headers=[("Location", "/stuff/kelvo/update/elsewhere.gz")]), 302)):
            with self.subTest(status=status):
                server = harness.UpdateServer()
                server.serve_manifest(harness.manifest(release))
                server.route(release.path, reply)
                server.serve_release(Release("elsewhere", release.payload))
                with server:
                    result = self.run_program()
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.outdated_report(release, len(reply.body))
                               + "    Download failed, HTTP %d.\n\n" % status + PROMPT)
                self.assertUnchanged(release)
                self.assertEqual([r.path for r in server.requests],
                                 [harness.MANIFEST_PATH, release.path])

    def test_broken_release_transfer_reports_the_library_message(self):
        release = self.outdated("kelvo.dat", payload(30000, 3))
        server = self.serve(harness.manifest(release))
        server.serve_release(release, drop_at=12000)
        result = self.run_program()
        self.assertRun(result, 0, CONNECTING + CHECKING
                       + harness.outdated_report(release, 12000)
                       + "    Download failed, transfer closed with %d bytes remaining to read.\n\n"
                       % (len(release.gz) - 12000) + PROMPT)
        self.assertUnchanged(release)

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
        self.assertInstalled(first, second)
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
        self.assertInstalled(first, second)
        self.assertEqual(len(server.requests_for(second.path)), 1)

    def test_password_is_sent_with_every_download_after_its_section(self):
        for stdin, credentials in ((b"s3cret\n", "Update:s3cret"),
                                   (b"pa:ss:word\n", "Update:pa:ss:word"),
                                   (b"", "Update:")):
            with self.subTest(credentials=credentials):
                self.wd = harness.Workdir()
                self.addCleanup(self.wd.cleanup)
                before = self.outdated("before.dat", payload(2000, 6), "1", "before")
                after = self.outdated("after.dat", payload(2000, 7), "2", "after")
                later = self.outdated("later.dat", payload(2000, 8), "3", "later")
                server = harness.UpdateServer()
                server.serve_manifest(harness.manifest(before, harness.PASSWORD_SECTION,
                                                       after, later))
                for release in (before, after, later):
                    server.serve_release(release)
                with server:
                    result = self.run_program(stdin=stdin, cwd=self.wd)
                rest = self.after_password_prompt(self.splitBanner(result))
                self.assertText(harness.normalize_speed(rest),
                                CONNECTING + CHECKING + harness.installed_report(before)
                                + "Password: " + harness.installed_report(after)
                                + harness.installed_report(later) + PROMPT)
                self.assertEqual(result.rc, 0)
                self.assertInstalled(before, after, later)
                sent = [(r.path, r.basic_credentials()) for r in server.requests]
                self.assertEqual(sent, [(harness.MANIFEST_PATH, None), (before.path, None),
                                        (after.path, credentials), (later.path, credentials)])

    def test_later_password_replaces_the_earlier_one(self):
        first = self.outdated("a.dat", payload(2000, 18), "1", "first")
        second = self.outdated("b.dat", payload(2000, 19), "2", "second")
        server = self.serve(harness.manifest(harness.PASSWORD_SECTION, first,
                                             harness.PASSWORD_SECTION, second))
        server.serve_release(first)
        server.serve_release(second)
        result = self.run_program(stdin=b"one\ntwo:too\n")
        self.assertEqual(result.rc, 0)
        self.assertInstalled(first, second)
        self.assertEqual([(r.path, r.basic_credentials()) for r in server.requests],
                         [(harness.MANIFEST_PATH, None), (first.path, "Update:one"),
                          (second.path, "Update:two:too")])

    def test_rejected_credentials_are_not_retried(self):
        release = self.outdated("kelvo.dat", payload(2000, 9))
        server = self.serve(harness.manifest(harness.PASSWORD_SECTION, release))
        server.route(release.path, Reply(status=401, body=b"Unauthorized\n",
                                         headers=[("WWW-Authenticate", 'Basic realm="kelvo"')]))
        result = self.run_program(stdin=b"wrong\n")
        rest = self.after_password_prompt(self.splitBanner(result))
        self.assertText(rest, CONNECTING + CHECKING + "Password: "
                        + harness.outdated_report(release, len(b"Unauthorized\n"))
                        + "    Download failed, HTTP 401.\n\n" + PROMPT)
        self.assertUnchanged(release)
        self.assertEqual([r.basic_credentials() for r in server.requests_for(release.path)],
                         ["Update:wrong"])

    def test_debug_trace_never_shows_the_password(self):
        password = "Kelvo:s3cret!"
        release = self.outdated("kelvo.dat", payload(2000, 10))
        server = self.serve(harness.manifest(harness.PASSWORD_SECTION, release))
        server.serve_release(release)
        result = self.run_program("-d", stdin=password.encode() + b"\n")
        self.assertEqual(result.rc, 0)
        self.assertEqual(server.requests_for(release.path)[0].basic_credentials(),
                         "Update:" + password)
        rest = harness.normalize_speed(self.after_password_prompt(self.splitBanner(result)))
        self.assertText(rest, CONNECTING + DEBUG_LINES + CHECKING + "Password: "
                        + harness.installed_report(release) + PROMPT)
        self.assertInstalled(release)

        trace = result.err
        secrets = [password, base64.b64encode(("Update:" + password).encode()).decode(),
                   base64.b64encode(password.encode()).decode()]
        for secret in secrets:
            self.assertNotIn(secret, trace, "the trace reveals the password")
            self.assertNotIn(secret, result.out, "standard output reveals the password")
        self.assertIn("GET %s HTTP/1.1" % release.path, trace,
                      "the trace does not show the download")
        auth_lines = [line for line in trace.splitlines() if "authorization:" in line.lower()]
        self.assertEqual(len(auth_lines), 1,
                         "the download's Authorization header should show, masked, once:\n%s"
                         % "\n".join(auth_lines))

    def test_downloads_go_through_the_proxy(self):
        release = self.outdated("kelvo.dat", payload(5000, 11))
        origin = self.serve(harness.manifest(release))
        origin.serve_release(release)
        proxy = self.proxy(origin)
        result = self.run_program("-p", proxy.authority)
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(release)
                       + PROMPT)
        self.assertInstalled(release)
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
        self.assertInstalled(release)

    def test_interrupt_during_download_leaves_the_temporary_file(self):
        release = self.outdated("kelvo.dat", payload(40000, 12))
        server = self.serve(harness.manifest(release))
        server.serve_release(release, stall_at=15000)
        shown = "    Downloading kelvo.dat 2.0.."
        result = self.run_program(keep_stdin_open=True,
                                  events=[(harness.on_stdout(shown), SIGINT)])
        self.assertRun(result, 1, CONNECTING + CHECKING
                       + "  kelvo.dat (game data): old, latest version is 2.0\n"
                       + shown + ABORTED)
        self.assertEqual(self.wd.read("kelvo.dat"), b"old contents of kelvo.dat\n")
        self.assertEqual(self.wd.files(), ["kelvo.dat", "kelvo.dat.tmp.gz"])
        self.assertTrue(release.gz.startswith(self.wd.read("kelvo.dat.tmp.gz")))

    def test_manifest_is_read_whole_however_it_arrives(self):
        # An up-to-date entry whose section straddles the last piece boundary.
        release = Release("kelvo.dat", b"current\n", "5.0", "game data")
        self.wd.write("kelvo.dat", release.payload)
        entry = release.section()
        text = (comment_lines(16392 - len(entry)) + entry).encode()
        self.assertEqual(len(text), 16392)
        for reply_args in ({"pieces": [1, 16384, 7], "delay": 0.05},
                           {"framing": "chunked", "pieces": [1, 16384, 7], "delay": 0.05},
                           {"framing": "close", "pieces": [8000], "delay": 0.05}):
            with self.subTest(**reply_args):
                server = harness.UpdateServer()
                server.serve_manifest(text, **reply_args)
                with server:
                    result = self.run_program()
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + "  kelvo.dat (game data): already up to date (5.0)\n\n" + PROMPT)
                self.assertEqual([r.path for r in server.requests], [harness.MANIFEST_PATH])


if __name__ == "__main__":
    unittest.main()
