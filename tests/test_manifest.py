"""Black-box tests of the manifest's password sections: the prompt, what is
read from standard input (a pipe or a terminal) and the credentials that the
downloads after each section carry."""

import base64
import signal
import termios
import time
import unittest

import harness
from harness import (ABORTED, CHECKING, CONNECTING, DEBUG_LINES, OLD, PASSWORD, PROMPT, Reply,
                     payload)


class PasswordCase(harness.BlackBoxCase):

    def releases(self, *names):
        """Outdated installed files and their releases."""
        return [self.outdated(name, payload(1500, i), "1.%d" % i, "file %d" % i)
                for i, name in enumerate(names)]

    def credentials(self, server):
        """(path, decoded basic credentials or None) of every request, in order."""
        return [(r.path, r.basic_credentials()) for r in server.requests]

    def wait_for_read(self, session):
        """Wait until the program under the terminal is blocked reading its input."""
        blocked = harness.waiting_for_stdin()
        deadline = time.monotonic() + 30
        while not blocked(session.proc, b""):
            if time.monotonic() > deadline or session.proc.poll() is not None:
                self.fail("the program never waited for input;\noutput: %r" % session.output)
            time.sleep(0.02)

    def after_banner(self, output):
        output = output.decode("utf-8", "surrogateescape")
        match = harness.banner_pattern().match(output)
        if not match:
            self.fail("no banner at the start of %r" % output[:200])
        return harness.normalize_speed(output[match.end():])


class PipedPasswordTest(PasswordCase):

    def test_each_section_reads_a_line_that_the_downloads_after_it_send(self):
        a254, b46 = "a" * 254, "b" * 46
        # Standard input, then the passwords read at the first and the second section.
        cases = [
            ("opening\nsecond:one\n", "opening", "second:one"),
            ("one\ntwo:too\n", "one", "two:too"),
            ("s3cret\n", "s3cret", "s3cret"),
            ("pa:ss:word\n", "pa:ss:word", "pa:ss:word"),
            (a254 + b46 + "\n", a254, b46),          # the rest of the line is the next read
            (a254 + "\nnext\n", a254, ""),           # the line feed alone is an empty line
            ("a" * 253 + "\nnext\n", "a" * 253, "next"),
            ("spaces  and\ttabs \n\n", "spaces  and\ttabs ", ""),
            ("carriage\r\nreturn\r\n", "carriage\r", "return\r"),
            ("only one\n", "only one", "only one"),  # nothing read: the password stays
            ("no line feed", "no line feed", "no line feed"),
            ("", "", ""),
        ]
        for stdin, at_first, at_second in cases:
            with self.subTest(stdin=stdin[:20], length=len(stdin)), self.fresh_folder():
                first, second, third, fourth = self.releases("a.dat", "b.dat", "c.dat", "d.dat")
                result, server = self.run_with(
                    harness.manifest(first, harness.PASSWORD_SECTION, second, third,
                                     harness.PASSWORD_SECTION, fourth),
                    [first, second, third, fourth], stdin=stdin.encode())
                # Nothing echoes the line on a pipe: the report follows the prompt at once.
                self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(first)
                               + PASSWORD + harness.installed_report(second)
                               + harness.installed_report(third)
                               + PASSWORD + harness.installed_report(fourth) + PROMPT)
                self.assertEqual(self.credentials(server),
                                 [(harness.MANIFEST_PATH, None), (first.path, None),
                                  (second.path, "Update:" + at_first),
                                  (third.path, "Update:" + at_first),
                                  (fourth.path, "Update:" + at_second)])
                self.assertFiles({r.name: r.payload for r in (first, second, third, fourth)})

    def test_rest_of_a_long_line_is_what_the_closing_prompt_reads(self):
        (release,) = self.releases("a.dat")
        server = self.serve(harness.manifest(harness.PASSWORD_SECTION, release), release)
        # Standard input stays open: the run only ends if the closing prompt
        # finds the 46 characters that the password read left.
        result = self.run_program(stdin=b"p" * 254 + b"q" * 46 + b"\n", keep_stdin_open=True,
                                  timeout=30)
        self.assertRun(result, 0, CONNECTING + CHECKING + PASSWORD
                       + harness.installed_report(release) + PROMPT)
        self.assertEqual(server.requests_for(release.path)[0].basic_credentials(),
                         "Update:" + "p" * 254)

    def test_rejected_credentials_are_not_retried(self):
        (release,) = self.releases("kelvo.dat")
        refusal = b"Unauthorized\n"
        result, server = self.run_with(
            harness.manifest(harness.PASSWORD_SECTION, release), stdin=b"wrong\n",
            routes=[(release.path, Reply(status=401, body=refusal,
                                         headers=[("WWW-Authenticate", 'Basic realm="kelvo"')]))])
        self.assertRun(result, 0, CONNECTING + CHECKING + PASSWORD
                       + harness.outdated_report(release, len(refusal))
                       + "    Download failed, HTTP 401.\n\n" + PROMPT)
        self.assertFiles({release.name: OLD})
        self.assertEqual([r.basic_credentials() for r in server.requests_for(release.path)],
                         ["Update:wrong"])

    def test_debug_trace_never_shows_the_password(self):
        password = "Kelvo:s3cret!"
        (release,) = self.releases("kelvo.dat")
        result, server = self.run_with(harness.manifest(harness.PASSWORD_SECTION, release),
                                       [release], ["-d"], stdin=password.encode() + b"\n")
        self.assertEqual(server.requests_for(release.path)[0].basic_credentials(),
                         "Update:" + password)
        self.assertRun(result, 0, CONNECTING + DEBUG_LINES + CHECKING + PASSWORD
                       + harness.installed_report(release) + PROMPT)
        self.assertFiles({release.name: release.payload})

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


