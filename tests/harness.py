"""Black-box test harness for KelvoUpdater.

A scripted HTTP/1.1 server on loopback that can also misbehave (pieces, delays,
chunked coding, stalls, dropped connections, short bodies), helpers that run the
real binary in a scratch directory, and helpers that make real signed releases.
BlackBoxCase puts them together: outdated() for an installed file and its
release, serve() and run_with() for a run against a manifest and its releases,
assertFiles() for what the folder holds afterwards.

Environment, set by tests/CMakeLists.txt:
  KELVO_BIN               the KelvoUpdater binary under test
  KELVO_UPDATE_HOST       host:port compiled into that binary (loopback only)
  KELVO_TEST_PORT         the port that this module's server takes instead, which
                          the test build reads as well (each module has its own,
                          so that they run side by side)
  KELVO_TEST_MIRROR_PORTS its mirrors' ports, read by the program with mirrors
  KELVO_MIRRORS_BIN       that program; KELVO_MIRROR_HOSTS its mirrors, host:port each
  KELVO_TEST_PRIVATE_KEY  private key whose public half the binary embeds
  KELVO_TEST_PUBLIC_KEY   that public half
  KELVO_TEST_SHARE        I/N: the share of a long module's tests to run (load_tests)
"""

import base64
import contextlib
import errno
import fcntl
import grp
import gzip
import hashlib
import os
import platform
import pty
import pwd
import random
import re
import select
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import termios
import threading
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent

PROGRAM_NAME = "KelvoUpdater"
# The project's version, which the build passes on; the banner, --version and
# the user agent all carry it.
VERSION = os.environ.get("KELVO_VERSION", "0.0.6")
USER_AGENT = "KelvoUpdater/%s (Linux)" % VERSION
UPDATE_DIR = "/stuff/kelvo/update/"
MANIFEST_PATH = UPDATE_DIR + "update.ini"
BYTES_PER_DOT = 10240

# Upper bound for any single wait in the harness: nothing runs longer than this.
MAX_WAIT = 120.0


# --------------------------------------------------------------------------
# Environment


def binary():
    path = os.environ.get("KELVO_BIN")
    if not path:
        raise RuntimeError("KELVO_BIN is not set: point it at the KelvoUpdater binary")
    if not os.access(path, os.X_OK):
        raise RuntimeError("KELVO_BIN is not an executable file: %r" % path)
    # The program runs in a scratch directory, so a relative path would break.
    return os.path.abspath(path)


def built_host():
    """(host, port) of the update server compiled into the binary."""
    value = os.environ.get("KELVO_UPDATE_HOST", "127.0.0.1:27613")
    host, _, port = value.rpartition(":")
    if not host or not port.isdigit():
        raise RuntimeError("KELVO_UPDATE_HOST must be host:port, got %r" % value)
    if not (host.startswith("127.") or host == "localhost"):
        # The tests only ever serve on this machine's loopback addresses.
        raise RuntimeError("KELVO_UPDATE_HOST must be a loopback address, got %r" % value)
    return host, int(port)


def update_host():
    """(host, port) of the update server that the program reaches: the
    compiled-in host, on this module's KELVO_TEST_PORT where one is given."""
    host, port = built_host()
    value = os.environ.get("KELVO_TEST_PORT", "")
    if value:
        if not value.isdigit() or not 0 < int(value) < 65536:
            raise RuntimeError("KELVO_TEST_PORT must be a port number, got %r" % value)
        port = int(value)
    return host, port


def update_authority():
    host, port = update_host()
    return "%s:%d" % (host, port)


def built_authority():
    """host:port as the binary has it compiled in, which bounds a release's
    address whatever port the tests serve on."""
    host, port = built_host()
    return "%s:%d" % (host, port)


def load_tests(loader, tests, pattern):
    """unittest's hook, which a long module takes from here: with
    KELVO_TEST_SHARE=I/N (set by tests/CMakeLists.txt) it runs every Nth of
    its tests from the Ith on, and the N shares run side by side."""
    share = os.environ.get("KELVO_TEST_SHARE", "")
    if not share:
        return tests
    first, _, count = share.partition("/")
    if not (first.isdigit() and count.isdigit() and 1 <= int(first) <= int(count)):
        raise RuntimeError("KELVO_TEST_SHARE must be I/N with 1 <= I <= N, got %r" % share)

    def each(suite):
        for test in suite:
            if isinstance(test, unittest.TestSuite):
                yield from each(test)
            else:
                yield test
    every = list(each(tests))
    return unittest.TestSuite(every[int(first) - 1::int(count)])


def private_key():
    return os.environ.get("KELVO_TEST_PRIVATE_KEY", str(HERE / "test-only-private-key.pem"))


def public_key():
    return os.environ.get("KELVO_TEST_PUBLIC_KEY", str(HERE / "test-only-public-key.pem"))


# The private folders of the test that runs now (STATE_DIRECTORY and
# RUNTIME_DIRECTORY), which every run of the program is given.
_private_folders = {}


def clean_environ(**extra):
    """os.environ without any proxy variable, with the test's private
    folders, plus the given variables."""
    env = {k: v for k, v in os.environ.items()
           if not (k.lower().endswith("_proxy") or k.lower() == "no_proxy")}
    env.update(_private_folders)
    env.update(extra)
    return env


def private_folders(test):
    """Gives each run of the program in `test` a state and a runtime folder
    of the test's own, removed at its end. What a run keeps for later ones
    is filed there by the install folder's device and inode, which a later
    test's temporary folder may well have again, and modules that run side
    by side must not meet in /run/lock either."""
    for variable in ("STATE_DIRECTORY", "RUNTIME_DIRECTORY"):
        folder = tempfile.mkdtemp(prefix="kelvo-%s-" % variable.split("_")[0].lower())
        test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        _private_folders[variable] = folder
    test.addCleanup(_private_folders.clear)


def nobody():
    """The uid and gid of another user than the one who runs the tests."""
    try:
        return pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
    except KeyError:
        raise unittest.SkipTest("no user nobody and group nogroup here") from None


@contextlib.contextmanager
def program_for_user(uid, gid):
    """Within: KELVO_BIN is a copy of the binary that user may run, and the
    runs' private folders are the user's own. The build folder may lie
    where other users cannot go (a clone in /root, mode 0700)."""
    saved_binary, saved_folders = binary(), dict(_private_folders)
    with tempfile.TemporaryDirectory(prefix="kelvo-user-") as folder:
        os.chmod(folder, 0o755)
        copy = Path(folder) / PROGRAM_NAME
        shutil.copy2(saved_binary, copy)
        for variable in saved_folders:
            private = Path(folder) / variable.lower()
            private.mkdir(0o700)
            os.chown(private, uid, gid)
            _private_folders[variable] = str(private)
        os.environ["KELVO_BIN"] = str(copy)
        try:
            yield str(copy)
        finally:
            os.environ["KELVO_BIN"] = saved_binary
            _private_folders.clear()
            _private_folders.update(saved_folders)


def state_folder(folder, env=None):
    """The state folder that a run in folder keeps its state in, under the
    STATE_DIRECTORY of env (by default clean_environ(): the test's own)."""
    env = clean_environ() if env is None else env
    status = os.stat(folder)
    return os.path.join(env["STATE_DIRECTORY"].split(":")[0], "%x-%x" % (status.st_dev, status.st_ino))


def run_lock_path(folder, env=None):
    """The lock file that a run in folder takes, in its state folder, which
    is made as the program makes it."""
    place = state_folder(folder, env)
    os.makedirs(place, mode=0o700, exist_ok=True)
    return os.path.join(place, "lock")


