// Transfers on libcurl's easy interface: the update servers and the options
// of every transfer to them, the receive sink, the manifest, which arrives in
// memory on a handle of its own, and the releases, which go to globalFH on the
// one download handle, so every download of a run can share one connection.
#include "transfer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include "console.h"
#include "holders.h"
#include "holders_crypto.h"
#include "holders_curl.h"
#include "io.h"
#include "kelvo.h"
#include "manifest_cache.h"
#include "progress.h"
#include "trace.h"
#include "tries.h"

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

bool releaseAddressName(const char* name, std::string& encoded) {
    encoded.clear();
    for (const char* part = name;;) {
        const char* slash = strchr(part, '/');
        size_t length = slash != nullptr ? static_cast<size_t>(slash - part) : strlen(part);
        if (length > INT_MAX) return false;
        // A length of 0 would have the library take the rest of the name, slashes and all.
        if (length > 0) {
            // The library has ignored the handle argument since 7.82.
            CurlText escaped(curl_easy_escape(nullptr, part, static_cast<int>(length)));
            if (escaped == nullptr) return false;
            encoded += escaped.get();
        }
        if (slash == nullptr) return true;
        encoded += '/';
        part = slash + 1;
    }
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

// Keeps the reserve of the file system that the download goes to.
ReserveKeeper reserveKeeper;

} // namespace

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

bool setServerOptions(CURL* handle, RefusedOption& refused) {
    if (connectionShare != nullptr && !KELVO_SET_OPTION(handle, CURLOPT_SHARE, connectionShare, refused))
        return false;
    // The trace goes to standard error alone, and nothing else of a run
    // depends on it: a library that refuses it only leaves it out.
    (void)curl_easy_setopt(handle, CURLOPT_VERBOSE, static_cast<long>(runOptions.debugMode));
    // The library's own trace would show what traceTransfer hides.
    if (runOptions.debugMode && !KELVO_SET_OPTION(handle, CURLOPT_DEBUGFUNCTION, traceTransfer, refused))
        return false;
    (void)curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L); // the library's default; no transfer sets a meter
    // The user agent is part of every request that the servers see.
    if (!KELVO_SET_OPTION(handle, CURLOPT_USERAGENT, kUserAgent, refused)) return false;
    if (runOptions.proxyAddress != nullptr &&
        !KELVO_SET_OPTION(handle, CURLOPT_PROXY, runOptions.proxyAddress, refused))
        return false;
#ifdef KELVO_UPDATE_HTTPS
    // Each of these is what keeps the server's word private and its own: an
    // option the library does not take must end the transfer, not weaken it.
    // The library's defaults already verify the peer and its name; they are
    // set here all the same, so that no later change turns them off unseen.
    // A redirect, a proxy's or the server's, may not lead to plain http.
    if (!KELVO_SET_OPTION(handle, CURLOPT_PROTOCOLS_STR, "https", refused) ||
        !KELVO_SET_OPTION(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https", refused) ||
        !KELVO_SET_OPTION(handle, CURLOPT_SSL_VERIFYPEER, 1L, refused) ||
        !KELVO_SET_OPTION(handle, CURLOPT_SSL_VERIFYHOST, 2L, refused))
        return false;
    // Through an HTTP proxy the TLS session runs end to end inside CONNECT,
    // which the library uses for https anyway; asked for so that it stays so.
    if (!KELVO_SET_OPTION(handle, CURLOPT_HTTPPROXYTUNNEL, 1L, refused)) return false;
#ifdef KELVO_UPDATE_CA_FILE
    // The built-in bundle alone: the library would otherwise also trust the
    // CA file and folder it was built with, the system's, where any public CA
    // could vouch for a server in the middle. Null turns each default off.
    if (!KELVO_SET_OPTION(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr), refused) ||
        !KELVO_SET_OPTION(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr), refused))
        return false;
    // The blob stays in the program's image, so the library need not copy it.
    struct curl_blob authorities = {const_cast<unsigned char*>(kUpdateCa), sizeof kUpdateCa - 1,
                                    CURL_BLOB_NOCOPY};
    if (!KELVO_SET_OPTION(handle, CURLOPT_CAINFO_BLOB, &authorities, refused)) return false;
