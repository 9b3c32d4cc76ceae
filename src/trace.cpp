// The debug trace of a transfer: each header line and each line of the
// library's own text as a trace line, with the credentials in it hidden (an
// Authorization header's, and the user information of any address).
#include "trace.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "console.h"

namespace {

bool startsWithNoCase(const char* text, size_t length, const char* prefix) {
    size_t prefixLength = strlen(prefix);
    return length >= prefixLength && strncasecmp(text, prefix, prefixLength) == 0;
}

// Whether c ends the authority of an address: what may follow an authority
// inside an address, or what ends an address in the text around it.
bool endsAuthority(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' ||
           c == '"' || c == '<' || c == '>';
}

// Hides the user information of the authority that starts at authority,
// appending the text from from on to shown as far as needed; returns where
// the authority ends.
const char* hideUserInfo(std::string& shown, const char*& from, const char* authority, const char* end) {
    const char* authorityEnd = authority;
    while (authorityEnd < end && !endsAuthority(*authorityEnd)) ++authorityEnd;
    // A password may hold an "@" of its own: the host follows the last one.
    const char* userInfoEnd = nullptr;
    for (const char* c = authority; c < authorityEnd; ++c)
        if (*c == '@') userInfoEnd = c;
    if (userInfoEnd != nullptr && userInfoEnd > authority) {
        shown.append(from, authority);
        shown.append("[hidden]");
        from = userInfoEnd;
    }
    return authorityEnd;
}

// Appends line to shown with the user information of every address in it
// (scheme://USER:PASSWORD@host) hidden. The library names addresses in its
// own lines, and the proxy from the environment with its password, which
// may come without a scheme there.
void appendWithoutUserInfo(std::string& shown, const char* line, size_t length) {
    static const char kProxyVariable[] = "Uses proxy env variable ";
    static const char kValueStart[] = " == '";
    const char* end = line + length;
    const char* from = line;
    const char* at = line;
    if (startsWithNoCase(line, length, kProxyVariable)) {
        const char* value = static_cast<const char*>(memmem(line, length, kValueStart, strlen(kValueStart)));
        if (value != nullptr) {
            value += strlen(kValueStart);
            const char* valueEnd =
                static_cast<const char*>(memchr(value, '\'', static_cast<size_t>(end - value)));
            if (valueEnd == nullptr) valueEnd = end;
            if (memmem(value, static_cast<size_t>(valueEnd - value), "://", 3) == nullptr)
                at = hideUserInfo(shown, from, value, end);
        }
    }
    while (end - at >= 3) {
        if (memcmp(at, "://", 3) == 0)
            at = hideUserInfo(shown, from, at + 3, end);
        else
            ++at;
    }
    shown.append(from, end);
}

// Writes one trace line with its prefix. Credentials are replaced: those of
// an Authorization header, so the trace shows the scheme but never the
// password, and those in any address.
void traceLine(const char* prefix, const char* line, size_t length, bool outgoing) {
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    static const char* const kSecretHeaders[] = {"Authorization:", "Proxy-Authorization:"};
    for (const char* header : kSecretHeaders) {
        if (outgoing && startsWithNoCase(line, length, header)) {
            size_t keep = strlen(header);
            while (keep < length && line[keep] == ' ') ++keep;
            while (keep < length && line[keep] != ' ') ++keep; // the scheme
            std::string masked(line, keep < 100 ? keep : 100);
            masked.append(" [hidden]");
            traceWriteLine(prefix, masked.data(), masked.size());
            return;
        }
    }
    std::string shown;
    appendWithoutUserInfo(shown, line, length);
    traceWriteLine(prefix, shown.data(), shown.size());
}

} // namespace

int traceTransfer(CURL*, curl_infotype type, char* data, size_t size, void*) {
    const char* prefix;
    switch (type) {
    case CURLINFO_TEXT:
        prefix = "* ";
        break;
    case CURLINFO_HEADER_IN:
        prefix = "< ";
        break;
    case CURLINFO_HEADER_OUT:
        prefix = "> ";
        break;
    default:
        return 0; // bodies are not traced
    }
    const char* line = data;
    const char* end = data + size;
    while (line < end) {
        const char* lineEnd = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* next = lineEnd ? lineEnd + 1 : end;
        bool blank = next - line <= 2 && (*line == '\r' || *line == '\n'); // the end of a header block
        if (!blank) traceLine(prefix, line, static_cast<size_t>(next - line), type == CURLINFO_HEADER_OUT);
        line = next;
    }
    return 0;
}
