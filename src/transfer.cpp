// Transfers on libcurl's easy interface. The manifest arrives in memory on a
// handle of its own; releases go to globalFH on the one download handle, so
// every download of a run can share one connection.
#include "transfer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "console.h"
#include "kelvo.h"
#include "manifest_cache.h"

const char kUserAgent[] = "KelvoUpdater/" KELVO_VERSION " (Linux)";
#define KELVO_UPDATE_ADDRESS KELVO_UPDATE_SCHEME "://" KELVO_UPDATE_HOST "/stuff/kelvo/update/"
const char kManifestUrl[] = KELVO_UPDATE_ADDRESS "update.ini";
const char kSignatureUrl[] = KELVO_UPDATE_ADDRESS "update.ini.sig";
#ifdef KELVO_UPDATE_HTTPS
const bool updateOverTls = true;
#else
const bool updateOverTls = false;
#endif
#ifdef KELVO_UPDATE_CA_FILE
// Generated from KELVO_UPDATE_CA: kUpdateCa, the PEM bundle that alone
// vouches for the update server, in place of the system's store.
#include KELVO_UPDATE_CA_FILE
#endif

ReceiveMode receiveMode = ToMemory;
FILE* globalFH = nullptr;
char* manifestText = nullptr;
int32_t manifestLength = 0;
CURL* downloadHandle = nullptr;
long manifestHttpCode = 0;
bool manifestKept = false;
TransferStats transferStats;

namespace {

constexpr char kCredentialsFormat[] = "Update:%s";
constexpr size_t kCredentialsSize = 1024;
constexpr long kManifestTimeoutSeconds = 30;

// Bytes in the block behind manifestText, its zero included.
size_t manifestCapacity = 0;

// Holds the piece in the manifest text. The block grows by doubling, so a
// manifest of many pieces arrives in linear time whatever the allocator does
// with realloc; finishManifest cuts it to its exact size at the end.
bool appendToManifest(const char* data, size_t length) {
    if (length > static_cast<size_t>(INT32_MAX - 1 - manifestLength)) return false;
    size_t needed = static_cast<size_t>(manifestLength) + length + 1;
    size_t capacity = manifestText == nullptr ? 0 : manifestCapacity;
    // needed is at least 1, so a text that is not there yet always gets a block.
    if (manifestText == nullptr || needed > capacity) {
        size_t wanted = capacity * 2 > needed ? capacity * 2 : needed;
        char* grown = static_cast<char*>(realloc(manifestText, wanted));
        if (grown == nullptr && wanted > needed) {
            wanted = needed;
            grown = static_cast<char*>(realloc(manifestText, wanted));
        }
        if (grown == nullptr) return false; // the old text stays as it was
        manifestText = grown;
        manifestCapacity = wanted;
    }
    memcpy(manifestText + manifestLength, data, length);
    manifestLength = static_cast<int32_t>(needed - 1);
    manifestText[manifestLength] = '\0';
    return true;
}

// Gives back the room that the doubling left over.
void finishManifest() {
    if (manifestText == nullptr || manifestCapacity == static_cast<size_t>(manifestLength) + 1) return;
    char* exact = static_cast<char*>(realloc(manifestText, static_cast<size_t>(manifestLength) + 1));
    if (exact == nullptr) return; // shrinking failed: the larger block serves as well
    manifestText = exact;
    manifestCapacity = static_cast<size_t>(manifestLength) + 1;
}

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

namespace {

long stallSeconds() {
#ifdef KELVO_TEST_HOOKS
    // Test builds only: the tests cannot wait two minutes for each stall.
    if (const char* seconds = getenv("KELVO_TEST_STALL_SECONDS")) {
        long value = strtol(seconds, nullptr, 10);
        if (value > 0) return value;
    }
#endif
    return kStallSeconds;
}

} // namespace

void setServerOptions(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_VERBOSE, static_cast<long>(runOptions.debugMode));
    if (runOptions.debugMode) curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, traceTransfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
    if (runOptions.proxyAddress != nullptr) curl_easy_setopt(handle, CURLOPT_PROXY, runOptions.proxyAddress);
#ifdef KELVO_UPDATE_HTTPS
    // The library's defaults already verify the peer and its name; they are
    // set here all the same, so that no later change turns them off unseen.
    // A redirect, a proxy's or the server's, may not lead to plain http.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Through an HTTP proxy the TLS session runs end to end inside CONNECT,
    // which the library uses for https anyway; asked for so that it stays so.
    curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
#ifdef KELVO_UPDATE_CA_FILE
    // The blob stays in the program's image, so the library need not copy it.
    struct curl_blob authorities = {const_cast<unsigned char*>(kUpdateCa), sizeof kUpdateCa - 1,
                                    CURL_BLOB_NOCOPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &authorities);
#endif
#endif
}