class PortLock:
    """Machine-wide lock on the module's update-server port, held by every
    test and by every server on that port.

    Each module of a suite has a port of its own, but test runs of other
    work trees on the same machine may use the same ports: without this,
    one run's program could reach another run's server. Within this process the lock
    is counted, so a server started inside a test does not wait for itself.
    """

    _guard = threading.Lock()
    _file = None
    _depth = 0

    def __init__(self, timeout=MAX_WAIT * 5):
        with PortLock._guard:
            if PortLock._depth == 0:
                PortLock._file = self._take(timeout)
            PortLock._depth += 1
        self._held = True

    @staticmethod
    def _take(timeout):
        _, port = update_host()
        path = os.path.join(tempfile.gettempdir(), "kelvo-update-server-%d.lock" % port)
        lock_file = open(path, "a")
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return lock_file
            except BlockingIOError:
                if time.monotonic() > deadline:
                    lock_file.close()
                    raise RuntimeError("port %d stayed locked by another test run" % port)
                time.sleep(0.1)

    def release(self):
        with PortLock._guard:
            if not self._held:
                return
            self._held = False
            PortLock._depth -= 1
            if PortLock._depth == 0:
                PortLock._file.close()
                PortLock._file = None


# --------------------------------------------------------------------------
# Scripted HTTP server


@dataclass
class Reply:
    """How the server answers one request.

    body      the response body.
    pieces    sizes in which the body is sent (the rest goes as one last piece);
              with `chunked` every piece is one chunk.
    delay     seconds to wait before each piece after the first, so that the
              client receives the pieces separately.
    framing   "length" (Content-Length), "chunked", or "close" (no length, the
              body ends when the server closes the connection).
    content_length  a Content-Length to announce instead of len(body); when it
              is larger than the body the server closes after the body.
    silent    read the request and never answer.
    hangup    read the request and close the connection without answering.
    stall_at  send this many body bytes, then keep the connection open without
              sending anything more.
    drop_at   send this many body bytes, then close the connection.
    close     answer with "Connection: close" and close afterwards.
    refuse_after  once this reply is sent, stop listening, so that every new
              connection is refused.
    endless   after the body, send it again and again until the client goes
              (with framing "close" or "chunked": no length can be announced).
    etag, last_modified  validators sent with the answer; a request that asks
              with If-None-Match (or, without it, If-Modified-Since) for the
              same one gets 304 without a body instead, as a static file server
              answers.
    """
    status: int = 200
    body: bytes = b""
    headers: list = field(default_factory=list)
    pieces: list = field(default_factory=list)
    delay: float = 0.0
    framing: str = "length"
    content_length: int = None
    silent: bool = False
    hangup: bool = False
    stall_at: int = None
    drop_at: int = None
    close: bool = False
    refuse_after: bool = False
    endless: bool = False
    etag: str = None
    last_modified: str = None

    def unchanged_for(self, request):
        """Whether the request asks conditionally for exactly this answer."""
        asked = request.header("If-None-Match")
        if asked is not None:
            return self.etag is not None and asked == self.etag
        since = request.header("If-Modified-Since")
        return since is not None and since == self.last_modified


REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found", 304: "Not Modified",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           500: "Internal Server Error"}

NOT_FOUND_BODY = b"<html><body><h1>404 Not Found</h1></body></html>\n"


