"""Black-box tests of the builds that trust more than the releases' signatures:
KELVO_MANIFEST_SIGNATURE, which reads the manifest only when update.ini.sig
signs its exact bytes with an expiry that is current and not older than the one
accepted last in the folder; KELVO_UPDATE_SCHEME=https, which reaches nginx on
loopback over verified TLS, with certificates from test CAs that openssl(1)
makes here; and a man in the middle on loopback that reads, rewrites and replays
what passes. Each class skips itself in a build without the settings it tests.

Environment, besides the harness's: KELVO_UPDATE_SCHEME, KELVO_MANIFEST_SIGNATURE
(1 or 0) and KELVO_UPDATE_CA, the CA bundle the build embeds, whose key lies
beside it as CA.key."""

import base64
import hashlib
import itertools
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

import harness
from harness import CHECKING, CONNECTING, PROMPT, expiry_text, openssl, signature_file

SCHEME = os.environ.get("KELVO_UPDATE_SCHEME", "http")
SIGNED = os.environ.get("KELVO_MANIFEST_SIGNATURE", "0").upper() in ("1", "ON", "TRUE")
BUILD_CA = os.environ.get("KELVO_UPDATE_CA", "")
# What the signed build keeps of the manifest accepted last, in the install
# folder's private state folder; and where older updaters kept it, in the
# install folder itself.
STATE = "manifest-expiry"
OLD_STATE = ".kelvo-manifest-expiry"
DAY = 24 * 60 * 60
SIGNATURE_PATH = harness.UPDATE_DIR + "update.ini.sig"


def in_days(days):
    """A whole second, days from now."""
    return int(time.time()) + int(days * DAY)


# serial= for publish and publish_signed: leave the line out.
NO_SERIAL = object()


def with_serial(manifest, serial):
    """The manifest with serial=SERIAL before its first line, as kelvo-publish
    writes it; serial may be bytes for a malformed line, or NO_SERIAL."""
    if serial is NO_SERIAL:
        return manifest
    return b"serial=" + (serial if isinstance(serial, bytes) else str(serial).encode()) + b"\n" + manifest


def state_text(manifest, expires):
    """The state file that a signed build writes once it accepts the manifest
    (which has one serial line) under a signature with that expiry."""
    serial = re.search(rb"^serial=([0-9]+)\r?$", manifest, re.M).group(1)
    return b"expires: %s\nserial: %s\nsha256: %s\n" % (expiry_text(expires).encode(), serial,
                                                       hashlib.sha256(manifest).hexdigest().encode())


def state_path(wd):
    """The state file of the manifest accepted last in the folder wd."""
    return Path(harness.state_folder(wd.path)) / STATE


def accepted_state(wd):
    path = state_path(wd)
    return path.read_bytes() if path.exists() else None


def refused(message):
    """What a run says when the manifest is not accepted: no prompt follows."""
    return CONNECTING + "\r" + message + "\n"


# --------------------------------------------------------------------------
# Certificates


class Certificates:
    """Server certificates made by openssl(1) in a folder of their own: from the
    CA that the build embeds (right, wrong host name, expired) and from a CA of
    their own that the build does not know."""

    def __init__(self, folder):
        self.folder = Path(folder)
        ca_key = Path(BUILD_CA).with_suffix(".key")
        if not ca_key.exists():
            raise unittest.SkipTest("no key beside KELVO_UPDATE_CA (%s) to sign test certificates with"
                                    % BUILD_CA)
        other = self.folder / "another-ca"
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=Another CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
                "-keyout", other.with_suffix(".key"), "-out", other.with_suffix(".pem"))
        self.other_ca = other.with_suffix(".pem")
        # name: (signing CA, subjectAltName, days)
        made = {
            "good": (Path(BUILD_CA), "IP:127.0.0.1", 30),
            "wrong-host": (Path(BUILD_CA), "DNS:other.invalid", 30),
            "expired": (Path(BUILD_CA), "IP:127.0.0.1", -1),
            "other-ca": (self.other_ca, "IP:127.0.0.1", 30),
        }
        for name, (ca, names, days) in made.items():
            base = self.folder / name
            openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Kelvo update server",
                    "-keyout", base.with_suffix(".key"), "-out", base.with_suffix(".csr"))
            base.with_suffix(".ext").write_text("subjectAltName=%s\n" % names)
            openssl("x509", "-req", "-in", base.with_suffix(".csr"), "-CA", ca, "-CAkey", ca.with_suffix(".key"),
                    "-CAserial", self.folder / "serial", "-CAcreateserial", "-days", days, "-extfile", base.with_suffix(".ext"),
                    "-out", base.with_suffix(".pem"))

    def pair(self, name):
        return self.folder / (name + ".pem"), self.folder / (name + ".key")


_certificates = None
_certificate_folder = None


def certificates():
    global _certificates, _certificate_folder
    if _certificates is None:
        _certificate_folder = tempfile.TemporaryDirectory(prefix="kelvo-certs-")
        _certificates = Certificates(_certificate_folder.name)
    return _certificates


def tearDownModule():
    if _certificate_folder is not None:
        _certificate_folder.cleanup()


# --------------------------------------------------------------------------
# nginx, over TLS in an https build, with the signature beside the manifest


class SecureCase(harness.NginxCase):
    NEEDS_SIGNATURE = False
    NEEDS_HTTPS = False
    CERTIFICATE = "good"

    def setUp(self):
        if self.NEEDS_SIGNATURE and not SIGNED:
            self.skipTest("this build does not verify the manifest (KELVO_MANIFEST_SIGNATURE is OFF)")
        if self.NEEDS_HTTPS and SCHEME != "https":
            self.skipTest("this build speaks %s, not https" % SCHEME)
        if SCHEME == "https" and not BUILD_CA:
            self.skipTest("an https build without KELVO_UPDATE_CA trusts no CA that the tests can sign with")
        if SCHEME == "https":
            self.certificate = certificates().pair(self.CERTIFICATE)
        # Each manifest that a test publishes is numbered above the last.
        self.serials = itertools.count(1)
        super().setUp()

    def nginx_config(self, port):
        config = harness.NGINX_CONFIG % {"dir": self.tmp, "port": port}
        # The signature is as open as the manifest beside it.
        config = config.replace("        location = /stuff/kelvo/update/update.ini {\n        }\n",
                                "        location = /stuff/kelvo/update/update.ini {\n        }\n"
                                "        location = /stuff/kelvo/update/update.ini.sig {\n        }\n")
        if SCHEME == "https":
            cert, key = self.certificate
            config = config.replace("listen 127.0.0.1:%d;" % port,
                                    "listen 127.0.0.1:%d ssl;\n        ssl_certificate %s;\n"
                                    "        ssl_certificate_key %s;" % (port, cert, key))
        return config

    def publish(self, *parts, serial=None, bound=False):
        """Releases and manifest as NginxCase.publish, with a serial line above the
        last one published (or the given serial, or none with NO_SERIAL); bound,
        each release with the sha256= and size= lines that the signed build
        requires (see harness.Release.binding)."""
        super().publish(*parts)
        manifest = harness.manifest(*parts, bound=True) if bound else (self.folder / "update.ini").read_bytes()
        (self.folder / "update.ini").write_bytes(with_serial(manifest, next(self.serials) if serial is None
                                                             else serial))

    def publish_signed(self, *parts, expires=None, key=None, serial=None):
        """Releases and manifest as publish, bound, and the manifest's signature."""
        self.publish(*parts, serial=serial, bound=True)
        manifest = (self.folder / "update.ini").read_bytes()
        signature = signature_file(manifest, in_days(20) if expires is None else expires, key)
        (self.folder / "update.ini.sig").write_bytes(signature)
        return signature

    def run_with_password(self, *args, cwd=None):
        """A run without the closing prompt that answers the password from a file."""
        answer = self.tmp / "password"
        if not answer.exists():
            answer.write_text(self.PASSWORD + "\n")
            answer.chmod(0o600)
        return self.run_program("--quiet", "--password-file", str(answer), *args, cwd=cwd or self.wd)

    def requested(self):
        return [request for user, request, status, agent in self.logged()]

    def state(self, wd=None):
        return accepted_state(wd or self.wd)

    def assertHoldsAndState(self, wd, content, state):
        """The folder holds kelvo.dat with content and nothing else; its
        private state, the manifest's state."""
        self.assertFiles({"kelvo.dat": content}, wd)
        self.assertEqual(self.state(wd), state)

    def published_state(self, expires):
        """The state file that accepting the manifest now published, under expires, writes."""
        return state_text((self.folder / "update.ini").read_bytes(), expires)


