"""Black-box tests of kelvo-publish: the key pair, the published folder it
builds (deterministic, signed, refused when the updater could not use it),
the check that reads a folder as the updater does, and a whole round trip in
which the real updater fetches what the tool published from a real HTTP
server on loopback.

Environment: KELVO_PUBLISH_BIN (the tool) besides the harness's variables."""

import gzip
import hashlib
import os
import re
import resource
import shutil
import socket
import stat
import subprocess
import unittest

import harness
from harness import (CHECKING, CONNECTING, PublishCase, TOOL_TIMEOUT, Workdir, dots, payload,
                     publish, sections, snapshot, tool, tree, tree_but_serial)

# The updater's buffer for a release address, its zero included.
URL_SIZE = 259


def address_room():
    """How long a name may be in the release address, encoded as the updater encodes it."""
    prefix = "http://" + harness.built_authority() + harness.UPDATE_DIR
    return URL_SIZE - 1 - len(prefix) - len(".gz")


def address_warning(name, encoded):
    """What build and check say of a name that the release address carries as encoded."""
    return ("release '%s' needs a percent-encoded address (%s.gz); older updaters put the name into "
            "the address unescaped and may fetch another file or none" % (name, encoded))


def entry_at(manifest_text, name, nth=1):
    """How check names the nth section headed [name] in the manifest: by its line."""
    headers = [number for number, line in enumerate(manifest_text.split("\n"), 1)
               if line.rstrip("\r") == "[%s]" % name]
    label = "[password]" if name == "password" else "'%s'" % name
    return "%s (line %d)" % (label, headers[nth - 1])


def hashed(data):
    """The name of the object by-hash/ keeps the gzip release of data under."""
    return "by-hash/%s.gz" % hashlib.sha1(data).hexdigest()


