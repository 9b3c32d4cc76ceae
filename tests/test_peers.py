"""Black-box tests against real servers from Debian: nginx as the update server,
serving a published folder with basic authentication on the releases, and
tinyproxy as the forward proxy in front of the scripted update server. Each peer
runs on loopback from configuration files written into a temporary directory and
is stopped when its test ends; a peer that cannot start here skips its tests."""

import base64
import gzip
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import harness
import test_publish
from harness import CHECKING, CONNECTING, DEBUG_LINES, OLD, PROMPT, payload

# Every peer is wrapped in timeout(1), so it ends by itself even if a test dies.
PEER_LIFETIME = 600
START_WAIT = 20.0


def find_program(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/bin:/sbin:/bin")


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def command_output(args, data=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60, check=True).stdout


class Peer:
    """A server program running in the foreground for the length of one test."""

    def __init__(self, name, args, port, log):
        self.name = name
        self.args = args
        self.port = port
        self.log = log
        self.proc = None

    def start(self):
        """Start it and wait until it accepts connections; None, or why it could not."""
        with open(self.log, "ab") as output:
            self.proc = subprocess.Popen(
                ["timeout", "-k", "5", str(PEER_LIFETIME)] + self.args,
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                start_new_session=True)
        deadline = time.monotonic() + START_WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return "%s ended at start (status %s): %s" % (
                    self.name, self.proc.returncode, self.tail())
            if port_open(self.port):
                return None
            time.sleep(0.05)
        self.stop()
        return "%s did not listen on 127.0.0.1:%d within %ss: %s" % (
            self.name, self.port, START_WAIT, self.tail())

    def tail(self):
        try:
            return Path(self.log).read_text(errors="replace")[-600:].strip()
        except OSError:
            return "(no log)"

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()   # timeout(1) passes it on
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


class PeerCase(harness.BlackBoxCase):

    def setUp(self):
        super().setUp()
        self._tmp = tempfile.TemporaryDirectory(prefix="kelvo-peer-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = Path(self._tmp.name)

    def start_peer(self, name, args, port, log):
        peer = Peer(name, args, port, log)
        reason = peer.start()
        self.addCleanup(peer.stop)
        if reason is not None:
            self.skipTest(reason)
        return peer

    def assertReportWithPassword(self, result, expected):
        """Like assertRun with status 0; the password prompt may end its line or not."""
        rest = harness.normalize_speed(self.splitBanner(result))
        self.assertText(rest.replace("Password: \n", "Password: ", 1), expected)
        self.assertEqual(result.rc, 0)


# --------------------------------------------------------------------------
# nginx as the update server


class NginxCase(PeerCase):
    """The published folder behind nginx: the manifest open to all, the releases
    for the user Update with a password."""

    PASSWORD = "Kelvo s3cret:2"

    def setUp(self):
        super().setUp()
        nginx = find_program("nginx")
        if nginx is None:
            self.skipTest("nginx is not installed (scripts/install-deps.sh --test installs nginx-light)")
        host, port = harness.update_host()
        if host != "127.0.0.1":
            self.skipTest("nginx is set up for 127.0.0.1, the binary talks to %s" % host)
        self.folder = self.tmp / "www" / harness.UPDATE_DIR.strip("/")
        self.folder.mkdir(parents=True)
        hashed = command_output(["openssl", "passwd", "-apr1", self.PASSWORD]).decode().strip()
        (self.tmp / "htpasswd").write_text("Update:%s\n" % hashed)
        self.access_log = self.tmp / "access.log"
        port = self.nginx_port(port)
        config = self.tmp / "nginx.conf"
        config.write_text(self.nginx_config(port))
        self.start_peer("nginx", [nginx, "-e", str(self.tmp / "error.log"), "-p", str(self.tmp),
                                  "-c", str(config)],
                        port, self.tmp / "nginx.out")

    def nginx_port(self, update_port):
        """Where nginx listens: the update server's port, unless a subclass puts
        something between the two."""
        return update_port

    def nginx_config(self, port):
        return NGINX_CONFIG % {"dir": self.tmp, "port": port}

    def publish(self, *parts):
        """Releases compressed by gzip(1) (signed by openssl(1) through the harness)
        and the manifest listing them, in the published folder."""
        for part in parts:
            if isinstance(part, harness.Release):
                part.gz = command_output(["gzip", "-n", "-9", "-c"], part.payload)
                self.assertEqual(gzip.decompress(part.gz), part.payload)
                (self.folder / (part.name + ".gz")).write_bytes(part.gz)
        (self.folder / "update.ini").write_bytes(harness.manifest(*parts))

    def publish_with_tool(self, *releases):
        """The releases as kelvo-publish builds them, the password asked first, into
        the published folder; each release's gz becomes the file that it wrote."""
        if not os.environ.get("KELVO_PUBLISH_BIN"):
            self.skipTest("KELVO_PUBLISH_BIN does not name kelvo-publish")
        source = self.tmp / "releases"
        source.mkdir()
        for release in releases:
            (source / release.name).parent.mkdir(parents=True, exist_ok=True)
            (source / release.name).write_bytes(release.payload)
        (source / "releases.tsv").write_text("".join(
            "%s\t%s\t%s\n" % (release.name, release.version, release.description) for release in releases))
        result = test_publish.publish("build", "--key", harness.private_key(), "--releases", source,
                                      "--out", self.folder, "--password")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        for release in releases:
            release.gz = (self.folder / (release.name + ".gz")).read_bytes()

    def logged(self):
        """(user, request line, status, user agent) of each request nginx served."""
        entries = []
        for line in self.access_log.read_text().splitlines():
            user, request, status, agent = line.split("|")
            entries.append((user, request, int(status), agent))
        return entries

    def unauthorized_page_size(self):
        """Size of nginx's own 401 page, which the refused download receives."""
        connection = socket.create_connection(("127.0.0.1", harness.update_host()[1]), timeout=10)
        with connection:
            connection.sendall(b"GET %skelvo.dat.gz HTTP/1.0\r\nHost: %s\r\n\r\n"
                               % (harness.UPDATE_DIR.encode(), harness.update_authority().encode()))
            answer = b""
            while True:
                data = connection.recv(65536)
                if not data:
                    break
                answer += data
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 401"), head[:100])
        return len(body)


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


NGINX_CONFIG = """\
daemon off;
master_process off;
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log info;
events { worker_connections 64; }
http {
    log_format kelvo '$remote_user|$request|$status|$http_user_agent';
    access_log %(dir)s/access.log kelvo;
    client_body_temp_path %(dir)s/client_body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:%(port)d;
        root %(dir)s/www;
        location /stuff/kelvo/update/ {
            auth_basic "Kelvo updates";
            auth_basic_user_file %(dir)s/htpasswd;
        }
        location = /stuff/kelvo/update/update.ini {
        }
    }
}
"""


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


TINYPROXY_CONFIG = """\
Port %(port)d
Listen 127.0.0.1
Timeout 60
LogFile "%(dir)s/tinyproxy.log"
LogLevel Connect
PidFile "%(dir)s/tinyproxy.pid"
MaxClients 20
Allow 127.0.0.1
ViaProxyName "%(via)s"
"""


if __name__ == "__main__":
    unittest.main()
