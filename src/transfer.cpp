// Transfers on libcurl's easy interface. The manifest arrives in memory on a
// handle of its own; releases go to globalFH on the one download handle, so
// every download of a run can share one connection.
#include "transfer.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include "console.h"
#include "holders.h"
#include "io.h"
#include "kelvo.h"
#include "manifest_cache.h"

const char kUserAgent[] = "KelvoUpdater/" KELVO_VERSION " (Linux)";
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
CURLSH* connectionShare = nullptr;
int manifestServer = 0;
long manifestHttpCode = 0;
bool manifestKept = false;
TransferStats transferStats;

int serverCount() { return 1 + kMirrorCount; }

const char* serverHost(int server) { return server == 0 ? KELVO_UPDATE_HOST : kMirrorHosts[server - 1]; }

std::string serverAddress(int server, const char* file) {
    return std::string(KELVO_UPDATE_SCHEME "://") + serverHost(server) + "/stuff/kelvo/update/" + file;
}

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

// The run's deadline on the monotonic clock, in seconds; 0 without one.
double runDeadline = 0;

double monotonicSeconds() {
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now); // cannot fail for this clock
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A size as a person reads it, in 1024s.
void formatSize(char* out, size_t size, double bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        snprintf(out, size, "%.0f B", bytes);
        return;
    }
    size_t unit = 0;
    for (bytes /= 1024; bytes >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]; bytes /= 1024) ++unit;
    snprintf(out, size, "%.1f %s", bytes, kUnits[unit]);
}

// What --progress shows of the download under way.
struct ProgressState {
    Progress shown = Progress::Dots;
    double started = 0; // when the download began
    double drawn = 0;   // when the bar was last drawn; 0 before the first time
    bool pending = false; // bytes came that the bar does not show yet
};
ProgressState progress;

void drawProgressBar(double now) {
    curl_off_t total = -1;
    if (downloadHandle != nullptr) (void)curl_easy_getinfo(downloadHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    char bar[128];
    // A resumed object's response holds the rest alone, which came in this
    // transfer's time; the kept part counts towards the whole.
    int64_t kept = transferStats.resumed ? transferStats.resumeFrom : 0;
    if (total >= 0) total += kept;
    (void)formatProgressBar(bar, sizeof bar, transferStats.bytesReceived, total, now - progress.started, kept);
    // The bar has a line of its own under the downloading line, which keeps
    // what it says; every later draw overwrites the bar alone.
    sayBeforeWaiting("%s%s", progress.drawn == 0 ? "\n" : "\r", bar);
    progress.drawn = now;
    progress.pending = false;
}

// Shows that n more bytes of a release arrived.
void showProgress(size_t n) {
    switch (progress.shown) {
    case Progress::Dots:
        transferStats.dotCredit += static_cast<int64_t>(n);
        while (transferStats.dotCredit > 0) {
            sayBeforeWaiting(".");
            transferStats.dotCredit -= kBytesPerDot;
        }
        break;
    case Progress::Bar: {
        progress.pending = true;
        // Drawn at most ten times a second: more only costs the terminal.
        double now = monotonicSeconds();
        if (progress.drawn == 0 || now - progress.drawn >= 0.1) drawProgressBar(now);
        break;
    }
    case Progress::None:
        break;
    }
}

// Keeps the reserve of the file system that the download goes to.
ReserveKeeper reserveKeeper;

} // namespace

void startRunClock(long maxSeconds) {
    runDeadline = maxSeconds > 0 ? monotonicSeconds() + static_cast<double>(maxSeconds) : 0;
}

double secondsLeftInRun() {
    if (runDeadline == 0) return HUGE_VAL;
    double left = runDeadline - monotonicSeconds();
    return left > 0 ? left : 0;
}

void setTransferTimeLimit(CURL* handle, long ownSeconds) {
    double left = secondsLeftInRun();
    if (left == HUGE_VAL) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, ownSeconds);
        return;
    }
    double limit = ownSeconds > 0 && static_cast<double>(ownSeconds) < left ? static_cast<double>(ownSeconds) : left;
    // A limit of 0 would be none at all: a run whose time is up gets a millisecond.
    long milliseconds = static_cast<long>(std::ceil(limit * 1000));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds > 0 ? milliseconds : 1L);
}

