// The install record's text, and its file in the folder's private state:
// written whole through a pending file, read back only when it is a file of
// this user's own that nobody else may write.
#include "install_record.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folder.h"
#include "holders.h"
#include "io.h"
#include "numbers.h"
#include "pending.h"
#include "state_folder.h"

namespace {

constexpr char kRecordFormat[] = "kelvo-install-v2";
// A record is a few lines; anything longer is not one of ours.
constexpr size_t kRecordMaxSize = 16384;
// The keys of the lines after the first, in their order.
const char* const kKeys[] = {"name=",         "device=", "inode=", "staged-device=", "staged-inode=",
                             "size=",         "mode=",   "hash=",  "signature="};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

bool parseNumber(const std::string& text, int base, uintmax_t& value) {
    uint64_t read = 0;
    if (text.size() > 22 || !readDecimal(text, UINTMAX_MAX, read, base)) return false;
    value = read;
    return true;
}

bool isHexText(const std::string& text) { return text.size() % 2 == 0 && isLowerHexRun(text.c_str(), text.size()); }

std::string hexOf(const unsigned char* bytes, size_t count) {
    std::string hex(2 * count + 1, '\0');
    encodeHexLower(bytes, count, &hex[0]);
    hex.resize(2 * count);
    return hex;
}

} // namespace

std::string formatInstallRecord(const InstallRecord& record) {
    char numbers[256];
    snprintf(numbers, sizeof numbers, "device=%ju\ninode=%ju\nstaged-device=%ju\nstaged-inode=%ju\nsize=%jd\nmode=%o\n",
             record.device, record.inode, record.stagedDevice, record.stagedInode, record.size, record.mode);
    return std::string(kRecordFormat) + "\nname=" + record.name + "\n" + numbers +
           "hash=" + hexOf(record.digest, kDigestSize) + "\nsignature=" +
           hexOf(record.signature.data(), record.signature.size()) + "\n";
}

bool parseInstallRecord(const std::string& text, InstallRecord& record) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t lineFeed = text.find('\n', at);
        if (lineFeed == std::string::npos) return false; // every line of ours ends
        lines.push_back(text.substr(at, lineFeed - at));
        at = lineFeed + 1;
    }
    if (lines.size() != kKeyCount + 1 || lines[0] != kRecordFormat) return false;
    std::string values[kKeyCount];
    for (size_t i = 0; i < kKeyCount; ++i) {
        if (lines[i + 1].compare(0, strlen(kKeys[i]), kKeys[i]) != 0) return false;
        values[i] = lines[i + 1].substr(strlen(kKeys[i]));
    }
    InstallRecord read;
    uintmax_t size = 0;
    uintmax_t mode = 0;
    read.name = values[0];
    if (read.name.empty() || read.name.find('\0') != std::string::npos || !parseNumber(values[1], 10, read.device) ||
        !parseNumber(values[2], 10, read.inode) || !parseNumber(values[3], 10, read.stagedDevice) ||
        !parseNumber(values[4], 10, read.stagedInode) || !parseNumber(values[5], 10, size) || size > INTMAX_MAX ||
        !parseNumber(values[6], 8, mode) || mode > 07777 || values[7].size() != 2 * kDigestSize ||
        !isHexText(values[7]) || !isHexText(values[8]))
        return false;
    read.size = static_cast<intmax_t>(size);
    read.mode = static_cast<unsigned>(mode);
    decodeHex(values[7].c_str(), read.digest, kDigestSize);
    read.signature.resize(values[8].size() / 2);
    decodeHex(values[8].c_str(), read.signature.data(), read.signature.size());
    record = read;
    return true;
}

int writeInstallRecord(const InstallRecord& record) {
    std::string text = formatInstallRecord(record);
    PendingFile file;
    if (!file.create(runState, kInstallRecordName, kInstallRecordTempName) || !file.write(text.data(), text.size()) ||
        !file.commit())
        return errno;
    return 0;
}

RecordFound readInstallRecord(InstallRecord& record, const char*& reason) {
    FileDescriptor file(openStateFile(kInstallRecordName));
    if (!file.valid() && errno == ENOENT) return RecordFound::None;
    if (!file.valid()) {
        int error = errno;
        struct stat status;
        bool there = fstatat(runState, kInstallRecordName, &status, AT_SYMLINK_NOFOLLOW) == 0;
        if (!there && errno == ENOENT) return RecordFound::None; // the open failed for want of something else
        // A failure of the open that says nothing of the file drops nothing:
        // the record may be the one way to complete a torn file.
        if (error != EPERM) {
            reason = strerror(error);
            return RecordFound::Unreadable;
        }
        if (!there || !S_ISREG(status.st_mode))
            reason = "not a regular file";
        else if (status.st_uid != geteuid())
            reason = "owned by another user";
        else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            reason = "others may write it";
        else
            reason = strerror(error);
        return RecordFound::Refused;
    }
    std::string text(kRecordMaxSize + 1, '\0');
    ssize_t length = readFull(file.get(), &text[0], text.size());
    if (length < 0 || static_cast<size_t>(length) > kRecordMaxSize ||
        !parseInstallRecord(text.substr(0, static_cast<size_t>(length)), record))
        return RecordFound::Malformed;
    return RecordFound::Read;
}

void dropInstallRecord() {
    (void)unlinkat(runState, kInstallRecordName, 0); // gone already is as good
    (void)syncFolder(runState);                      // at worst the next run finds it and checks it again
}
