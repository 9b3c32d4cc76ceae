// The install record: its text read back as written, texts that are not a
// record of ours, and the record file in the state folder held to the rules
// of a file of state.
#include "install_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "state_folder.h"
#include "test_support.h"

namespace {

// A private folder standing in for the run's state folder, put back at the end.
class StateHere {
public:
    // folder_ is declared before saved_, so its descriptor exists when the body points runState at
    // it. The destructor body puts the saved runState back before folder_ itself is destroyed.
    StateHere() : saved_(runState) { runState = folder_.fd(); }
    ~StateHere() { runState = saved_; }
    StateHere(const StateHere&) = delete;
    StateHere& operator=(const StateHere&) = delete;
    const TempFolder& folder() const { return folder_; }
    // Puts text at the record's name, with mode.
    void plant(const std::string& text, mode_t mode = 0600) const {
        // The file is created 0600 and then set by fchmod, because a creation mode is cut by the
        // umask. With a common umask, 0602 or 0620 could not be planted otherwise. Any failed step
        // aborts, since a half-planted file would make its row test nothing.
        int fd = openat(runState, kInstallRecordName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fchmod(fd, mode) != 0 ||
            close(fd) != 0)
            abort();
    }

private:
    TempFolder folder_;
    int saved_;
};

// The values stress the text form. UINTMAX_MAX is the widest decimal, 04755 carries the setuid bit
// and is written as 4755, and the digest's hex starts "a0a1" in lower case. The signature is 256
// bytes whose hex starts "01", which the malformed rows edit.
InstallRecord sample() {
    InstallRecord record;
    record.name = "sub/app.bin";
    record.device = 2049;
    record.inode = UINTMAX_MAX; // the largest any file system may give
    record.stagedDevice = 2050;
    record.stagedInode = 7;
    record.size = 23;
    record.mode = 04755;
    for (size_t i = 0; i < kDigestSize; ++i) record.digest[i] = static_cast<unsigned char>(0xa0 + i);
    record.signature.assign(256, 0x5c);
    record.signature[0] = 0x01;
    return record;
}

// Compares every field. The digest is an array, so it is compared bytewise with memcmp.
void expectSame(const InstallRecord& read, const InstallRecord& written) {
    EXPECT_EQ(read.name, written.name);
    EXPECT_EQ(read.device, written.device);
    EXPECT_EQ(read.inode, written.inode);
    EXPECT_EQ(read.stagedDevice, written.stagedDevice);
    EXPECT_EQ(read.stagedInode, written.stagedInode);
    EXPECT_EQ(read.size, written.size);
    EXPECT_EQ(read.mode, written.mode);
    EXPECT_EQ(memcmp(read.digest, written.digest, kDigestSize), 0);
    EXPECT_EQ(read.signature, written.signature);
}

TEST(InstallRecordTest, IsReadBackAsWrittenAndDroppedWhole) {
    StateHere state;
    const InstallRecord written = sample();
    std::string text = formatInstallRecord(written);
    // rfind with position 0 matches only at the start, so this checks the text's first three lines
    // as a prefix.
    EXPECT_EQ(text.rfind("kelvo-install-v2\nname=sub/app.bin\ndevice=2049\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nmode=4755\n"), std::string::npos) << text;
    InstallRecord parsed;
    ASSERT_TRUE(parseInstallRecord(text, parsed));
    expectSame(parsed, written);

    const char* reason = nullptr;
    InstallRecord read;
    // With nothing written yet, the empty state folder reads as None, not as a failure.
    EXPECT_EQ(readInstallRecord(read, reason), RecordFound::None);
    ASSERT_EQ(writeInstallRecord(written), 0) << strerror(errno);
    // Written over, not beside: the last record is the one read.
    InstallRecord second = written;
    second.stagedInode = 8;
    second.signature.assign(3, 0xff);
    ASSERT_EQ(writeInstallRecord(second), 0) << strerror(errno);
    // Only the record's name is left, so the second write replaced the first and left no
    // install.tmp beside it.
    EXPECT_EQ(state.folder().entries(), std::set<std::string>{kInstallRecordName});
    struct stat status;
    ASSERT_EQ(fstatat(runState, kInstallRecordName, &status, 0), 0);
    // The whole st_mode is compared, so a wider permission or another file type fails here.
    EXPECT_EQ(status.st_mode, S_IFREG | 0600);
    ASSERT_EQ(readInstallRecord(read, reason), RecordFound::Read);
    expectSame(read, second);
    // After the drop the folder is empty again and a read finds None.
    dropInstallRecord();
    EXPECT_TRUE(state.folder().entries().empty());
    EXPECT_EQ(readInstallRecord(read, reason), RecordFound::None);
}

TEST(InstallRecordTest, TextsThatAreNotARecordOfOursAreMalformed) {
    const std::string good = formatInstallRecord(sample());
    // Replaces the first from in good with to.
    auto with = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        size_t at = text.find(from);
        if (at == std::string::npos) abort(); // a row that changes nothing tests nothing
        return text.replace(at, from.size(), to);
    };
    struct Case {
        const char* what;
        std::string text;
    };
    // Each row changes one thing. For example, hash=a0 to hash= drops two of the 40 hex digits.
    // The inode row takes UINTMAX_MAX, 18446744073709551615 for a 64-bit uintmax_t, one past it.
    const Case cases[] = {
        {"empty", ""},
        {"the last line feed missing", good.substr(0, good.size() - 1)},
        {"a line more", good + "extra=1\n"},
        {"the form of the record in the install folder", with("kelvo-install-v2", "kelvo-install-v1")},
        {"without the staged file's inode", with("staged-inode=7\n", "")},
        {"two lines swapped", with("device=2049\ninode=", "inode=2049\ndevice=")},
        {"an empty name", with("name=sub/app.bin", "name=")},
        {"a device in hexadecimal", with("device=2049", "device=0x801")},
        {"a signed staged device", with("staged-device=2050", "staged-device=+2050")},
        {"an inode beyond the largest number", with("inode=18446744073709551615", "inode=18446744073709551616")},
        {"a negative size", with("size=23", "size=-23")},
        {"a mode that is not octal", with("mode=4755", "mode=4758")},
        {"a mode beyond the permission bits", with("mode=4755", "mode=104755")},
        {"a short hash", with("hash=a0", "hash=")},
        {"an upper-case hash", with("hash=a0a1", "hash=A0A1")},
        {"a signature of odd length", with("signature=01", "signature=1")},
        {"a space before a value", with("size=23", "size= 23")},
    };
    // Each text is tried twice: parsed directly, and planted as the record file and read. The
    // record starts as sample() so that a failed parse can be seen to leave it unchanged. A fresh
    // StateHere each time gives each row an empty folder.
    for (const Case& c : cases) {
        InstallRecord record = sample();
        EXPECT_FALSE(parseInstallRecord(c.text, record)) << c.what;
        EXPECT_EQ(record.name, "sub/app.bin") << c.what << ": a failed read changed the record";
        StateHere state;
        state.plant(c.text);
        const char* reason = nullptr;
        EXPECT_EQ(readInstallRecord(record, reason), RecordFound::Malformed) << c.what;
    }
    StateHere state;
    // A good record followed by 16384 more bytes is still Malformed, whatever its first lines say.
    state.plant(good + std::string(16384, '#'));
    InstallRecord record;
    const char* reason = nullptr;
    EXPECT_EQ(readInstallRecord(record, reason), RecordFound::Malformed) << "longer than any record";
}