def GET(path):
    return "GET %s HTTP/1.1" % path


class HelpTest(harness.BlackBoxCase):

    def test_help_ends_with_what_this_build_trusts_and_a_default_build_adds_nothing(self):
        said = ""
        if SCHEME == "https":
            said += "This build reaches the update server over https only, its certificate verified.\n"
        if SIGNED:
            said += ("This build reads a manifest only with a current update.ini.sig from the release key,\n"
                     "and never one older than the last accepted here (kept in this folder's private state).\n")
        result = self.run_program("--help")
        self.assertEqual(result.rc, 0)
        last_option = ("      --retry N             try again, up to N times more, a transfer that\n"
                       "                            failed in a way that may pass (no connection, a\n"
                       "                            broken one, a time-out, HTTP 5xx or 429), after\n"
                       "                            1, 2, 4, ... seconds\n")
        self.assertText(self.splitBanner(result)[-len(last_option + said):], last_option + said)


class VersionTest(harness.BlackBoxCase):

    def test_version_tells_the_server_the_transport_the_release_key_and_the_build(self):
        result = self.run_program("--version")
        self.assertEqual((result.rc, result.out, result.stderr), (0, harness.version_text(), b""))


# --------------------------------------------------------------------------
# The signed manifest


class SignedManifestTest(SecureCase):
    NEEDS_SIGNATURE = True

    def assertNotRead(self, wd, message):
        """A run in wd, whose kelvo.dat is harness.OLD, ends with message and
        reads nothing of the manifest: no password asked, no release fetched, no state kept."""
        self.access_log.write_text("")
        result = self.run_program(cwd=wd, stdin=self.PASSWORD.encode() + b"\n")
        self.assertRun(result, 1, refused(message))
        self.assertFiles({"kelvo.dat": harness.OLD}, wd)
        self.assertEqual(self.requested(), [GET(harness.MANIFEST_PATH), GET(SIGNATURE_PATH)])

    def test_a_current_signed_manifest_is_read_and_its_expiry_kept_in_a_private_file(self):
        release = self.outdated("kelvo.dat", harness.payload(30000, 1))
        expires = in_days(20)
        self.publish_signed(harness.PASSWORD_SECTION, release, expires=expires)
        result = self.run_with_password()
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(release))
        self.assertHoldsAndState(self.wd, release.payload, self.published_state(expires))
        self.assertEqual(stat.S_IMODE(state_path(self.wd).stat().st_mode), 0o600)
        self.assertEqual(self.requested(), [GET(harness.MANIFEST_PATH), GET(SIGNATURE_PATH), GET(release.path)])

        # With -C the state is the named folder's, not the starting folder's.
        elsewhere = harness.Workdir()
        self.addCleanup(elsewhere.cleanup)
        self.publish_signed(harness.PASSWORD_SECTION, release, expires=expires + DAY)
        result = self.run_with_password("-C", str(self.wd.path), cwd=elsewhere)
        self.assertRun(result, 0, CONNECTING + CHECKING + "  kelvo.dat (game data): already up to date (2.0)\n\n")
        self.assertEqual(self.state(), self.published_state(expires + DAY))
        self.assertEqual(elsewhere.files(), [])

    def test_a_manifest_without_a_current_matching_signature_is_not_read(self):
        """Nothing of it is read: no password asked, no file compared, no release fetched."""
        other_private = self.tmp / "other.pem"
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", other_private)
        now = time.time()
        too_far = in_days(400)

        def unsigned(folder):
            (folder / "update.ini.sig").unlink()

        def of_other_bytes(folder):
            other = harness.manifest(harness.Release("other.dat", b"other"))
            (folder / "update.ini.sig").write_bytes(signature_file(other, in_days(20)))

        def byte_changed(folder):
            text = (folder / "update.ini").read_bytes()
            (folder / "update.ini").write_bytes(text.replace(b"version=2.0", b"version=2.1"))

        def expired(folder):
            (folder / "update.ini.sig").write_bytes(
                signature_file((folder / "update.ini").read_bytes(), int(now) - DAY))

        def ahead(folder):
            (folder / "update.ini.sig").write_bytes(signature_file((folder / "update.ini").read_bytes(), too_far))

        def other_key(folder):
            (folder / "update.ini.sig").write_bytes(
                signature_file((folder / "update.ini").read_bytes(), in_days(20), other_private))

        def malformed(folder):
            good = (folder / "update.ini.sig").read_bytes()
            (folder / "update.ini.sig").write_bytes(good.replace(b"\n", b"\r\n"))

        yesterday = expiry_text(int(now) - DAY)
        cases = [
            ("missing", unsigned, "Error: the manifest's signature is missing (HTTP 404 for update.ini.sig)."),
            ("signature of other bytes", of_other_bytes,
             "Error: the manifest's signature does not match the manifest."),
            ("one byte of the manifest changed", byte_changed,
             "Error: the manifest's signature does not match the manifest."),
            ("made with another key", other_key, "Error: the manifest's signature does not match the manifest."),
            ("expired", expired, "Error: the manifest's signature expired on %s." % yesterday),
            ("expiry more than a year ahead", ahead,
             "Error: the manifest's signature expires on %s, more than a year ahead." % expiry_text(too_far)),
            ("not in the file's form", malformed,
             "Error: the manifest's signature is malformed (update.ini.sig is not an expiry and a signature "
             "line)."),
        ]
        for what, damage, message in cases:
            with self.subTest(what):
                wd = harness.Workdir()
                self.addCleanup(wd.cleanup)
                release = self.outdated("kelvo.dat", harness.payload(3000, 2), wd=wd)
                self.publish_signed(harness.PASSWORD_SECTION, release)
                damage(self.folder)
                self.assertNotRead(wd, message)

    def test_an_older_manifest_than_the_one_accepted_last_is_refused_as_a_rollback(self):
        old_release = harness.Release("kelvo.dat", b"version 1 with a hole\n", "1.0", "game data")
        new_release = harness.Release("kelvo.dat", b"version 2, mended\n", "2.0", "game data")
        self.wd.write("kelvo.dat", old_release.payload)
        newer = in_days(20)
        self.publish_signed(harness.PASSWORD_SECTION, new_release, expires=newer, serial=2)
        result = self.run_with_password()
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(new_release))
        accepted = self.published_state(newer)

        # What a man in the middle kept from before: validly signed, but older.
        self.publish_signed(harness.PASSWORD_SECTION, old_release, expires=in_days(10), serial=1)
        result = self.run_with_password()
        self.assertRun(result, 1, refused(
            "Error: the manifest expires before the one accepted last (%s); refusing a rollback."
            % expiry_text(newer)))
        self.assertHoldsAndState(self.wd, new_release.payload, accepted)

        # The same manifest again, and the same signed to a later expiry, are read; the later one is kept.
        for expires in (newer, newer + DAY):
            self.publish_signed(harness.PASSWORD_SECTION, new_release, expires=expires, serial=2)
            result = self.run_with_password()
            self.assertRun(result, 0, CONNECTING + CHECKING + "  kelvo.dat (game data): already up to date (2.0)\n\n")
            self.assertEqual(self.state(), self.published_state(expires))

        # Deleting the state file is how an administrator accepts any current manifest again.
        state_path(self.wd).unlink()
        self.publish_signed(harness.PASSWORD_SECTION, old_release, expires=in_days(10), serial=1)
        result = self.run_with_password()
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(old_release))

    def test_an_older_serial_is_refused_after_every_entry_but_the_installed_file_is_removed(self):
        """What the folder's other users can remove protects nothing: nothing of it is the state."""
        old_release = harness.Release("kelvo.dat", b"version 1\n", "1.0", "game data")
        new_release = harness.Release("kelvo.dat", b"version 2\n", "2.0", "game data")
        self.wd.write("kelvo.dat", old_release.payload)
        self.wd.path.chmod(0o777)
        expires = in_days(20)
        self.publish_signed(harness.PASSWORD_SECTION, new_release, expires=expires, serial=2)
        self.assertRun(self.run_with_password(), 0, CONNECTING + CHECKING + harness.installed_report(new_release))
        for entry in self.wd.path.iterdir():
            if entry.name != "kelvo.dat":
                shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
        self.publish_signed(harness.PASSWORD_SECTION, old_release, expires=expires + DAY, serial=1)
        result = self.run_with_password()
        self.assertRun(result, 1, refused(
            "Error: the manifest's serial 1 is lower than that of the one accepted last (2); refusing a rollback."))
        self.assertFiles({"kelvo.dat": new_release.payload})

    def test_the_older_updaters_state_file_of_the_runs_own_user_is_taken_over_once(self):
        old_release = harness.Release("kelvo.dat", b"version 1\n", "1.0", "game data")
        new_release = harness.Release("kelvo.dat", b"version 2\n", "2.0", "game data")
        expires = in_days(20)

        def older(serial, seconds):
            return b"expires: %s\nserial: %d\nsha256: %s\n" % (expiry_text(seconds).encode(), serial, b"ab" * 32)

        lower = "Error: the manifest's serial 4 is lower than that of the one accepted last (%d); refusing a rollback."
        # what the older file holds, its owner and mode, the private state
        # before (serial, expiry; None: none), the run's arguments, what it
        # says, whether the older file is taken over, the private state after
        # (the older one's text, or the served manifest's)
        rows = [
            ("the older file's serial above the served one", older(5, expires), 0, 0o600, None, [],
             refused(lower % 5), True, "older"),
            ("the older file's serial and expiry win against the private state's", older(5, expires + DAY), 0,
             0o644, (3, expires), [], refused(lower % 5), True, "older"),
            ("the private state's serial wins against the older file's", older(2, expires), 0, 0o600,
             (6, expires), [], refused(lower % 6), True, "private"),
            ("the older file under --check", older(5, expires), 0, 0o600, None, ["--check"], refused(lower % 5),
             False, None),
            ("another user's older file", older(5, expires), 65534, 0o600, None, [],
             CONNECTING + CHECKING + harness.installed_report(old_release), False, "served"),
            ("an older file that others may write", older(5, expires), 0, 0o666, None, [],
             CONNECTING + CHECKING + harness.installed_report(old_release), False, "served"),
        ]
        for what, text, owner, mode, private, args, output, taken, after in rows:
            with self.subTest(what):
                if owner != 0 and os.geteuid() != 0:
                    self.skipTest("a file of another user needs root")
                wd = harness.Workdir()
                self.addCleanup(wd.cleanup)
                wd.write("kelvo.dat", new_release.payload)
                if private is not None:
                    # A manifest accepted here already, by this updater.
                    self.publish_signed(harness.PASSWORD_SECTION, new_release, expires=private[1],
                                        serial=private[0])
                    self.assertRun(self.run_with_password(cwd=wd), 0, CONNECTING + CHECKING
                                   + "  kelvo.dat (game data): already up to date (2.0)\n\n")
                    private_text = self.state(wd)
                else:
                    private_text = None
                old = wd.write(OLD_STATE, text)
                os.chown(old, owner, owner)
                old.chmod(mode)
                self.publish_signed(harness.PASSWORD_SECTION, old_release, expires=expires + DAY, serial=4)
                served = self.published_state(expires + DAY)
                result = self.run_with_password(*args, cwd=wd)
                self.assertRun(result, 1 if "Error:" in output else 0, output)
                self.assertEqual(old.exists(), not taken, "%s: the older file stays" % what)
                kept = {"older": text, "private": private_text, "served": served, None: private_text}[after]
                self.assertEqual(self.state(wd), kept, "%s: the private state" % what)
                if taken:
                    # Once: the state is the private one now, with nothing left in the folder.
                    self.assertRun(self.run_with_password(cwd=wd), 1, output)
                    self.assertEqual(self.state(wd), kept, "%s: the private state after a second run" % what)
    def test_under_the_same_expiry_an_older_serial_or_other_bytes_of_the_same_serial_are_refused(self):
        """Manifests signed on one day share their expiry: the serial tells them apart."""
        old_release = harness.Release("kelvo.dat", b"version 1.1\n", "1.1", "game data")
        new_release = harness.Release("kelvo.dat", b"version 1.2\n", "1.2", "game data")
        expires = in_days(30)
        up_to_date = CONNECTING + CHECKING + "  kelvo.dat (game data): already up to date (1.2)\n\n"
        # (what is served after 1.2 under serial 5, its release, serial, expiry, status, output)
        cases = [
            ("the older manifest of the same day", old_release, 4, expires, 1, refused(
                "Error: the manifest's serial 4 is lower than that of the one accepted last (5); "
                "refusing a rollback.")),
            ("an older serial signed again to a later expiry", old_release, 4, expires + DAY, 1, refused(
                "Error: the manifest's serial 4 is lower than that of the one accepted last (5); "
                "refusing a rollback.")),
            ("the same serial with other bytes", old_release, 5, expires, 1, refused(
                "Error: the manifest has the serial of the one accepted last (5) but other bytes; refusing it.")),
            ("the same serial with other bytes and a later expiry", old_release, 5, expires + DAY, 1, refused(
                "Error: the manifest has the serial of the one accepted last (5) but other bytes; refusing it.")),
            ("the same serial and the same bytes", new_release, 5, expires, 0, up_to_date),
            ("a higher serial, the publisher's going back", old_release, 6, expires, 0,
             CONNECTING + CHECKING + harness.installed_report(old_release)),
        ]
        for what, release, serial, served_expiry, status, output in cases:
            with self.subTest(what):
                wd = harness.Workdir()
                self.addCleanup(wd.cleanup)
                wd.write("kelvo.dat", old_release.payload)
                self.publish_signed(harness.PASSWORD_SECTION, new_release, expires=expires, serial=5)
                self.assertRun(self.run_with_password(cwd=wd), 0,
                               CONNECTING + CHECKING + harness.installed_report(new_release))
                accepted = self.published_state(expires)

                self.publish_signed(harness.PASSWORD_SECTION, release, expires=served_expiry, serial=serial)
                self.access_log.write_text("")
                result = self.run_with_password(cwd=wd)
                self.assertRun(result, status, output)
                if status == 0:
                    self.assertEqual(self.state(wd), self.published_state(served_expiry))
                else:
                    self.assertHoldsAndState(wd, new_release.payload, accepted)
                    self.assertEqual(self.requested(), [GET(harness.MANIFEST_PATH), GET(SIGNATURE_PATH)])

    def test_a_signed_manifest_without_one_good_serial_line_is_not_read(self):
        cases = [
            ("no serial line", NO_SERIAL, "Error: the signed manifest has no serial line; refusing it."),
            ("a serial that is no number", b"5a", "Error: the signed manifest's serial line is malformed; refusing it."),
            ("a serial of 20 digits", b"1" * 20,
             "Error: the signed manifest's serial line is malformed; refusing it."),
            ("two serial lines", b"5\nserial=6",
             "Error: the signed manifest's serial line is malformed; refusing it."),
        ]
        for what, serial, message in cases:
            with self.subTest(what):
                wd = harness.Workdir()
                self.addCleanup(wd.cleanup)
                release = self.outdated("kelvo.dat", harness.payload(3000, 5), wd=wd)
                self.publish_signed(harness.PASSWORD_SECTION, release, serial=serial)
                self.assertNotRead(wd, message)

    def test_a_state_file_of_the_expiry_alone_keeps_its_protection_until_replaced(self):
        """What an updater from before serials kept: the expiry that it accepted last."""
        old_release = harness.Release("kelvo.dat", b"version 1.1\n", "1.1", "game data")
        new_release = harness.Release("kelvo.dat", b"version 1.2\n", "1.2", "game data")
        kept = in_days(20)
        older_form = expiry_text(kept).encode() + b"\n"
        self.wd.write("kelvo.dat", old_release.payload)
        state_path(self.wd).parent.mkdir(mode=0o700)
        state_path(self.wd).write_bytes(older_form)

        self.publish_signed(harness.PASSWORD_SECTION, new_release, expires=kept - DAY, serial=9)
        result = self.run_with_password()
        self.assertRun(result, 1, refused(
            "Error: the manifest expires before the one accepted last (%s); refusing a rollback." % expiry_text(kept)))
        self.assertHoldsAndState(self.wd, old_release.payload, older_form)

        # A comparison leaves the older form as it is.
        self.publish_signed(harness.PASSWORD_SECTION, new_release, expires=kept, serial=3)
        self.assertRun(self.run_with_password("--check"), 2,
                       CONNECTING + CHECKING + "  kelvo.dat (game data): old, latest version is 1.2\n\n")
        self.assertEqual(self.state(), older_form)

        # The same expiry is all that the older form can hold against a manifest: it is
        # read, and the state file takes today's form, which refuses the lower serial.
        result = self.run_with_password()
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(new_release))
        accepted = self.published_state(kept)
        self.assertEqual(self.state(), accepted)
        self.publish_signed(harness.PASSWORD_SECTION, old_release, expires=kept, serial=2)
        result = self.run_with_password()
        self.assertRun(result, 1, refused(
            "Error: the manifest's serial 2 is lower than that of the one accepted last (3); refusing a rollback."))
        self.assertHoldsAndState(self.wd, new_release.payload, accepted)

    def test_check_mode_verifies_the_manifest_and_records_nothing(self):
        release = self.outdated("kelvo.dat", harness.payload(3000, 3))
        self.publish_signed(release)
        result = self.run_program("--quiet", "--check")
        self.assertRun(result, 2, CONNECTING + CHECKING
                       + "  kelvo.dat (game data): old, latest version is 2.0\n\n")
        self.assertFiles({"kelvo.dat": harness.OLD}, self.wd)
        yesterday = in_days(-1)
        (self.folder / "update.ini.sig").write_bytes(
            signature_file((self.folder / "update.ini").read_bytes(), yesterday))
        result = self.run_program("--quiet", "--check")
        self.assertRun(result, 1, refused("Error: the manifest's signature expired on %s."
                                          % expiry_text(yesterday)))

    def test_a_state_file_that_cannot_be_read_or_written_ends_the_run_before_any_file(self):
        def spoiled(how, name=STATE):
            def spoil(wd):
                path = state_path(wd).with_name(name)
                path.parent.mkdir(mode=0o700)
                how(path)
            return spoil

        not_private = "not a file of this user's own that only it may write"
        cases = [
            ("the state file is a folder", spoiled(Path.mkdir), "Error: Cannot read %%s (%s)." % not_private),
            ("the state file is a link", spoiled(lambda path: path.symlink_to("/etc/hostname")),
             "Error: Cannot read %%s (%s)." % not_private),
            ("others may write the state file",
             spoiled(lambda path: (path.write_bytes(b""), path.chmod(0o666))),
             "Error: Cannot read %%s (%s)." % not_private),
            ("the state file holds no time", spoiled(lambda path: path.write_bytes(b"tomorrow\n")),
             "Error: %s holds no expiry time; delete it to accept any valid signed manifest."),
            ("its temporary file cannot be made", spoiled(Path.mkdir, STATE + ".tmp"),
             "Error: Cannot record the manifest's expiry in %s (File exists)."),
        ]
        for what, spoil, message in cases:
            with self.subTest(what):
                wd = harness.Workdir()
                self.addCleanup(wd.cleanup)
                release = self.outdated("kelvo.dat", harness.payload(3000, 4), wd=wd)
                self.publish_signed(release)
                spoil(wd)
                before = folder_contents(wd)
                result = self.run_program("--quiet", cwd=wd)
                self.assertRun(result, 1, refused(message % state_path(wd)))
                self.assertEqual(folder_contents(wd), before, "the folder changed")

    def test_an_entry_that_names_the_older_state_file_is_refused(self):
        self.wd.write(OLD_STATE, expiry_text(in_days(1)).encode() + b"\n")
        expires = in_days(20)
        hostile = [harness.Release(name, expiry_text(in_days(300)).encode() + b"\n", "9", "state")
                   for name in (OLD_STATE, "./" + OLD_STATE, OLD_STATE + ".tmp")]
        self.wd.write(OLD_STATE + ".tmp", b"")
        self.publish_signed(*hostile, expires=expires)
        result = self.run_program("--quiet")
        self.assertRun(result, 0, CONNECTING + CHECKING + "".join(
            "  %s (state): refused, the name is the updater's own manifest state file\n\n" % release.name
            for release in hostile))
        self.assertEqual(self.state(), self.published_state(expires))
        self.assertFiles({OLD_STATE + ".tmp": b""})  # the older state taken over, and gone