#endif
#endif
    return true;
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
void describeRefusedOption(char* text, size_t size, const RefusedOption& refused) {
    snprintf(text, size, "the HTTP library refused %s (%s)", refused.name, curl_easy_strerror(refused.code));
}

} // namespace

void sayRefusedOption(const RefusedOption& refused) {
    char reason[CURL_ERROR_SIZE];
    describeRefusedOption(reason, sizeof reason, refused);
    say("\rError: %s.\n", reason);
}

void sayConnectionError(int result, const TransferCause& cause) {
    if (result == kOptionRefused) return;
    if (result == kNoDescriptors) {
        say("\rError: Cannot connect to the update server (too many open files).\n");
        return;
    }
    say("\rError connecting to update server (%d).\n", result);
    // The library's words name the host and what failed; the system's, where
    // it gave any, the cause beneath (a refused connection, an unreachable network).
    std::string why = cause.errorText[0] != '\0' ? cause.errorText : curl_easy_strerror(static_cast<CURLcode>(result));
    if (cause.osError != 0) why += std::string(" (") + strerror(static_cast<int>(cause.osError)) + ")";
    sayReason(why.c_str());
}

namespace {

// EMFILE or ENFILE while the process can open no more descriptors, else 0.
int descriptorShortage() {
    // The library gives no errno for a socket it could not make, and calls
    // that a connection failure; a socket of our own, made and closed at
    // once, fails the same way while the limit holds.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        (void)close(probe); // never used
        return 0;
    }
    return errno == EMFILE || errno == ENFILE ? errno : 0;
}

} // namespace

int performTransfer(CURL* handle) {
    CURLcode result = curl_easy_perform(handle);
    // Asked while the handle still holds what it opened: once it ends, the
    // descriptors it held are free again.
    return result != CURLE_OK && descriptorShortage() != 0 ? kNoDescriptors : result;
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

// Keeps the status line of each response in userdata, a buffer the size of
// transferStats.statusLine: the last one counts, since a proxy's answer to
// CONNECT and an interim 100 come before the server's.
size_t keepStatusLine(char* ptr, size_t size, size_t nmemb, void* userdata) {
    size_t n = size * nmemb;
    if (n >= 5 && memcmp(ptr, "HTTP/", 5) == 0) {
        size_t length = n;
        while (length > 0 && (ptr[length - 1] == '\n' || ptr[length - 1] == '\r')) --length;
        snprintf(static_cast<char*>(userdata), sizeof transferStats.statusLine, "%.*s", static_cast<int>(length), ptr);
    }
    return n;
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
KeptAnswer takeKeptManifest(CURL* handle, ManifestFetch& fetched) {
    MallocPtr body;
    size_t length = 0;
    KeptAnswer answer = settleTransfer(handle, KeptPart::Manifest, fetched.httpCode, body, length);
    if (answer == KeptAnswer::Kept) {
        free(manifestText);
        manifestText = reinterpret_cast<char*>(body.release());
        manifestLength = static_cast<int32_t>(length); // settleTransfer keeps it below INT32_MAX
        manifestCapacity = length + 1;
        fetched.kept = true;
    } else if (answer == KeptAnswer::Again) {
        dropManifest(); // the next transfer starts the text afresh, whatever came with the 304
    }
    return answer;
}

// The options of a download of address on downloadHandle; credentials (null
// without a password) and range (null for the whole object) as the library
// wants them. False when the library refused one, which refused then names.
bool setDownloadOptions(const char* address, const char* credentials, const char* range, long timeLimit,
                        RefusedOption& refused) {
    CURL* handle = downloadHandle;
    if (credentials != nullptr &&
        (!KELVO_SET_OPTION(handle, CURLOPT_USERPWD, credentials, refused) ||
         !KELVO_SET_OPTION(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC), refused)))
        return false;
    if (!KELVO_SET_OPTION(handle, CURLOPT_WRITEFUNCTION, receiveData, refused) ||
        !setServerOptions(handle, refused) || !KELVO_SET_OPTION(handle, CURLOPT_URL, address, refused))
        return false;
    // Without its own buffer a failure is told in the library's shorter words
    // for its code; what is fetched stays the same.
    (void)curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transferStats.errorText);
    // Only the words of a failure's cause depend on these.
    (void)curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, keepStatusLine);
    (void)curl_easy_setopt(handle, CURLOPT_HEADERDATA, transferStats.statusLine);
    // A server that stops sending, or a connection that silently died, must
    // not hold an unattended run for ever; a slow but living one may take its time.
    if (!KELVO_SET_OPTION(handle, CURLOPT_LOW_SPEED_LIMIT, 1L, refused) ||
        !KELVO_SET_OPTION(handle, CURLOPT_LOW_SPEED_TIME, stallSeconds(), refused) ||
        !KELVO_SET_OPTION(handle, CURLOPT_TCP_KEEPALIVE, 1L, refused))
        return false;
    // A body announced longer than the limit is not even begun (0: no limit).
    if (!KELVO_SET_OPTION(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transferStats.byteLimit),
                          refused))
        return false;
    // An object of a known size may take the time that its size allows (0: no
    // limit), and no transfer the time beyond the run's deadline.
    if (!setTransferTimeLimit(handle, timeLimit, refused) ||
        !KELVO_SET_OPTION(handle, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(runOptions.limitRate),
                          refused))
        return false;
    // Only the rest of a kept part is asked for. CURLOPT_RANGE rather than the
    // library's resume, which fails a server that sends the whole object
    // instead; that answer is as good, and starts the part over.
    return KELVO_SET_OPTION(handle, CURLOPT_RANGE, range, refused);
}

} // namespace