size_t formatProgressBar(char* out, size_t size, int64_t received, int64_t total, double seconds, int64_t kept) {
    double speed = seconds > 0 ? static_cast<double>(received - kept) / seconds : 0;
    char have[16], whole[16], rate[16];
    formatSize(have, sizeof have, static_cast<double>(received));
    formatSize(rate, sizeof rate, speed);
    int length;
    // Fields of fixed widths, so that each draw covers the one before it.
    if (total > 0 && received <= total) {
        formatSize(whole, sizeof whole, static_cast<double>(total));
        char left[32] = "--:--";
        double remaining = speed > 0 ? static_cast<double>(total - received) / speed : -1;
        if (remaining >= 0 && remaining < 100 * 3600) {
            long s = std::lround(remaining);
            if (s >= 3600)
                snprintf(left, sizeof left, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
            else
                snprintf(left, sizeof left, "%ld:%02ld", s / 60, s % 60);
        }
        length = snprintf(out, size, "    %3d%%  %10s of %-10s  %10s/s  %8s left",
                          static_cast<int>(received * 100 / total), have, whole, rate, left);
    } else {
        length = snprintf(out, size, "    %10s  %10s/s", have, rate);
    }
    return length > 0 ? static_cast<size_t>(length) : 0;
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

// The longest Retry-After that a run waits for; a server asking for more is
// given the run's own wait instead.
constexpr long kLongestRetryAfter = 60;
// The wait doubles up to 64 seconds, and stays there for further rounds.
constexpr int kLongestDoubling = 6;

// A number from 0 to 1 for the jitter of the waits, so that the machines of
// a fleet that failed together do not all come back at the same moment.
double jitter() {
    static unsigned int seed = static_cast<unsigned int>(time(nullptr)) ^ static_cast<unsigned int>(getpid() << 16);
    return static_cast<double>(rand_r(&seed)) / RAND_MAX;
}

// The last try's failure in words: its status, or the library's message.
std::string failureText(int result, long httpCode) {
    if (result == CURLE_OK) return "HTTP " + std::to_string(httpCode);
    return curl_easy_strerror(static_cast<CURLcode>(result));
}

} // namespace

bool mayPass(int result, long httpCode) {
    switch (result) {
    case CURLE_OK:
        return (httpCode >= 500 && httpCode <= 599) || httpCode == 429;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

Tries startTries(int first, bool allServers) {
    Tries tries;
    tries.first = first;
    tries.server = first;
    tries.servers = allServers ? serverCount() : 1;
    return tries;
}

NextTry nextTry(Tries& tries, long retryAfter, double& wait) {
    // Past the run's deadline nothing more is tried.
    if (secondsLeftInRun() <= 0) return NextTry::None;
    int done = (tries.server - tries.first + serverCount()) % serverCount() + 1;
    if (done < tries.servers) {
        tries.server = (tries.server + 1) % serverCount();
        return NextTry::NextServer;
    }
    if (tries.round >= runOptions.retries) return NextTry::None;
    ++tries.round;
    tries.server = tries.first;
    if (retryAfter > 0 && retryAfter <= kLongestRetryAfter) {
        wait = static_cast<double>(retryAfter);
    } else {
        double base = static_cast<double>(1L << (tries.round - 1 < kLongestDoubling ? tries.round - 1 : kLongestDoubling));
        wait = base + base / 2 * jitter();
    }
    // A wait that would outlast the run leaves the last failure standing.
    if (wait >= secondsLeftInRun()) return NextTry::None;
    return NextTry::AfterWait;
}

void waitBeforeTry(double seconds) {
#ifdef KELVO_TEST_HOOKS
    // Test builds only: the tests check what is said of a wait, not its length.
    if (const char* percent = getenv("KELVO_TEST_WAIT_PERCENT"))
        seconds = seconds * static_cast<double>(strtol(percent, nullptr, 10)) / 100;
#endif
    struct timespec left;
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool tryFileAgain(const char* file, int result, long httpCode, long retryAfter, Tries& tries) {
    if (!mayPass(result, httpCode)) return false;
    double wait = 0;
    std::string failure = failureText(result, httpCode);
    switch (nextTry(tries, retryAfter, wait)) {
    case NextTry::None:
        return false;
    case NextTry::NextServer:
        say("\rCould not fetch %s (%s); trying %s.\n", file, failure.c_str(), serverHost(tries.server));
        break;
    case NextTry::AfterWait:
        sayBeforeWaiting("\rCould not fetch %s (%s); trying again in %.1f s.\n", file, failure.c_str(), wait);
        waitBeforeTry(wait);
        break;
    }
    sayBeforeWaiting("Connecting...");
    return true;
}

bool tryDownloadAgain(const char* reason, int result, long httpCode, Tries& tries) {
    if (!mayPass(result, httpCode)) return false;
    double wait = 0;
    switch (nextTry(tries, transferStats.retryAfter, wait)) {
    case NextTry::None:
        return false;
    case NextTry::NextServer:
        say("    Download failed, %s; trying %s.\n", reason, serverHost(tries.server));
        break;
    case NextTry::AfterWait:
        sayBeforeWaiting("    Download failed, %s; trying again in %.1f s.\n", reason, wait);
        waitBeforeTry(wait);
        break;
    }
    return true;
}

CURLSH* startConnectionShare() {
    CURLSH* share = curl_share_init();
    if (share == nullptr) return nullptr;
    // One thread makes every transfer, so the cache needs no locks. Names
    // and TLS sessions are kept as well, for a server the cache had to leave.
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
        (void)curl_share_cleanup(share); // joined by nothing yet
        return nullptr;
    }
    (void)curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS); // without it names are looked up again
    (void)curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return share;
}

void endDownloads() {
    if (downloadHandle != nullptr) curl_easy_cleanup(downloadHandle);
    downloadHandle = nullptr;
}

const char* setServerOptions(CURL* handle, CURLcode& refusal) {
    if (connectionShare != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, connectionShare);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, static_cast<long>(runOptions.debugMode));
    if (runOptions.debugMode) curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, traceTransfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
    if (runOptions.proxyAddress != nullptr) curl_easy_setopt(handle, CURLOPT_PROXY, runOptions.proxyAddress);
    refusal = CURLE_OK;
#ifdef KELVO_UPDATE_HTTPS
    // Each of these is what keeps the server's word private and its own: an
    // option the library does not take must end the transfer, not weaken it.
#define KELVO_TLS_OPTION(option, value)                                                                                \
    do {                                                                                                               \
        refusal = curl_easy_setopt(handle, option, (value));                                                           \
        if (refusal != CURLE_OK) return #option;                                                                       \
    } while (false)
    // The library's defaults already verify the peer and its name; they are
    // set here all the same, so that no later change turns them off unseen.
    // A redirect, a proxy's or the server's, may not lead to plain http.
    KELVO_TLS_OPTION(CURLOPT_PROTOCOLS_STR, "https");
    KELVO_TLS_OPTION(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    KELVO_TLS_OPTION(CURLOPT_SSL_VERIFYPEER, 1L);
    KELVO_TLS_OPTION(CURLOPT_SSL_VERIFYHOST, 2L);
    // Through an HTTP proxy the TLS session runs end to end inside CONNECT,
    // which the library uses for https anyway; asked for so that it stays so.
    KELVO_TLS_OPTION(CURLOPT_HTTPPROXYTUNNEL, 1L);
#ifdef KELVO_UPDATE_CA_FILE
    // The built-in bundle alone: the library would otherwise also trust the
    // CA file and folder it was built with, the system's, where any public CA
    // could vouch for a server in the middle. Null turns each default off.
    KELVO_TLS_OPTION(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    KELVO_TLS_OPTION(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // The blob stays in the program's image, so the library need not copy it.
    struct curl_blob authorities = {const_cast<unsigned char*>(kUpdateCa), sizeof kUpdateCa - 1,
                                    CURL_BLOB_NOCOPY};
    KELVO_TLS_OPTION(CURLOPT_CAINFO_BLOB, &authorities);
#endif
#undef KELVO_TLS_OPTION
#endif
    return nullptr;
}

std::string updateCaFingerprints() {
    std::string shown;
#ifdef KELVO_UPDATE_CA_FILE
    BioPtr bundle(BIO_new_mem_buf(kUpdateCa, static_cast<int>(sizeof kUpdateCa - 1)));
    if (!bundle) return shown;
    // The library reads the bundle the same way, one certificate after another.
    while (X509Ptr certificate{PEM_read_bio_X509(bundle.get(), nullptr, nullptr, nullptr)}) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) continue;
        shown += shown.empty() ? "SHA256:" : ", SHA256:";
        for (unsigned int i = 0; i < length; ++i) {
            char pair[4];
            snprintf(pair, sizeof pair, i + 1 < length ? "%02X:" : "%02X", digest[i]);
            shown += pair;
        }
    }
    ERR_clear_error(); // the end of the bundle reads as a failed certificate
#endif
    return shown;
}

namespace {

// The one wording of an option that the library refused, for a line of its
// own or a download's failure.
void describeRefusedOption(char* text, size_t size, const char* option, CURLcode refusal) {
    snprintf(text, size, "the HTTP library refused %s (%s)", option, curl_easy_strerror(refusal));
}

} // namespace

void sayRefusedOption(const char* option, CURLcode refusal) {
    char reason[CURL_ERROR_SIZE];
    describeRefusedOption(reason, sizeof reason, option, refusal);
    say("\rError: %s.\n", reason);
}

namespace {

// At the first piece of a download that asked for the rest of what globalFH
// holds: a 206 continues the file, so the body counts from what it held; a
// 200 brings the whole object, which starts the file over. Anything else is
// an answer that the caller drops with the file.
void startResumedBody(size_t n) {
    long httpCode = 0;
    curl_easy_getinfo(downloadHandle, CURLINFO_RESPONSE_CODE, &httpCode);
    if (httpCode == 206) {
        transferStats.resumed = true;
        transferStats.bytesReceived = transferStats.resumeFrom + static_cast<int64_t>(n);
    } else if (httpCode == 200 && globalFH != nullptr) {
        // Nothing went through the stream yet, so it has nothing buffered.
        if (ftruncate(fileno(globalFH), 0) != 0 || fseek(globalFH, 0, SEEK_SET) != 0)
            transferStats.writeError = errno;
    }
}

} // namespace

size_t receiveData(char* ptr, size_t size, size_t nmemb, void*) {
    size_t n = size * nmemb;
    transferStats.bytesReceived += static_cast<int64_t>(n);
    if (receiveMode == ToMemory) {
        // Any count but n ends the transfer with the library's write error.
        return appendToManifest(ptr, n) ? n : 0;
    }
    if (transferStats.resumeFrom > 0 && transferStats.bytesReceived == static_cast<int64_t>(n))
        startResumedBody(n);
    if (transferStats.byteLimit > 0 && transferStats.bytesReceived > transferStats.byteLimit) {
        // An object of a known size that comes longer is not that object:
        // taking in the rest would only let a server waste the room and the time.
        transferStats.overLimit = true;
        return 0;
    }
    if (transferStats.writeError != 0) return 0;
    if (globalFH != nullptr) {
        // A server that sends without end must not fill the file system
        // that others need as well: the download ends while room is left.
        if (!reserveKeeper.allows(fileno(globalFH), n)) {
            transferStats.reserveBytes = reserveKeeper.reserve();
            return 0;
        }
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
    showProgress(n);
    return n;
}

namespace {

// A manifest that a failed try left behind is not the next try's.
void dropManifest() {
    free(manifestText);
    manifestText = nullptr;
    manifestLength = 0;
    manifestCapacity = 0;
}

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
        dropManifest(); // the next transfer starts the text afresh, whatever came with the 304
    }
    return answer;
}

} // namespace

long retryAfterOf(CURL* handle) {
    curl_off_t seconds = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RETRY_AFTER, &seconds) != CURLE_OK || seconds < 0) return 0;
    return seconds > kLongestRetryAfter ? kLongestRetryAfter + 1 : static_cast<long>(seconds);
}