size_t receiveData(char* ptr, size_t size, size_t nmemb, void*) {
    size_t n = size * nmemb;
    transferStats.bytesReceived += static_cast<int64_t>(n);
    if (receiveMode == ToMemory) {
        // Any count but n ends the transfer with the library's write error.
        return appendToManifest(ptr, n) ? n : 0;
    }
    if (transferStats.byteLimit > 0 && transferStats.bytesReceived > transferStats.byteLimit) {
        // An object of a known size that comes longer is not that object:
        // taking in the rest would only let a server waste the room and the time.
        transferStats.overLimit = true;
        return 0;
    }
    if (globalFH != nullptr) {
        errno = 0;
        if (fwrite(ptr, 1, n, globalFH) != n) {
            // Nothing more of this release can be kept: end the download now
            // instead of taking in the rest for nothing. Any count but n does.
            transferStats.writeError = errno != 0 ? errno : EIO;
            return 0;
        }
    } else {
        sayLine("ERROR: In state 1 but no globalFH is defined!");
    }
    transferStats.dotCredit += static_cast<int64_t>(n);
    while (transferStats.dotCredit > 0) {
        sayBeforeWaiting(".");
        transferStats.dotCredit -= kBytesPerDot;
    }
    return n;
}

namespace {

// After the manifest's transfer: on a 304 to the question of askIfChanged,
// the kept copy becomes the manifest text, as if it had just arrived.
KeptAnswer takeKeptManifest(CURL* handle) {
    // The question's list ends with this transfer; the handle must not point at it.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    MallocPtr body;
    size_t length = 0;
    KeptAnswer answer = settleTransfer(handle, KeptPart::Manifest, manifestHttpCode, body, length);
    if (answer == KeptAnswer::Kept) {
        free(manifestText);
        manifestText = reinterpret_cast<char*>(body.release());
        manifestLength = static_cast<int32_t>(length); // settleTransfer keeps it below INT32_MAX
        manifestCapacity = length + 1;
        manifestKept = true;
    } else if (answer == KeptAnswer::Again) {
        // The next transfer starts the text afresh, whatever came with the 304.
        free(manifestText);
        manifestText = nullptr;
        manifestLength = 0;
        manifestCapacity = 0;
    }
    return answer;
}

} // namespace

int fetchManifest(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receiveData);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kManifestTimeoutSeconds);
    setServerOptions(handle);
    curl_easy_setopt(handle, CURLOPT_URL, kManifestUrl);

    CURLcode result;
    for (;;) {
        CurlHeaderList question = askIfChanged(handle, KeptPart::Manifest);
        if (runOptions.debugMode) sayLine("curl_easy_perform()");
        result = curl_easy_perform(handle);
        finishManifest();
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &manifestHttpCode);
        // A damaged kept copy is asked for again, this time whole.
        if (takeKeptManifest(handle) != KeptAnswer::Again || result != CURLE_OK) break;
    }
    if (runOptions.debugMode) sayLine("curl_easy_cleanup()");
    curl_easy_cleanup(handle);
    return result;
}

int fetchUrl(const char* format, ...) {
    // The library copies the address and the credentials; both live until the transfer ends anyway.
    char address[kUrlSize];
    char credentials[kCredentialsSize];
    va_list args;
    va_start(args, format);
    (void)vsnprintf(address, sizeof address, format, args); // callers refuse names that would be cut
    va_end(args);

    transferStats.bytesReceived = 0;
    transferStats.dotCredit = 0;
    transferStats.writeError = 0;
    transferStats.overLimit = false;
    // A stale message from an earlier download must not describe this one.
    transferStats.errorText[0] = '\0';
    if (downloadHandle == nullptr) downloadHandle = curl_easy_init();
    if (downloadHandle == nullptr) {
        snprintf(transferStats.errorText, sizeof transferStats.errorText, "%s",
                 curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }

    if (passwordGiven) {
        snprintf(credentials, sizeof credentials, kCredentialsFormat, password);
        curl_easy_setopt(downloadHandle, CURLOPT_USERPWD, credentials);
        curl_easy_setopt(downloadHandle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    curl_easy_setopt(downloadHandle, CURLOPT_WRITEFUNCTION, receiveData);
    setServerOptions(downloadHandle);
    curl_easy_setopt(downloadHandle, CURLOPT_URL, address);
    curl_easy_setopt(downloadHandle, CURLOPT_ERRORBUFFER, transferStats.errorText);
    // A server that stops sending, or a connection that silently died, must
    // not hold an unattended run for ever; a slow but living one may take its time.
    curl_easy_setopt(downloadHandle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(downloadHandle, CURLOPT_LOW_SPEED_TIME, stallSeconds());
    curl_easy_setopt(downloadHandle, CURLOPT_TCP_KEEPALIVE, 1L);
    // A body announced longer than the limit is not even begun (0: no limit).
    curl_easy_setopt(downloadHandle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transferStats.byteLimit));

    CURLcode result = curl_easy_perform(downloadHandle);
    explicit_bzero(credentials, sizeof credentials); // the handle keeps its own copy
    curl_easy_getinfo(downloadHandle, CURLINFO_RESPONSE_CODE, &transferStats.httpCode);
    curl_off_t speed = 0;
    curl_easy_getinfo(downloadHandle, CURLINFO_SPEED_DOWNLOAD_T, &speed);
    transferStats.downloadSpeed = static_cast<double>(speed);
    if (result != CURLE_OK && transferStats.errorText[0] == '\0')
        snprintf(transferStats.errorText, sizeof transferStats.errorText, "%s", curl_easy_strerror(result));
    return result;
}
