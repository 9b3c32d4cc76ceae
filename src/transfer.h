// Every byte the program receives from the update server: the options of
// every transfer to the servers, the manifest transfer into memory, the
// release downloads into a file (a request in, its outcome out), and the
// receive sink that both share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <curl/curl.h>
#include <string>

#include "names.h"          // the release address and the size of an address buffer
#include "servers.h"        // the update servers that every transfer asks
#include "transfer_state.h" // the receive sink's state and the options that the library refused

// Where a download's object stands in the update folder.
enum class PathForm {
    Release, // NAME.gz
    Object   // by-hash/NAME
};

// What a download asks for, and within which limits.
struct DownloadRequest {
    int server = 0;               // the server asked
    PathForm form = PathForm::Release;
    const char* name = "";        // the name in the path, as the address carries it
    int64_t byteLimit = 0;        // above 0, a longer body ends the download
    long timeLimit = 0;           // above 0, the seconds that the download may take in all
    int64_t resumeFrom = 0;       // above 0, globalFH holds that much and only the rest is asked for
};

// What became of a download.
struct DownloadOutcome {
    int result = CURLE_OK;        // the library's result code
    long httpCode = 0;            // the response's status, 0 when no response came
    int64_t bytesReceived = 0;    // body bytes; from resumeFrom on when resumed
    double downloadSpeed = 0;     // average bytes per second
    int writeError = 0;           // errno of a failed write to globalFH, which ended the download
    bool overLimit = false;       // the download ended at the request's byteLimit
    bool overTime = false;        // the download ended at the request's timeLimit
    bool outOfTime = false;       // the download ended at the run's deadline (--max-time)
    int64_t reserveBytes = 0;     // above 0: the download ended to keep this much of its file system free
    bool resumed = false;         // the server answered 206 and the file grew
    long retryAfter = 0;          // the seconds of the response's Retry-After, 0 when it had none
    char errorText[CURL_ERROR_SIZE] = {}; // the library's message for a failed download
    long osError = 0;             // the system's errno behind a failed download, 0 when it gave none
    char statusLine[128] = {};    // the response's status line, without its line end; "" when none came
};

// Why a transfer of the manifest or its signature failed, as the library
// (its error buffer) and the system (errno) told it.
struct TransferCause {
    char errorText[CURL_ERROR_SIZE] = {};
    long osError = 0;
};

extern const char kUserAgent[]; // "KelvoUpdater/VERSION (Linux)"
// The manifest and its signature, in the update folder of each server.
constexpr char kManifestName[] = "update.ini";
constexpr char kSignatureName[] = "update.ini.sig";
// Whether the build speaks https to the update server (KELVO_UPDATE_SCHEME);
// fixed when the program is built, read by main and the transfers.
extern const bool updateOverTls;

// The installed file's name as the address of its release carries it, into
// encoded: the library percent-encodes each part between slashes (every byte
// outside RFC 3986's unreserved characters, as %XX in capitals), and the
// slashes stay, so a plain name stays as it is and its length is what
// encodedNameLength counts. False when the library had no memory for it.
bool releaseAddressName(const char* name, std::string& encoded);

// The connection cache for connectionShare; null when none can be had, and
// every handle then keeps connections of its own.
CURLSH* startConnectionShare();
// Ends downloadHandle, which must go before the connection cache it joined.
void endDownloads();

// The library's write callback for both transfers.
size_t receiveData(char* ptr, size_t size, size_t nmemb, void* userdata);

// The options of every transfer to the update server: the connection cache,
// the trace, the user agent, the proxy and, in an https build, TLS verified
// and nothing but https, with a built-in CA bundle the only one trusted.
// False when the library refused one, which refused then names; the
// transfer must not start then.
bool setServerOptions(CURL* handle, RefusedOption& refused);

// The SHA-256 fingerprint of each certificate in the CA bundle built into an
// https build, as "SHA256:AB:CD:..." in openssl's colon form, joined by ", ";
// empty in a build that trusts the system's store (or speaks plain http).
std::string updateCaFingerprints();

// The line that ends a run whose manifest (or its signature) cannot be asked
// for because the library refused an option.
void sayRefusedOption(const RefusedOption& refused);

// What a transfer's result is when it failed while the process had no
// descriptor left (the library calls a socket that it could not make a
// connection failure); no try again can pass.
constexpr int kNoDescriptors = -2;

// curl_easy_perform on handle: the library's result code, or kNoDescriptors.
int performTransfer(CURL* handle);

// What fetchManifest returns when the library refused an option of its
// transfer; the line that names the option has been said.
constexpr int kOptionRefused = -1;

// What became of the manifest's transfer.
struct ManifestFetch {
    int result = CURLE_OK; // the library's result code, kOptionRefused or kNoDescriptors
    long httpCode = 0;     // the response's status, 0 when none came
    bool kept = false;     // a 304: the text is the copy that --manifest-cache kept, and stands as a 200
    int server = 0;        // the server of the last try
    TransferCause cause;   // the last try's
};

// Runs the manifest transfer on handle (which may be null) into manifestText,
// with its tries on each server, and releases the handle.
ManifestFetch fetchManifest(CURL* handle);

// The line that ends a run whose manifest (or its signature) could not be
// fetched, for fetchManifest's result: nothing more for kOptionRefused, whose
// line is said already, the descriptor limit for kNoDescriptors, else the
// library's code and under --verbose why.
void sayConnectionError(int result, const TransferCause& cause);

// Downloads what request asks for into globalFH on downloadHandle. When the
// library refused an option, nothing was asked for, and errorText names the option.
DownloadOutcome fetchUrl(const DownloadRequest& request);