int fetchManifest(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receiveData);
    CURLcode refusal = CURLE_OK;
    if (const char* option = handle != nullptr ? setServerOptions(handle, refusal) : nullptr) {
        sayRefusedOption(option, refusal);
        curl_easy_cleanup(handle);
        return kOptionRefused;
    }

    CURLcode result;
    for (Tries tries = startTries(0, true);;) {
        if (tries.server != 0 || tries.round > 0) dropManifest();
        std::string address = serverAddress(tries.server, kManifestName);
        curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
        setTransferTimeLimit(handle, kManifestTimeoutSeconds); // each try has its own
        CurlHeaderList question = askIfChanged(handle, KeptPart::Manifest);
        if (runOptions.debugMode) sayLine("curl_easy_perform()");
        result = curl_easy_perform(handle);
        finishManifest();
        manifestHttpCode = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &manifestHttpCode);
        manifestServer = tries.server;
        // A damaged kept copy is asked for again, this time whole, from the same server.
        if (takeKeptManifest(handle) == KeptAnswer::Again && result == CURLE_OK) continue;
        if (!tryFileAgain(kManifestName, result, manifestHttpCode, retryAfterOf(handle), tries)) break;
    }
    if (runOptions.debugMode) sayLine("curl_easy_cleanup()");
    curl_easy_cleanup(handle);
    return result;
}

