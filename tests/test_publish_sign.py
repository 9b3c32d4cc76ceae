"""Black-box tests of the manifest signature that kelvo-publish writes: build
and sign write update.ini.sig with the expiry that --expires asks for, in the
form that openssl(1) verifies as the manual describes it; sign renews only that
file; check refuses what a verifying updater would refuse and warns a week
before the signature runs out."""

import calendar
import re
import shutil
import subprocess
import time
import unittest

import harness
from harness import publish, tree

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


class SignatureCase(harness.PublishCase):

    def built(self, *extra):
        files, releases = self.standard_releases()
        out = self.root / "out"
        self.assertOk(self.build(releases, out, *extra), "build")
        return releases, out

    def sign(self, out, *extra, key=None):
        return publish("sign", "--key", key or harness.private_key(), "--dir", out, *extra)


class ManifestSignatureTest(SignatureCase):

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
                    # A day, so that sign's expiry is the later one, as it must be.
                    self.assertOk(self.build(releases, out, "--expires", "1"), "build")
                    result = self.sign(out, *expires)
                self.assertOk(result, command)
                written = (out / "update.ini.sig").read_bytes()
                line, signature = read_signature(written)
                expiry = line[len(b"expires: "):-1].decode()
                self.assertEqual(expiry, harness.expiry_text(midnight_in(days)))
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
        self.assertOk(self.sign(out, "--expires", "31"), "sign")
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
            # The manifest as the rebuild left it: one that changed has a higher serial.
            return lambda: (out / "update.ini.sig").write_bytes(
                harness.signature_file((out / "update.ini").read_bytes(), expires))

        cases = [
            ("missing", lambda: (out / "update.ini.sig").unlink(),
             "update.ini.sig: FAILED\n    it is not a file in the published folder: No such file or directory\n"),
            ("of another manifest", lambda: (out / "update.ini").write_bytes(manifest + b"\n"),
             "update.ini.sig: FAILED\n    the signature does not match update.ini under this key\n"),
            ("not in its form", lambda: (out / "update.ini.sig").write_bytes(b"expires: soon\n"),
             "update.ini.sig: FAILED\n    it is not an expiry line and a signature line\n"),
            ("expired", signed(now - 60), "update.ini.sig: FAILED\n    it expired on %s\n"
             % harness.expiry_text(now - 60)),
            ("more than a year ahead", signed(now + 400 * DAY), "update.ini.sig: FAILED\n    it expires on %s, "
             "more than a year ahead\n" % harness.expiry_text(now + 400 * DAY)),
            ("within a week", signed(now + 6 * DAY), "update.ini.sig: ok, expires %s\n    warning: it expires on "
             "%s, within a week; run kelvo-publish sign with a new expiry\n"
             % ((harness.expiry_text(now + 6 * DAY),) * 2)),
            ("eight days ahead", signed(now + 8 * DAY), "update.ini.sig: ok, expires %s\n3 file sections"
             % harness.expiry_text(now + 8 * DAY)),
        ]
        for what, spoil, expected in cases:
            with self.subTest(what):
                self.assertOk(self.build(releases, out), "rebuild")
                spoil()
                rc, output = self.check(out)
                self.assertIn("  " + expected, output)
                self.assertEqual(rc, 1 if "FAILED" in expected else 0, output)
                self.assertIn("check: 1 problem\n" if "FAILED" in expected else "check: ok\n", output)


def serial_of(folder):
    """The serial that update.ini in folder gives on its serial= line, or None."""
    found = re.findall(rb"^serial=([0-9]+)\n", (folder / "update.ini").read_bytes(), re.M)
    return int(found[0]) if len(found) == 1 else None


def resign(folder, manifest, expires=None):
    """folder's update.ini replaced by manifest, signed by openssl(1) as the tool would."""
    (folder / "update.ini").write_bytes(manifest)
    (folder / "update.ini.sig").write_bytes(harness.signature_file(manifest, expires or midnight_in(30)))