ManifestFetch fetchManifest(CURL* handle) {
    ManifestFetch fetched;
    // A handle that could not be had fails as the library fails it: nothing is asked for.
    if (handle == nullptr) {
        fetched.result = CURLE_BAD_FUNCTION_ARGUMENT;
        return fetched;
    }
    CurlPtr owned(handle); // ended on every way out
    RefusedOption refused;
    auto refuse = [&refused, &fetched] {
        sayRefusedOption(refused);
        fetched.result = kOptionRefused;
        return fetched;
    };
    if (!KELVO_SET_OPTION(handle, CURLOPT_WRITEFUNCTION, receiveData, refused) ||
        !setServerOptions(handle, refused))
        return refuse();
    // Without it a failure is told in the library's shorter words for its code.
    (void)curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, fetched.cause.errorText);

    for (Tries tries = startTries(0, true);;) {
        if (tries.server != 0 || tries.round > 0) dropManifest();
        std::string address = serverAddress(tries.server, kManifestName);
        CurlHeaderList question;
        if (!KELVO_SET_OPTION(handle, CURLOPT_URL, address.c_str(), refused) ||
            !setTransferTimeLimit(handle, kManifestTimeoutSeconds, refused) || // each try has its own
            !askIfChanged(handle, KeptPart::Manifest, question, refused))
            return refuse();
        if (runOptions.debugMode) sayLine("curl_easy_perform()");
        fetched.result = performTransfer(handle);
        finishManifest();
        fetched.httpCode = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &fetched.httpCode);
        fetched.server = tries.server;
        fetched.cause.osError = 0;
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &fetched.cause.osError);
        // The question's list ends with this try; the handle must not point at it.
        if (!KELVO_SET_OPTION(handle, CURLOPT_HTTPHEADER, nullptr, refused)) return refuse();
        // A damaged kept copy is asked for again, this time whole, from the same server.
        if (takeKeptManifest(handle, fetched) == KeptAnswer::Again && fetched.result == CURLE_OK) continue;
        if (!tryFileAgain(kManifestName, fetched.result, fetched.httpCode, retryAfterOf(handle), tries)) break;
    }
    if (runOptions.debugMode) sayLine("curl_easy_cleanup()");
    return fetched;
}

