// The name rule and the release address. A name must stay inside the working
// directory, and its temporary names and its release address must hold it
// whole; the updater and the publisher both judge a name by these rules.
#include "names.h"

#include <cstring>

const char kReleaseUrlFormat[] = KELVO_UPDATE_SCHEME "://" KELVO_UPDATE_HOST "/stuff/kelvo/update/%s.gz";
const char kObjectUrlFormat[] = KELVO_UPDATE_SCHEME "://" KELVO_UPDATE_HOST "/stuff/kelvo/update/by-hash/%s";

namespace {

// RFC 3986's unreserved characters and the path's own '/': what a release
// address carries as it is.
bool keptInAddress(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

} // namespace

size_t encodedNameLength(const char* name) {
    size_t length = 0;
    for (const char* c = name; *c != '\0'; ++c) length += keptInAddress(static_cast<unsigned char>(*c)) ? 1 : 3;
    return length;
}

bool encodeReleaseName(const char* name, char* out, size_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t at = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        size_t needed = keptInAddress(byte) ? 1 : 3;
        if (at + needed >= size) return false;
        if (needed == 1) {
            out[at++] = static_cast<char>(byte);
        } else {
            out[at++] = '%';
            out[at++] = kHex[byte >> 4];
            out[at++] = kHex[byte & 0x0F];
        }
    }
    if (at >= size) return false;
    out[at] = '\0';
    return true;
}

const char* unsafeNameReason(const char* name) {
    if (name[0] == '/') return "refused, the name is an absolute path";
    for (const char* part = name; part != nullptr;) {
        const char* slash = strchr(part, '/');
        size_t length = slash ? static_cast<size_t>(slash - part) : strlen(part);
        if (length == 2 && part[0] == '.' && part[1] == '.') return kLeadsOutReason;
        part = slash ? slash + 1 : nullptr;
    }
    // Temporary names and the release address must hold the name whole.
    if (strlen(name) + strlen(".tmp.gz") >= kTempNameSize ||
        encodedNameLength(name) + strlen(kReleaseUrlFormat) - 2 >= kUrlSize)
        return "refused, the name is too long";
    return nullptr;
}