int fetchUrl(int server, const char* format, ...) {
    // The library copies the address and the credentials; both live until the transfer ends anyway.
    char path[kUrlSize];
    char credentials[kCredentialsSize];
    va_list args;
    va_start(args, format);
    (void)vsnprintf(path, sizeof path, format, args); // callers refuse names that would be cut
    va_end(args);
    std::string address = serverAddress(server, path);

    transferStats.bytesReceived = 0;
    transferStats.dotCredit = 0;
    transferStats.writeError = 0;
    transferStats.overLimit = false;
    transferStats.overTime = false;
    transferStats.outOfTime = false;
    transferStats.reserveBytes = 0;
    reserveKeeper = ReserveKeeper{};
    transferStats.resumed = false;
    transferStats.retryAfter = 0;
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
    CURLcode refusal = CURLE_OK;
    if (const char* option = setServerOptions(downloadHandle, refusal)) {
        describeRefusedOption(transferStats.errorText, sizeof transferStats.errorText, option, refusal);
        explicit_bzero(credentials, sizeof credentials);
        return refusal;
    }
    curl_easy_setopt(downloadHandle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(downloadHandle, CURLOPT_ERRORBUFFER, transferStats.errorText);
    // A server that stops sending, or a connection that silently died, must
    // not hold an unattended run for ever; a slow but living one may take its time.
    curl_easy_setopt(downloadHandle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(downloadHandle, CURLOPT_LOW_SPEED_TIME, stallSeconds());
    curl_easy_setopt(downloadHandle, CURLOPT_TCP_KEEPALIVE, 1L);
    // A body announced longer than the limit is not even begun (0: no limit).
    curl_easy_setopt(downloadHandle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transferStats.byteLimit));
    // An object of a known size may take the time that its size allows (0: no
    // limit), and no transfer the time beyond the run's deadline.
    setTransferTimeLimit(downloadHandle, transferStats.timeLimit);
    curl_easy_setopt(downloadHandle, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(runOptions.limitRate));
    // A bar belongs to a terminal; in a log it would be a line of redraws.
    progress = ProgressState{};
    progress.shown = runOptions.progress == Progress::Bar && !consoleIsTerminal() ? Progress::None : runOptions.progress;
    progress.started = monotonicSeconds();
    // Only the rest of a kept part is asked for. CURLOPT_RANGE rather than the
    // library's resume, which fails a server that sends the whole object
    // instead; that answer is as good, and starts the part over.
    std::string range;
    if (transferStats.resumeFrom > 0) range = std::to_string(transferStats.resumeFrom) + "-";
    curl_easy_setopt(downloadHandle, CURLOPT_RANGE, transferStats.resumeFrom > 0 ? range.c_str() : nullptr);

    double started = monotonicSeconds();
    CURLcode result = curl_easy_perform(downloadHandle);
    if (progress.pending) drawProgressBar(monotonicSeconds()); // the bar ends with what arrived last
    // The deadline passes as the library gives up; a stall ends long before it.
    transferStats.outOfTime = result == CURLE_OPERATION_TIMEDOUT && secondsLeftInRun() < 1;
    explicit_bzero(credentials, sizeof credentials); // the handle keeps its own copy
    curl_easy_getinfo(downloadHandle, CURLINFO_RESPONSE_CODE, &transferStats.httpCode);
    transferStats.retryAfter = retryAfterOf(downloadHandle);
    curl_off_t speed = 0;
    curl_easy_getinfo(downloadHandle, CURLINFO_SPEED_DOWNLOAD_T, &speed);
    transferStats.downloadSpeed = static_cast<double>(speed);
    // The library ends a stall with the same code: only a download that ran
    // for all its time ended at the limit. Its own clock starts after ours
    // and stops before, so ours has seen the time it counted, but for the
    // slew that may part two clocks (less than a percent).
    transferStats.overTime = result == CURLE_OPERATION_TIMEDOUT && transferStats.timeLimit > 0 &&
                             monotonicSeconds() - started >= 0.99 * static_cast<double>(transferStats.timeLimit);
    if (result != CURLE_OK && transferStats.errorText[0] == '\0')
        snprintf(transferStats.errorText, sizeof transferStats.errorText, "%s", curl_easy_strerror(result));
    return result;
}
