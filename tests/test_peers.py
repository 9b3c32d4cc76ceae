"""Black-box tests against real servers from Debian: nginx as the update server,
serving a published folder with basic authentication on the releases, and
tinyproxy as the forward proxy in front of the scripted update server. Each peer
runs on loopback from configuration files written into a temporary directory and
is stopped when its test ends; a peer that cannot start here skips its tests."""

import base64
import re
import unittest

import harness
from harness import (CHECKING, CONNECTING, DEBUG_LINES, NginxCase, OLD, PROMPT, PeerCase,
                     TINYPROXY_CONFIG, find_program, free_loopback_port, payload)


# --------------------------------------------------------------------------
# nginx as the update server


class NginxUpdateServerTest(NginxCase):

    def test_right_password_updates_the_file(self):
        release = self.outdated("kelvo.dat", payload(30000, 1))
        self.publish(harness.PASSWORD_SECTION, release)
        result = self.run_program(stdin=self.PASSWORD.encode() + b"\n")
        self.assertReportWithPassword(result, CONNECTING + CHECKING + "Password: "
                                      + harness.installed_report(release) + PROMPT)
        self.assertFiles({"kelvo.dat": release.payload}, self.wd)
        agent = harness.USER_AGENT
        self.assertEqual(self.logged(), [
            ("-", "GET %s HTTP/1.1" % harness.MANIFEST_PATH, 200, agent),
            ("Update", "GET %s HTTP/1.1" % release.path, 200, agent)])

    def test_names_that_the_address_encodes_reach_their_own_files(self):
        # (name, as the request line carries it)
        names = [
            ("Read me.txt", "Read%20me.txt"),
            ("Read%20me.txt", "Read%2520me.txt"),  # another file than the one above
            ("no#1.dat", "no%231.dat"),
            ("what?.dat", "what%3F.dat"),
            ("50%off.dat", "50%25off.dat"),
            ("donn\u00e9es/niveau 1.dat", "donn%C3%A9es/niveau%201.dat"),
        ]
        releases = [self.outdated(name, payload(4000, 30 + i)) for i, (name, _) in enumerate(names)]
        self.publish_with_tool(*releases)
        result = self.run_program(stdin=self.PASSWORD.encode() + b"\n")
        # The manifest lists them in the byte order of their names.
        listed = sorted(releases, key=lambda release: release.name.encode())
        self.assertReportWithPassword(result, CONNECTING + CHECKING + "Password: "
                                      + "".join(harness.installed_report(release) for release in listed)
                                      + PROMPT)
        self.assertFiles({release.name: release.payload for release in releases}, self.wd)
        requested = dict(names)
        agent = harness.USER_AGENT
        self.assertEqual(self.logged(), [("-", "GET %s HTTP/1.1" % harness.MANIFEST_PATH, 200, agent)] + [
            ("Update", "GET %s%s.gz HTTP/1.1" % (harness.UPDATE_DIR, requested[release.name]), 200, agent)
            for release in listed])

    def test_release_refused_without_the_right_password(self):
        cases = [
            ("wrong password", True, b"Kelvo s3cret\n", "Update"),
            ("empty password", True, b"", "Update"),
            ("no password section", False, b"", "-"),
        ]
        for name, with_password, stdin, user in cases:
            with self.subTest(name), self.fresh_folder() as wd:
                release = self.outdated("kelvo.dat", payload(30000, 2))
                self.publish(*([harness.PASSWORD_SECTION] if with_password else []), release)
                page = self.unauthorized_page_size()
                before = len(self.logged())
                result = self.run_program(stdin=stdin, cwd=wd)
                self.assertReportWithPassword(
                    result, CONNECTING + CHECKING + ("Password: " if with_password else "")
                    + harness.outdated_report(release, page)
                    + "    Download failed, HTTP 401.\n\n" + PROMPT)
                self.assertFiles({"kelvo.dat": OLD}, wd)
                # One request for the release, refused, and no second try.
                self.assertEqual([entry[:3] for entry in self.logged()[before:]], [
                    ("-", "GET %s HTTP/1.1" % harness.MANIFEST_PATH, 200),
                    (user, "GET %s HTTP/1.1" % release.path, 401)])


# --------------------------------------------------------------------------
# tinyproxy as the forward proxy


class TinyproxyCase(PeerCase):
    """tinyproxy on a free loopback port in front of a scripted update server,
    self.origin."""

    VIA_NAME = "kelvo-test-proxy"
    # More lines for its configuration.
    MORE_CONFIG = ""

    def setUp(self):
        super().setUp()
        tinyproxy = find_program("tinyproxy")
        if tinyproxy is None:
            self.skipTest("tinyproxy is not installed (scripts/install-deps.sh --test installs it)")
        self.port = free_loopback_port()
        self.log = self.tmp / "tinyproxy.log"
        config = self.tmp / "tinyproxy.conf"
        config.write_text(TINYPROXY_CONFIG % {"dir": self.tmp, "port": self.port,
                                              "via": self.VIA_NAME} + self.MORE_CONFIG)
        self.origin = self.serve()
        self.start_peer("tinyproxy", [tinyproxy, "-d", "-c", str(config)], self.port,
                        self.tmp / "tinyproxy.out")

    def proxied_requests(self):
        """Request lines that tinyproxy logged, in order."""
        try:
            text = self.log.read_text(errors="replace")
        except FileNotFoundError:
            return []
        return re.findall(r"Request \(file descriptor \d+\): (.*)", text)