@dataclass
class Request:
    method: str
    target: str          # the request-target exactly as sent
    version: str
    headers: list        # [(name, value)] in the order received
    connection: int      # serial number of the TCP connection it came on
    path: str            # target without scheme and authority

    @property
    def line(self):
        return "%s %s %s" % (self.method, self.target, self.version)

    def header(self, name):
        """First value of a header (case-insensitive name), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def basic_credentials(self):
        """The decoded user:password of a Basic Authorization header; None
        without the header; the header itself for any other scheme."""
        value = self.header("Authorization")
        if value is None:
            return None
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "basic":
            return value
        return base64.b64decode(token.strip()).decode("latin-1")


class _Closed(Exception):
    pass


class UpdateServer:
    """Threaded HTTP/1.1 server on loopback, answering from a script per path.

    Use as a context manager. `proxy_for` makes it a forward proxy for another
    UpdateServer: it takes absolute-form requests for that server's authority
    and answers them from that server's script, recording them itself.
    Every request is recorded in `requests`; unexpected socket errors of its
    threads in `errors`. The server stops by itself after `lifetime` seconds
    at the latest.
    """

    def __init__(self, host=None, port=None, proxy_for=None, lifetime=MAX_WAIT * 2):
        if host is None:
            host, default_port = update_host()
            port = default_port if port is None else port
        self.host = host
        self.port = port if port is not None else 0
        self.proxy_for = proxy_for
        self.lifetime = lifetime
        self.requests = []
        self._routes = {}
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._threads = []
        self._sockets = set()
        self._connections = 0
        self._listener = None
        self._port_lock = None
        self.errors = []

    # -- script

    def route(self, path, *replies):
        """Answer requests for `path` with the replies in turn; the last repeats."""
        with self._cond:
            self._routes[path] = list(replies)

    def serve_manifest(self, text, **reply_args):
        if isinstance(text, str):
            text = text.encode()
        self.route(MANIFEST_PATH, Reply(body=text, **reply_args))

    def serve_release(self, release, **reply_args):
        self.route(release.path, Reply(body=release.gz, **reply_args))

    def serve_folder(self, folder):
        """Answer for each file below `folder` at the update folder's path plus its own."""
        folder = Path(folder)
        for path in sorted(folder.rglob("*")):
            if path.is_file():
                self.route(UPDATE_DIR + str(path.relative_to(folder)), Reply(body=path.read_bytes()))

    def _reply_for(self, path):
        if self.proxy_for is not None:
            return self.proxy_for._reply_for(path)
        with self._cond:
            replies = self._routes.get(path)
            if not replies:
                return Reply(status=404, body=NOT_FOUND_BODY,
                             headers=[("Content-Type", "text/html")])
            return replies.pop(0) if len(replies) > 1 else replies[0]

    # -- recorded requests

    def requests_for(self, path):
        with self._cond:
            return [r for r in self.requests if r.path == path]

    def wait_for_request(self, path, timeout=MAX_WAIT):
        """Block until a request for `path` arrived; return it (or None)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [r for r in self.requests if r.path == path]
                if found:
                    return found[0]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.5))

    @property
    def authority(self):
        return "%s:%d" % (self.host, self.port)

    @property
    def connections(self):
        """How many TCP connections the server has accepted."""
        with self._cond:
            return self._connections

    # -- life cycle

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        if (self.host, self.port) == update_host():
            self._port_lock = PortLock()
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # The port may still be held for a moment by a server that another
        # test run is shutting down, or for longer by a connection that the
        # system gave it as its local port, where it lies in the range that
        # the system hands out (32768 to 60999 by default).
        give_up = time.monotonic() + MAX_WAIT
        while True:
            try:
                listener.bind((self.host, self.port))
                break
            except OSError as error:
                if error.errno != errno.EADDRINUSE or time.monotonic() > give_up:
                    listener.close()
                    if self._port_lock is not None:
                        self._port_lock.release()
                    raise
                time.sleep(0.2)
        listener.listen(16)
        listener.settimeout(0.2)
        self.port = listener.getsockname()[1]
        self._listener = listener
        self._deadline = time.monotonic() + self.lifetime
        thread = threading.Thread(target=self._accept_loop, daemon=True)
        thread.start()
        self._threads.append(thread)

    def stop(self):
        self._stop.set()
        with self._cond:
            sockets = list(self._sockets)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in list(self._threads):
            thread.join(5)
        self._close_listener()
        if self._port_lock is not None:
            self._port_lock.release()
            self._port_lock = None

    def _close_listener(self):
        with self._cond:
            listener, self._listener = self._listener, None
        if listener is not None:
            # shutdown() stops the listening at once, even while the accepting
            # thread still sits in accept(); close() alone would wait for it.
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()

    def _stopping(self):
        return self._stop.is_set() or time.monotonic() > self._deadline

    def _accept_loop(self):
        while not self._stopping():
            listener = self._listener
            if listener is None:
                break
            try:
                sock, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._cond:
                self._connections += 1
                serial = self._connections
                self._sockets.add(sock)
            thread = threading.Thread(target=self._serve, args=(sock, serial), daemon=True)
            thread.start()
            self._threads.append(thread)

    # -- one connection

    def _serve(self, sock, serial):
        buffer = bytearray()
        try:
            while not self._stopping():
                request = self._read_request(sock, buffer, serial)
                if request is None:
                    return
                keep = self._answer(sock, request)
                if not keep:
                    return
        except _Closed:
            pass
        except OSError as error:
            if error.errno not in (errno.ECONNRESET, errno.EPIPE, errno.EBADF):
                self.errors.append(error)
        finally:
            with self._cond:
                self._sockets.discard(sock)
            try:
                sock.close()
            except OSError:
                pass

    def _recv(self, sock):
        """Next bytes from the client; b"" when it closed; waits boundedly."""
        while not self._stopping():
            ready, _, _ = select.select([sock], [], [], 0.2)
            if ready:
                return sock.recv(65536)
        raise _Closed()

    def _read_request(self, sock, buffer, serial):
        while b"\r\n\r\n" not in buffer:
            data = self._recv(sock)
            if not data:
                return None
            buffer += data
            if len(buffer) > 65536:
                raise _Closed()
        head, _, rest = bytes(buffer).partition(b"\r\n\r\n")
        buffer[:] = rest
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            raise _Closed()
        method, target, version = parts
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        length = 0
        for name, value in headers:
            if name.lower() == "content-length" and value.isdigit():
                length = int(value)
        while len(buffer) < length:
            data = self._recv(sock)
            if not data:
                return None
            buffer += data
        del buffer[:length]
        path = target
        match = re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*://[^/]*(/.*)?$", target)
        if match:
            path = match.group(1) or "/"
        request = Request(method, target, version, headers, serial, path)
        with self._cond:
            self.requests.append(request)
            self._cond.notify_all()
        return request

    def _hold(self, sock):
        """Keep the connection open, sending nothing, until the client goes."""
        while not self._stopping():
            ready, _, _ = select.select([sock], [], [], 0.2)
            if ready:
                try:
                    if not sock.recv(65536):
                        return
                except OSError:
                    return
        raise _Closed()

    def _answer(self, sock, request):
        if self.proxy_for is not None:
            expected = "http://%s/" % self.proxy_for.authority
            if not request.target.startswith(expected):
                reply = Reply(status=400, body=b"not a request for the update server\n",
                              close=True)
            else:
                reply = self._reply_for(request.path)
        else:
            reply = self._reply_for(request.path)
        if reply.silent:
            self._hold(sock)
            return False
        if reply.hangup:
            return False

        client_close = (request.header("Connection") or "").lower() == "close"
        close = reply.close or client_close or reply.framing == "close"
        body = reply.body
        status = reply.status
        if reply.unchanged_for(request):
            status, body = 304, b""
        head = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
        head += ["%s: %s" % pair for pair in reply.headers]
        head += ["%s: %s" % (name, value) for name, value in
                 (("ETag", reply.etag), ("Last-Modified", reply.last_modified)) if value is not None]
        if reply.framing == "chunked":
            head.append("Transfer-Encoding: chunked")
        elif reply.framing == "length":
            length = len(body) if reply.content_length is None else reply.content_length
            head.append("Content-Length: %d" % length)
            if length > len(body):
                close = True
        if close:
            head.append("Connection: close")
        sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        if reply.refuse_after:
            self._close_listener()

        limit = len(body)
        for cut in (reply.stall_at, reply.drop_at):
            if cut is not None:
                limit = min(limit, cut)
        for index, piece in enumerate(self._pieces(body[:limit], reply.pieces)):
            if index and reply.delay:
                if self._stop.wait(reply.delay):
                    raise _Closed()
            if reply.framing == "chunked":
                piece = b"%x\r\n%s\r\n" % (len(piece), piece)
            sock.sendall(piece)
        while reply.endless and body:
            if self._stopping():
                raise _Closed()
            sock.sendall(b"%x\r\n%s\r\n" % (len(body), body)
                         if reply.framing == "chunked" else body)
        if reply.stall_at is not None:
            self._hold(sock)
            return False
        if reply.drop_at is not None:
            return False
        if reply.framing == "chunked":
            sock.sendall(b"0\r\n\r\n")
        return not close

    @staticmethod
    def _pieces(body, sizes):
        offset = 0
        for size in sizes:
            if offset >= len(body):
                return
            yield body[offset:offset + size]
            offset += size
        if offset < len(body):
            yield body[offset:]


def proxy_server(origin):
    """A forward proxy for `origin` on an ephemeral loopback port."""
    return UpdateServer(host="127.0.0.1", port=0, proxy_for=origin)


def update_server(manifest=None, *releases, routes=(), **reply_args):
    """A server (not started) for a manifest, its releases and extra routes.

    manifest  bytes or text, answered with `reply_args`; a Reply; or None,
              when the server has no manifest to give.
    releases  Release objects, each answered with its gzip body.
    routes    [(path, Reply)], after the releases, so they can replace one.
    """
    server = UpdateServer()
    if isinstance(manifest, Reply):
        server.route(MANIFEST_PATH, manifest)
    elif manifest is not None:
        server.serve_manifest(manifest, **reply_args)
    for release in releases:
        server.serve_release(release)
    for path, reply in routes:
        server.route(path, reply)
    return server


def served(release, **reply_args):
    """Routes (for update_server) that answer with `release` as these reply arguments say."""
    return [(release.path, Reply(body=release.gz, **reply_args))]


# --------------------------------------------------------------------------
# Releases and manifests

# What an outdated installed file holds before its update.
OLD = b"old contents\n"


def payload(size, seed):
    """`size` incompressible bytes, the same for the same seed: the gzip
    release is as large as the content, a little more."""
    return random.Random(seed).randbytes(size)


def compressible(size, seed):
    """`size` bytes that gzip shrinks to a few kilobytes however large they are."""
    block = random.Random(seed).randbytes(4096)
    whole, rest = divmod(size, 4096)
    return block * whole + block[:rest]


def comment_lines(size):
    """Exactly `size` bytes of comment lines, which the manifest reader passes over."""
    lines, rest = divmod(size, 100)
    return ("; " + "x" * 97 + "\n") * lines + (";" * (rest - 1) + "\n" if rest else "")


def gzip_bytes(data):
    return gzip.compress(data, mtime=0)


def sha1_hex(data):
    return hashlib.sha1(data).hexdigest()


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def sign(data, key=None):
    """RSASSA-PKCS1-v1_5 / SHA-1 signature of `data`, as hexadecimal text."""
    result = subprocess.run(["openssl", "dgst", "-sha1", "-sign", key or private_key(), "-binary"],
                            input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=60, check=True)
    return result.stdout.hex()


@dataclass
class Release:
    """A release and its manifest section. A bound section (which a signed
    manifest lists) adds the sha256= and size= lines of the content and of
    `gz` as it is when the section is written; `binding`, when not None, is
    the text that stands there instead ("" for none)."""
    name: str
    payload: bytes
    version: str = "1.0"
    description: str = "test file"
    binding: str = None

    def __post_init__(self):
        self.gz = gzip_bytes(self.payload)
        self.hash = sha1_hex(self.payload)
        self.signature = sign(self.payload)

    @property
    def path(self):
        return UPDATE_DIR + self.name + ".gz"

    def binding_lines(self):
        if self.binding is not None:
            return self.binding
        return "sha256=%s\nsize=%d %d\n" % (sha256_hex(self.payload), len(self.gz), len(self.payload))

    def section(self, bound=False):
        return (section(self.name, self.hash, self.version, self.description, self.signature)
                + (self.binding_lines() if bound else ""))


PASSWORD_SECTION = "[password]\n"


def section(name, hash, version, description, signature):
    return ("[%s]\nhash=%s\nversion=%s\ndescription=%s\nsignature=%s\n"
            % (name, hash, version, description, signature))


def manifest(*parts, bound=False):
    """Manifest text from Release objects and literal text (e.g. PASSWORD_SECTION);
    bound: each Release's section with its sha256= and size= lines."""
    return "".join(p.section(bound) if isinstance(p, Release) else p for p in parts).encode()