class TerminalPasswordTest(PasswordCase):

    def test_typed_password_is_not_echoed_and_the_echo_comes_back(self):
        (release,) = self.releases("a.dat")
        server = self.serve(harness.manifest(harness.PASSWORD_SECTION, release), release)
        with harness.PtySession(cwd=self.wd) as session:
            session.expect(PASSWORD)
            self.wait_for_read(session)
            self.assertFalse(session.echo_enabled(), "the echo is on at the password prompt")
            session.send(b"tErM1nal secret\n")
            session.expect(PROMPT)
            self.wait_for_read(session)
            self.assertTrue(session.echo_enabled(), "the echo stayed off after the password")
            session.send(b"done\n")
            rc = session.wait()
            output = session.output
        self.assertEqual(rc, 0)
        # The line break after the password still moves to a new line; the
        # line typed at the closing prompt is echoed again.
        self.assertEqual(self.after_banner(output),
                         CONNECTING + CHECKING + PASSWORD + "\n"
                         + harness.installed_report(release) + PROMPT + "done\n")
        self.assertNotIn(b"secret", output)
        self.assertEqual(server.requests_for(release.path)[0].basic_credentials(),
                         "Update:tErM1nal secret")

    def test_a_signal_that_ends_the_run_at_the_prompt_restores_the_terminal_first(self):
        # (signal, status, what follows the prompt): SIGINT ends the run with
        # its own word; the others end it as their default action does.
        rows = [
            (signal.SIGINT, 1, ABORTED),
            (signal.SIGTERM, -signal.SIGTERM, ""),
            (signal.SIGQUIT, -signal.SIGQUIT, ""),
            (signal.SIGHUP, -signal.SIGHUP, ""),
        ]
        for signum, status, after in rows:
            with self.subTest(signal=signum.name), self.fresh_folder():
                first, second = self.releases("a.dat", "b.dat")
                # The manifest comes late, so the terminal is seen as the program found it.
                reply = Reply(body=harness.manifest(first, harness.PASSWORD_SECTION, second), pieces=[1],
                              delay=0.5)
                with harness.update_server(reply, first, second) as server, \
                        harness.PtySession(cwd=self.wd) as session:
                    before = termios.tcgetattr(session.master)
                    self.assertTrue(before[3] & termios.ECHO, "the terminal does not echo to begin with")
                    session.expect(PASSWORD)
                    self.wait_for_read(session)
                    self.assertFalse(session.echo_enabled(), "the echo is on at the password prompt")
                    session.send(b"half typ")
                    session.proc.send_signal(signum)
                    rc = session.wait()
                    # All of the settings, not only the echo: the prompt changes more than that.
                    after_settings = termios.tcgetattr(session.master)
                    # Read once the session has ended, so that the last bytes have been collected.
                    output = session.output
                self.assertEqual(rc, status)
                self.assertEqual(after_settings, before, "the run that ended left the terminal changed")
                self.assertEqual(self.after_banner(output),
                                 CONNECTING + CHECKING + harness.installed_report(first) + PASSWORD + after)
                self.assertNotIn(b"half", output)
                self.assertEqual([r.path for r in server.requests], [harness.MANIFEST_PATH, first.path])
                self.assertFiles({first.name: first.payload, second.name: OLD})

if __name__ == "__main__":
    unittest.main()
