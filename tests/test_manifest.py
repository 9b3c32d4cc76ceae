"""Black-box tests of the manifest's password sections: the prompt, what is
read from standard input (a pipe or a terminal) and the credentials that the
downloads after each section carry."""

import random
import time
import unittest

import harness
from harness import ABORTED, CHECKING, CONNECTING, PROMPT, Release

PASSWORD = "Password: "


def payload(size, seed):
    return random.Random(seed).randbytes(size)


class PasswordCase(harness.BlackBoxCase):

    def releases(self, *names):
        """Outdated installed files and their releases."""
        found = []
        for i, name in enumerate(names):
            self.wd.write(name, b"old " + name.encode() + b"\n")
            found.append(Release(name, payload(1500, i), "1.%d" % i, "file %d" % i))
        return found

    def serve(self, *parts):
        server = harness.UpdateServer()
        server.serve_manifest(harness.manifest(*parts))
        for part in parts:
            if isinstance(part, Release):
                server.serve_release(part)
        server.start()
        self.addCleanup(server.stop)
        return server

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

    def test_each_section_prompts_and_its_line_serves_the_downloads_after_it(self):
        first, second, third = self.releases("a.dat", "b.dat", "c.dat")
        server = self.serve(first, harness.PASSWORD_SECTION, second,
                            harness.PASSWORD_SECTION, third)
        result = self.run_program(stdin=b"opening\nsecond:one\n")
        # Nothing echoes the line on a pipe: the report follows the prompt at once.
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(first)
                       + PASSWORD + harness.installed_report(second)
                       + PASSWORD + harness.installed_report(third) + PROMPT)
        self.assertEqual(self.credentials(server),
                         [(harness.MANIFEST_PATH, None), (first.path, None),
                          (second.path, "Update:opening"), (third.path, "Update:second:one")])
        self.assertIsNone(server.requests[0].header("Authorization"))
        for release in (first, second, third):
            self.assertEqual(self.wd.read(release.name), release.payload)

    def test_what_each_read_takes_from_standard_input(self):
        a254, b46 = "a" * 254, "b" * 46
        # Standard input, then the passwords at the first and the second section.
        cases = [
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
            with self.subTest(stdin=stdin[:20], length=len(stdin)):
                self.wd = harness.Workdir()
                self.addCleanup(self.wd.cleanup)
                first, second = self.releases("a.dat", "b.dat")
                server = harness.UpdateServer()
                server.serve_manifest(harness.manifest(harness.PASSWORD_SECTION, first,
                                                       harness.PASSWORD_SECTION, second))
                server.serve_release(first)
                server.serve_release(second)
                with server:
                    result = self.run_program(stdin=stdin.encode())
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + PASSWORD + harness.installed_report(first)
                               + PASSWORD + harness.installed_report(second) + PROMPT)
                self.assertEqual(self.credentials(server),
                                 [(harness.MANIFEST_PATH, None),
                                  (first.path, "Update:" + at_first),
                                  (second.path, "Update:" + at_second)])

    def test_rest_of_a_long_line_is_what_the_closing_prompt_reads(self):
        (release,) = self.releases("a.dat")
        server = self.serve(harness.PASSWORD_SECTION, release)
        # Standard input stays open: the run only ends if the closing prompt
        # finds the 46 characters that the password read left.
        result = self.run_program(stdin=b"p" * 254 + b"q" * 46 + b"\n", keep_stdin_open=True,
                                  timeout=30)
        self.assertRun(result, 0, CONNECTING + CHECKING + PASSWORD
                       + harness.installed_report(release) + PROMPT)
        self.assertEqual(server.requests_for(release.path)[0].basic_credentials(),
                         "Update:" + "p" * 254)


class TerminalPasswordTest(PasswordCase):

    def test_typed_password_is_not_echoed_and_the_echo_comes_back(self):
        (release,) = self.releases("a.dat")
        server = self.serve(harness.PASSWORD_SECTION, release)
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

    def test_interrupt_at_the_prompt_leaves_the_echo_on(self):
        (release,) = self.releases("a.dat")
        server = self.serve(release, harness.PASSWORD_SECTION, release)
        with harness.PtySession(cwd=self.wd) as session:
            session.expect(PASSWORD)
            self.wait_for_read(session)
            self.assertFalse(session.echo_enabled())
            session.send(b"half typ")
            session.interrupt()
            rc = session.wait()
            echo = session.echo_enabled()
            output = session.output
        self.assertEqual(rc, 1)
        self.assertTrue(echo, "the interrupted run left the terminal without echo")
        self.assertEqual(self.after_banner(output),
                         CONNECTING + CHECKING + harness.installed_report(release)
                         + PASSWORD + ABORTED)
        self.assertNotIn(b"half", output)
        self.assertEqual([r.path for r in server.requests], [harness.MANIFEST_PATH, release.path])
        self.assertEqual(self.wd.files(), ["a.dat"])


if __name__ == "__main__":
    unittest.main()
