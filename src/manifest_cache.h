// The manifest kept between runs (--manifest-cache FILE): the last manifest
// that a run read, in a signed build with its signature, and the validators
// the server gave them, so that the next run asks for each only if it changed
// and reads the kept copy, checked as a fresh one would be, on a 304.
#pragma once

#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <string>

#include "holders.h"
#include "holders_curl.h"

struct RefusedOption;

// The two responses a kept copy holds.
enum class KeptPart { Manifest = 0, Signature = 1 };

// What became of a transfer that may have been asked conditionally.
enum class KeptAnswer {
    Fresh, // the server sent a body (or answered without being asked): read it as ever
    Kept,  // 304 to our question: the kept copy, read whole and matching its digest, stands in
    Again  // 304, but the kept copy is damaged (said so): make the transfer again without asking
};

// The file's form, as the updater writes and reads it:
//
//   kelvo-manifest-cache 1\n
//   manifest-etag: VALUE\n              (each VALUE as the server sent it, maybe empty)
//   manifest-last-modified: VALUE\n
//   manifest-size: DECIMAL\n
//   manifest-sha256: 64 hexadecimal digits\n
//   signature-etag: VALUE\n             (the same four for update.ini.sig; size 0 in
//   signature-last-modified: VALUE\n     a build that reads no signature)
//   signature-size: DECIMAL\n
//   signature-sha256: 64 hexadecimal digits\n
//   \n
//   the manifest's bytes, then the signature's bytes, exactly as served.
struct KeptCopyHead {
    struct Part {
        std::string etag;
        std::string lastModified;
        uint64_t size = 0;
        unsigned char digest[32] = {};
    } parts[2];
    size_t headLength = 0; // the bodies start here
};
// A validator longer than this, or holding a control character, is not kept.
constexpr size_t kValidatorMax = 1024;
// The head is far shorter than this; a file that has none within it is damaged.
constexpr size_t kKeptHeadMax = 4 * kValidatorMax + 512;

// Reads the head at the start of text; false when it is not in the form
// above. The sizes are not compared with the file's.
bool parseKeptCopyHead(const char* text, size_t length, KeptCopyHead& head);
// The head for parts whose digests are set; never longer than kKeptHeadMax.
std::string formatKeptCopyHead(const KeptCopyHead& head);

// Opens FILE's folder, and FILE itself when it is there, before -C changes
// the folder. False with errno set when the folder cannot be opened or FILE
// is there but cannot be read. A FILE that is a symbolic link, another
// user's (root's excepted) or writable by group or others is said on one
// line and left alone: the run neither reads nor writes it, and asks for the
// manifest whole.
bool openManifestCache(const char* path);

// Before the transfer of part: the question whether it changed since the
// kept copy (If-None-Match, If-Modified-Since), set on handle. The list in
// question must outlive the transfer; it is empty when nothing is kept or no
// cache is used. False when the library refused the question, which refused
// then names (transfer_state.h); the transfer must not start then.
bool askIfChanged(CURL* handle, KeptPart part, CurlHeaderList& question, RefusedOption& refused);

// After the transfer of part, made with askIfChanged's question: notes a
// 200's validators for keeping; on a 304 to the question reads the kept copy
// into body (malloc'ed, length bytes and a zero). Print nothing for Fresh and
// Kept; for Again it has said that the copy is damaged.
KeptAnswer settleTransfer(CURL* handle, KeptPart part, long httpCode, MallocPtr& body, size_t& length);

// The signature text the run read, fresh or kept, for keeping beside the manifest.
void noteSignatureText(const std::string& text);

// After the manifest (and its signature) has been accepted, and before the
// reader writes into its text: replaces the kept copy whole with what the run
// read, when any of it came fresh. A copy that cannot be written is said on
// one line; the run goes on without it.
void keepManifestCopy(const char* manifest, size_t length);
