"""Black-box tests of server text on the console: escaped on a terminal,
byte for byte the same through a pipe, and credentials never in the trace."""

import base64
import unittest

import harness
from harness import CHECKING, CONNECTING, DEBUG_LINES, Release, Reply


# Server text as the manifest carries it, and as a terminal shows it.
FORGED_NAME = ("a.dat\n  forged.dat (game data): already up to date (9.9)",
               "a.dat\\n  forged.dat (game data): already up to date (9.9)")
TITLE = ("evil\x1b]0;pwned\x07", "evil\\x1b]0;pwned\\x07")
CLIPBOARD = ("\x1b]52;c;cHduZWQ=\x07 clip", "\\x1b]52;c;cHduZWQ=\\x07 clip")
HIDDEN_NAME = ("b\x1b[8m.dat", "b\\x1b[8m.dat")
C1_VERSION = ("3.0\u009b2J", "3.0\\xc2\\x9b2J")
BROKEN_UTF8 = ("caf\udcff \u00e9t\u00e9", "caf\\xff \u00e9t\u00e9")
# A name that reads backwards from its override on, and a description that a
# separator breaks where a terminal would take it for a new line.
REVERSED_NAME = ("invoice\u202etxt.exe", "invoice\\xe2\\x80\\xaetxt.exe")
SEPARATED = ("data\u2028  z.dat (x): not installed\u200b",
             "data\\xe2\\x80\\xa8  z.dat (x): not installed\\xe2\\x80\\x8b")
SERVER_TEXT = [FORGED_NAME, TITLE, CLIPBOARD, HIDDEN_NAME, C1_VERSION, BROKEN_UTF8, REVERSED_NAME, SEPARATED]


def encoded(text):
    """Manifest bytes of text; lone surrogates stand for bytes that are not UTF-8."""
    return text.encode("utf-8", "surrogateescape")


def on_terminal(text):
    """The same report as a terminal shows it."""
    for raw, shown in SERVER_TEXT:
        text = text.replace(raw, shown)
    return text


class HostileTextCase(harness.BlackBoxCase):

    def setUp(self):
        super().setUp()
        # One entry of each kind of report that carries server text.
        missing = harness.section(FORGED_NAME[0], "0" * 40, "1.0", TITLE[0], "00")
        reversed_missing = harness.section(REVERSED_NAME[0], "0" * 40, "1.0", SEPARATED[0], "00")
        current = Release(HIDDEN_NAME[0], b"current\n", "2.0", CLIPBOARD[0])
        self.wd.write(current.name, current.payload)
        outdated = self.outdated("c.dat", b"new contents\n" * 100, C1_VERSION[0], BROKEN_UTF8[0])
        self.release = outdated
        self.serve(encoded(missing + reversed_missing + current.section() + outdated.section()), outdated)
        self.report = (CONNECTING + CHECKING
                       + "  %s (%s): not installed\n\n" % (FORGED_NAME[0], TITLE[0])
                       + "  %s (%s): not installed\n\n" % (REVERSED_NAME[0], SEPARATED[0])
                       + "  %s (%s): already up to date (2.0)\n\n" % (HIDDEN_NAME[0], CLIPBOARD[0])
                       + harness.installed_report(outdated))

    def assertInstalled(self):
        self.assertEqual(self.wd.read(self.release.name), self.release.payload)

    def test_a_terminal_shows_server_text_escaped(self):
        with harness.PtySession(["-q"], cwd=self.wd) as session:
            rc = session.wait()
            output = session.output
        self.assertRun(harness.Result(rc, output, b"", self.wd.path), 0, on_terminal(self.report))
        for control in (b"\x1b", b"\x07", b"\xc2\x9b", b"\xff", encoded("\u202e"), encoded("\u2028")):
            self.assertNotIn(control, output, "a raw control byte reached the terminal")
        self.assertInstalled()

    def test_a_pipe_gets_server_text_unchanged(self):
        result = self.run_program("-q")
        self.assertRun(result, 0, self.report)
        for raw, _ in SERVER_TEXT:
            self.assertIn(encoded(raw), result.stdout)
        self.assertInstalled()


class TraceTextTest(harness.BlackBoxCase):

    NOTE = ("X-Note", "\x1b]0;pwned\x07\u00e9")

    def serve(self):
        return super().serve(Reply(body=b"; nothing listed\n", headers=[self.NOTE]))

    def test_a_terminal_shows_server_headers_escaped_in_the_trace(self):
        self.serve()
        with harness.PtySession(["-d", "-q"], cwd=self.wd, stderr_on_terminal=True) as session:
            rc = session.wait()
            output = session.output
        self.assertEqual(rc, 0)
        # Header bytes are not UTF-8 here: the Latin-1 letter is one broken byte.
        self.assertIn(b"< X-Note: \\x1b]0;pwned\\x07\\xe9\n", output)
        self.assertIn(b"> GET %s HTTP/1.1\n" % harness.MANIFEST_PATH.encode(), output)
        self.assertNotIn(b"\x1b", output, "a raw escape reached the terminal")
        self.assertNotIn(b"\x07", output, "a raw bell reached the terminal")

    def test_a_pipe_gets_server_headers_unchanged_in_the_trace(self):
        self.serve()
        result = self.run_program("-d", "-q")
        self.assertRun(result, 0, CONNECTING + DEBUG_LINES + CHECKING)
        self.assertIn(("< X-Note: %s\n" % self.NOTE[1]).encode("latin-1"), result.stderr)

    def test_the_trace_hides_proxy_credentials(self):
        origin = self.serve()
        proxy = harness.proxy_server(origin)
        proxy.start()
        self.addCleanup(proxy.stop)
        address = "user:secret@" + proxy.authority
        for args, env in (([], {"http_proxy": "http://" + address}),
                          ([], {"http_proxy": address}),
                          ([], {"ALL_PROXY": "http://" + address}),
                          (["-p", "http://" + address], {})):
            with self.subTest(args=args, env=env):
                before = len(proxy.requests)
                result = self.run_program("-d", "-q", *args, env=harness.clean_environ(**env))
                self.assertRun(result, 0, CONNECTING + DEBUG_LINES + CHECKING)
                # The credentials went to the proxy: the trace had them to hide.
                sent = proxy.requests[before:]
                self.assertEqual(len(sent), 1)
                self.assertEqual(sent[0].header("Proxy-Authorization"),
                                 "Basic " + base64.b64encode(b"user:secret").decode())
                trace = result.err
                for secret in ("secret", "user:secret", base64.b64encode(b"user:secret").decode()):
                    self.assertNotIn(secret, trace, "the trace reveals the proxy's password")
                    self.assertNotIn(secret, result.out, "standard output reveals the proxy's password")
                self.assertIn("> Proxy-Authorization: Basic [hidden]\n", trace)
                if env:
                    self.assertIn("[hidden]@%s'" % proxy.authority, trace)
        self.assertEqual(origin.requests, [])


if __name__ == "__main__":
    unittest.main()