def common_prefix(a, b):
    """Length of the common prefix of two byte strings."""
    low, high = 0, min(len(a), len(b))
    while low < high:
        middle = (low + high + 1) // 2
        if a[:middle] == b[:middle]:
            low = middle
        else:
            high = middle - 1
    return low


def dots(size):
    """Progress dots for a body of `size` bytes: one per started 10240 bytes."""
    return "." * (-(-size // BYTES_PER_DOT))


# --------------------------------------------------------------------------
# Running the binary


@dataclass
class Result:
    rc: int
    stdout: bytes
    stderr: bytes
    cwd: Path

    @property
    def out(self):
        return self.stdout.decode("utf-8", "surrogateescape")

    @property
    def err(self):
        return self.stderr.decode("utf-8", "surrogateescape")


class RunTimeout(AssertionError):
    pass


# Triggers: callables (process, stdout so far) -> bool.

def on_request(server, path):
    """Fires once `server` has received a request for `path`."""
    return lambda proc, out: bool(server.requests_for(path))


def on_stdout(text):
    """Fires once standard output (as flushed by the program) contains `text`."""
    needle = text.encode() if isinstance(text, str) else text
    return lambda proc, out: needle in out


# Number of read(2) in /proc/PID/syscall, by machine.
READ_SYSCALL = {"x86_64": "0", "aarch64": "63"}


def waiting_for_stdin():
    """Fires while the program is blocked reading its standard input.

    Standard output may still sit in the program's buffer then (a pipe is not
    a terminal), so this is the one reliable sign that it waits for ENTER.
    """
    read = READ_SYSCALL.get(platform.machine())

    def check(proc, out):
        try:
            fields = Path("/proc/%d/syscall" % proc.pid).read_text().split()
        except OSError:
            return False
        # A blocked process shows the call's number, then its arguments in
        # hexadecimal, the first being the file descriptor.
        if read is None or len(fields) < 2 or fields[0] != read:
            return False
        return int(fields[1], 16) == 0
    return check


def all_of(*triggers):
    """Fires once every one of `triggers` has."""
    return lambda proc, out: all(trigger(proc, out) for trigger in triggers)


SIGINT = "SIGINT"
CLOSE_STDIN = "CLOSE_STDIN"


def repeat_signal(signum, every=0.005):
    """Action: send `signum` now and again every `every` seconds until the
    program has ended (the run's own deadline ends it otherwise)."""
    def action(proc):
        # Through a process descriptor: the signals run on while the harness
        # waits for the program, and must never reach a process that took
        # its number afterwards.
        pidfd = os.pidfd_open(proc.pid)

        def send():
            try:
                while True:
                    try:
                        signal.pidfd_send_signal(pidfd, signum)
                    except ProcessLookupError:
                        return
                    if select.select([pidfd], [], [], every)[0]:
                        return  # the program has ended
            finally:
                os.close(pidfd)
        threading.Thread(target=send, daemon=True).start()
    return action


class _Collector(threading.Thread):
    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.data = bytearray()
        self.lock = threading.Lock()

    def run(self):
        fd = self.stream.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            with self.lock:
                self.data += chunk

    def snapshot(self):
        with self.lock:
            return bytes(self.data)


class Workdir:
    """A scratch directory for one test, removed even when the test fails."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="kelvo-test-")
        self.path = Path(self._tmp.name)

    def write(self, name, data, mode=None):
        target = self.path / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        if mode is not None:
            target.chmod(mode)
        return target

    def read(self, name):
        return (self.path / name).read_bytes()

    def exists(self, name):
        return (self.path / name).exists()

    def files(self):
        return sorted(str(p.relative_to(self.path)) for p in self.path.rglob("*") if p.is_file())

    def cleanup(self):
        self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False


def can_mount():
    """Whether small file systems can be mounted here (as root, as in CI)."""
    return os.geteuid() == 0 and shutil.which("mount") is not None


# The small file systems mounted now whose runs may fill them to their end:
# the program is told to keep no reserve of free space there (a test build's
# KELVO_TEST_NO_RESERVE), so that every step of an update meets a full disk.
_FILLED_TO_THE_END = set()


def _fills_to_the_end(where, args):
    """Whether a run in `where` with `args` works on such a file system."""
    places = [Path(where)]
    places += [Path(where, args[i + 1]) for i, arg in enumerate(args[:-1])
               if arg in ("-C", "--directory")]
    places += [Path(where, arg.split("=", 1)[1]) for arg in args if arg.startswith("--directory=")]
    for place in places:
        place = place.resolve()
        if any(place == mount or mount in place.parents for mount in _FILLED_TO_THE_END):
            return True
    return False


@contextlib.contextmanager
def small_file_system(where, size=None, inodes=None, kind="tmpfs", reserve=False):
    """A file system of its own at `where`, a folder made for it when missing;
    unmounted and that folder removed afterwards. A tmpfs of `size` bytes
    (and `inodes` inodes, the root folder taking one), or a ramfs, which
    knows no limits and no fallocate. Runs there fill it to its end, unless
    `reserve`: then the program keeps its reserve of free space as it does
    for users. Skips the test where it cannot be mounted."""
    where = Path(where)
    made = not where.exists()
    if made:
        where.mkdir()
    options = "mode=0755"
    if size is not None:
        options += ",size=%d" % size
    if inodes is not None:
        options += ",nr_inodes=%d" % inodes
    try:
        subprocess.run(["mount", "-t", kind, "-o", options, "kelvo-test", str(where)],
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    except (OSError, subprocess.SubprocessError) as error:
        if made:
            where.rmdir()
        raise unittest.SkipTest("cannot mount a %s here (needs root): %s" % (kind, error))
    mount = where.resolve()
    if not reserve:
        _FILLED_TO_THE_END.add(mount)
    try:
        yield where
    finally:
        _FILLED_TO_THE_END.discard(mount)
        # A lazy unmount where something still holds the file system.
        for args in (["umount", str(where)], ["umount", "-l", str(where)]):
            if subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=30).returncode == 0:
                break
        if made:
            where.rmdir()


def remount_read_only(where):
    subprocess.run(["mount", "-o", "remount,ro", str(where)], check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)


class TmpfsWorkdir(Workdir):
    """A scratch directory on a tmpfs of its own, so that it fills up early."""

    def __init__(self, size, inodes=None, reserve=False):
        super().__init__()
        self._mount = contextlib.ExitStack()
        try:
            self.path = self._mount.enter_context(small_file_system(self.path / "fs", size, inodes,
                                                                    reserve=reserve))
        except BaseException:
            super().cleanup()
            raise

    def cleanup(self):
        self._mount.close()
        super().cleanup()


def snapshot(root, times=False, folders=False):
    """Every entry below root, links not followed: its kind, and what a link
    points at or what a file holds (with `times`, also when it was written).
    With `folders`, root (as ".") and each folder below it with the time it
    was written: a file written there, even one removed again, shows in it."""
    found = {}
    if folders:
        found["."] = (stat.S_IFDIR, os.lstat(root).st_mtime_ns)
    for folder, dirs, files in os.walk(root):
        for entry in dirs + files:
            path = os.path.join(folder, entry)
            info = os.lstat(path)
            held = None
            if stat.S_ISLNK(info.st_mode):
                held = os.readlink(path)
            elif stat.S_ISREG(info.st_mode):
                held = Path(path).read_bytes()
                if times:
                    held = (held, info.st_mtime_ns)
            elif stat.S_ISDIR(info.st_mode) and folders:
                held = info.st_mtime_ns
            found[os.path.relpath(path, root)] = (stat.S_IFMT(info.st_mode), held)
    return found


def entries(root):
    """Every entry below root (files, folders, links), relative, sorted."""
    found = []
    for folder, dirs, files in os.walk(root):
        for entry in dirs + files:
            found.append(os.path.relpath(os.path.join(folder, entry), root))
    return sorted(found)


def run(args=(), stdin=b"", env=None, timeout=60, cwd=None, argv0=None,
        keep_stdin_open=False, events=(), preexec=None, program=None):
    """Run the binary and return a Result.

    cwd      a Workdir (or path) to run in; without one a fresh directory is
             made and removed afterwards.
    stdin    bytes written to standard input; it is then closed unless
             `keep_stdin_open`.
    env      the environment; defaults to clean_environ().
    events   [(trigger, action)] handled in order: when the trigger fires the
             action runs: SIGINT, CLOSE_STDIN, bytes to write to stdin, or a
             callable given the process.
    preexec  a callable run in the child just before the binary starts (for
             limits, the umask or closed descriptors).
    program  another build of the binary to run instead (the one with mirrors).
    A run that outlasts `timeout` is killed and raises RunTimeout with the
    output so far.
    """
    own_dir = None
    if cwd is None:
        own_dir = Workdir()
        cwd = own_dir
    where = cwd.path if isinstance(cwd, Workdir) else Path(cwd)
    try:
        return _run(list(args), stdin, env, timeout, where, argv0, keep_stdin_open, list(events),
                    preexec, program)
    finally:
        if own_dir is not None:
            own_dir.cleanup()


def _run(args, stdin, env, timeout, where, argv0, keep_stdin_open, events, preexec, program=None):
    exe = program or binary()
    env = clean_environ() if env is None else dict(env)
    if _fills_to_the_end(where, args):
        env.setdefault("KELVO_TEST_NO_RESERVE", "1")
    proc = subprocess.Popen([argv0 or exe] + args, executable=exe, cwd=str(where),
                            env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True,
                            preexec_fn=preexec)
    out = _Collector(proc.stdout)
    err = _Collector(proc.stderr)
    out.start()
    err.start()
    deadline = time.monotonic() + timeout
    try:
        try:
            if stdin:
                proc.stdin.write(stdin)
                proc.stdin.flush()
            if not keep_stdin_open:
                proc.stdin.close()
        except BrokenPipeError:
            pass
        for trigger, action in events:
            while not trigger(proc, out.snapshot()):
                if proc.poll() is not None:
                    raise RunTimeout("the program ended (status %s) before the trigger fired;\n"
                                     "stdout: %r\nstderr: %r"
                                     % (proc.returncode, out.snapshot(), err.snapshot()[-2000:]))
                if time.monotonic() > deadline:
                    raise RunTimeout("trigger did not fire within %ss;\nstdout: %r"
                                     % (timeout, out.snapshot()))
                time.sleep(0.02)
            if action == SIGINT:
                proc.send_signal(signal.SIGINT)
            elif action == CLOSE_STDIN:
                proc.stdin.close()
            elif callable(action):
                action(proc)
            else:
                proc.stdin.write(action)
                proc.stdin.flush()
        try:
            proc.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise RunTimeout("the program ran longer than %ss;\nstdout: %r\nstderr: %r"
                             % (timeout, out.snapshot(), err.snapshot()[-2000:]))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
        if not proc.stdin.closed:
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass
        out.join(10)
        err.join(10)
        proc.stdout.close()
        proc.stderr.close()
    return Result(proc.returncode, out.snapshot(), err.snapshot(), where)


@contextlib.contextmanager
def wrapped_binary(*command):
    """Runs of the binary within go through `command` (setpriv, strace, ...),
    which is given the binary and the run's arguments after its own."""
    saved = binary()
    # LeakSanitizer cannot work in a process that is traced, and aborts at its
    # end: a sanitized build run under strace checks everything but leaks.
    traced = Path(str(command[0])).name == "strace"
    leaks = 'ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" ' if traced else ""
    with tempfile.TemporaryDirectory(prefix="kelvo-bin-") as folder:
        script = Path(folder) / PROGRAM_NAME
        script.write_text('#!/bin/sh\n%sexec %s %s "$@"\n'
                          % (leaks, " ".join(shlex.quote(str(part)) for part in command),
                             shlex.quote(saved)))
        script.chmod(0o755)
        os.environ["KELVO_BIN"] = str(script)
        try:
            yield
        finally:
            os.environ["KELVO_BIN"] = saved


class PtySession:
    """The binary with standard input and output on a pseudo-terminal.

    Standard error stays a pipe unless `stderr_on_terminal`, which sends it to
    the terminal too; `executable` runs another program than the updater.
    Output post-processing of the terminal is switched off,
    so `output` holds exactly the bytes the program wrote plus whatever the
    terminal echoed. Use as a context manager:

        with PtySession(["-d"], cwd=wd) as s:
            s.expect("Password: ")
            self.assertFalse(s.echo_enabled())
            s.send(b"secret\\n")
            rc = s.wait()
    """

    def __init__(self, args=(), env=None, cwd=None, timeout=60, argv0=None,
                 stderr_on_terminal=False, executable=None):
        self.args = list(args)
        self.executable = executable
        self.stderr_on_terminal = stderr_on_terminal
        self.env = clean_environ() if env is None else env
        self.timeout = timeout
        self.argv0 = argv0
        self._own = None
        if cwd is None:
            self._own = Workdir()
            cwd = self._own
        self.cwd = cwd.path if isinstance(cwd, Workdir) else Path(cwd)
        self._data = bytearray()
        self._lock = threading.Lock()

    def __enter__(self):
        exe = self.executable or binary()
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.master = master
        self.deadline = time.monotonic() + self.timeout
        self.proc = subprocess.Popen([self.argv0 or exe] + self.args, executable=exe,
                                     cwd=str(self.cwd), env=self.env, stdin=slave,
                                     stdout=slave,
                                     stderr=slave if self.stderr_on_terminal else subprocess.PIPE,
                                     start_new_session=True)
        os.close(slave)
        self._err = None
        if self.proc.stderr is not None:
            self._err = _Collector(self.proc.stderr)
            self._err.start()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            with self._lock:
                self._data += chunk

    @property
    def output(self):
        with self._lock:
            return bytes(self._data)

    @property
    def stderr(self):
        """What the program wrote to a standard error that is not the terminal."""
        return self._err.snapshot() if self._err is not None else b""

    def expect(self, text, timeout=None):
        """Wait until the terminal output contains `text`."""
        needle = text.encode() if isinstance(text, str) else text
        limit = self.deadline if timeout is None else time.monotonic() + timeout
        while needle not in self.output:
            if time.monotonic() > limit or (self.proc.poll() is not None
                                            and not self._reader.is_alive()):
                raise RunTimeout("terminal output never showed %r;\noutput: %r"
                                 % (needle, self.output))
            time.sleep(0.02)

    def send(self, data):
        os.write(self.master, data)

    def echo_enabled(self):
        """Whether the terminal currently echoes typed characters."""
        return bool(termios.tcgetattr(self.master)[3] & termios.ECHO)

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self):
        try:
            status = self.proc.wait(max(0.1, self.deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise RunTimeout("the program ran longer than %ss;\noutput: %r"
                             % (self.timeout, self.output))
        # The program has ended, but its last bytes may still sit in the
        # terminal: the reader ends once it has taken them all.
        self._reader.join(max(0.1, self.deadline - time.monotonic()))
        return status

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self._reader.join(10)
        if self._err is not None:
            self._err.join(10)
            self.proc.stderr.close()
        os.close(self.master)
        if self._own is not None:
            self._own.cleanup()
        return False


# --------------------------------------------------------------------------
# Expected output and assertions


def banner_pattern():
    return re.compile(r"\A%s v%s\n([^\n\r]+)\n\n" % (re.escape(PROGRAM_NAME), re.escape(VERSION)))


def usage(argv0):
    return "Usage: %s [--help] [--quiet] [--debug]\n" % argv0


def version_text(mirrors=()):
    """What --version prints in the build under test (or in its program with
    mirrors, the (host, port) of each), each line worked out here by other
    means: the address from the test host and the build's scheme, the
    built-in CA's fingerprints by openssl(1), the release key's by
    ssh-keygen(1), the rest from the build's settings that CTest passes on."""
    scheme = os.environ.get("KELVO_UPDATE_SCHEME", "http")
    bundle = os.environ.get("KELVO_UPDATE_CA", "")
    signed = os.environ.get("KELVO_MANIFEST_SIGNATURE", "0").upper() in ("1", "ON", "TRUE")
    if shutil.which("ssh-keygen") is None:
        raise unittest.SkipTest("ssh-keygen is not installed (scripts/install-deps.sh --test installs it)")
    if scheme == "http":
        transport = "http"
    elif not bundle:
        transport = "https, the system's CA store"
    else:
        prints = []
        pem = Path(bundle).read_text()
        for certificate in re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n?", pem, re.S):
            shown = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256"],
                                   input=certificate.encode(), capture_output=True, check=True)
            prints.append("SHA256:" + shown.stdout.decode().strip().split("=", 1)[1])
        transport = "https, CA " + ", ".join(prints)
    with tempfile.TemporaryDirectory(prefix="kelvo-key-") as folder:
        ssh_key = Path(folder) / "release.pub"
        converted = subprocess.run(["ssh-keygen", "-i", "-m", "PKCS8", "-f", public_key()],
                                   capture_output=True, check=True)
        ssh_key.write_bytes(converted.stdout)
        listed = subprocess.run(["ssh-keygen", "-lf", str(ssh_key)], capture_output=True, check=True)
    key = listed.stdout.decode().split()[1]
    return ("%s v%s\n" % (PROGRAM_NAME, VERSION)
            + "Server: %s://%s%s\n" % (scheme, update_authority(), MANIFEST_PATH)
            + ("Mirrors: %s\n" % ", ".join("%s://%s:%s%s" % (scheme, host, port, MANIFEST_PATH)
                                           for host, port in mirrors) if mirrors else "")
            + "Transport: %s\n" % transport
            + "Release key: %s\n" % key
            + "Build: signed manifest %s, inflate %s\n"
            % ("on" if signed else "off", os.environ.get("KELVO_INFLATE_BUILT", "isal")))


# Every option that --help lists, each on a line of its own.
OPTIONS = ("--help", "--version", "--quiet", "--debug", "--verbose", "--proxy", "--directory",
           "--password-file", "--fail", "--check", "--report", "--deltas", "--manifest-cache",
           "--replace", "--max-time", "--limit-rate", "--progress", "--retry")


def unknown_option(option, argv0):
    """What an option that the program does not know prints after the banner."""
    return "Unknown option: %s\n" % option + usage(argv0)


PROMPT = "\nPress ENTER to exit.\n"
# What debug mode adds around the manifest transfer.
DEBUG_LINES = "curl_easy_perform()\ncurl_easy_cleanup()\n"
CONNECTING = "Connecting..."
CHECKING = "\rChecking versions:\n"
ABORTED = "\nAborted.\n"


def connect_error(code):
    return "\rError connecting to update server (%d).\n" % code


def outdated_report(release, body_size=None):
    """Lines of an outdated entry up to and including the downloading line."""
    size = len(release.gz) if body_size is None else body_size
    return ("  %s (%s): old, latest version is %s\n    Downloading %s %s%s\n"
            % (release.name, release.description, release.version,
               release.name, release.version, dots(size)))


def installed_report(release):
    """Full report of an outdated entry that is downloaded and installed."""
    return (outdated_report(release)
            + "    Downloaded %d bytes (#KB/sec), inflated to %d bytes.\n"
              % (len(release.gz), len(release.payload))
            + "    Verifying... Digital signature is VALID.\n\n")


# A speed stands alone in its parentheses, or after a delta's size in them.
SPEED = re.compile(r"(\(|, )\d+\.\d\dKB/sec\)")


def normalize_speed(text):
    """Replace the download speed, which varies, by '#' (two decimals required)."""
    return SPEED.sub(r"\1#KB/sec)", text)


def _show(text):
    # Split at line feeds only: a carriage return stays visible inside its line.
    lines = re.findall(r"[^\n]*\n|[^\n]+$", text) or [""]
    return "\n".join("    " + repr(line) for line in lines)


def describe_difference(expected, actual):
    index = next((i for i, (a, b) in enumerate(zip(expected, actual)) if a != b),
                 min(len(expected), len(actual)))
    return ("expected:\n%s\nactual:\n%s\nfirst difference at offset %d: expected %r, actual %r"
            % (_show(expected), _show(actual), index,
               expected[index:index + 30], actual[index:index + 30]))


class BlackBoxCase(unittest.TestCase):
    """TestCase with a scratch directory, the port lock and output assertions."""

    maxDiff = None

    def setUp(self):
        binary()
        lock = PortLock()
        self.addCleanup(lock.release)
        private_folders(self)
        self.wd = Workdir()
        self.addCleanup(self.wd.cleanup)

    def run_program(self, *args, **kwargs):
        kwargs.setdefault("cwd", self.wd)
        return run(list(args), **kwargs)

    # -- set-up

    def outdated(self, name, content, version="2.0", description="game data", mode=None, old=OLD,
                 wd=None):
        """A release of `content`, and an installed copy in the run's folder
        (or `wd`) that holds `old` instead, with `mode` when given."""
        (wd or self.wd).write(name, old, mode)
        return Release(name, content, version, description)

    def serve(self, manifest=None, *releases, routes=(), **reply_args):
        """update_server(...), started for the rest of the test."""
        server = update_server(manifest, *releases, routes=routes, **reply_args)
        server.start()
        self.addCleanup(server.stop)
        return server

    def run_with(self, manifest, releases=(), args=(), routes=(), **run_args):
        """One run of the program with `args` (in self.wd unless `cwd` is
        given) while update_server(manifest, *releases, routes=routes) serves;
        without a manifest nothing listens. Returns the result and the server."""
        server = update_server(manifest, *releases, routes=routes)
        with server if manifest is not None else contextlib.nullcontext():
            result = self.run_program(*args, **run_args)
        return result, server

    @contextlib.contextmanager
    def fresh_folder(self, tmpfs=None, reserve=False):
        """A fresh folder for one row, which self.wd names meanwhile (on a
        tmpfs of `tmpfs` bytes of its own, so a runaway write fills it
        instead of the disk; with `reserve` the program keeps its reserve of
        free space there)."""
        wd = TmpfsWorkdir(tmpfs, reserve=reserve) if tmpfs else Workdir()
        saved, self.wd = self.wd, wd
        try:
            yield wd
        finally:
            self.wd = saved
            wd.cleanup()

    # -- assertions

    def assertFiles(self, expected, wd=None):
        """The folder (self.wd, or `wd`: a Workdir or a path) holds exactly
        these entries and the folders on their paths. `expected` lists their
        names, or maps each name to the bytes that it must hold (None: any
        entry, such as a folder)."""
        root = self.wd.path if wd is None else wd.path if isinstance(wd, Workdir) else Path(wd)
        if isinstance(expected, (str, Path)):
            raise TypeError("assertFiles takes a list or a dict of names, not one name")
        if not isinstance(expected, dict):
            expected = dict.fromkeys(expected)
        names = set()
        for name in expected:
            parts = Path(name).parts
            names.update(str(Path(*parts[:end])) for end in range(1, len(parts) + 1))
        self.assertEqual(entries(root), sorted(names),
                         "unexpected entries in the folder (temporary files left?)")
        for name, content in expected.items():
            if content is None:
                continue
            found = (root / name).read_bytes()
            if found != content:
                self.fail("%s holds %d bytes, not the expected %d, of which the first %d agree"
                          % (name, len(found), len(content), common_prefix(found, content)))

    def assertText(self, actual, expected, what="stdout"):
        if isinstance(actual, bytes):
            actual = actual.decode("utf-8", "surrogateescape")
        if actual != expected:
            self.fail("%s differs\n%s" % (what, describe_difference(expected, actual)))

    def splitBanner(self, result):
        """Check the banner's three lines; return the output after it."""
        text = result.out
        match = banner_pattern().match(text)
        if not match:
            self.fail("output does not start with the banner (name and version, one notice "
                      "line, an empty line)\nactual:\n%s" % _show(text[:200]))
        return text[match.end():]

    def assertRun(self, result, rc, after_banner, speed_normalized=True):
        """Exit status and the exact output after the banner."""
        rest = self.splitBanner(result)
        if speed_normalized:
            rest = normalize_speed(rest)
        if rest != after_banner or result.rc != rc:
            self.fail("exit status: expected %d, actual %d\nstdout after the banner %s\n%s\n"
                      "stderr: %r" % (rc, result.rc,
                                      "matches" if rest == after_banner else "differs",
                                      describe_difference(after_banner, rest),
                                      result.stderr[-1500:]))


# --------------------------------------------------------------------------
# Runs of the updater and the lines they print


VALID = "Digital signature is VALID."
INVALID = "ERROR: Digital signature is INVALID."
ANOTHER_RUN = "Another update is running in this folder.\n"
PASSWORD = "Password: "

def not_installed(name, description):
    return "  %s (%s): not installed\n\n" % (name, description)


def up_to_date(release):
    return "  %s (%s): already up to date (%s)\n\n" % (
        release.name, release.description, release.version)


def refused(name, description, reason):
    return "  %s (%s): refused, %s\n\n" % (name, description, reason)


def verified_report(release, body, inflated, verdict):
    """Report of an outdated entry whose body was downloaded and decompressed,
    up to the verifying line completed by `verdict`, without the empty line."""
    return (outdated_report(release, len(body))
            + "    Downloaded %d bytes (#KB/sec), inflated to %d bytes.\n" % (len(body), inflated)
            + "    Verifying... " + verdict + "\n")


def stopped_download(release, reason):
    """Report of a download that a failed write into NAME.tmp.gz ended early,
    up to the failure line; the dots, as many as arrived, stand as '<dots>'."""
    return ("  %s (%s): old, latest version is %s\n    Downloading %s %s<dots>\n"
            "    Download failed, couldn't write '%s.tmp.gz' (%s).\n"
            % (release.name, release.description, release.version, release.name,
               release.version, release.name, reason))


def mark_stopped_dots(text):
    """text with the dots of a download that a failed write ended replaced by
    '<dots>', and how many there were (None when no download was ended so)."""
    match = re.search(r"(\.*)\n    Download failed, couldn't write", text)
    if match is None:
        return text, None
    return text[:match.start(1)] + "<dots>" + text[match.end(1):], len(match.group(1))


@contextlib.contextmanager
def without_capabilities(*capabilities):
    """Runs of the binary within lack these capabilities of root (as an
    ordinary user lacks them); yields False when that cannot be arranged."""
    if os.geteuid() != 0:
        yield True
        return
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        yield False
        return
    with wrapped_binary(setpriv, "--bounding-set=" + ",".join("-" + c for c in capabilities),
                                "--"):
        yield True


class UpdateCase(BlackBoxCase):

    def assertReports(self, result, *reports):
        self.assertRun(result, 0, CONNECTING + CHECKING + "".join(reports) + PROMPT)

    def assertReleaseRequests(self, server, *names):
        """The requests after the manifest's are exactly those for these releases."""
        self.assertEqual([r.path for r in server.requests],
                         [MANIFEST_PATH] + [UPDATE_DIR + n + ".gz" for n in names])


def summary(current, updated, failed, refusals, missing):
    return ("Summary: %d up to date, %d updated, %d failed, %d refused, %d not installed.\n"
            % (current, updated, failed, refusals, missing))


def old_only(release):
    """What --check shows of an outdated file."""
    return "  %s (%s): old, latest version is %s\n\n" % (
        release.name, release.description, release.version)


# --------------------------------------------------------------------------
# Planted objects and the folder's state


OTHER = b"another file of the folder\n"
VICTIM = b"a file outside the folder\n"
KINDS = {stat.S_IFREG: "file", stat.S_IFDIR: "folder", stat.S_IFLNK: "link",
         stat.S_IFIFO: "named pipe", stat.S_IFCHR: "device node", stat.S_IFSOCK: "socket"}


class HostileCase(UpdateCase):

    def setUp(self):
        super().setUp()
        self.known = {OLD: "the old contents", OTHER: "another file's contents",
                      VICTIM: "the victim's contents"}

    def release(self, name, content, valid=True, version="2.0", description="game data"):
        """A release; an invalid one carries the signature of other bytes."""
        release = Release(name, content, version, description)
        if not valid:
            release.signature = sign(b"other bytes than " + content[:20])
        self.known[content] = "the release"
        return release

    def describe(self, entry):
        if entry is None:
            return "nothing"
        kind, held = entry
        text = KINDS.get(kind, "object of type %o" % kind)
        if kind == stat.S_IFLNK:
            return "%s to %r" % (text, held)
        if kind == stat.S_IFREG:
            data, written = held if isinstance(held, tuple) else (held, None)
            label = self.known.get(data, "%d other bytes" % len(data))
            return "%s holding %s%s" % (text, label,
                                        "" if written is None else " written at %d" % written)
        return text

    def assertEntries(self, actual, expected, where):
        """Two snapshots are alike; else each entry that differs, in words."""
        if actual == expected:
            return
        lines = ["  %s: expected %s, actual %s"
                 % (key, self.describe(expected.get(key)), self.describe(actual.get(key)))
                 for key in sorted(set(actual) | set(expected))
                 if actual.get(key) != expected.get(key)]
        self.fail("%s:\n%s" % (where, "\n".join(lines)))

    def assertReleaseOrOld(self, content, release, old, what, more=""):
        if content not in (old, release.payload):
            self.fail("%s is neither its old contents (%d bytes) nor the release (%d bytes): "
                      "%d bytes, of which the first %d are the release's%s"
                      % (what, len(old), len(release.payload), len(content),
                         common_prefix(content, release.payload), more))


# --------------------------------------------------------------------------
# Peers: nginx and tinyproxy on loopback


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


class PeerCase(BlackBoxCase):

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
        rest = normalize_speed(self.splitBanner(result))
        self.assertText(rest.replace("Password: \n", "Password: ", 1), expected)
        self.assertEqual(result.rc, 0)


class NginxCase(PeerCase):
    """The published folder behind nginx: the manifest open to all, the releases
    for the user Update with a password."""

    PASSWORD = "Kelvo s3cret:2"

    def setUp(self):
        super().setUp()
        nginx = find_program("nginx")
        if nginx is None:
            self.skipTest("nginx is not installed (scripts/install-deps.sh --test installs nginx-light)")
        host, port = update_host()
        if host != "127.0.0.1":
            self.skipTest("nginx is set up for 127.0.0.1, the binary talks to %s" % host)
        self.folder = self.tmp / "www" / UPDATE_DIR.strip("/")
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
            if isinstance(part, Release):
                part.gz = command_output(["gzip", "-n", "-9", "-c"], part.payload)
                self.assertEqual(gzip.decompress(part.gz), part.payload)
                (self.folder / (part.name + ".gz")).write_bytes(part.gz)
        (self.folder / "update.ini").write_bytes(manifest(*parts))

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
        result = publish("build", "--key", private_key(), "--releases", source,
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
        connection = socket.create_connection(("127.0.0.1", update_host()[1]), timeout=10)
        with connection:
            connection.sendall(b"GET %skelvo.dat.gz HTTP/1.0\r\nHost: %s\r\n\r\n"
                               % (UPDATE_DIR.encode(), update_authority().encode()))
            answer = b""
            while True:
                data = connection.recv(65536)
                if not data:
                    break
                answer += data
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 401"), head[:100])
        return len(body)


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


# --------------------------------------------------------------------------
# The publisher


TOOL_TIMEOUT = 120


def tool():
    path = os.environ.get("KELVO_PUBLISH_BIN")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("KELVO_PUBLISH_BIN must name the kelvo-publish binary, got %r" % path)
    return path


def publish(*args, cwd=None, umask=-1, preexec_fn=None):
    return subprocess.run([tool()] + [str(a) for a in args], cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TOOL_TIMEOUT,
                          umask=umask, env=clean_environ(), preexec_fn=preexec_fn)


def tree(folder):
    """{relative path: bytes} of every file below folder."""
    folder = Path(folder)
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def tree_but_serial(folder):
    """tree(folder) with update.ini's serial shown as N and update.ini.sig cut to
    its expiry line: what two builds of the same releases into new folders
    share, as each new folder numbers its manifest from the clock."""
    found = tree(folder)
    found["update.ini"] = re.sub(rb"\Aserial=[0-9]+\n", b"serial=N\n", found["update.ini"])
    found["update.ini.sig"] = found["update.ini.sig"].partition(b"\n")[0]
    return found


def sections(manifest_text):
    """{name: text of its section} of a manifest that kelvo-publish wrote."""
    found = {}
    for block in manifest_text.split("\n\n"):
        header, _, _ = block.partition("\n")
        if header.startswith("["):  # not the lines before the first section
            found[header[1:-1]] = block  # a name may begin with '['
    return found


class PublishCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        tool()
        private_folders(self)  # the updater's runs of the end-to-end tests
        self.wd = Workdir()
        self.addCleanup(self.wd.cleanup)
        self.root = self.wd.path

    def make_releases(self, files, listing, folder="releases"):
        """A releases folder with files {name: bytes} and releases.tsv text."""
        base = self.root / folder
        for name, data in files.items():
            (base / name).parent.mkdir(parents=True, exist_ok=True)
            (base / name).write_bytes(data)
        base.mkdir(exist_ok=True)
        (base / "releases.tsv").write_bytes(listing if isinstance(listing, bytes) else listing.encode())
        return base

    def build(self, releases, out, *extra, key=None):
        return publish("build", "--key", key or private_key(), "--releases", releases,
                       "--out", out, *extra)

    def check(self, folder, key=None):
        args = ["check", "--dir", folder] + (["--key", key] if key else [])
        result = publish(*args)
        return result.returncode, result.stdout.decode("utf-8", "replace") + result.stderr.decode()

    def assertOk(self, result, what):
        self.assertEqual(result.returncode, 0, "%s failed:\nstdout: %s\nstderr: %s"
                         % (what, result.stdout.decode(), result.stderr.decode()))

    def standard_releases(self):
        files = {"kelvo.bin": payload(40000, 1), "data/levels.dat": payload(3000, 2),
                 "readme.txt": b"Kelvo\n"}
        listing = ("# name\tversion\tdescription\n"
                   "readme.txt\t1.0\tRead me first\n"
                   "kelvo.bin\t2.4.1\tThe program\n"
                   "\n"
                   "data/levels.dat\t7\tLevels, all\tof them\r\n")
        return files, self.make_releases(files, listing)


# --------------------------------------------------------------------------
# Deltas: real zstd frames and the lines of their downloads


ZSTD = shutil.which("zstd")


OBJECTS = "objects=by-hash\n"


DELTA_NAME = "game.pak"


def zstd_delta(base, content, *flags):
    """A delta from the zstd program: one frame that decodes to content with
    base as its reference, with the content size and checksum by default."""
    with tempfile.TemporaryDirectory(prefix="kelvo-zstd-") as folder:
        base_file, content_file = Path(folder, "base"), Path(folder, "content")
        base_file.write_bytes(base)
        content_file.write_bytes(content)
        # zstd's --patch-from takes no empty file; a frame of nothing refers to nothing.
        reference = ["--patch-from=%s" % base_file] if content else []
        subprocess.run([ZSTD, "-q", "-f", "-19", "--long=27", *reference, *flags,
                        str(content_file), "-o", str(Path(folder, "delta.zst"))],
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return Path(folder, "delta.zst").read_bytes()


def edited(base, seed):
    """base with a stretch put in and another taken out, as a new release changes a file."""
    return base[:40000] + payload(25000, seed) + base[40000:110000] + base[118000:]


class DeltaFixture:
    """What the rows share; made once for the module, since each delta takes
    a run of the zstd program at level 19."""

    def __init__(self):
        self.base = payload(150000, "installed release")
        self.release = Release(DELTA_NAME, edited(self.base, "new stretch"), "2.0", "game data")
        content = self.release.payload
        self.delta = zstd_delta(self.base, content)
        # The same content at other places: with the installed file as its
        # reference, a delta made against this decodes to other bytes.
        self.wrong_base = zstd_delta(self.base[75000:] + self.base[:75000], content)
        changed = bytearray(content)
        changed[70000] ^= 0xff
        self.other_content = zstd_delta(self.base, bytes(changed))
        self.longer = zstd_delta(self.base, content + payload(30000, "more"))
        self.shorter = zstd_delta(self.base, content[:-1000])
        self.unchecked = zstd_delta(self.base, content, "--no-check")
        self.unsized = zstd_delta(self.base, content, "--no-content-size")
        self.from_nothing = zstd_delta(b"", content)
        self.empty_release = Release(DELTA_NAME, b"", "3.0", "emptied")
        self.to_nothing = zstd_delta(self.base, b"")
        forged = Release(DELTA_NAME, content, "2.0", "game data")
        forged.signature = sign(b"other bytes than the release")
        self.forged = forged


DELTA_FIXTURE = None


def delta_fixture():
    global DELTA_FIXTURE
    if DELTA_FIXTURE is None:
        DELTA_FIXTURE = DeltaFixture()
    return DELTA_FIXTURE


def delta_line(old_hash, delta_bytes, new_bytes, end="\n"):
    return "delta=zstd %s %d %d%s" % (old_hash, delta_bytes, new_bytes, end)


# Objects are named by the hash in lower case, however the section spells it.
def delta_path(old_hash, release):
    return UPDATE_DIR + "by-hash/%s-%s.zst" % (old_hash, release.hash.lower())


def object_path(release):
    return UPDATE_DIR + "by-hash/%s.gz" % release.hash.lower()


def object_route(release):
    return (object_path(release), Reply(body=release.gz))


def delta_offer(base, release):
    """A manifest that offers release by a zstd delta from base, the routes
    that serve the delta and the full release by hash, and the delta."""
    base_hash = sha1_hex(base)
    delta = zstd_delta(base, release.payload)
    text = OBJECTS + release.section() + delta_line(base_hash, len(delta), len(release.payload))
    return text, [(delta_path(base_hash, release), Reply(body=delta)), object_route(release)], delta


def old_line(release):
    return "  %s (%s): old, latest version is %s\n" % (
        release.name, release.description, release.version)


def downloading(release, size):
    return "    Downloading %s %s%s\n" % (release.name, release.version, dots(size))


def full_lines(release, verdict=VALID):
    """The lines of the whole release's download, after its entry's first line."""
    return (downloading(release, len(release.gz))
            + "    Downloaded %d bytes (#KB/sec), inflated to %d bytes.\n"
              % (len(release.gz), len(release.payload))
            + "    Verifying... " + verdict + "\n")


# --------------------------------------------------------------------------
# Signed manifests


def expiry_text(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def openssl(*args, data=None):
    return command_output(["openssl"] + [str(a) for a in args], data)


def signature_file(manifest, expires, key=None):
    """update.ini.sig for the manifest's bytes, made by openssl(1) from the form
    the manual gives: SHA-256 PKCS#1 v1.5 over the context line, the expiry
    line and the manifest."""
    line = b"expires: " + expiry_text(expires).encode() + b"\n"
    signature = openssl("dgst", "-sha256", "-sign", key or private_key(), "-binary",
                        data=b"kelvo-manifest-v1\n" + line + manifest)
    return line + b"signature: " + signature.hex().encode() + b"\n"