class TinyproxyTest(TinyproxyCase):

    def test_option_and_environment_route_through_the_proxy_and_empty_option_bypasses_it(self):
        proxy = "127.0.0.1:%d" % self.port
        cases = [
            ("-p", ["-p", proxy], {}, True),
            ("--proxy with scheme", ["--proxy", "http://" + proxy], {}, True),
            ("http_proxy", [], {"http_proxy": "http://" + proxy}, True),
            ("-p \"\" despite http_proxy", ["-p", ""], {"http_proxy": "http://" + proxy}, False),
        ]
        for number, (name, args, env, proxied) in enumerate(cases):
            with self.subTest(name), self.fresh_folder() as wd:
                release = self.outdated("kelvo.dat", payload(12000, 10 + number))
                self.origin.serve_manifest(harness.manifest(release))
                self.origin.serve_release(release)
                logged_before = len(self.proxied_requests())
                seen_before = len(self.origin.requests)
                result = self.run_program(*args, cwd=wd, env=harness.clean_environ(**env))
                self.assertRun(result, 0, CONNECTING + CHECKING
                               + harness.installed_report(release) + PROMPT)
                self.assertFiles({"kelvo.dat": release.payload}, wd)

                seen = self.origin.requests[seen_before:]
                self.assertEqual([r.path for r in seen], [harness.MANIFEST_PATH, release.path])
                vias = [r.header("Via") for r in seen]
                logged = self.proxied_requests()[logged_before:]
                if proxied:
                    for via in vias:
                        self.assertIsNotNone(via, "a request reached the origin directly")
                        self.assertIn(self.VIA_NAME, via)
                    urls = ["http://%s%s" % (harness.update_authority(), path)
                            for path in (harness.MANIFEST_PATH, release.path)]
                    self.assertEqual(logged, ["GET %s HTTP/1.1" % url for url in urls])
                else:
                    self.assertEqual(vias, [None, None], "a request went through the proxy")
                    self.assertEqual(logged, [])


class TinyproxyPasswordTest(TinyproxyCase):

    USER, PASSWORD = "kelvo", "pr0xy-s3cret"
    MORE_CONFIG = "BasicAuth %s %s\n" % (USER, PASSWORD)

    def test_proxy_password_is_sent_and_the_trace_hides_it(self):
        proxy = "127.0.0.1:%d" % self.port
        with_password = "http://%s:%s@%s" % (self.USER, self.PASSWORD, proxy)
        credentials = "%s:%s" % (self.USER, self.PASSWORD)
        secrets = [self.PASSWORD, credentials, base64.b64encode(credentials.encode()).decode()]
        # (label, options, environment, whether tinyproxy lets the requests through)
        cases = [
            ("-p", ["-p", with_password], {}, True),
            ("http_proxy", [], {"http_proxy": with_password}, True),
            ("-p without the password", ["-p", "http://" + proxy], {}, False),
        ]
        for label, args, env, accepted in cases:
            with self.subTest(label), self.fresh_folder():
                release = self.outdated("kelvo.dat", payload(12000, label))
                self.origin.serve_manifest(harness.manifest(release))
                self.origin.serve_release(release)
                seen = len(self.origin.requests)
                result = self.run_program("-d", *args, env=harness.clean_environ(**env))
                trace = result.err
                if accepted:
                    self.assertRun(result, 0, CONNECTING + DEBUG_LINES + CHECKING
                                   + harness.installed_report(release) + PROMPT)
                    self.assertFiles({"kelvo.dat": release.payload})
                    self.assertEqual([r.path for r in self.origin.requests[seen:]],
                                     [harness.MANIFEST_PATH, release.path])
                    # Both requests carried the password, each shown masked.
                    self.assertEqual(trace.count("> Proxy-Authorization: Basic [hidden]\n"), 2,
                                     trace[-3000:])
                else:
                    # tinyproxy's refusal is read as the manifest, which lists nothing.
                    self.assertRun(result, 0, CONNECTING + DEBUG_LINES + CHECKING + PROMPT)
                    self.assertFiles({"kelvo.dat": OLD})
                    self.assertEqual(self.origin.requests[seen:], [])
                    self.assertIn("< HTTP/1.0 407", trace)
                for secret in secrets:
                    self.assertNotIn(secret, trace, "the trace reveals the proxy's password")
                    self.assertNotIn(secret, result.out,
                                     "standard output reveals the proxy's password")


if __name__ == "__main__":
    unittest.main()