namespace {

// The outcome of a download that ended with result, from what the sink and the handle saw.
DownloadOutcome downloadOutcome(int result) {
    DownloadOutcome got;
    got.result = result;
    got.bytesReceived = transferStats.bytesReceived;
    got.writeError = transferStats.writeError;
    got.overLimit = transferStats.overLimit;
    got.reserveBytes = transferStats.reserveBytes;
    got.resumed = transferStats.resumed;
    snprintf(got.errorText, sizeof got.errorText, "%s", transferStats.errorText);
    snprintf(got.statusLine, sizeof got.statusLine, "%s", transferStats.statusLine);
    return got;
}

} // namespace

DownloadOutcome fetchUrl(const DownloadRequest& request) {
    // The library copies the address and the credentials; both live until the transfer ends anyway.
    char path[kUrlSize];
    char credentials[kCredentialsSize];
    // Callers refuse names that would be cut.
    if (request.form == PathForm::Object)
        (void)snprintf(path, sizeof path, "by-hash/%s", request.name);
    else
        (void)snprintf(path, sizeof path, "%s.gz", request.name);
    std::string address = serverAddress(request.server, path);

    // Nothing of an earlier download (a stale message least of all) may describe this one.
    transferStats = {};
    transferStats.byteLimit = request.byteLimit;
    transferStats.resumeFrom = request.resumeFrom;
    reserveKeeper = ReserveKeeper{};
    if (downloadHandle == nullptr) downloadHandle = curl_easy_init();
    if (downloadHandle == nullptr) {
        DownloadOutcome got = downloadOutcome(CURLE_BAD_FUNCTION_ARGUMENT);
        snprintf(got.errorText, sizeof got.errorText, "%s", curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
        return got;
    }

    if (passwordGiven) snprintf(credentials, sizeof credentials, kCredentialsFormat, password);
    std::string range;
    if (request.resumeFrom > 0) range = std::to_string(request.resumeFrom) + "-";
    RefusedOption refused;
    if (!setDownloadOptions(address.c_str(), passwordGiven ? credentials : nullptr,
                            request.resumeFrom > 0 ? range.c_str() : nullptr, request.timeLimit, refused)) {
        explicit_bzero(credentials, sizeof credentials);
        DownloadOutcome got = downloadOutcome(refused.code);
        describeRefusedOption(got.errorText, sizeof got.errorText, refused);
        return got;
    }
    startProgress();

    double started = monotonicSeconds();
    CURLcode result = curl_easy_perform(downloadHandle);
    finishProgress();
    explicit_bzero(credentials, sizeof credentials); // the handle keeps its own copy
    DownloadOutcome got = downloadOutcome(result);
    // The deadline passes as the library gives up; a stall ends long before it.
    got.outOfTime = result == CURLE_OPERATION_TIMEDOUT && secondsLeftInRun() < 1;
    curl_easy_getinfo(downloadHandle, CURLINFO_RESPONSE_CODE, &got.httpCode);
    got.retryAfter = retryAfterOf(downloadHandle);
    curl_easy_getinfo(downloadHandle, CURLINFO_OS_ERRNO, &got.osError);
    curl_off_t speed = 0;
    curl_easy_getinfo(downloadHandle, CURLINFO_SPEED_DOWNLOAD_T, &speed);
    got.downloadSpeed = static_cast<double>(speed);
    // The library ends a stall with the same code: only a download that ran
    // for all its time ended at the limit. Its own clock starts after ours
    // and stops before, so ours has seen the time it counted, but for the
    // slew that may part two clocks (less than a percent).
    got.overTime = result == CURLE_OPERATION_TIMEDOUT && request.timeLimit > 0 &&
                   monotonicSeconds() - started >= 0.99 * static_cast<double>(request.timeLimit);
    if (int shortage = result == CURLE_OK ? 0 : descriptorShortage(); shortage != 0)
        snprintf(got.errorText, sizeof got.errorText, "%s", strerror(shortage));
    if (result != CURLE_OK && got.errorText[0] == '\0')
        snprintf(got.errorText, sizeof got.errorText, "%s", curl_easy_strerror(result));
    return got;
}