// Each case is a good record that must be Refused for where or how it stands, never for its text.
// The exact reason string is checked too.
TEST(InstallRecordTest, OnlyAPrivateFileOfOursIsRead) {
    const std::string good = formatInstallRecord(sample());
    struct Case {
        const char* what;
        void (*plant)(const StateHere& state, const std::string& text);
        const char* reason;
    };
    const Case cases[] = {
        {"the group may write it", [](const StateHere& state, const std::string& text) { state.plant(text, 0620); },
         "others may write it"},
        {"others may write it", [](const StateHere& state, const std::string& text) { state.plant(text, 0602); },
         "others may write it"},
        {"a link to a good record",
         [](const StateHere& state, const std::string& text) {
             state.plant(text);
             // The link points at a valid record, so only its being a link can cause the refusal.
             if (renameat(runState, kInstallRecordName, runState, "real") != 0 ||
                 symlinkat("real", runState, kInstallRecordName) != 0)
                 abort();
         },
         "not a regular file"},
        {"a named pipe",
         [](const StateHere&, const std::string&) {
             if (mkfifoat(runState, kInstallRecordName, 0600) != 0) abort();
         },
         "not a regular file"},
        {"a folder",
         [](const StateHere&, const std::string&) {
             if (mkdirat(runState, kInstallRecordName, 0700) != 0) abort();
         },
         "not a regular file"},
        {"another user's",
         [](const StateHere& state, const std::string& text) {
             state.plant(text);
             // Changing a file's owner to another uid needs root, which is why this row is skipped
             // for other users.
             if (fchownat(runState, kInstallRecordName, 65534, 65534, 0) != 0) abort();
         },
         "owned by another user"},
    };
    for (const Case& c : cases) {
        // The row is skipped rather than failed, since the plant would abort.
        if (geteuid() != 0 && strcmp(c.what, "another user's") == 0) continue; // cannot give a file away
        StateHere state;
        c.plant(state, good);
        InstallRecord record;
        const char* reason = nullptr;
        EXPECT_EQ(readInstallRecord(record, reason), RecordFound::Refused) << c.what;
        // Group-writable and other-writable files share the same reason text.
        EXPECT_STREQ(reason, c.reason) << c.what;
    }
}

} // namespace