# --------------------------------------------------------------------------
# Releases bound by the signed manifest's sha256= and size= lines


class TlsUpdateServer(harness.UpdateServer):
    """The harness's scripted server, over TLS with the certificate (PEM, key)."""

    def __init__(self, certificate):
        super().__init__()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(*certificate)

    def _serve(self, sock, serial):
        try:
            sock.settimeout(harness.MAX_WAIT)
            tls = self.context.wrap_socket(sock, server_side=True)
            tls.settimeout(None)
        except (OSError, ssl.SSLError):
            sock.close()  # a client that gave up during the handshake
            return
        with self._cond:
            self._sockets.discard(sock)
            self._sockets.add(tls)
        super()._serve(tls, serial)
        # A client that hangs up inside TLS, as ECONNRESET is one outside it.
        with self._cond:
            self.errors[:] = [error for error in self.errors if not isinstance(error, ssl.SSLEOFError)]


class BoundReleaseTest(harness.BlackBoxCase):
    """In the signed build a release is installed only when its content has the
    SHA-256 that the manifest lists, and no download or decompression goes past
    the sizes that it lists, nor takes longer than they allow."""

    def setUp(self):
        if not SIGNED:
            self.skipTest("this build does not verify the manifest (KELVO_MANIFEST_SIGNATURE is OFF)")
        if SCHEME == "https" and not BUILD_CA:
            self.skipTest("an https build without KELVO_UPDATE_CA trusts no CA that the tests can sign with")
        super().setUp()
        self.serials = itertools.count(1)

    def serve_signed(self, release, *replies, env=None, head="", tail="", routes=(), args=()):
        """One run (with args) while a server gives the signed manifest that lists
        the release (its section bound, between head and tail) and answers for
        the release with replies (default: its gzip body), and for routes.
        Returns the result and the server."""
        text = with_serial(head.encode() + harness.manifest(release, bound=True) + tail.encode(),
                           next(self.serials))
        server = TlsUpdateServer(certificates().pair("good")) if SCHEME == "https" else harness.UpdateServer()
        server.serve_manifest(text)
        server.route(SIGNATURE_PATH, harness.Reply(body=signature_file(text, in_days(20))))
        server.route(release.path, *(replies or [harness.Reply(body=release.gz)]))
        for path, reply in routes:
            server.route(path, reply)
        with server:
            result = self.run_program("--quiet", *args, env=env)
        self.assertEqual(server.errors, [])
        return result, server

    def assertHolds(self, content):
        """The folder holds the file with content, and the manifest's state beside it."""
        self.assertFiles({"kelvo.dat": content})
        self.assertIsNotNone(accepted_state(self.wd))

    def test_a_section_without_a_well_formed_sha256_or_size_line_fetches_nothing(self):
        content = harness.payload(20000, 11)
        digest = harness.sha256_hex(content)
        sizes = "size=%d %d\n" % (len(harness.gzip_bytes(content)), len(content))
        cases = [
            ("no sha256= line", sizes, "The manifest gives no sha256= line for this release."),
            ("an upper-case SHA-256", "sha256=%s\n%s" % (digest.upper(), sizes),
             "The manifest's sha256= line for this release is malformed."),
            ("two sha256= lines", "sha256=%s\nsha256=%s\n%s" % (digest, digest, sizes),
             "The manifest's sha256= line for this release is malformed."),
            ("no size= line", "sha256=%s\n" % digest, "The manifest gives no size= line for this release."),
            ("one size", "sha256=%s\nsize=%d\n" % (digest, len(content)),
             "The manifest's size= line for this release is malformed."),
            ("a line before the signature's is not the section's",
             "", "The manifest gives no sha256= line for this release."),
        ]
        for what, lines, message in cases:
            with self.subTest(what), self.fresh_folder():
                release = self.outdated("kelvo.dat", content)
                release.binding = lines
                if not lines:
                    release.description = "game data\nsha256=%s\n%s" % (digest, sizes.rstrip("\n"))
                result, server = self.serve_signed(release)
                self.assertRun(result, 0, CONNECTING + CHECKING + "  kelvo.dat (%s): old, latest version is 2.0\n"
                               "    ERROR: %s\n\n" % (release.description.split("\n")[0], message))
                self.assertHolds(harness.OLD)
                self.assertEqual(server.requests_for(release.path), [])

    def test_a_signed_release_whose_content_is_not_the_listed_sha256_is_not_installed(self):
        """Its SHA-1 and RSA signature are right: only the SHA-256 line tells."""
        release = self.outdated("kelvo.dat", harness.payload(30000, 12))
        release.binding = "sha256=%s\nsize=%d %d\n" % (harness.sha256_hex(b"another release"), len(release.gz),
                                                         len(release.payload))
        result, server = self.serve_signed(release)
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.outdated_report(release)
                       + "    Downloaded %d bytes (#KB/sec), inflated to %d bytes.\n" % (len(release.gz),
                                                                                       len(release.payload))
                       + "    Verifying... ERROR: The release's SHA-256 does not match the manifest.\n\n")
        self.assertHolds(harness.OLD)
        self.assertEqual(len(server.requests_for(release.path)), 1)

    def test_a_release_or_content_that_is_not_its_listed_size_is_not_installed(self):
        """Exactly at its sizes it is installed; a byte more or less of either fails."""
        content = harness.payload(25000, 13)
        gz = harness.gzip_bytes(content)
        name = "kelvo.dat.tmp.gz"
        # (what, listed sizes, the report after the downloading line's dots, bytes that the dots stand for)
        cases = [
            ("exactly its sizes", (len(gz), len(content)),
             "    Downloaded %d bytes (#KB/sec), inflated to %d bytes.\n"
             "    Verifying... Digital signature is VALID.\n" % (len(gz), len(content)), len(gz)),
            ("the release a byte longer than listed", (len(gz) - 1, len(content)),
             "    Download failed, the server sends more than the %d bytes that the manifest gives.\n"
             % (len(gz) - 1), 0),
            ("the release a byte shorter than listed", (len(gz) + 1, len(content)),
             "    Download failed, %d bytes instead of the %d that the manifest gives.\n" % (len(gz), len(gz) + 1),
             len(gz)),
            ("the content a byte longer than listed", (len(gz), len(content) - 1),
             "    ERROR: '%s' decompresses to more than the %d bytes that the manifest gives.\n"
             % (name, len(content) - 1), len(gz)),
            ("the content a byte shorter than listed", (len(gz), len(content) + 1),
             "    ERROR: '%s' decompresses to %d bytes, not the %d that the manifest gives.\n"
             % (name, len(content), len(content) + 1), len(gz)),
        ]
        for what, (gz_bytes, content_bytes), report, received in cases:
            with self.subTest(what), self.fresh_folder():
                release = self.outdated("kelvo.dat", content)
                release.binding = "sha256=%s\nsize=%d %d\n" % (harness.sha256_hex(content), gz_bytes, content_bytes)
                result, server = self.serve_signed(release)
                self.assertRun(result, 0, CONNECTING + CHECKING + harness.outdated_report(release, received)
                               + report + "\n")
                self.assertHolds(content if what == "exactly its sizes" else harness.OLD)

    def test_an_endless_release_or_one_that_decompresses_without_end_stops_at_its_listed_size(self):
        """On a small file system of its own, which neither fills."""
        endless = self.outdated("kelvo.dat", harness.payload(30000, 14), wd=harness.Workdir())
        bomb = self.outdated("kelvo.dat", harness.compressible(64 << 20, 15), wd=harness.Workdir())
        listed_content = 100000
        # (what, release, its sizes as listed, the server's reply, the line that ends the download)
        cases = [
            ("the server sends the release again and again", endless, (len(endless.gz), len(endless.payload)),
             harness.Reply(body=endless.gz, framing="chunked", endless=True),
             "    Download failed, the server sends more than the %d bytes that the manifest gives.\n"
             % len(endless.gz)),
            ("the same without a chunked framing", endless, (len(endless.gz), len(endless.payload)),
             harness.Reply(body=endless.gz, framing="close", endless=True),
             "    Download failed, the server sends more than the %d bytes that the manifest gives.\n"
             % len(endless.gz)),
            ("a few bytes that decompress to 64 MiB", bomb, (len(bomb.gz), listed_content),
             harness.Reply(body=bomb.gz),
             "    ERROR: 'kelvo.dat.tmp.gz' decompresses to more than the %d bytes that the manifest gives.\n"
             % listed_content),
        ]
        tmpfs = 8 << 20 if harness.can_mount() else None
        for what, release, (gz_bytes, content_bytes), reply, failure in cases:
            with self.subTest(what), self.fresh_folder(tmpfs):
                self.wd.write("kelvo.dat", harness.OLD)
                release.binding = "sha256=%s\nsize=%d %d\n" % (harness.sha256_hex(release.payload), gz_bytes,
                                                                 content_bytes)
                result, server = self.serve_signed(release, reply)
                # The dots stand for what arrived before the piece that went past the size.
                shown = re.fullmatch(re.escape(CONNECTING + CHECKING + "  kelvo.dat (game data): old, latest version "
                                               "is 2.0\n    Downloading kelvo.dat 2.0") + r"(\.*)\n"
                                     + re.escape(failure + "\n"), self.splitBanner(result))
                self.assertIsNotNone(shown, result.out)
                self.assertLessEqual(len(shown.group(1)), len(harness.dots(gz_bytes)))
                self.assertEqual(result.rc, 0)
                self.assertHolds(harness.OLD)

    def test_a_trickling_release_ends_when_the_time_that_its_size_allows_is_over(self):
        release = self.outdated("kelvo.dat", harness.payload(3000, 16))
        allowed = 2
        trickle = harness.Reply(body=release.gz, pieces=[100] * (len(release.gz) // 100), delay=0.5)
        result, server = self.serve_signed(release, trickle,
                                           env=harness.clean_environ(KELVO_TEST_ALLOWED_SECONDS=str(allowed)))
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.outdated_report(release, 1)
                       + "    Download failed, it takes longer than the %d seconds that its size allows.\n\n"
                       % allowed)
        self.assertHolds(harness.OLD)


    def test_a_delta_is_held_to_the_time_that_its_size_allows(self):
        if harness.ZSTD is None:
            self.skipTest("the zstd program, which makes the deltas, is not installed")
        base = harness.payload(60000, 17)
        release = harness.Release("kelvo.dat", harness.edited(base, "new stretch"), "2.0", "game data")
        delta = harness.zstd_delta(base, release.payload)
        listed = harness.delta_line(harness.sha1_hex(base), len(delta), len(release.payload))
        allowed = 2
        env = harness.clean_environ(KELVO_TEST_ALLOWED_SECONDS=str(allowed))
        # (what, how the server sends the delta, the lines after the entry's first)
        cases = [
            ("in time", harness.Reply(body=delta),
             harness.downloading(release, len(delta))
             + "    Downloaded delta %s-%s.zst (%d bytes, #KB/sec), decoded to %d bytes.\n"
             % (harness.sha1_hex(base), release.hash, len(delta), len(release.payload))
             + "    Verifying... Digital signature is VALID.\n"),
            ("trickling", harness.Reply(body=delta, pieces=[100] * (len(delta) // 100), delay=0.5),
             harness.downloading(release, 1)
             + "    Delta failed (it takes longer than the %d seconds that its size allows); downloading the "
               "full release.\n" % allowed + harness.full_lines(release)),
        ]
        for what, reply, lines in cases:
            with self.subTest(what), self.fresh_folder():
                self.wd.write("kelvo.dat", base)
                result, server = self.serve_signed(
                    release, head=harness.OBJECTS, tail=listed, env=env, args=["--deltas"],
                    routes=[(harness.delta_path(harness.sha1_hex(base), release), reply),
                            harness.object_route(release)])
                self.assertRun(result, 0, CONNECTING + CHECKING + harness.old_line(release) + lines + "\n")
                self.assertHolds(release.payload)


# --------------------------------------------------------------------------
# The kept manifest of --manifest-cache, which nginx answers with 304


def kept_parts(data):
    """The head's lines and the two bodies of a kept copy."""
    head, _, rest = data.partition(b"\n\n")
    lines = head.split(b"\n")
    size = int(next(line for line in lines if line.startswith(b"manifest-size: ")).split(b": ")[1])
    return lines, rest[:size], rest[size:]


def with_kept_signature(data, signature):
    """A kept copy whose signature is replaced, its size and digest made to agree."""
    lines, manifest, _ = kept_parts(data)
    fixed = {b"signature-size: ": str(len(signature)).encode(),
             b"signature-sha256: ": hashlib.sha256(signature).hexdigest().encode()}
    lines = [next((key + value for key, value in fixed.items() if line.startswith(key)), line)
             for line in lines]
    return b"\n".join(lines) + b"\n\n" + manifest + signature


class ManifestCacheTest(SecureCase):
    """nginx answers a question about a static file by itself."""

    def setUp(self):
        super().setUp()
        self.cache = self.tmp / "manifest.cache"

    def publish_any(self, *parts, expires=None):
        """The parts published as this build reads them: signed in a signed build."""
        if SIGNED:
            return self.publish_signed(*parts, expires=expires)
        return self.publish(*parts)

    def answered(self):
        """(request, status) of each request nginx served since the last call."""
        served = [(request, status) for user, request, status, agent in self.logged()]
        self.access_log.write_text("")
        return served

    def run_cached(self, cwd=None):
        return self.run_with_password("--manifest-cache", str(self.cache), cwd=cwd)

    def manifest_answers(self, status):
        return [(GET(harness.MANIFEST_PATH), status)] + ([(GET(SIGNATURE_PATH), status)] if SIGNED else [])

    def test_an_unchanged_manifest_is_asked_for_answered_304_and_read_from_the_kept_copy(self):
        release = self.outdated("kelvo.dat", harness.payload(30000, 5))
        expires = in_days(20)
        self.publish_any(harness.PASSWORD_SECTION, release, expires=expires)
        self.assertRun(self.run_cached(), 0, CONNECTING + CHECKING + harness.installed_report(release))
        self.assertEqual(self.answered(), self.manifest_answers(200) + [(GET(release.path), 200)])
        kept = self.cache.read_bytes()
        _, manifest, signature = kept_parts(kept)
        self.assertEqual(manifest, (self.folder / "update.ini").read_bytes())
        self.assertEqual(signature, (self.folder / "update.ini.sig").read_bytes() if SIGNED else b"")

        # The kept copy is read (the password section asked and answered, the
        # file compared); in a signed build its signature was checked again.
        self.assertRun(self.run_cached(), 0, CONNECTING + CHECKING
                       + "  kelvo.dat (game data): already up to date (2.0)\n\n")
        self.assertEqual(self.answered(), self.manifest_answers(304))
        self.assertEqual(self.cache.read_bytes(), kept)
        if SIGNED:
            self.assertEqual(self.state(), self.published_state(expires))

        # A new release: the new manifest is fetched, read and kept.
        newer = harness.Release("kelvo.dat", harness.payload(20000, 6), "2.1", "game data")
        self.publish_any(harness.PASSWORD_SECTION, newer, expires=expires + DAY)
        # nginx's validators are the file's time to the second and its size,
        # which this manifest shares with the last one: it is dated later, as
        # a publication a second later would be.
        later = time.time() + 2
        os.utime(self.folder / "update.ini", (later, later))
        self.assertRun(self.run_cached(), 0, CONNECTING + CHECKING + harness.installed_report(newer))
        self.assertEqual(self.answered(), self.manifest_answers(200) + [(GET(newer.path), 200)])
        self.assertEqual(kept_parts(self.cache.read_bytes())[1], (self.folder / "update.ini").read_bytes())

    def test_a_kept_copy_is_checked_as_a_fresh_one_and_refused_the_same(self):
        if not SIGNED:
            self.skipTest("this build does not verify the manifest (KELVO_MANIFEST_SIGNATURE is OFF)")

        def expired(expires):
            # The kept signature expires between the runs; the server still has it.
            while time.time() < expires + 1:
                time.sleep(0.2)

        def of_other_bytes(expires):
            other = harness.manifest(harness.Release("other.dat", b"other"))
            self.cache.write_bytes(with_kept_signature(self.cache.read_bytes(),
                                                       signature_file(other, expires)))

        rows = [
            ("expired while kept", 2, expired, "Error: the manifest's signature expired on %s."),
            ("a kept signature of other bytes", DAY, of_other_bytes,
             "Error: the manifest's signature does not match the manifest."),
        ]
        for what, lasts, spoil, message in rows:
            with self.subTest(what):
                wd = harness.Workdir()
                self.addCleanup(wd.cleanup)
                if self.cache.exists():
                    self.cache.unlink()
                release = self.outdated("kelvo.dat", harness.payload(3000, 7), wd=wd)
                expires = int(time.time()) + lasts
                self.publish_signed(harness.PASSWORD_SECTION, release, expires=expires)
                self.answered()
                self.assertRun(self.run_cached(cwd=wd), 0,
                               CONNECTING + CHECKING + harness.installed_report(release))
                spoil(expires)
                self.answered()
                result = self.run_cached(cwd=wd)
                self.assertRun(result, 1, refused(message.replace("%s", expiry_text(expires))))
                self.assertEqual(self.answered(), self.manifest_answers(304))


def folder_contents(wd):
    """{name: (kind, bytes)} of everything in the folder."""
    found = {}
    for path in sorted(wd.path.rglob("*")):
        found[str(path.relative_to(wd.path))] = ("link", os.readlink(path)) if path.is_symlink() else (
            "dir", None) if path.is_dir() else ("file", path.read_bytes())
    return found


# --------------------------------------------------------------------------
# TLS


class TlsTest(SecureCase):
    NEEDS_HTTPS = True

    def test_a_verified_server_takes_the_password_inside_tls_and_serves_the_release(self):
        release = self.outdated("kelvo.dat", harness.payload(30000, 5))
        self.publish_signed(harness.PASSWORD_SECTION, release)
        result = self.run_program(stdin=self.PASSWORD.encode() + b"\n")
        self.assertReportWithPassword(result, CONNECTING + CHECKING + "Password: "
                                      + harness.installed_report(release) + PROMPT)
        self.assertFiles({"kelvo.dat": release.payload}, self.wd)
        self.assertEqual(self.state() is not None, SIGNED, "the manifest's state kept")
        signature = [("-", GET(SIGNATURE_PATH), 200, harness.USER_AGENT)] if SIGNED else []
        self.assertEqual(self.logged(), [("-", GET(harness.MANIFEST_PATH), 200, harness.USER_AGENT)] + signature
                         + [("Update", GET(release.path), 200, harness.USER_AGENT)])


class ProxyTunnelTest(SecureCase):
    """tinyproxy in front of nginx: an https build asks it for a tunnel, and
    TLS runs end to end inside it."""
    NEEDS_HTTPS = True

    def test_the_proxy_is_asked_for_a_tunnel_and_sees_no_request_inside_it(self):
        tinyproxy = harness.find_program("tinyproxy")
        if tinyproxy is None:
            self.skipTest("tinyproxy is not installed (scripts/install-deps.sh --test installs it)")
        port = harness.free_loopback_port()
        config = self.tmp / "tinyproxy.conf"
        config.write_text(harness.TINYPROXY_CONFIG % {"dir": self.tmp, "port": port, "via": "kelvo-test-proxy"}
                          + "ConnectPort %d\n" % harness.update_host()[1])
        self.start_peer("tinyproxy", [tinyproxy, "-d", "-c", str(config)], port, self.tmp / "tinyproxy.out")
        release = self.outdated("kelvo.dat", harness.payload(12000, 9))
        self.publish_signed(harness.PASSWORD_SECTION, release)
        result = self.run_with_password("--proxy", "127.0.0.1:%d" % port)
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(release))
        logged = re.findall(r"Request \(file descriptor \d+\): (.*)",
                            (self.tmp / "tinyproxy.log").read_text(errors="replace"))
        # One tunnel for the run: the manifest, its signature and the releases share it.
        tunnel = "CONNECT %s HTTP/1.1" % harness.update_authority()
        self.assertEqual(logged, [tunnel])
        self.assertEqual(len(self.logged()), 3 if SIGNED else 2, "nginx saw other requests")


class RefusedCertificateCase(SecureCase):
    """nginx with a certificate that this build must not accept."""
    NEEDS_HTTPS = True

    def assertRefused(self, code, cause=None, **run_args):
        """The run ends with the connection error of code; with --verbose,
        the library's cause (unless None) follows under that line."""
        release = self.outdated("kelvo.dat", harness.payload(3000, 6))
        self.publish_signed(release)
        result = self.run_program("--quiet", **run_args)
        self.assertRun(result, 1, CONNECTING + harness.connect_error(code))
        if cause is not None:
            result = self.run_program("--quiet", "-v", **run_args)
            self.assertRun(result, 1, CONNECTING + harness.connect_error(code) + "      Reason: %s\n" % cause)
        self.assertFiles({"kelvo.dat": harness.OLD}, self.wd)
        self.assertEqual(self.logged(), [], "a request reached the server")


# CURLE_PEER_FAILED_VERIFICATION: libcurl's code for each of these.
PEER_FAILED_VERIFICATION = 60


class WrongHostNameTest(RefusedCertificateCase):
    CERTIFICATE = "wrong-host"

    def test_a_certificate_for_another_host_name_is_a_connection_error(self):
        self.assertRefused(PEER_FAILED_VERIFICATION, "SSL: no alternative certificate subject name matches "
                           "target host name '%s'" % harness.update_authority().rsplit(":", 1)[0])


class ExpiredCertificateTest(RefusedCertificateCase):
    CERTIFICATE = "expired"

    def test_an_expired_certificate_is_a_connection_error(self):
        self.assertRefused(PEER_FAILED_VERIFICATION, "SSL certificate problem: certificate has expired")


class UnknownCaTest(RefusedCertificateCase):
    CERTIFICATE = "other-ca"

    def test_a_certificate_from_a_ca_that_the_build_does_not_embed_is_a_connection_error(self):
        self.assertRefused(PEER_FAILED_VERIFICATION,
                           "SSL certificate problem: unable to get local issuer certificate")


class SystemStoreTest(RefusedCertificateCase):
    """The CA that signed the server's certificate stands in the system's
    store, which the library trusts by default, but the build embeds another:
    the run sees its own /etc/ssl/certs in a mount namespace of its own, and
    OpenSSL's and curl's variables name the same store."""
    CERTIFICATE = "other-ca"

    def system_store(self):
        """A folder laid out as /etc/ssl/certs, holding the other CA alone."""
        if os.geteuid() != 0 or harness.find_program("unshare") is None:
            self.skipTest("a store of its own for the run needs root and unshare(1)")
        if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
            self.skipTest("no mount namespace can be made here")
        store = self.tmp / "system-store"
        store.mkdir()
        pem = certificates().other_ca.read_bytes()
        (store / "ca-certificates.crt").write_bytes(pem)
        (store / (openssl("x509", "-noout", "-hash", data=pem).decode().strip() + ".0")).write_bytes(pem)
        return store

    # Runs what follows it with the folder that KELVO_STORE names as /etc/ssl/certs.
    IN_STORE = ["unshare", "--mount", "sh", "-c", 'mount --bind "$KELVO_STORE" /etc/ssl/certs && exec "$0" "$@"']

    def test_a_ca_of_the_systems_store_that_the_build_does_not_embed_is_a_connection_error(self):
        if not BUILD_CA:
            self.skipTest("a build without KELVO_UPDATE_CA trusts the system's store, and only it")
        store = self.system_store()
        names = {"KELVO_STORE": str(store), "SSL_CERT_FILE": str(store / "ca-certificates.crt"),
                 "SSL_CERT_DIR": str(store), "CURL_CA_BUNDLE": str(store / "ca-certificates.crt")}
        with harness.wrapped_binary(*self.IN_STORE):
            self.assertRefused(PEER_FAILED_VERIFICATION, env=harness.clean_environ(**names))
        # The same store is what the library trusts by its defaults: curl(1),
        # given no CA and none of the variables, takes the server's word.
        address = "https://%s%s" % (harness.update_authority(), harness.MANIFEST_PATH)
        fetched = subprocess.run(self.IN_STORE + ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", address],
                                 env=harness.clean_environ(KELVO_STORE=str(store)), capture_output=True)
        self.assertEqual(fetched.stdout, b"200", "curl did not trust the store: %r" % fetched.stderr)


class PlainServerTest(SecureCase):
    """nginx speaking plain HTTP where the build expects TLS: no fallback."""
    NEEDS_HTTPS = True

    def nginx_config(self, port):
        return harness.NGINX_CONFIG % {"dir": self.tmp, "port": port}

    def test_a_server_without_tls_is_a_connection_error_and_is_never_asked_in_plain_http(self):
        release = self.outdated("kelvo.dat", harness.payload(3000, 7))
        self.publish_signed(release)
        result = self.run_program("--quiet")
        # CURLE_SSL_CONNECT_ERROR: nginx answers the TLS hello with an HTTP error page.
        self.assertRun(result, 1, CONNECTING + harness.connect_error(35))
        self.assertFiles({"kelvo.dat": harness.OLD}, self.wd)
        self.assertNotIn(harness.MANIFEST_PATH, self.access_log.read_text())


# --------------------------------------------------------------------------
# A man in the middle


class Interceptor:
    """Listens on the update server's port in place of nginx, which listens on
    another; each connection, counted from 0, is handed to handle(index, client),
    which may relay it, change it or answer it itself. Everything that passes
    through relay() is recorded."""

    def __init__(self, port, upstream, handle):
        self.upstream = upstream
        self.handle = handle
        self.from_client = []
        self.from_server = []
        self.listener = socket.create_server(("127.0.0.1", port), reuse_port=False)
        self.listener.settimeout(0.2)
        self.stopping = threading.Event()
        self.threads = []
        self.accepter = threading.Thread(target=self._accept, daemon=True)
        self.accepter.start()

    def _accept(self):
        index = 0
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(index, client), daemon=True)
            thread.start()
            self.threads.append(thread)
            index += 1

    def _serve(self, index, client):
        with client:
            try:
                self.handle(index, client)
            except OSError:
                pass  # the updater hung up on what it was given

    def relay(self, client, change=lambda data: data):
        """Pass bytes both ways, the server's through change()."""
        with socket.create_connection(("127.0.0.1", self.upstream), timeout=harness.MAX_WAIT) as server:
            def pump(source, target, record, alter):
                try:
                    while True:
                        data = source.recv(65536)
                        if not data:
                            break
                        record.append(data)
                        target.sendall(alter(data))
                except OSError:
                    pass
                for sock in (source, target):
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            back = threading.Thread(target=pump, args=(server, client, self.from_server, change), daemon=True)
            back.start()
            pump(client, server, self.from_client, lambda data: data)
            back.join(harness.MAX_WAIT)

    def close(self):
        self.stopping.set()
        self.listener.close()
        self.accepter.join(harness.MAX_WAIT)
        for thread in self.threads:
            thread.join(harness.MAX_WAIT)


class ManInTheMiddleTest(SecureCase):
    NEEDS_SIGNATURE = True
    NEEDS_HTTPS = True

    def nginx_port(self, update_port):
        self.update_port = update_port
        return harness.free_loopback_port()

    def intercept(self, handle):
        interceptor = Interceptor(self.update_port, self.port, handle)
        self.addCleanup(interceptor.close)
        return interceptor

    def setUp(self):
        super().setUp()
        self.port = self.nginx_port_in_use()
        self.release = self.outdated("kelvo.dat", harness.payload(20000, 8))
        self.publish_signed(harness.PASSWORD_SECTION, self.release)

    def nginx_port_in_use(self):
        match = re.search(r"listen 127\.0\.0\.1:(\d+)", (self.tmp / "nginx.conf").read_text())
        return int(match.group(1))

    def assertNothingInstalled(self, result):
        rest = self.splitBanner(result)
        self.assertRegex(rest, r"^Connecting\.\.\.\rError connecting to update server \(\d+\)\.\n$")
        self.assertEqual(result.rc, 1)
        self.assertFiles({"kelvo.dat": harness.OLD}, self.wd)

    def test_relayed_traffic_shows_neither_the_password_nor_the_manifest(self):
        interceptor = self.intercept(lambda index, client: interceptor.relay(client))
        result = self.run_with_password()
        self.assertRun(result, 0, CONNECTING + CHECKING + harness.installed_report(self.release))
        seen = b"".join(interceptor.from_client + interceptor.from_server)
        credentials = ("Update:" + self.PASSWORD).encode()
        for secret in (self.PASSWORD.encode(), base64.b64encode(credentials), b"[password]", b"signature=",
                       self.release.gz[:64]):
            self.assertNotIn(secret, seen)
        self.assertTrue(interceptor.from_client, "nothing went through the interceptor")

    def test_what_the_man_in_the_middle_changes_forges_withholds_or_replays_installs_nothing(self):
        # A session recorded from a comparison that verified the manifest and recorded nothing.
        first = self.intercept(lambda index, client: first.relay(client))
        self.assertRun(self.run_with_password("--check"), 2, CONNECTING + CHECKING
                       + "  kelvo.dat (game data): old, latest version is 2.0\n\n")
        first.close()
        recorded = b"".join(first.from_server)

        forger = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        forger.load_cert_chain(*certificates().pair("other-ca"))

        pieces = []

        def flip_every_byte_after_the_first_piece(index, client):
            def change(data):
                pieces.append(data)
                return data if len(pieces) == 1 else bytes(b ^ 0x01 for b in data)
            interceptor.relay(client, change)

        def forge(index, client):
            with forger.wrap_socket(client, server_side=True) as tls:
                tls.recv(65536)
                signed = (self.folder / "update.ini.sig").read_bytes()
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(signed), signed))

        # The signature's answer comes last on the run's one connection, and
        # is far longer than the margin: what passes holds the whole manifest.
        passing = len(recorded) - 400

        def withhold_the_signature(index, client):
            passed = [0]

            def cut(data):
                allowed = max(0, passing - passed[0])
                passed[0] += len(data)
                if passed[0] <= passing:
                    return data
                client.sendall(data[:allowed])
                raise OSError("the signature's answer is cut off")
            if index == 0:
                interceptor.relay(client, cut)

        def replay(index, client):
            client.recv(65536)
            client.sendall(recorded)

        cases = [
            ("every byte from the server changed after its first piece", flip_every_byte_after_the_first_piece),
            ("a server of its own with a certificate from another CA", forge),
            ("the connection cut in the signature's answer", withhold_the_signature),
            ("an earlier session replayed", replay),
        ]
        for what, handle in cases:
            with self.subTest(what):
                interceptor = self.intercept(handle)
                self.assertNothingInstalled(self.run_with_password())
                self.assertIsNone(self.state(), "a manifest was accepted")
                interceptor.close()
