// The signed manifest's pieces: the expiry form, the signature file's form,
// the signed byte string under a real RSA key, and the state file.
#include "signed_manifest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/rsa.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "digest.h"
#include "holders.h"
#include "holders_crypto.h"
#include "state_folder.h"
#include "test_support.h"

namespace {

// Every case goes through parseExpiry, and each accepted one is formatted back with formatExpiry.
// The text must come back byte for byte, so only the single form YYYY-MM-DDTHH:MM:SSZ passes.
// Padding, another separator, an offset or a sign before the year all fail. The date must be a
// real calendar day at or after 1970-01-01, which is why 2028-02-29 passes and 2027-02-29 does
// not.
TEST(ExpiryTest, OnlyTheExactFormOfARealMomentIsRead) {
    struct Case {
        const char* text;
        bool valid;
        int64_t seconds;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", true, 0},
        {"2027-01-15T00:00:00Z", true, 1799971200},
        {"2028-02-29T23:59:59Z", true, 1835481599},
        {"2027-02-29T00:00:00Z", false, 0}, // no such day
        {"2027-04-31T00:00:00Z", false, 0},
        {"2027-13-01T00:00:00Z", false, 0},
        {"2027-00-10T00:00:00Z", false, 0},
        {"2027-01-00T00:00:00Z", false, 0},
        {"2027-01-15T24:00:00Z", false, 0},
        {"2027-01-15T00:60:00Z", false, 0},
        {"2027-01-15T00:00:60Z", false, 0},
        {"1969-12-31T23:59:59Z", false, 0},
        {"2027-01-15 00:00:00Z", false, 0},
        {"2027-01-15T00:00:00", false, 0},
        {"2027-01-15T00:00:00+00:00", false, 0},
        {"2027-1-15T00:00:00Z", false, 0},
        {"2027-01-15T00:00:0xZ", false, 0},
        {"+027-01-15T00:00:00Z", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that a parse that reports success without writing seconds cannot match 0
        // for the 1970 case.
        int64_t seconds = -1;
        EXPECT_EQ(parseExpiry(c.text, strlen(c.text), seconds), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
            // Writing back and comparing shows the parser takes no text beyond the one that
            // formatExpiry itself would produce for the same moment.
            char back[kExpirySize];
            ASSERT_TRUE(formatExpiry(seconds, back)) << c.text;
            EXPECT_STREQ(back, c.text);
        }
    }
}

// Builds the two lines in the order the parser requires: the expiry line first, then the signature
// line, each ended by one line feed and starting with its key.
std::string signatureFile(const std::string& expiry, const std::string& hex) {
    return std::string(kExpiresKey) + expiry + "\n" + kSignatureKey + hex + "\n";
}

TEST(SignatureFileTest, OnlyAnExpiryLineAndASignatureLineAreAccepted) {
    // Lower-case 'a' digits decode to bytes of 0xAA, which the last checks below rely on.
    const std::string hex(kManifestSignatureSize * 2, 'a');
    const std::string good = signatureFile("2027-01-15T00:00:00Z", hex);
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    // The "no space after the key" case moves the blank to the end of the line, so the length
    // stays the same and only the position of the blank is tested.
    const Case cases[] = {
        {"as written", good, true},
        {"upper-case hex", signatureFile("2027-01-15T00:00:00Z", std::string(512, 'F')), true},
        {"no final line feed", good.substr(0, good.size() - 1), false},
        {"a line more", good + "\n", false},
        {"CRLF line ends", "expires: 2027-01-15T00:00:00Z\r\nsignature: " + hex + "\r\n", false},
        {"signature too short", signatureFile("2027-01-15T00:00:00Z", hex.substr(2)), false},
        {"signature too long", signatureFile("2027-01-15T00:00:00Z", hex + "aa"), false},
        {"not hex", signatureFile("2027-01-15T00:00:00Z", hex.substr(2) + "zz"), false},
        {"lines swapped", std::string(kSignatureKey) + hex + "\n" + kExpiresKey + "2027-01-15T00:00:00Z\n",
         false},
        {"no space after the key", "expires:2027-01-15T00:00:00Z \nsignature: " + hex + "\n", false},
        {"bad date", signatureFile("2027-02-30T00:00:00Z", hex), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        ManifestSignature parsed;
        EXPECT_EQ(parseManifestSignature(c.text.data(), c.text.size(), parsed), c.valid) << c.what;
    }
    // Parses the good text once more to check the fields it fills, not only whether it is
    // accepted.
    ManifestSignature parsed;
    ASSERT_TRUE(parseManifestSignature(good.data(), good.size(), parsed));
    EXPECT_STREQ(parsed.expiresText, "2027-01-15T00:00:00Z");
    EXPECT_EQ(parsed.expires, 1799971200);
    // signedLineLength covers the whole expiry line, its key and line feed included: 9 + 20 + 1 =
    // 30 bytes.
    EXPECT_EQ(parsed.signedLineLength, strlen("expires: 2027-01-15T00:00:00Z\n"));
    EXPECT_EQ(parsed.signature[0], 0xAA);
    EXPECT_EQ(parsed.signature[kManifestSignatureSize - 1], 0xAA);
}

// A key made for the test, and signature files made with it as the publisher makes them.
class ManifestSignatureTest : public ::testing::Test {
protected:
    // One 2048-bit RSA key is made for the whole suite, because making a key per test is slow.
    // EVP_RSA_gen can return null; the first test asserts on that.
    static void SetUpTestSuite() { key_ = EVP_RSA_gen(2048); }
    static void TearDownTestSuite() { EVP_PKEY_free(key_); }

    // Signs the way the verifier checks: SHA-256 over what addSignedBytes feeds for the expiry
    // line and the manifest. It returns an empty text on any failure, or when the signature's
    // length differs from kManifestSignatureSize. An empty text fails to parse, so verify then
    // returns -2, never 1 or 0.
    static std::string sign(const std::string& expiry, const std::string& manifest) {
        std::string line = std::string(kExpiresKey) + expiry + "\n";
        MdCtxPtr context(EVP_MD_CTX_new());
        unsigned char signature[kManifestSignatureSize];
        size_t length = sizeof signature;
        if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
            !addSignedBytes(context.get(), true, line.data(), line.size(), manifest.data(),
                            manifest.size()) ||
            EVP_DigestSignFinal(context.get(), signature, &length) != 1 || length != sizeof signature)
            return "";
        return line + kSignatureKey + hexOf(signature) + "\n";
    }

    // Two lower-case hex digits per byte, high nibble first. For 0xAB that gives "ab".
    static std::string hexOf(const unsigned char (&signature)[kManifestSignatureSize]) {
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char byte : signature) {
            hex += kHex[byte >> 4];
            hex += kHex[byte & 15];
        }
        return hex;
    }

    // Returns -2 when the file fails to parse, so a test that expects 0 can tell a rejected
    // signature from a malformed file. Otherwise it returns what verifyManifestSignature returns
    // for the parsed file and the manifest.
    static int verify(const std::string& file, const std::string& manifest) {
        ManifestSignature parsed;
        if (!parseManifestSignature(file.data(), file.size(), parsed)) return -2;
        return verifyManifestSignature(key_, file.data(), parsed, manifest.data(), manifest.size());
    }

    // Shared by every test of the suite and freed once in TearDownTestSuite.
    static EVP_PKEY* key_;
};

EVP_PKEY* ManifestSignatureTest::key_ = nullptr;

TEST_F(ManifestSignatureTest, TheSignatureBindsTheExpiryAndEveryByteOfTheManifest) {
    ASSERT_NE(key_, nullptr);
    const std::string manifest =
        "[password]\n\n[kelvo.dat]\nhash=00\nversion=2\ndescription=d\nsignature=00\n";
    const std::string file = sign("2027-01-15T00:00:00Z", manifest);
    ASSERT_FALSE(file.empty());
    // Verifying only passes when the exact manifest bytes that were signed are given back.
    EXPECT_EQ(verify(file, manifest), 1);
    EXPECT_EQ(verify(sign("2027-01-15T00:00:00Z", ""), ""), 1) << "an empty manifest can be signed too";

    // Copies the signed file, then changes the year after the expiry key from 2027 to 2028. The
    // date is still valid, so the file parses, and a 0 result shows that the expiry is covered by
    // the signature.
    std::string later = file;
    later.replace(strlen(kExpiresKey), 4, "2028");
    struct Case {
        const char* what;
        std::string file;
        std::string manifest;
    };
    std::string changedByte = manifest;
    // "version=" is 8 characters long, so find() + 8 points at the '2', which becomes '1'.
    changedByte[manifest.find("version=2") + 8] = '1';
    const Case cases[] = {
        {"one byte of the manifest changed", file, changedByte},
        {"a byte cut off the end", file, manifest.substr(0, manifest.size() - 1)},
        {"a byte added", file, manifest + "\n"},
        {"the manifest empty", file, ""},
        {"the expiry moved on", later, manifest},
        {"another manifest's signature", sign("2027-01-15T00:00:00Z", "[other]\n"), manifest},
    };
    // Each case must parse and then be refused (0). A -2 here would mean the file was malformed
    // rather than the signature wrong.
    for (const Case& c : cases) EXPECT_EQ(verify(c.file, c.manifest), 0) << c.what;
}

// A plain EVP_DigestSign over the expiry line plus the manifest must not verify. This shows that
// addSignedBytes feeds more than those two byte strings.
TEST_F(ManifestSignatureTest, ASignatureWithoutTheContextLineDoesNotVerify) {
    // A signature over the expiry line and the manifest alone, as some other
    // use of the same key might make, must not pass for a manifest signature.
    const std::string manifest = "[a]\n";
    const std::string line = "expires: 2027-01-15T00:00:00Z\n";
    std::string bytes = line + manifest;
    MdCtxPtr context(EVP_MD_CTX_new());
    unsigned char signature[kManifestSignatureSize];
    size_t length = sizeof signature;
    ASSERT_EQ(EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_), 1);
    ASSERT_EQ(EVP_DigestSign(context.get(), signature, &length,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              1);
    std::string good = sign("2027-01-15T00:00:00Z", manifest);
    // The expiry line is the same as in good, so the file parses, and only the bytes that were
    // signed differ.
    EXPECT_EQ(verify(line + kSignatureKey + hexOf(signature) + "\n", manifest), 0);
    EXPECT_EQ(verify(good, manifest), 1);
}

// A scratch folder that stands for the run's state folder, removed whatever
// the test does.
class ExpiryStateTest : public ::testing::Test {
protected:
    // Points runState at the scratch folder for the test and saves the old descriptor. folder_ is
    // built before the body runs, so its descriptor is already open here.
    ExpiryStateTest() : saved_(runState) { runState = folder_.fd(); }
    // Restores runState before folder_ is destroyed, so the global is never left holding the
    // scratch folder's descriptor.
    ~ExpiryStateTest() override { runState = saved_; }
    // Writes text as the whole file name in the scratch folder. Any earlier contents are
    // truncated, so one name can be rewritten case after case.
    void put(const char* text, const char* name = kAcceptedStateName, mode_t mode = 0600) {
        FileDescriptor file(openat(folder_.fd(), name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(write(file.get(), text, strlen(text)), static_cast<ssize_t>(strlen(text)));
        // The mode is set with fchmod because the creation mode does not apply when the file
        // already exists, and the umask can clear bits from it. This way each call leaves exactly
        // mode.
        ASSERT_EQ(fchmod(file.get(), mode), 0);
        ASSERT_EQ(file.close(), 0);
    }
    TempFolder folder_;
    int saved_;
};

// A state of today's form: an expiry, a serial and a digest whose bytes are fill.
AcceptedManifest stateOf(int64_t expires, uint64_t serial, unsigned char fill) {
    // Aggregate order: expires, serialKnown (always true here), serial, then the digest, zeroed
    // before the fill.
    AcceptedManifest state{expires, true, serial, {}};
    memset(state.sha256, fill, sizeof state.sha256);
    return state;
}

// A digest line of 2 × kManifestDigestSize copies of digit, in the state file's form.
std::string digestLine(char digit) { return "sha256: " + std::string(2 * kManifestDigestSize, digit) + "\n"; }

TEST_F(ExpiryStateTest, AWrittenStateIsReadBackFromAPrivateFileAndNoTemporaryFileStays) {
    AcceptedManifest read;
    // The scratch folder is empty at first, so no state is found yet.
    EXPECT_EQ(readAcceptedManifest(read), AcceptedState::Absent);
    ASSERT_TRUE(writeAcceptedManifest(stateOf(1800057600, 4, 0x11)));
    ASSERT_TRUE(writeAcceptedManifest(stateOf(1800057601, 5, 0xab)))
        << "an existing file is replaced";
    EXPECT_EQ(readAcceptedManifest(read), AcceptedState::Read);
    EXPECT_EQ(read.expires, 1800057601);
    EXPECT_TRUE(read.serialKnown);
    EXPECT_EQ(read.serial, 5u);
    // A state built with the same fill gives the expected digest bytes; its expiry and serial do
    // not matter to the comparison.
    EXPECT_EQ(memcmp(read.sha256, stateOf(0, 0, 0xab).sha256, kManifestDigestSize), 0);
    struct stat info;
    ASSERT_EQ(fstatat(folder_.fd(), kAcceptedStateName, &info, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Only the length of this text is used: 0xab bytes print as "abab…", the same length as the
    // 'a' line. 1800057601 is 1799971200 + 86400 + 1, which is 2027-01-16T00:00:01Z.
    const std::string expected = "expires: 2027-01-16T00:00:01Z\nserial: 5\n" + digestLine('a'); // its length
    EXPECT_EQ(info.st_size, static_cast<off_t>(expected.size()));
    // The temporary name must be gone after the write, which shows it was renamed or removed
    // rather than left behind.
    EXPECT_NE(fstatat(folder_.fd(), kAcceptedStateTempName, &info, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(AcceptedManifestTest, TodaysFormIsWrittenAndBothFormsAreReadBack) {
    char text[kStateFileMax];
    // 9999999999999999999 has 19 digits and fits in uint64_t, so the largest serial width
    // round-trips. The 20-digit serial in the malformed cases does not fit.
    const AcceptedManifest written = stateOf(1800057600, 9999999999999999999ULL, 0x0f);
    size_t length = formatAcceptedManifest(written, text);
    std::string hex;
    for (size_t i = 0; i < kManifestDigestSize; ++i) hex += "0f";
    const std::string expected = "expires: 2027-01-16T00:00:00Z\nserial: 9999999999999999999\nsha256: " + hex + "\n";
    ASSERT_EQ(std::string(text, length), expected);
    AcceptedManifest read;
    ASSERT_TRUE(parseAcceptedManifest(text, length, read));
    EXPECT_TRUE(read.serialKnown);
    EXPECT_EQ(read.expires, written.expires);
    EXPECT_EQ(read.serial, written.serial);
    EXPECT_EQ(memcmp(read.sha256, written.sha256, kManifestDigestSize), 0);

    // The form that updaters before serials wrote: the expiry to go by, no serial.
    const char older[] = "2027-01-15T00:00:00Z\n";
    // Pre-filled with serialKnown true and serial 7, so the check below shows that parsing the
    // older form clears serialKnown.
    AcceptedManifest old = stateOf(1, 7, 0xff);
    ASSERT_TRUE(parseAcceptedManifest(older, strlen(older), old));
    EXPECT_FALSE(old.serialKnown);
    // 2027-01-15 is one day before 1800057600, that is 1799971200.
    EXPECT_EQ(old.expires, 1800057600 - 24 * 60 * 60);

    // A length of 0 means nothing was formatted, for an expiry before 1970 that the expiry form
    // cannot show.
    EXPECT_EQ(formatAcceptedManifest(stateOf(-1, 1, 0), text), 0u) << "an expiry before 1970";
}

TEST_F(ExpiryStateTest, ContentsInNeitherFormAreMalformed) {
    const std::string expires = "expires: 2027-01-15T00:00:00Z\n";
    const std::string serial = "serial: 3\n";
    const std::string digest = digestLine('a');
    const std::string cases[] = {
        "",
        "2027-01-15T00:00:00Z",
        "2027-01-15T00:00:00Z\n\n",
        "2027-01-15T00:00:00Z\r\n",
        "2027-02-30T00:00:00Z\n",
        "garbage\n",
        expires + serial,                                         // no digest
        expires + digest,                                         // no serial
        serial + expires + digest,                                // out of order
        expires + serial + digest + "\n",                         // a line more
        expires + serial + digest.substr(0, digest.size() - 1),   // no last line feed
        expires + "serial: \n" + digest,                          // an empty serial
        expires + "serial: 99999999999999999999\n" + digest,      // 20 digits
        expires + "serial: -3\n" + digest,                        // a sign
        expires + "serial: 3 \n" + digest,                        // a blank after it
        expires + serial + digestLine('A'),                       // upper case
        expires + serial + "sha256: " + std::string(63, 'a') + "\n", // a digit short
        expires + serial + "sha256: " + std::string(65, 'a') + "\n", // a digit more
        expires + serial + digestLine('g'),                       // not hex
        "expires: 2027-02-30T00:00:00Z\n" + serial + digest,      // no such day
        "expires: 2027-01-15T00:00:00Z\r\n" + serial + digest,    // CR LF
        expires + serial + digest + std::string(kStateFileMax, ' '), // longer than any state file
    };
    // Every case is written to the same state file in turn, and each must be read as Malformed,
    // not Absent or Unreadable.
    for (const std::string& text : cases) {
        put(text.c_str());
        AcceptedManifest read;
        EXPECT_EQ(readAcceptedManifest(read), AcceptedState::Malformed) << '"' << text << '"';
    }
    // The correct three lines, written by the same put, are read, so the failures above come from
    // the contents and not from the file.
    put((expires + serial + digest).c_str());
    AcceptedManifest read;
    EXPECT_EQ(readAcceptedManifest(read), AcceptedState::Read) << "the good one among them";
}

TEST_F(ExpiryStateTest, ALinkOrAFolderIsUnreadableAndAFailedWriteKeepsTheOldFile) {
    // The state name is a symbolic link, and reading must refuse it rather than follow it.
    ASSERT_EQ(symlinkat("/etc/hostname", folder_.fd(), kAcceptedStateName), 0);
    AcceptedManifest read;
    EXPECT_EQ(readAcceptedManifest(read), AcceptedState::Unreadable);
    ASSERT_EQ(unlinkat(folder_.fd(), kAcceptedStateName, 0), 0);
    // A directory under the state name is refused as well, though opening it for reading could
    // succeed.
    ASSERT_EQ(mkdirat(folder_.fd(), kAcceptedStateName, 0700), 0);
    EXPECT_EQ(readAcceptedManifest(read), AcceptedState::Unreadable) << "a directory";
    ASSERT_EQ(unlinkat(folder_.fd(), kAcceptedStateName, AT_REMOVEDIR), 0);

    // A good state is written first so that a failed later write can be checked against it.
    ASSERT_TRUE(writeAcceptedManifest(stateOf(1800057600, 2, 0x22)));
    // A directory where the temporary file goes stops the write, root's too.
    ASSERT_EQ(mkdirat(folder_.fd(), kAcceptedStateTempName, 0700), 0);
    // errno is cleared so that EEXIST can only come from this write, which could not create its
    // temporary file over the directory. File modes do not stop root; a directory at that name
    // does.
    errno = 0;
    EXPECT_FALSE(writeAcceptedManifest(stateOf(1800057700, 3, 0x33)));
    EXPECT_EQ(errno, EEXIST);
    // The earlier state (1800057600, serial 2) is still there after the failed write.
    EXPECT_EQ(readAcceptedManifest(read), AcceptedState::Read);
    EXPECT_EQ(read.expires, 1800057600);
    EXPECT_EQ(read.serial, 2u);
}

TEST_F(ExpiryStateTest, TheOlderPlaceIsReadOnlyFromAPrivateFileOfOurOwn) {
    const char text[] = "2027-01-15T00:00:00Z\n";
    AcceptedManifest read;
    // The explicit name and folder arguments read from a place other than runState and
    // kAcceptedStateName.
    EXPECT_EQ(readAcceptedManifest(read, kExpiryStateName, folder_.fd()), AcceptedState::Absent);
    put(text, kExpiryStateName, 0644);
    // 0644 is accepted: others may read it but not write it.
    EXPECT_EQ(readAcceptedManifest(read, kExpiryStateName, folder_.fd()), AcceptedState::Read);
    // The default arguments read kAcceptedStateName in runState, which still does not exist.
    EXPECT_EQ(readAcceptedManifest(read), AcceptedState::Absent) << "the state folder's own is another file";
    // What another user of the install folder could have put there.
    for (mode_t mode : {0664, 0646}) {
        // 0664 gives the group write access and 0646 gives others write access. Each must be
        // refused with EPERM.
        put(text, kExpiryStateName, mode);
        errno = 0;
        EXPECT_EQ(readAcceptedManifest(read, kExpiryStateName, folder_.fd()), AcceptedState::Unreadable) << mode;
        EXPECT_EQ(errno, EPERM) << mode;
    }
    // Only root can hand the file to another owner, so this case runs only as root. After that the
    // owner no longer matches geteuid().
    if (geteuid() == 0) {
        put(text, kExpiryStateName, 0600);
        ASSERT_EQ(fchownat(folder_.fd(), kExpiryStateName, 65534, 65534, 0), 0);
        EXPECT_EQ(readAcceptedManifest(read, kExpiryStateName, folder_.fd()), AcceptedState::Unreadable)
            << "another user's";
    }
}

// keepLatest takes the later expiry and the higher serial separately. The digest goes with the
// higher serial, so with equal serials the kept digest stays. A state in the older form, without a
// serial, gives only its expiry.
TEST(AcceptedManifestTest, TheLaterExpiryAndTheHigherSerialAreKept) {
    struct Case {
        const char* what;
        AcceptedManifest kept;
        AcceptedManifest older;
        int64_t expires;
        uint64_t serial;
        unsigned char fill; // of the digest kept
    };
    // The older form: serialKnown is false, and its serial and digest are zero.
    AcceptedManifest expiryAlone{1800057900, false, 0, {}};
    const Case cases[] = {
        {"both higher in the older", stateOf(1800057600, 2, 0x22), stateOf(1800057700, 3, 0x33), 1800057700, 3, 0x33},
        {"both higher in the kept", stateOf(1800057700, 3, 0x33), stateOf(1800057600, 2, 0x22), 1800057700, 3, 0x33},
        {"a later expiry, a lower serial", stateOf(1800057600, 5, 0x55), stateOf(1800057800, 4, 0x44), 1800057800,
         5, 0x55},
        {"the same serial: the kept digest stays", stateOf(1800057600, 5, 0x55), stateOf(1800057600, 5, 0x66),
         1800057600, 5, 0x55},
        {"the older form, its expiry alone", stateOf(1800057600, 5, 0x55), expiryAlone, 1800057900, 5, 0x55},
    };
    for (const Case& c : cases) {
        AcceptedManifest kept = c.kept;
        keepLatest(kept, c.older);
        EXPECT_TRUE(kept.serialKnown) << c.what;
        EXPECT_EQ(kept.expires, c.expires) << c.what;
        EXPECT_EQ(kept.serial, c.serial) << c.what;
        EXPECT_EQ(memcmp(kept.sha256, stateOf(0, 0, c.fill).sha256, kManifestDigestSize), 0) << c.what;
    }
    // The opposite direction: a kept state in the older form takes the other state's serial and
    // marks it known. Its own later expiry, 1800057900, stays.
    AcceptedManifest kept = expiryAlone;
    keepLatest(kept, stateOf(1800057600, 7, 0x77));
    EXPECT_EQ(kept.expires, 1800057900) << "a serial taken into the older form";
    EXPECT_TRUE(kept.serialKnown);
    EXPECT_EQ(kept.serial, 7u);
}

TEST(ManifestDigestTest, IsTheSha256OfTheBytes) {
    unsigned char digest[kManifestDigestSize];
    ASSERT_TRUE(manifestDigest("abc", 3, digest));
    char hex[2 * kManifestDigestSize + 1];
    // hex holds two lower-case digits per byte plus the terminating null.
    encodeHexLower(digest, kManifestDigestSize, hex);
    // The digest of "abc" that FIPS 180-2 gives as its example.
    EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Going by these cases, a name is caught when its last path part is the state name itself or the
// state name followed by a dot and more. It is not caught when other characters come before the
// name, or when the name is cut short.
TEST(ExpiryStateNameTest, EveryNameThatReachesTheStateFileIsCaught) {
    struct Case {
        const char* name;
        bool caught;
    };
    const Case cases[] = {
        {".kelvo-manifest-expiry", true},
        {".kelvo-manifest-expiry.tmp", true},
        {"./.kelvo-manifest-expiry", true},
        {"sub/.kelvo-manifest-expiry", true},
        {".kelvo-manifest-expiry.tmp.gz", true},
        {"kelvo-manifest-expiry", false},
        {"x.kelvo-manifest-expiry", false},
        {".kelvo-manifest-expir", false},
        {"kelvo.dat", false},
    };
    for (const Case& c : cases) EXPECT_EQ(namesExpiryState(c.name), c.caught) << c.name;
}

} // namespace
