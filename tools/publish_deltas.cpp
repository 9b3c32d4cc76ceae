// What build and check share of delta releases: the history folder, which
// keeps the contents of earlier releases by their SHA-1 and lists them per
// name; the zstd deltas made against them; and their decoding, with the
// updater's own decoder, for the check.
#include "publish.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "delta.h"
#include "holders_zstd.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_WINDOWLOG_MIN
#include <zstd.h>

namespace {

// How hard makeDelta works: a delta is made once and fetched many times.
constexpr int kDeltaLevel = 19;

bool isLowerHexDigest(const std::string& text) {
    return text.size() == 2 * kDigestSize && isLowerHexRun(text.c_str(), text.size());
}

} // namespace

std::string hashedReleaseName(const std::string& hash) { return std::string(kByHash) + "/" + hash + ".gz"; }

std::string deltaName(const std::string& oldHash, const std::string& newHash) {
    return std::string(kByHash) + "/" + oldHash + "-" + newHash + ".zst";
}

// The index: a comment line, then one line per name, NAME TAB SHA-1 TAB
// SHA-1 ..., newest first. A name holds no tab or line feed (nameProblem
// refuses every control character), so the line splits without quoting.
bool readHistory(int folder, const std::string& path, History& history, std::string& text) {
    std::string where = path + "/" + kHistoryIndex;
    std::string why;
    text.clear();
    // A history that keeps nothing yet; a dangling link is not that.
    if (faccessat(folder, kHistoryIndex, F_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return true;
    if (!readWholeFile(folder, kHistoryIndex, kHistoryPlace, text, why)) {
        complain("%s %s", where.c_str(), why.c_str());
        return false;
    }
    std::vector<std::string> lines = listLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty() || line[0] == '#') continue;
        size_t tab = line.find('\t');
        std::vector<std::string> hashes;
        for (size_t at = tab; at != std::string::npos && at < line.size();) {
            size_t next = line.find('\t', at + 1);
            hashes.push_back(line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
            at = next;
        }
        bool good = tab != std::string::npos && tab > 0 && !hashes.empty() &&
                    std::all_of(hashes.begin(), hashes.end(), isLowerHexDigest) &&
                    history.count(line.substr(0, tab)) == 0;
        if (!good) {
            complain("%s:%d: expected NAME<TAB>SHA-1[<TAB>SHA-1...], each name once, as kelvo-publish writes it",
                     where.c_str(), static_cast<int>(i + 1));
            return false;
        }
        history[line.substr(0, tab)] = hashes;
    }
    return true;
}

std::string historyText(const History& history) {
    std::string text = "# kelvo-publish build --history: NAME<TAB>SHA-1 of each release kept, newest first\n";
    for (const auto& [name, hashes] : history) {
        text += name;
        for (const std::string& hash : hashes) text += "\t" + hash;
        text += "\n";
    }
    return text;
}

bool readKeptContent(int folder, const std::string& hash, std::string& content, std::string& why) {
    if (!readWholeFile(folder, std::string(kHistoryObjects) + "/" + hash, kHistoryPlace, content, why)) return false;
    std::string found = hexDigestOf(content.data(), content.size());
    if (found == hash) return true;
    why = found.empty() ? "cannot be hashed" : "does not hold the content it is named for (its SHA-1 is " + found + ")";
    return false;
}

bool makeDelta(const std::string& base, const std::string& content, std::string& frame, bool& beyond,
               std::string& why) {
    // Every match, from the end of the content back to the start of the
    // reference, must lie within the window.
    uint64_t span = static_cast<uint64_t>(base.size()) + content.size();
    unsigned windowLog = ZSTD_WINDOWLOG_MIN;
    while (windowLog <= kDeltaWindowLogMax && (1ULL << windowLog) < span) ++windowLog;
    beyond = windowLog > kDeltaWindowLogMax;
    if (beyond) return false;
    ZstdCCtxPtr context(ZSTD_createCCtx());
    if (!context) {
        why = "libzstd has no memory for a compression";
        return false;
    }
    ZSTD_CCtx* c = context.get();
    size_t bound = ZSTD_compressBound(content.size());
    frame.resize(bound);
    size_t result = 0;
    for (auto [parameter, value] : {std::pair{ZSTD_c_compressionLevel, kDeltaLevel},
                                    std::pair{ZSTD_c_enableLongDistanceMatching, 1},
                                    std::pair{ZSTD_c_windowLog, static_cast<int>(windowLog)},
                                    std::pair{ZSTD_c_contentSizeFlag, 1}, std::pair{ZSTD_c_checksumFlag, 1}}) {
        result = ZSTD_CCtx_setParameter(c, parameter, value);
        if (ZSTD_isError(result)) break;
    }
    // The prefix counts for the next frame only; compress2 makes that one.
    if (!ZSTD_isError(result) && !base.empty()) result = ZSTD_CCtx_refPrefix(c, base.data(), base.size());
    if (!ZSTD_isError(result)) result = ZSTD_compress2(c, &frame[0], bound, content.data(), content.size());
    if (ZSTD_isError(result)) {
        why = std::string("libzstd: ") + ZSTD_getErrorName(result);
        return false;
    }
    frame.resize(result);
    return true;
}

bool decodeDelta(const std::string& frame, const std::string& base, uint64_t newBytes, std::string& digest,
                 std::string& why) {
    char reason[kDeltaReasonSize] = "";
    const auto* head = reinterpret_cast<const unsigned char*>(frame.data());
    if (!deltaHeaderFits(head, std::min(frame.size(), kDeltaHeaderMax), newBytes, reason, sizeof reason)) {
        why = reason;
        return false;
    }
    // The header has vouched for the size, within what the updater takes.
    MallocPtr out(static_cast<unsigned char*>(malloc(newBytes > 0 ? newBytes : 1)));
    DeltaDecoderPtr decoder = out ? startDelta(reinterpret_cast<const unsigned char*>(base.data()), base.size(),
                                               out.get(), newBytes)
                                  : nullptr;
    if (!decoder) {
        why = "there is no memory to decode it";
        return false;
    }
    size_t decoded = 0;
    if (!feedDelta(decoder.get(), head, frame.size(), &decoded, reason, sizeof reason) ||
        !finishDelta(decoder.get(), reason, sizeof reason)) {
        why = reason;
        return false;
    }
    if (decoded != newBytes) {
        why = "it decodes to " + std::to_string(decoded) + " bytes, not " + std::to_string(newBytes);
        return false;
    }
    digest = hexDigestOf(out.get(), decoded);
    if (digest.empty()) why = "what it decodes to cannot be hashed";
    return !digest.empty();
}