class SerialAndExpiryTest(SignatureCase):
    """build and sign never write an expiry earlier than the published one, and
    number each changed manifest one higher, so that no updater that accepted
    the published manifest refuses the next."""

    def earlier(self, out, published_days, days):
        return ("kelvo-publish: %s/update.ini.sig expires on %s, and signing for %d days would end on %s, "
                "earlier: updaters that accepted it would refuse this manifest until then; give --expires %d or "
                "more\n" % (out, harness.expiry_text(midnight_in(published_days)), days,
                            harness.expiry_text(midnight_in(days)), published_days))

    def assertKeptToExpiry(self, result, what, out, before, published_days, refused):
        """what, which gave result, succeeded when refused is None; else it was
        refused on one line for an expiry refused days ahead, before the one
        published_days ahead, and the folder holds what it held before."""
        if refused is None:
            self.assertOk(result, what)
            return
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertEqual(result.stderr.decode(), self.earlier(out, published_days, refused))
        self.assertEqual(result.stdout.decode(), "")
        self.assertEqual(tree(out), before)

    def test_build_and_sign_refuse_an_expiry_earlier_than_the_published_one_and_write_nothing(self):
        # (what, how the folder was signed, the command that follows, refused)
        cases = [
            ("sign --expires 31, then build", ["sign", "--expires", "31"], ["build"], 30),
            ("build --expires 31, then build --expires 7 of a changed release", ["build", "--expires", "31"],
             ["build", "--expires", "7", "change"], 7),
            ("build --expires 31, then sign", ["build", "--expires", "31"], ["sign"], 30),
            ("build --expires 31, then sign --expires 30", ["build", "--expires", "31"], ["sign", "--expires", "30"],
             30),
            ("the same expiry again", ["build", "--expires", "31"], ["build", "--expires", "31"], None),
            ("a later expiry", ["sign", "--expires", "31"], ["build", "--expires", "32", "change"], None),
            ("a later expiry by sign", ["build", "--expires", "31"], ["sign", "--expires", "200"], None),
        ]
        for number, (what, first, then, refused) in enumerate(cases):
            with self.subTest(what):
                files, releases = self.standard_releases()
                out = self.root / ("out%d" % number)
                self.assertOk(self.build(releases, out), "build")
                run = {"build": lambda *extra: self.build(releases, out, *extra), "sign": lambda *extra:
                       self.sign(out, *extra)}
                self.assertOk(run[first[0]](*first[1:]), " ".join(first))
                if "change" in then:
                    (releases / "readme.txt").write_bytes(b"Kelvo, read me\n")
                before = tree(out)
                result = run[then[0]](*[arg for arg in then[1:] if arg != "change"])
                self.assertKeptToExpiry(result, " ".join(then), out, before, 31, refused)

    def test_a_signature_that_the_key_made_holds_its_expiry_whatever_manifest_it_signs(self):
        """After a hand edit of update.ini the signature signs the manifest before
        it, which updaters may hold; another key's signature, or one more than a
        year ahead, no updater accepted."""
        other_key = self.root / "other-private.pem"
        self.assertOk(publish("keygen", other_key, self.root / "other-public.pem"), "keygen")

        def hand_edit(out):
            (out / "update.ini").write_bytes((out / "update.ini").read_bytes().replace(b"Read me first", b"Read me"))

        def signed(manifest, days, key=None):
            return lambda out: (out / "update.ini.sig").write_bytes(
                harness.signature_file(manifest(out), midnight_in(days), key))

        other_bytes = lambda out: b"serial=1\n"
        its_own = lambda out: (out / "update.ini").read_bytes()
        # (what is done to the published folder after build --expires 31, the command that follows,
        #  how many days ahead the expiry that holds it to is, or None)
        cases = [
            ("a hand edit of update.ini", hand_edit, ["sign"], 31),
            ("a hand edit of update.ini, then build", hand_edit, ["build"], 31),
            ("a hand edit of update.ini, then sign to the same expiry", hand_edit, ["sign", "--expires", "31"], None),
            ("a signature of other bytes", signed(other_bytes, 200), ["sign"], 200),
            ("a signature of other bytes, then build", signed(other_bytes, 200), ["build"], 200),
            ("a signature of another key", signed(its_own, 200, other_key), ["sign"], None),
            ("a signature of other bytes and another key", signed(other_bytes, 200, other_key), ["build"], None),
            ("a signature more than a year ahead", signed(its_own, 400), ["sign"], None),
            ("a signature more than a year ahead, then build", signed(its_own, 400), ["build"], None),
        ]
        for number, (what, prepare, then, held) in enumerate(cases):
            with self.subTest(what):
                files, releases = self.standard_releases()
                out = self.root / ("out%d" % number)
                self.assertOk(self.build(releases, out, "--expires", "31"), "build")
                prepare(out)
                before = tree(out)
                result = (self.sign(out, *then[1:]) if then[0] == "sign" else self.build(releases, out, *then[1:]))
                self.assertKeptToExpiry(result, " ".join(then), out, before, held, None if held is None else 30)

    def test_an_unchanged_manifest_keeps_its_serial_and_bytes_and_a_changed_one_goes_up_by_one(self):
        files, releases = self.standard_releases()
        out = self.root / "out"
        self.assertOk(self.build(releases, out), "build")
        number = serial_of(out)
        first = tree(out)
        result = self.build(releases, out)
        self.assertOk(result, "the same build again")
        self.assertEqual(tree(out), first)
        self.assertIn("%s/update.ini unchanged, 3 releases\n" % out, result.stdout.decode())
        self.assertOk(self.sign(out, "--expires", "40"), "sign")
        self.assertEqual(serial_of(out), number, "sign changed the serial")

        # (what changes, the serial that follows, or None for one from the clock)
        changes = [
            ("a release's content", lambda: (releases / "readme.txt").write_bytes(b"Kelvo, read me\n"), number + 1),
            ("nothing", lambda: None, number + 1),
            ("the content back as it was", lambda: (releases / "readme.txt").write_bytes(b"Kelvo\n"), number + 2),
            ("a description", lambda: (releases / "releases.tsv").write_text(
                (releases / "releases.tsv").read_text().replace("Read me first", "Read me")), number + 3),
            ("the serial line gone, as an older kelvo-publish wrote it", lambda: (out / "update.ini").write_bytes(
                re.sub(rb"^serial=[0-9]+\n", b"", (out / "update.ini").read_bytes())), None),
        ]
        for what, change, serial in changes:
            with self.subTest(what):
                change()
                started = int(time.time())
                self.assertOk(self.build(releases, out, "--expires", "40"), "build")
                if serial is None:
                    self.assertTrue(started <= serial_of(out) <= time.time(), serial_of(out))
                else:
                    self.assertEqual(serial_of(out), serial)
                rc, output = self.check(out)
                self.assertEqual(rc, 0, output)

    def test_a_new_folder_numbers_its_manifest_from_the_clock_or_one_above_the_previous_folder(self):
        """A folder without a manifest has no record of the serials published
        before: it starts at the time in seconds, or one above the serial of
        the folder that --previous names, so that no updater that accepted an
        earlier manifest refuses it."""
        files, releases = self.standard_releases()
        CLOCK = "the clock"

        def at(serial, manifest=None):
            """A folder built from the releases, its manifest at serial (and resigned)."""
            def made(folder):
                self.assertOk(self.build(releases, folder), "build")
                text = manifest(folder) if manifest else (folder / "update.ini").read_bytes()
                resign(folder, re.sub(rb"^serial=[0-9]+\n", b"" if serial is None else b"serial=%d\n" % serial,
                                      text))
                return serial_of(folder)
            return made

        def built(folder):
            self.assertOk(self.build(releases, folder), "build")
            return serial_of(folder)

        changed = lambda folder: (folder / "update.ini").read_bytes().replace(b"Read me first", b"Read me")
        # (what, how the folder built into is made or None for a new one, how the --previous folder is made
        #  or None for no --previous, the serial expected: CLOCK, or from the two folders' serials)
        cases = [
            ("a new folder", None, None, CLOCK),
            ("a manifest without a serial line, as an older kelvo-publish wrote it", at(None), None, CLOCK),
            ("a new folder after a previous one numbered by the clock", None, built, lambda out, prev: prev + 1),
            ("a new folder after a previous one at 5", None, at(5), lambda out, prev: 6),
            ("a new folder after a previous one ahead of the clock", None, at(9 * 10 ** 12),
             lambda out, prev: 9 * 10 ** 12 + 1),
            ("a new folder after a previous one without a serial line", None, at(None), CLOCK),
            ("a folder at 7 of other bytes after a previous one at 5", at(7, changed), at(5), lambda out, prev: 8),
            ("a folder at 5 of the same releases after a previous one at 7", at(5), at(7), lambda out, prev: 8),
            ("a folder at 5 after a previous one at 5 of other bytes", at(5), at(5, changed), lambda out, prev: 6),
        ]
        for number, (what, make_out, make_previous, expected) in enumerate(cases):
            with self.subTest(what):
                out, previous = self.root / ("out%d" % number), self.root / ("previous%d" % number)
                out_serial = make_out(out) if make_out else None
                previous_serial = make_previous(previous) if make_previous else None
                served = tree(previous) if make_previous else None
                started = int(time.time())
                result = self.build(releases, out, *(["--previous", previous] if make_previous else []))
                self.assertOk(result, "build")
                self.assertIn("%s/update.ini written, 3 releases\n" % out, result.stdout.decode())
                if expected is CLOCK:
                    self.assertTrue(started <= serial_of(out) <= time.time(), serial_of(out))
                else:
                    self.assertEqual(serial_of(out), expected(out_serial, previous_serial))
                if make_previous:
                    self.assertEqual(tree(previous), served, "build wrote into the previous folder")
                    check = publish("check", "--dir", out, "--previous", previous)
                    self.assertEqual(check.returncode, 0, check.stdout.decode())

        # The same folder as its own previous one: an unchanged build changes nothing.
        out = self.root / "out"
        self.assertOk(self.build(releases, out), "build")
        before = tree(out)
        result = self.build(releases, out, "--previous", out)
        self.assertOk(result, "build --previous of itself")
        self.assertIn("%s/update.ini unchanged, 3 releases\n" % out, result.stdout.decode())
        self.assertEqual(tree(out), before)

    def test_a_previous_folder_that_a_build_cannot_go_on_from_is_refused_and_nothing_made(self):
        files, releases = self.standard_releases()
        manifest = lambda folder: (folder / "update.ini").read_bytes()

        def at(line, expires=None):
            def made(folder):
                self.assertOk(self.build(releases, folder), "build")
                resign(folder, re.sub(rb"^serial=[0-9]+\n", line, manifest(folder)), expires)
            return made

        cases = [
            ("no such folder", lambda folder: None, "%(p)s: No such file or directory"),
            ("a folder without a manifest", lambda folder: folder.mkdir(),
             "%(p)s/update.ini is not a file in the published folder: No such file or directory"),
            ("a serial that is not a number", at(b"serial=one\n"),
             "%(p)s/update.ini has a serial= line that is not 1 to 19 decimal digits: write back the serial it was "
             "published with, and build again"),
            ("the highest serial", at(b"serial=9999999999999999999\n"),
             "%(p)s/update.ini has the highest serial, 9999999999999999999: a changed manifest cannot be numbered "
             "above it"),
            ("a later expiry", at(b"serial=5\n", midnight_in(31)),
             "%%(p)s/update.ini.sig expires on %s, and signing for 30 days would end on %s, earlier: updaters that "
             "accepted it would refuse this manifest until then; give --expires 31 or more"
             % (harness.expiry_text(midnight_in(31)), harness.expiry_text(midnight_in(30)))),
        ]
        for number, (what, make_previous, message) in enumerate(cases):
            with self.subTest(what):
                out, previous = self.root / ("out%d" % number), self.root / ("previous%d" % number)
                make_previous(previous)
                served = tree(previous) if previous.exists() else None
                result = self.build(releases, out, "--previous", previous)
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertEqual(result.stderr.decode(), "kelvo-publish: %s\n" % (message % {"p": previous}))
                self.assertEqual(result.stdout.decode(), "")
                self.assertFalse(out.exists(), "a refused build made its folder")
                if served is not None:
                    self.assertEqual(tree(previous), served)

    def test_a_published_serial_that_cannot_be_read_or_raised_is_refused(self):
        files, releases = self.standard_releases()
        cases = [
            ("not a number", b"serial=one\n", False,
             "kelvo-publish: %s/update.ini has a serial= line that is not 1 to 19 decimal digits: write back the "
             "serial it was published with, and build again\n"),
            ("two serial lines", b"serial=1\nserial=2\n", False,
             "kelvo-publish: %s/update.ini has a serial= line that is not 1 to 19 decimal digits: write back the "
             "serial it was published with, and build again\n"),
            ("the highest, with a changed release", b"serial=9999999999999999999\n", True,
             "kelvo-publish: %s/update.ini has the highest serial, 9999999999999999999: a changed manifest cannot "
             "be numbered above it\n"),
        ]
        for number, (what, line, change, message) in enumerate(cases):
            with self.subTest(what):
                out = self.root / ("out%d" % number)
                (releases / "readme.txt").write_bytes(b"Kelvo\n")
                self.assertOk(self.build(releases, out), "build")
                resign(out, re.sub(rb"^serial=[0-9]+\n", line, (out / "update.ini").read_bytes()))
                if change:
                    (releases / "readme.txt").write_bytes(b"Kelvo, read me\n")
                before = tree(out)
                result = self.build(releases, out)
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertEqual(result.stderr.decode(), message % out)
                self.assertEqual(tree(out), before)

    def test_sign_and_check_refuse_a_signed_manifest_without_one_good_serial_line(self):
        files, releases = self.standard_releases()
        absent = "update.ini has no serial= line before its first section, and updaters that verify the signature " \
                 "refuse it"
        malformed = "update.ini's serial= line is not one line of 1 to 19 decimal digits, and updaters that verify " \
                    "the signature refuse it"
        cases = [
            ("no serial line", b"", absent),
            ("a serial with a sign", b"serial=+1\n", malformed),
            ("two serial lines", b"serial=1\nserial=1\n", malformed),
        ]
        for number, (what, line, problem) in enumerate(cases):
            with self.subTest(what):
                out = self.root / ("out%d" % number)
                self.assertOk(self.build(releases, out), "build")
                resign(out, re.sub(rb"^serial=[0-9]+\n", line, (out / "update.ini").read_bytes()))
                rc, output = self.check(out)
                self.assertEqual(rc, 1, output)
                self.assertIn("  update.ini.sig: FAILED\n    %s\n3 file sections" % problem, output)
                self.assertIn("check: 1 problem\n", output)
                before = tree(out)
                result = self.sign(out, "--expires", "60")
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertEqual(result.stderr.decode(), "kelvo-publish: not signing %s/update.ini: %s; kelvo-publish "
                                 "build writes it with its serial\n" % (out, problem))
                self.assertEqual(tree(out), before)

    def test_check_previous_reports_what_updaters_that_accepted_the_published_folder_refuse(self):
        files, releases = self.standard_releases()
        published = self.root / "published"
        self.assertOk(self.build(releases, published, "--expires", "40"), "build")
        served = tree(published)

        def copy(name):
            folder = self.root / name
            shutil.copytree(published, folder)
            return folder

        def rebuilt(folder, *extra):
            (releases / "readme.txt").write_bytes(b"Kelvo, read me\n")
            self.assertOk(self.build(releases, folder, *extra), "build")
            (releases / "readme.txt").write_bytes(b"Kelvo\n")

        serial = serial_of(published)

        def lower_serial(folder):
            resign(folder, re.sub(rb"^serial=[0-9]+\n", b"serial=%d\n" % (serial - 1),
                                  (folder / "update.ini").read_bytes()), midnight_in(40))

        def other_bytes(folder):
            resign(folder, (folder / "update.ini").read_bytes() + b"\n", midnight_in(40))

        def earlier(folder):
            resign(folder, (folder / "update.ini").read_bytes(), midnight_in(30))

        replaces = ", which it replaces: updaters that accepted that one refuse this one"
        cases = [
            ("the same folder", lambda folder: None, None),
            ("a changed release built into a copy", lambda folder: rebuilt(folder, "--expires", "40"), None),
            ("a lower serial", lower_serial,
             "its serial %d is lower than %d of %s/update.ini%s" % (serial - 1, serial, published, replaces)),
            ("the same serial on other bytes", other_bytes,
             "it has the serial %d of %s/update.ini with other bytes%s" % (serial, published, replaces)),
            ("an earlier expiry", earlier, "it expires on %s, before %s of %s/update.ini.sig%s until then"
             % (harness.expiry_text(midnight_in(30)), harness.expiry_text(midnight_in(40)), published,
                replaces)),
        ]
        for number, (what, prepare, problem) in enumerate(cases):
            with self.subTest(what):
                candidate = copy("candidate%d" % number)
                prepare(candidate)
                result = publish("check", "--dir", candidate, "--previous", published)
                output = result.stdout.decode()
                if problem is None:
                    self.assertEqual(result.returncode, 0, output)
                    self.assertIn("check: ok\n", output)
                else:
                    self.assertEqual(result.returncode, 1, output)
                    self.assertIn("  update.ini.sig: FAILED\n    %s\n3 file sections" % problem, output)
                    self.assertIn("check: 1 problem\n", output)
                    # Without --previous the candidate alone is in order.
                    rc, alone = self.check(candidate)
                    self.assertEqual(rc, 0, alone)
                self.assertEqual(tree(published), served)

        # A published update.ini edited by hand: updaters may still hold the manifest
        # that its signature signs, and with it that signature's expiry.
        edited = copy("edited")
        (edited / "update.ini").write_bytes((edited / "update.ini").read_bytes().replace(b"Read me first", b"Read me"))
        candidate = copy("candidate-of-edited")
        earlier(candidate)
        result = publish("check", "--dir", candidate, "--previous", edited)
        self.assertEqual(result.returncode, 1, result.stdout.decode())
        self.assertIn("\n    it expires on %s, before %s of %s/update.ini.sig%s until then\n"
                      % (harness.expiry_text(midnight_in(30)), harness.expiry_text(midnight_in(40)), edited,
                         replaces), result.stdout.decode())

        empty = self.root / "empty"
        empty.mkdir()
        result = publish("check", "--dir", published, "--previous", empty)
        self.assertEqual(result.returncode, 1)
        self.assertIn("kelvo-publish: %s/update.ini is not a file in the published folder" % empty,
                      result.stderr.decode())

if __name__ == "__main__":
    unittest.main()