def verify_signature(data, signature_hex, public_key, where):
    """openssl's own verdict on an RSA/SHA-1 signature over data."""
    signature = where / "signature.bin"
    message = where / "message.bin"
    signature.write_bytes(bytes.fromhex(signature_hex))
    message.write_bytes(data)
    result = subprocess.run(["openssl", "dgst", "-sha1", "-verify", str(public_key), "-signature",
                             str(signature), str(message)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=60)
    return result.returncode == 0


class KeygenTest(PublishCase):

    def test_keygen_writes_a_private_key_only_its_owner_reads_and_a_public_key_the_build_embeds(self):
        private, public = self.root / "private.pem", self.root / "public.pem"
        self.assertOk(publish("keygen", private, public, umask=0), "keygen")
        self.assertEqual(stat.S_IMODE(private.stat().st_mode), 0o600)
        text = public.read_text()
        self.assertTrue(text.startswith("-----BEGIN PUBLIC KEY-----\n"), text)
        details = subprocess.run(["openssl", "rsa", "-pubin", "-in", str(public), "-noout", "-text"],
                                 stdout=subprocess.PIPE, timeout=60, check=True).stdout.decode()
        self.assertIn("Public-Key: (2048 bit)", details)
        half = subprocess.run(["openssl", "pkey", "-in", str(private), "-pubout"],
                              stdout=subprocess.PIPE, timeout=60, check=True).stdout.decode()
        self.assertEqual(half, text, "the public file is the private key's own public half")

    def test_keygen_refuses_to_overwrite_either_file(self):
        for existing in ("private.pem", "public.pem"):
            with self.subTest(existing=existing):
                folder = self.root / existing.replace(".", "-")
                folder.mkdir()
                (folder / existing).write_bytes(b"precious\n")
                result = publish("keygen", folder / "private.pem", folder / "public.pem")
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(existing, result.stderr.decode())
                self.assertEqual(tree(folder), {existing: b"precious\n"}, "nothing written or changed")


class BuildTest(PublishCase):

    def test_build_writes_sorted_signed_entries_and_the_same_bytes_every_time(self):
        files, releases = self.standard_releases()
        first, second = self.root / "out1", self.root / "out2"
        self.assertOk(self.build(releases, first), "first build")
        self.assertOk(self.build(releases, second), "second build")
        published = tree(first)
        self.assertEqual(tree_but_serial(first), tree_but_serial(second), "two builds of the same input differ")
        self.assertEqual(sorted(published), sorted([hashed(data) for data in files.values()] +
                                                   ["data/levels.dat.gz", "kelvo.bin.gz", "readme.txt.gz",
                                                    "update.ini", "update.ini.sig"]))

        text = published["update.ini"].decode()
        self.assertRegex(text, r"\Aserial=[0-9]+\nobjects=by-hash\n\n\[data/levels\.dat\]\n")
        self.assertEqual(list(sections(text)), ["data/levels.dat", "kelvo.bin", "readme.txt"])
        descriptions = {"data/levels.dat": ("7", "Levels, all\tof them"), "kelvo.bin": ("2.4.1", "The program"),
                        "readme.txt": ("1.0", "Read me first")}
        for name, block in sections(text).items():
            with self.subTest(name=name):
                lines = block.rstrip("\n").split("\n")
                self.assertEqual([line.partition("=")[0] for line in lines[1:]],
                                 ["hash", "version", "description", "signature", "sha256", "size"])
                values = dict(line.split("=", 1) for line in lines[1:])
                self.assertEqual((values["version"], values["description"]), descriptions[name])
                self.assertEqual(values["hash"], hashlib.sha1(files[name]).hexdigest())
                compressed = published[name + ".gz"]
                # gzip header: no file name flag, time stamp zero.
                self.assertEqual(compressed[:8], b"\x1f\x8b\x08\x00\x00\x00\x00\x00")
                self.assertEqual(gzip.decompress(compressed), files[name])
                self.assertEqual(published[hashed(files[name])], compressed)
                self.assertEqual(values["sha256"], hashlib.sha256(files[name]).hexdigest())
                self.assertEqual(values["size"], "%d %d" % (len(compressed), len(files[name])))
                self.assertEqual((first / hashed(files[name])).stat().st_ino, (first / (name + ".gz")).stat().st_ino,
                                 "by-hash/ holds a copy where the file system links")
                self.assertEqual(len(values["signature"]), 512)
                self.assertTrue(verify_signature(files[name], values["signature"], harness.public_key(),
                                                 self.root), "openssl rejects the signature")

    def test_a_changed_release_changes_only_its_entry_and_its_file(self):
        files, releases = self.standard_releases()
        out = self.root / "out"
        self.assertOk(self.build(releases, out), "build")
        before = tree(out)
        stamps = {name: (out / name).stat().st_mtime_ns for name in before}

        (releases / "kelvo.bin").write_bytes(payload(40000, 99))
        self.assertOk(self.build(releases, out), "rebuild")
        after = tree(out)
        self.assertEqual(sorted(name for name in before if before[name] != after[name]),
                         ["kelvo.bin.gz", "update.ini", "update.ini.sig"])
        self.assertEqual(sorted(set(after) - set(before)), [hashed(payload(40000, 99))],
                         "the earlier release's object stays beside the new one")
        self.assertEqual(gzip.decompress(after["kelvo.bin.gz"]), payload(40000, 99))
        old, new = sections(before["update.ini"].decode()), sections(after["update.ini"].decode())
        self.assertEqual([name for name in old if old[name] != new[name]], ["kelvo.bin"])
        for name in ("data/levels.dat.gz", "readme.txt.gz"):
            self.assertEqual((out / name).stat().st_mtime_ns, stamps[name], "%s was written again" % name)

        stamps = {name: (out / name).stat().st_mtime_ns for name in after}
        self.assertOk(self.build(releases, out), "build of unchanged releases")
        self.assertEqual({name: (out / name).stat().st_mtime_ns for name in after}, stamps,
                         "an unchanged build wrote files")

    def test_a_published_file_that_no_longer_holds_its_release_is_compressed_again(self):
        files, releases = self.standard_releases()
        out = self.root / "out"
        self.assertOk(self.build(releases, out), "build")
        good = tree(out)
        for damage in (b"", gzip.compress(b"something else", mtime=0), files["readme.txt"]):
            with self.subTest(damage=damage[:10]):
                (out / "readme.txt.gz").write_bytes(damage)
                self.assertOk(self.build(releases, out), "rebuild")
                self.assertEqual(tree(out), good)

    def test_password_section_stands_first(self):
        files, releases = self.standard_releases()
        out = self.root / "out"
        self.assertOk(self.build(releases, out, "--password"), "build")
        text = (out / "update.ini").read_text()
        self.assertRegex(text, r"\Aserial=[0-9]+\nobjects=by-hash\n\n\[password\]\n\n\[data/levels\.dat\]\n")

    def test_listings_the_updater_could_not_use_are_refused_and_change_nothing(self):
        cases = [
            ("a]b\t1\td\n", "a]b", "']'"),
            ("password\t1\td\n", "password", "password section"),
            ("/etc/hostname\t1\td\n", "/etc/hostname", "absolute"),
            ("../x\t1\td\n", "../x", "out of this folder"),
            ("sub/../../x\t1\td\n", "sub/../../x", "out of this folder"),
            ("x" * 300 + "\t1\td\n", "x" * 300, "too long"),
            # Its plain form would fit the release address; its encoded form does not.
            ("x" * (address_room() - 2) + " \t1\td\n", "x" * (address_room() - 2) + " ", "too long"),
            ("readme.txt\r\t1\td\n", "readme.txt\r", "the name holds a carriage return"),
            ("a\x1bb\t1\td\n", "a\x1bb", "the name holds a control character"),
            ("a\x7fb\t1\td\n", "a\x7fb", "the name holds a control character"),
            ("sub//a\t1\td\n", "sub//a", "empty or '.' part"),
            ("a\x00b\t1\td\n", "a", "NUL"),
            ("readme.txt\t1.0\rbeta\td\n", "readme.txt", "carriage return"),
            ("readme.txt\t1.0\tnul\x00here\n", "readme.txt", "NUL"),
            ("readme.txt\t1.0 only a version\n", "releases.tsv:6", "NAME<TAB>VERSION<TAB>DESCRIPTION"),
            ("readme.txt\t1\ta\nreadme.txt\t2\tb\n", "readme.txt", "listed twice"),
            ("readme.txt\t1\ta\nreadme.txt.tmp\t2\tb\n", "readme.txt.tmp", "temporary file"),
            ("readme.txt\t1\ta\nreadme.txt.tmp.gz\t2\tb\n", "readme.txt.tmp.gz", "temporary file"),
            ("missing.dat\t1\td\n", "missing.dat", "not a file"),
        ]
        files, releases = self.standard_releases()
        out = self.root / "out"
        self.assertOk(self.build(releases, out), "build")
        good = tree(out)
        listing = (releases / "releases.tsv").read_bytes()
        for text, name, reason in cases:
            with self.subTest(listing=text[:40]):
                (releases / "readme.txt.tmp").write_bytes(b"t")
                (releases / "readme.txt.tmp.gz").write_bytes(b"t")
                (releases / "releases.tsv").write_bytes(listing + text.encode())
                result = self.build(releases, out)
                self.assertNotEqual(result.returncode, 0)
                message = result.stderr.decode("utf-8", "replace")
                self.assertIn(name, message)
                self.assertIn(reason, message)
                self.assertEqual(tree(out), good, "a refused build changed the published folder")
                fresh = self.root / "fresh"
                self.assertNotEqual(self.build(releases, fresh).returncode, 0)
                self.assertFalse(fresh.exists(), "a refused build left a folder behind")

    def test_names_that_the_address_carries_encoded_are_published_with_a_warning(self):
        long_name = "x" * (address_room() - 3) + " "
        # (name, how the release address carries it)
        names = [
            ("Release Notes.txt", "Release%20Notes.txt"),
            ("no#1.dat", "no%231.dat"),
            ("what?.dat", "what%3F.dat"),
            ("50%off.dat", "50%25off.dat"),
            ("a%20b.dat", "a%2520b.dat"),
            ("a+b.dat", "a%2Bb.dat"),
            ("caf\u00e9/\u00e9.txt", "caf%C3%A9/%C3%A9.txt"),
            ("[x", "%5Bx"),
            (long_name, long_name[:-1] + "%20"),  # fills the address exactly
            ("Plain-name_1.0~x.dat", "Plain-name_1.0~x.dat"),
            ("data/levels.dat", "data/levels.dat"),
        ]
        files = {name: b"release of " + name.encode() + b"\n" for name, _ in names}
        releases = self.make_releases(files, "".join("%s\t1.%d\td\n" % (name, i)
                                                     for i, (name, _) in enumerate(names)))
        out = self.root / "out"
        result = self.build(releases, out)
        self.assertOk(result, "build")
        encoded = sorted((name, address) for name, address in names if address != name)
        self.assertEqual(result.stderr.decode().splitlines(),
                         ["kelvo-publish: warning: " + address_warning(*pair) for pair in encoded])
        published = tree(out)
        self.assertEqual(sorted(sections(published["update.ini"].decode())), sorted(files))
        rc, output = self.check(out)
        self.assertEqual(rc, 0, output)
        self.assertIn("\ncheck: ok\n", output)
        for i, (name, address) in enumerate(names):
            with self.subTest(name=name):
                self.assertEqual(gzip.decompress(published[name + ".gz"]), files[name])
                self.assertRegex(output, r"(?m)^  '%s' \(line \d+\): ok, version 1\.%d$"
                                 % (re.escape(name), i))
                said = [line for line in output.splitlines() if "release '%s' " % name in line]
                if address == name:
                    self.assertEqual(said, [], "a name that needs no encoding is warned about")
                else:
                    self.assertEqual(said, ["    warning: " + address_warning(name, address)])

    def test_a_build_that_fails_while_writing_leaves_no_file_behind(self):
        files = {"a.txt": b"first\n", "b/c.txt": b"second\n", "z/d.txt": b"third\n"}
        releases = self.make_releases(files, "a.txt\t1\ta\nb/c.txt\t1\tc\nz/d.txt\t1\td\n")
        out = self.root / "out"
        out.mkdir()
        # A file where the last release needs a folder: the others are written by then.
        (out / "z").write_bytes(b"in the way\n")
        result = self.build(releases, out)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("z", result.stderr.decode())
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["z"],
                         "temporary files or folders were left behind")

    def test_releases_through_links_out_of_the_folder_or_not_regular_files_are_refused_first(self):
        files, releases = self.standard_releases()
        secret = self.root / "secret"
        secret.mkdir()
        (secret / "private.pem").write_bytes(b"-----BEGIN PRIVATE KEY-----\n")
        victim = self.root / "etc" / "passwd"
        victim.parent.mkdir()
        victim.write_bytes(b"root:x:0:0:root:/root:/bin/sh\n")
        for link, target in {"private.pem": "../secret/private.pem", "keys": "../secret",
                             "shadow": victim, "here.txt": releases / "readme.txt",
                             "dangling": "gone.txt", "dangling-out": "../secret/gone.txt", "loop": "loop",
                             "latest.txt": "readme.txt", "current": "data",
                             "data/up.txt": "../readme.txt"}.items():
            os.symlink(target, releases / link)
        os.mkfifo(releases / "pipe")
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(str(releases / "socket"))
        out_of = "leads out of the releases folder"
        # (listed name, why it is refused, or None and the file it publishes)
        cases = [
            ("private.pem", out_of, None),
            ("keys/private.pem", out_of, None),
            ("shadow", out_of, None),
            ("here.txt", out_of, None),  # absolute, even though it names a file inside
            ("dangling", "is not a file in the releases folder: No such file", None),
            ("dangling-out", out_of, None),
            ("loop", "cannot be opened: Too many levels of symbolic links", None),
            ("pipe", "is not a regular file but a FIFO", None),
            ("socket", "is not a regular file", None),
            ("data", "is not a regular file but a folder", None),
            ("latest.txt", None, "readme.txt"),
            ("current/levels.dat", None, "data/levels.dat"),
            ("data/up.txt", None, "readme.txt"),
        ]
        out = self.root / "out"
        self.assertOk(self.build(releases, out), "build")
        before = snapshot(out, times=True, folders=True)
        listing = (releases / "releases.tsv").read_bytes()
        refused = [(name, reason) for name, reason, _ in cases if reason is not None]
        # (what, names listed after the good ones, the lines expected on standard error)
        rows = [(name, [name], ["releases.tsv:6: release '%s' %s" % (name, reason)])
                for name, reason in refused]
        rows.append(("all refused at once", [name for name, _ in refused],
                     ["releases.tsv:%d: release '%s' %s" % (6 + i, name, reason)
                      for i, (name, reason) in enumerate(refused)]))
        for what, names, expected in rows:
            with self.subTest(what):
                (releases / "releases.tsv").write_bytes(
                    listing + "".join("%s\t1\td\n" % name for name in names).encode())
                for target in (out, self.root / "fresh"):
                    result = self.build(releases, target)
                    self.assertNotEqual(result.returncode, 0)
                    lines = result.stderr.decode().splitlines()
                    self.assertEqual(len(lines), len(expected), lines)
                    for line in expected:
                        self.assertTrue(any(line in found for found in lines), (line, lines))
                self.assertEqual(snapshot(out, times=True, folders=True), before, "a refused build wrote into the published folder")
                self.assertFalse((self.root / "fresh").exists(), "a refused build made its folder")
        for name, _, source in (case for case in cases if case[1] is None):
            with self.subTest(name):
                (releases / "releases.tsv").write_bytes(listing + b"%s\t1\td\n" % name.encode())
                fresh = self.root / "fresh"
                self.assertOk(self.build(releases, fresh), "build")
                self.assertEqual(gzip.decompress((fresh / (name + ".gz")).read_bytes()), files[source])
                self.assertOk(publish("check", "--dir", fresh), "check")
                shutil.rmtree(fresh)

    def test_a_release_list_reached_through_a_link_out_or_that_is_a_fifo_is_refused(self):
        files, releases = self.standard_releases()
        listing = releases / "releases.tsv"
        kept = self.root / "kept.tsv"
        kept.write_bytes(listing.read_bytes())
        (releases / "lists").mkdir()
        (releases / "lists" / "current.tsv").write_bytes(listing.read_bytes())
        cases = [
            (lambda: listing.symlink_to(kept), "releases.tsv leads out of the releases folder"),
            (lambda: listing.symlink_to("../kept.tsv"), "releases.tsv leads out of the releases folder"),
            (lambda: os.mkfifo(listing), "releases.tsv is not a regular file but a FIFO"),
            (lambda: listing.symlink_to("lists/current.tsv"), None),
        ]
        for make, reason in cases:
            with self.subTest(reason=reason):
                listing.unlink()
                make()
                out = self.root / "out"
                result = self.build(releases, out)
                if reason is None:
                    self.assertOk(result, "build")
                    self.assertEqual(sorted(sections((out / "update.ini").read_text())),
                                     ["data/levels.dat", "kelvo.bin", "readme.txt"])
                    shutil.rmtree(out)
                else:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertEqual(result.stderr.decode(), "kelvo-publish: %s/%s\n" % (releases, reason))
                    self.assertFalse(out.exists())

    def test_more_releases_than_the_soft_limit_of_open_files_are_published(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        count = 100
        if hard != resource.RLIM_INFINITY and hard < 2 * count:
            self.skipTest("the hard limit of open files is %d" % hard)
        files = {"file%03d" % i: b"release %d\n" % i for i in range(count)}
        releases = self.make_releases(files, "".join("%s\t1\td\n" % name for name in files))
        out = self.root / "out"
        # Each release is held open from its check until it is compressed.
        result = publish("build", "--key", harness.private_key(), "--releases", releases, "--out", out,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count // 2, hard)))
        self.assertOk(result, "build")
        published = tree(out)
        self.assertEqual(sorted(published), sorted([name + ".gz" for name in files] + [hashed(data) for data in files.values()]
                                                   + ["update.ini", "update.ini.sig"]))
        for name, data in files.items():
            self.assertEqual(gzip.decompress(published[name + ".gz"]), data, name)

    def test_keys_that_do_not_fit_are_refused(self):
        files, releases = self.standard_releases()
        other_private, other_public = self.root / "other.pem", self.root / "other.pub"
        self.assertOk(publish("keygen", other_private, other_public), "keygen")
        small = self.root / "small.pem"
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                        "-out", str(small)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60, check=True)
        cases = [
            ((harness.private_key(), "--check-key", other_public), "is not the private half"),
            ((small,), "2048-bit RSA"),
            ((harness.public_key(),), "not a private key"),
        ]
        for (key, *extra), reason in cases:
            with self.subTest(reason=reason):
                out = self.root / "out"
                result = self.build(releases, out, *extra, key=key)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(reason, result.stderr.decode())
                self.assertFalse(out.exists())
        self.assertOk(self.build(releases, self.root / "out", "--check-key", harness.public_key()),
                      "build with the matching public key")


class CheckTest(PublishCase):

    def published(self):
        files, releases = self.standard_releases()
        out = self.root / "out"
        self.assertOk(self.build(releases, out), "build")
        return files, out

    def test_a_good_folder_passes_with_the_given_or_the_built_in_key(self):
        files, out = self.published()
        text = (out / "update.ini").read_text()
        for key in (harness.public_key(), None):
            with self.subTest(key=key):
                rc, output = self.check(out, key)
                self.assertEqual(rc, 0, output)
                self.assertIn(entry_at(text, "kelvo.bin") + ": ok, version 2.4.1", output)
                self.assertIn("check: ok", output)

    def test_damaged_releases_fail_and_name_their_entry(self):
        files, out = self.published()
        good = tree(out)
        text = good["update.ini"].decode()
        cases = [
            ("kelvo.bin.gz", gzip.compress(payload(40000, 5), mtime=0), "does not match its hash"),
            ("kelvo.bin.gz", good["kelvo.bin.gz"][:-100], "kelvo.bin.gz: unexpected end of file"),
            ("kelvo.bin.gz", None, "No such file"),
            ("kelvo.bin.gz", files["kelvo.bin"], "not gzip-compressed"),
        ]
        for name, data, reason in cases:
            with self.subTest(reason=reason):
                if data is None:
                    (out / name).unlink()
                else:
                    (out / name).write_bytes(data)
                rc, output = self.check(out)
                self.assertNotEqual(rc, 0, output)
                self.assertIn(entry_at(text, "kelvo.bin") + ": FAILED", output)
                self.assertIn(reason, output)
                self.assertIn(entry_at(text, "readme.txt") + ": ok", output)
                (out / name).write_bytes(good[name])

    def test_files_reached_through_links_out_of_the_folder_or_not_regular_fail_without_waiting(self):
        files, out = self.published()
        good = tree(out)
        elsewhere = self.root / "elsewhere"
        elsewhere.mkdir()
        (out / "copies").mkdir()
        for name in ("kelvo.bin.gz", "update.ini"):
            (elsewhere / name).write_bytes(good[name])
            (out / "copies" / name).write_bytes(good[name])
        entry = entry_at(good["update.ini"].decode(), "kelvo.bin") + ": FAILED\n    release kelvo.bin.gz "
        # (file replaced, how, what the check says: None for a pass)
        cases = [
            ("kelvo.bin.gz", lambda p: p.symlink_to(elsewhere / p.name),
             entry + "leads out of the published folder"),
            ("kelvo.bin.gz", lambda p: p.symlink_to("../elsewhere/" + p.name),
             entry + "leads out of the published folder"),
            ("kelvo.bin.gz", os.mkfifo, entry + "is not a regular file but a FIFO"),
            ("kelvo.bin.gz", lambda p: p.symlink_to("copies/" + p.name), None),
            ("update.ini", lambda p: p.symlink_to("../elsewhere/" + p.name),
             "update.ini leads out of the published folder"),
            ("update.ini", os.mkfifo, "update.ini is not a regular file but a FIFO"),
            ("update.ini", lambda p: p.symlink_to("copies/" + p.name), None),
        ]
        for name, make, reason in cases:
            with self.subTest(name=name, reason=reason):
                (out / name).unlink()
                make(out / name)
                rc, output = self.check(out)
                if reason is None:
                    self.assertEqual(rc, 0, output)
                    self.assertIn("check: ok", output)
                else:
                    self.assertEqual(rc, 1, output)
                    self.assertIn(reason, output)
                (out / name).unlink()
                (out / name).write_bytes(good[name])

    def test_a_signature_that_the_key_does_not_confirm_fails(self):
        files, out = self.published()
        text = (out / "update.ini").read_text()
        blocks = sections(text)
        swapped = text.replace(blocks["readme.txt"].split("signature=")[1].split("\n")[0],
                               blocks["kelvo.bin"].split("signature=")[1].split("\n")[0])
        other_private, other_public = self.root / "other.pem", self.root / "other.pub"
        self.assertOk(publish("keygen", other_private, other_public), "keygen")
        for manifest, key in ((swapped, None), (text, other_public)):
            with self.subTest(key=key):
                (out / "update.ini").write_text(manifest)
                rc, output = self.check(out, key)
                self.assertNotEqual(rc, 0, output)
                self.assertIn(entry_at(manifest, "readme.txt") + ": FAILED", output)
                self.assertIn("signature is INVALID", output)

    def test_digest_and_size_lines_that_do_not_fit_the_release_fail_and_missing_ones_warn(self):
        files, out = self.published()
        text = (out / "update.ini").read_text()
        sha = hashlib.sha256(files["kelvo.bin"]).hexdigest()
        gz_bytes, content_bytes = (out / "kelvo.bin.gz").stat().st_size, len(files["kelvo.bin"])
        sizes = "size=%d %d\n" % (gz_bytes, content_bytes)
        refused = ": updaters built with KELVO_MANIFEST_SIGNATURE refuse this release"
        wrong_sha = hashlib.sha256(b"another release").hexdigest()
        # (what, the section's sha256= and size= lines instead of its own, FAILED or ok, what check says)
        cases = [
            ("another release's SHA-256", "sha256=%s\n%s" % (wrong_sha, sizes), "FAILED",
             "the release's content does not match its sha256= line (its SHA-256 is %s)" % sha),
            ("an upper-case SHA-256", "sha256=%s\n%s" % (sha.upper(), sizes), "FAILED",
             "its sha256= line is not 64 lower-case hexadecimal digits, or it has more than one"),
            ("two SHA-256 lines", "sha256=%s\nsha256=%s\n%s" % (sha, sha, sizes), "FAILED",
             "its sha256= line is not 64 lower-case hexadecimal digits, or it has more than one"),
            ("a compressed size one byte short", "sha256=%s\nsize=%d %d\n" % (sha, gz_bytes - 1, content_bytes),
             "FAILED", "its size= line gives %d and %d bytes, but kelvo.bin.gz is %d bytes and its content %d"
             % (gz_bytes - 1, content_bytes, gz_bytes, content_bytes)),
            ("a content size one byte over", "sha256=%s\nsize=%d %d\n" % (sha, gz_bytes, content_bytes + 1),
             "FAILED", "its size= line gives %d and %d bytes, but kelvo.bin.gz is %d bytes and its content %d"
             % (gz_bytes, content_bytes + 1, gz_bytes, content_bytes)),
            ("one size", "sha256=%s\nsize=%d\n" % (sha, gz_bytes), "FAILED",
             "its size= line is not two decimal sizes, the first above 0, or it has more than one"),
            ("no SHA-256 line", sizes, "ok, version 2.4.1", "warning: it has no sha256= line" + refused),
            ("no size line", "sha256=%s\n" % sha, "ok, version 2.4.1", "warning: it has no size= line" + refused),
        ]
        own = "sha256=%s\n%s" % (sha, sizes)
        self.assertEqual(text.count(own), 1)
        for what, lines, verdict, said in cases:
            with self.subTest(what):
                manifest = text.replace(own, lines)
                (out / "update.ini").write_text(manifest)
                rc, output = self.check(out)
                self.assertEqual(rc, 1, output)  # the manifest's signature no longer matches either
                self.assertIn("%s: %s\n    %s\n" % (entry_at(manifest, "kelvo.bin"), verdict, said), output)
                self.assertIn(entry_at(manifest, "readme.txt") + ": ok", output)

    def test_sections_that_the_reader_would_merge_or_lose_fail(self):
        files, out = self.published()
        text = (out / "update.ini").read_text()
        blocks = sections(text)
        levels, program = blocks["data/levels.dat"], blocks["kelvo.bin"]
        no_signature = levels[:levels.index("signature=")]
        lines = levels.split("\n")
        swapped_keys = "\n".join([lines[0], lines[2], lines[1]] + lines[3:])
        cases = [
            ("a section without its signature line takes the next one's",
             text.replace(levels, no_signature.rstrip("\n")), ("kelvo.bin", 1),
             "while it looks for the keys of 'data/levels.dat'"),
            ("a header without keys swallows the next section",
             "[empty]\n\n" + text, ("data/levels.dat", 1), "this section is lost"),
            ("a stray bracket between sections opens a section",
             text.replace("\n\n[kelvo.bin]", "\nsee [notes] below\n\n[kelvo.bin]"),
             ("kelvo.bin", 1), "takes a \"[...]\" in this line"),
            ("a password header passed over never asks",
             text.replace(levels, no_signature + "\n[password]\n" + levels[levels.index("signature="):]),
             ("password", 1), "this section is lost"),
            ("keys out of order",
             text.replace(levels, swapped_keys), ("data/levels.dat", 1), "not in the order"),
            ("a value without its line feed at the end",
             text[:text.rindex("\ndescription=")], ("readme.txt", 1), "hands no entry on"),
            ("a NUL byte ends the text", text.replace(program, program + "\0"),
             ("readme.txt", 1), "holds a NUL byte"),
            ("carriage-return line ends", text.replace("\n", "\r\n"), ("kelvo.bin", 1),
             "carriage return"),
            ("a name listed twice", text + "\n" + program, ("kelvo.bin", 2), "listed twice"),
        ]
        for what, manifest, entry, reason in cases:
            with self.subTest(what):
                (out / "update.ini").write_bytes(manifest.encode())
                rc, output = self.check(out)
                self.assertNotEqual(rc, 0, output)
                self.assertIn(entry_at(manifest, *entry) + ": FAILED", output)
                self.assertIn(reason, output)


class TerminalTextTest(PublishCase):
    """What build and check echo of a release's name and version: escaped as
    the updater escapes server text when they print to a terminal, the bytes
    themselves through a pipe."""

    # Each as the folder holds it, and as a terminal shows it.
    NAME = ("invoice\u202etxt.exe", "invoice\\xe2\\x80\\xaetxt.exe")
    VERSION = ("2.0\x1b]0;pwned\x07\u2028", "2.0\\x1b]0;pwned\\x07\\xe2\\x80\\xa8")
    RAW = [b"\x1b", b"\x07", "\u202e".encode(), "\u2028".encode()]

    def setUp(self):
        super().setUp()
        listing = "%s\t%s\tNotes\n" % (self.NAME[0], self.VERSION[0])
        self.releases = self.make_releases({self.NAME[0]: b"notes\n"}, listing)
        self.out = self.root / "out"

    def expected(self, shown):
        """The lines of build and check that carry the name, as shown."""
        name, version = (self.NAME[shown], self.VERSION[shown])
        warning = "warning: " + address_warning(name, "invoice%E2%80%AEtxt.exe")
        return {"build": ["kelvo-publish: " + warning, "  %s %s: compressed to " % (name, version)],
                "check": ["  '%s' (line 4): ok, version %s" % (name, version), "    " + warning]}

    def arguments(self):
        return {"build": ["build", "--key", harness.private_key(), "--releases", self.releases,
                          "--out", self.out],
                "check": ["check", "--dir", self.out]}

    def test_a_terminal_shows_names_and_versions_escaped(self):
        expected = self.expected(1)
        for step, args in self.arguments().items():
            with self.subTest(step=step):
                with harness.PtySession([str(a) for a in args], cwd=self.root, stderr_on_terminal=True,
                                        executable=tool()) as session:
                    rc = session.wait()
                    output = session.output.decode("utf-8")
                self.assertEqual(rc, 0, output)
                for line in expected[step]:
                    self.assertIn(line, output)
                for raw in self.RAW:
                    self.assertNotIn(raw.decode(), output, "a raw control reached the terminal")

    def test_a_pipe_gets_names_and_versions_unchanged(self):
        expected = self.expected(0)
        for step, args in self.arguments().items():
            with self.subTest(step=step):
                result = publish(*args)
                self.assertOk(result, step)
                output = result.stdout.decode("utf-8") + result.stderr.decode("utf-8")
                for line in expected[step]:
                    self.assertIn(line, output)


class RoundTripTest(PublishCase):

    def test_the_updater_installs_what_the_tool_published(self):
        current, outdated = b"current contents\n", payload(25000, 7)
        files = {"current.txt": current, "tools/outdated.bin": outdated, "missing.dat": b"new\n"}
        listing = ("current.txt\t1.1\tUp to date\n"
                   "tools/outdated.bin\t3.0\tOld one\n"
                   "missing.dat\t0.9\tNot installed\n")
        releases = self.make_releases(files, listing)
        out = self.root / "out"
        self.assertOk(self.build(releases, out, "--password"), "build")
        self.assertOk(publish("check", "--dir", out), "check")

        installed = Workdir()
        self.addCleanup(installed.cleanup)
        installed.write("current.txt", current)
        installed.write("tools/outdated.bin", b"an older release\n", mode=0o755)
        compressed = len((out / "tools/outdated.bin.gz").read_bytes())
        server = harness.UpdateServer()
        server.serve_folder(out)
        with server:
            result = harness.run(["-q"], stdin=b"secret\n", cwd=installed, timeout=60)
        expected = (CONNECTING + CHECKING + "Password: "
                    "  current.txt (Up to date): already up to date (1.1)\n\n"
                    "  missing.dat (Not installed): not installed\n\n"
                    "  tools/outdated.bin (Old one): old, latest version is 3.0\n"
                    "    Downloading tools/outdated.bin 3.0" + dots(compressed) + "\n"
                    "    Downloaded %d bytes (#KB/sec), inflated to %d bytes.\n"
                    "    Verifying... Digital signature is VALID.\n\n" % (compressed, len(outdated)))
        banner = harness.banner_pattern().match(result.out)
        self.assertIsNotNone(banner, result.out)
        self.assertEqual(result.rc, 0, result.err)
        self.assertEqual(harness.normalize_speed(result.out[banner.end():]), expected)
        self.assertEqual(installed.files(), ["current.txt", "tools/outdated.bin"])
        self.assertEqual(installed.read("tools/outdated.bin"), outdated)
        self.assertEqual(stat.S_IMODE((installed.path / "tools/outdated.bin").stat().st_mode), 0o755)
        self.assertEqual(installed.read("current.txt"), current)
        release = harness.UPDATE_DIR + "tools/outdated.bin.gz"
        self.assertEqual([r.path for r in server.requests], [harness.MANIFEST_PATH, release])
        self.assertEqual(server.requests[1].header("Authorization"), "Basic VXBkYXRlOnNlY3JldA==",
                         "Update:secret")


class CommandLineTest(PublishCase):
    SUBCOMMANDS = ("keygen", "build", "sign", "check")

    def test_each_option_reads_as_name_space_value_and_as_name_equals_value(self):
        _, releases = self.standard_releases()
        spaced, joined = self.root / "spaced", self.root / "joined"
        self.assertOk(self.build(releases, spaced, "--expires", "20"), "build")
        self.assertOk(publish("build", "--key=%s" % harness.private_key(), "--releases=%s" % releases,
                              "--out=%s" % joined, "--expires=20"), "build with --opt=value")
        self.assertEqual(tree_but_serial(joined), tree_but_serial(spaced))
        for args in (["--dir=%s" % joined, "--key=%s" % harness.public_key()],
                     ["--dir", joined, "--key", harness.public_key()]):
            with self.subTest(args=[str(a) for a in args]):
                result = publish("check", *args)
                self.assertOk(result, "check")
                self.assertTrue(result.stdout.decode().endswith("\ncheck: ok\n"), result.stdout.decode())
        result = publish("sign", "--key=%s" % harness.private_key(), "--dir=%s" % joined, "--expires=21")
        self.assertOk(result, "sign with --opt=value")
        self.assertIn("%s/update.ini.sig written, expires " % joined, result.stdout.decode())

    def test_each_subcommand_shows_its_own_usage_and_the_tool_its_version(self):
        whole = publish("--help")
        self.assertOk(whole, "--help")
        for name in self.SUBCOMMANDS:
            with self.subTest(subcommand=name):
                result = publish(name, "--help")
                self.assertOk(result, name + " --help")
                self.assertEqual(result.stderr, b"")
                usage = result.stdout.decode()
                self.assertTrue(usage.startswith("usage: kelvo-publish %s " % name), usage)
                # The tool's usage lists the same lines, after "usage: " or its indent.
                self.assertIn(usage[len("usage: "):], whole.stdout.decode())
        updater = subprocess.run([harness.binary(), "--version"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TOOL_TIMEOUT,
                                 env=harness.clean_environ())
        first = updater.stdout.decode().splitlines()[0]
        self.assertTrue(first.startswith("KelvoUpdater v"), first)
        result = publish("--version")
        self.assertOk(result, "--version")
        self.assertEqual(result.stdout.decode(), "kelvo-publish v%s\n" % first[len("KelvoUpdater v"):])

    def test_an_option_that_does_not_fit_is_one_line_and_the_usage_and_nothing_is_made(self):
        out = self.root / "out"
        key = str(harness.private_key())
        build = ["build", "--key", key, "--releases", self.root, "--out", out]
        cases = [
            (build + ["--bogus"], "unknown option '--bogus'"),
            (build + ["--password=yes"], "--password takes no value"),
            (build + ["--pass=yes"], "unknown option '--pass=yes'"),
            (build + ["stray"], "unknown option 'stray'"),
            (build + ["-q"], "unknown option '-q'"),
            # A prefix of a name is not taken for the name.
            (build + ["--pass"], "unknown option '--pass'"),
            (build + ["--out=%s" % out], "--out given twice"),
            (build + ["--expires"], "--expires needs a value"),
            (["sign", "--dir", out, "--key"], "--key needs a value"),
            (["sign", "--dir=%s" % out, "--dir", out], "--dir given twice"),
            (["check", "--di", out], "unknown option '--di'"),
            (["check", "--dir", out, "--help=x"], "--help takes no value"),
            (["keygen", "--force", out / "a.pem", out / "b.pem"], "unknown option '--force'"),
        ]
        for args, message in cases:
            with self.subTest(args=[str(a) for a in args]):
                result = publish(*args)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(lines[0], "kelvo-publish: " + message)
                self.assertTrue(lines[1].startswith("usage: kelvo-publish %s " % args[0]), lines)
                self.assertFalse(out.exists(), "a refused command made its folder")

    def test_a_subcommand_that_is_missing_or_unknown_is_one_line_and_the_usage(self):
        cases = [
            ([], "no subcommand given"),
            (["frob"], "unknown subcommand 'frob'"),
            (["Build"], "unknown subcommand 'Build'"),
            (["--bogus"], "unknown subcommand '--bogus'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = publish(*args)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(lines[0], "kelvo-publish: " + message)
                self.assertTrue(lines[1].startswith("usage: kelvo-publish keygen "), lines)

    def test_build_makes_the_missing_folders_of_out_and_removes_them_when_it_fails(self):
        _, releases = self.standard_releases()
        site = self.root / "site"
        out = site / "stuff" / "kelvo" / "update"
        self.assertFalse(site.exists())
        blocker = self.root / "history-is-a-file"
        blocker.write_bytes(b"")
        result = publish("build", "--key", harness.private_key(), "--releases", releases, "--out", out,
                         "--history", blocker, umask=0o022)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertFalse(site.exists(), "a failed build left the folders it made")

        result = publish("build", "--key", harness.private_key(), "--releases", releases, "--out", out,
                         umask=0o022)
        self.assertOk(result, "build into a fresh tree")
        for folder in (site, site / "stuff", site / "stuff" / "kelvo", out, out / "by-hash"):
            with self.subTest(folder=str(folder)):
                self.assertTrue(folder.is_dir() and not folder.is_symlink())
                self.assertEqual(stat.S_IMODE(folder.stat().st_mode), 0o755)
        rc, output = self.check(out)
        self.assertEqual(rc, 0, output)

    def test_quiet_build_counts_the_address_warnings_instead_of_showing_them(self):
        # (names of releases, the warnings that a build shows of them)
        cases = [
            (["plain.txt"], 0),
            (["plain.txt", "Release Notes.txt"], 1),
            (["no#1.dat", "what?.dat", "plain.txt", "50%off.dat"], 3),
        ]
        for names, warned in cases:
            with self.subTest(names=names):
                files = {name: b"release of " + name.encode() + b"\n" for name in names}
                listing = "".join("%s\t1\td\n" % name for name in names)
                releases = self.make_releases(files, listing, folder="releases-%d" % warned)
                shown, quiet = self.root / ("shown-%d" % warned), self.root / ("quiet-%d" % warned)
                loud = self.build(releases, shown)
                self.assertOk(loud, "build")
                self.assertEqual(len([line for line in loud.stderr.decode().splitlines()
                                      if line.startswith("kelvo-publish: warning: ")]), warned)
                hushed = self.build(releases, quiet, "--quiet")
                self.assertOk(hushed, "build --quiet")
                counted = (["kelvo-publish: %d warning%s not shown (--quiet)" % (warned, "" if warned == 1 else "s")]
                           if warned else [])
                self.assertEqual(hushed.stderr.decode().splitlines(), counted)
                self.assertEqual(hushed.stdout.decode().replace(str(quiet), str(shown)), loud.stdout.decode())
                self.assertEqual(tree_but_serial(quiet), tree_but_serial(shown))


if __name__ == "__main__":
    unittest.main()
