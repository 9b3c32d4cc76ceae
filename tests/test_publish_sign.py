"""Black-box tests of the manifest signature that kelvo-publish writes: build
and sign write update.ini.sig with the expiry that --expires asks for, in the
form that openssl(1) verifies as the manual describes it; sign renews only that
file; check refuses what a verifying updater would refuse and warns a week
before the signature runs out."""

import calendar
import subprocess
import time
import unittest

import harness
import test_publish
import test_secure
from test_publish import publish, tree

DAY = 24 * 60 * 60


def midnight_in(days):
    """Midnight UTC, days after today: the expiry that --expires DAYS writes."""
    return int(time.time()) // DAY * DAY + days * DAY


def read_signature(data):
    """(expiry line with its line feed, signature bytes) of an update.ini.sig."""
    lines = data.split(b"\n")
    if len(lines) != 3 or lines[2] != b"" or not lines[0].startswith(b"expires: ") \
            or not lines[1].startswith(b"signature: "):
        raise AssertionError("not an expiry line and a signature line: %r" % data)
    return lines[0] + b"\n", bytes.fromhex(lines[1][len(b"signature: "):].decode())


def openssl_verifies(folder, manifest, signature_file, public_key):
    line, signature = read_signature(signature_file)
    (folder / "sig.bin").write_bytes(signature)
    result = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(public_key), "-signature",
                             str(folder / "sig.bin")], input=b"kelvo-manifest-v1\n" + line + manifest,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return result.returncode == 0


class ManifestSignatureTest(test_publish.PublishCase):

    def built(self, *extra):
        files, releases = self.standard_releases()
        out = self.root / "out"
        self.assertOk(self.build(releases, out, *extra), "build")
        return releases, out

    def sign(self, out, *extra, key=None):
        return publish("sign", "--key", key or harness.private_key(), "--dir", out, *extra)

    def test_build_and_sign_write_a_signature_that_openssl_verifies_expiring_at_midnight(self):
        # (command, --expires given or None, days)
        cases = [("build", None, 30), ("build", "1", 1), ("build", "365", 365),
                 ("sign", None, 30), ("sign", "7", 7)]
        for number, (command, given, days) in enumerate(cases):
            with self.subTest(command=command, expires=given):
                files, releases = self.standard_releases()
                out = self.root / ("out%d" % number)
                expires = ["--expires", given] if given else []
                if command == "build":
                    result = self.build(releases, out, *expires)
                else:
                    self.assertOk(self.build(releases, out, "--expires", "100"), "build")
                    result = self.sign(out, *expires)
                self.assertOk(result, command)
                written = (out / "update.ini.sig").read_bytes()
                line, signature = read_signature(written)
                expiry = line[len(b"expires: "):-1].decode()
                self.assertEqual(expiry, test_secure.expiry_text(midnight_in(days)))
                self.assertEqual(calendar.timegm(time.strptime(expiry, "%Y-%m-%dT%H:%M:%SZ")) % DAY, 0)
                self.assertEqual(len(signature), 256)
                self.assertTrue(openssl_verifies(self.root, (out / "update.ini").read_bytes(), written,
                                                 harness.public_key()), "openssl rejects the signature")
                self.assertIn("%s/update.ini.sig written, expires %s\n" % (out, expiry), result.stdout.decode())

    def test_expiries_that_are_not_whole_days_up_to_a_year_are_refused_and_change_nothing(self):
        releases, out = self.built()
        good = tree(out)
        for value in ("0", "366", "-1", "30days", "", " 5", "1e2", "99999999999999999999"):
            with self.subTest(value=value):
                message = "kelvo-publish: --expires needs a whole number of days from 1 to 365, not '%s'\n" % value
                for result in (self.build(releases, out, "--expires", value), self.sign(out, "--expires", value)):
                    self.assertEqual(result.returncode, 2)
                    self.assertTrue(result.stderr.decode().startswith(message), result.stderr.decode())
                self.assertEqual(tree(out), good)

    def test_sign_renews_only_the_signature_and_refuses_what_it_cannot_sign(self):
        releases, out = self.built()
        before = tree(out)
        self.assertOk(self.sign(out, "--expires", "3"), "sign")
        after = tree(out)
        self.assertEqual(sorted(name for name in after if before.get(name) != after[name]), ["update.ini.sig"])
        self.assertEqual(sorted(after), sorted(before))

        other_private = self.root / "other.pem"
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                        "-out", str(other_private)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60, check=True)
        empty = self.root / "empty"
        empty.mkdir()
        cases = [
            ("a key the updater cannot use", [out], other_private, 1,
             "%s: not a 2048-bit RSA key" % other_private),
            ("a folder without a manifest", [empty], None, 1,
             "%s/update.ini is not a file in the published folder" % empty),
            ("no --dir", [], None, 2, "sign needs --key and --dir"),
        ]
        for what, folder, key, status, message in cases:
            with self.subTest(what):
                args = ["sign", "--key", key or harness.private_key()] + (["--dir", folder[0]] if folder else [])
                result = publish(*args)
                self.assertEqual(result.returncode, status, result.stderr.decode())
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(tree(out), after)
                self.assertEqual(tree(empty), {})

    def test_check_fails_a_signature_that_an_updater_would_refuse_and_warns_a_week_ahead(self):
        releases, out = self.built()
        manifest = (out / "update.ini").read_bytes()
        now = int(time.time())

        def signed(expires):
            return lambda: (out / "update.ini.sig").write_bytes(test_secure.signature_file(manifest, expires))

        cases = [
            ("missing", lambda: (out / "update.ini.sig").unlink(),
             "update.ini.sig: FAILED\n    it is not a file in the published folder: No such file or directory\n"),
            ("of another manifest", lambda: (out / "update.ini").write_bytes(manifest + b"\n"),
             "update.ini.sig: FAILED\n    the signature does not match update.ini under this key\n"),
            ("not in its form", lambda: (out / "update.ini.sig").write_bytes(b"expires: soon\n"),
             "update.ini.sig: FAILED\n    it is not an expiry line and a signature line\n"),
            ("expired", signed(now - 60), "update.ini.sig: FAILED\n    it expired on %s\n"
             % test_secure.expiry_text(now - 60)),
            ("more than a year ahead", signed(now + 400 * DAY), "update.ini.sig: FAILED\n    it expires on %s, "
             "more than a year ahead\n" % test_secure.expiry_text(now + 400 * DAY)),
            ("within a week", signed(now + 6 * DAY), "update.ini.sig: ok, expires %s\n    warning: it expires on "
             "%s, within a week; run kelvo-publish sign with a new expiry\n"
             % ((test_secure.expiry_text(now + 6 * DAY),) * 2)),
            ("eight days ahead", signed(now + 8 * DAY), "update.ini.sig: ok, expires %s\n3 file sections"
             % test_secure.expiry_text(now + 8 * DAY)),
        ]
        for what, spoil, expected in cases:
            with self.subTest(what):
                self.assertOk(self.build(releases, out), "rebuild")
                spoil()
                rc, output = self.check(out)
                self.assertIn("  " + expected, output)
                self.assertEqual(rc, 1 if "FAILED" in expected else 0, output)
                self.assertIn("check: 1 problem\n" if "FAILED" in expected else "check: ok\n", output)


if __name__ == "__main__":
    unittest.main()
