// Every byte the program receives from the update server: the servers and
// the options of every transfer to them, the manifest transfer into memory,
// the release downloads into a file, and the receive sink that both share,
// with its transfer counters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <curl/curl.h>
#include <string>

#include "names.h" // the release address and the size of an address buffer
#include "tries.h" // the tries that every caller makes of a transfer, and their time

enum ReceiveMode { ToMemory = 0, ToFile = 1 };

// The receive sink's state during one download: reset by fetchUrl alone,
// the limits taken from its request, counted by receiveData and the library.
struct TransferStats {
    int64_t bytesReceived = 0;   // body bytes since the last reset, in either mode
    int64_t dotCredit = 0;       // dot balance: above -10240 and at most 0 after each piece
    int writeError = 0;          // errno of a failed write to globalFH, which ended the download
    int64_t byteLimit = 0;       // above 0, a longer body ends the download
    bool overLimit = false;      // the download ended at byteLimit
    int64_t reserveBytes = 0;    // above 0: the download ended to keep this much of its file system free
    int64_t resumeFrom = 0;      // above 0, globalFH holds that much and only the rest is asked for
    bool resumed = false;        // the server answered 206: bytesReceived counts from resumeFrom, the file grew
    char errorText[CURL_ERROR_SIZE] = {}; // the library's error buffer of downloadHandle
    char statusLine[128] = {};   // the last response's status line, without its line end; "" when none came
};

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

// Set to ToFile by main after the manifest transfer; read by receiveData.
extern ReceiveMode receiveMode;
// Opened by updateFile before each download, closed by it afterwards; written by receiveData.
extern FILE* globalFH;
// Filled by receiveData during the manifest transfer; read by the manifest reader.
// When present it holds manifestLength bytes and a zero; after the transfer the
// block is exactly that size.
extern char* manifestText;
extern int32_t manifestLength;
// Created by the first fetchUrl and reused by every later one; ended by endDownloads.
extern CURL* downloadHandle;
// The connection cache that every handle to the update servers joins, so
// that a run costs one connection (and one TLS handshake) per server while
// the server keeps it open; set by main for the run, read by setServerOptions.
extern CURLSH* connectionShare;
// The server that answered the manifest, where the downloads start; set by
// main from the manifest's fetch, read by the signature's step and the downloads.
extern int manifestServer;
// Reset by fetchUrl at the start of each download, filled by receiveData and
// the library during it; read by the progress forms.
extern TransferStats transferStats;

extern const char kUserAgent[]; // "KelvoUpdater/VERSION (Linux)"
// The manifest and its signature, in the update folder of each server.
constexpr char kManifestName[] = "update.ini";
constexpr char kSignatureName[] = "update.ini.sig";
// The build's KELVO_UPDATE_MIRRORS, host[:port] each, in the order they are
// tried after KELVO_UPDATE_HOST; generated with the build.
extern const char* const kMirrorHosts[];
extern const int kMirrorCount;
// Whether the build speaks https to the update server (KELVO_UPDATE_SCHEME);
// fixed when the program is built, read by main and the transfers.
extern const bool updateOverTls;

// The update servers in the order a transfer tries them: 0 is the build's
// KELVO_UPDATE_HOST, the mirrors follow. Every one is trusted as the first is.
int serverCount();
// host[:port] of a server, as the build names it.
const char* serverHost(int server);
// The address of file in the update folder of a server.
std::string serverAddress(int server, const char* file);
// The installed file's name as the address of its release carries it, into
// encoded: the library percent-encodes each part between slashes (every byte
// outside RFC 3986's unreserved characters, as %XX in capitals), and the
// slashes stay, so a plain name stays as it is and its length is what
// encodedNameLength counts. False when the library had no memory for it.
bool releaseAddressName(const char* name, std::string& encoded);

// An option of a transfer that the library refused: its name (CURLOPT_...)
// and the library's code.
struct RefusedOption {
    const char* name = nullptr;
    CURLcode code = CURLE_OK;
};
// Sets option to value on handle through curl_easy_setopt, whose checks of
// the value's type see the option; an option whose refusal would change what
// a transfer asks for, where its body goes, how much of it may come or how
// long it may take is set through here, and its transfer must not start
// when this is false: refused then names the option.
#define KELVO_SET_OPTION(handle, option, value, refused)                                                     \
    takeOption(curl_easy_setopt((handle), option, (value)), #option, (refused))
// KELVO_SET_OPTION's verdict on the library's answer code for the option name.
bool takeOption(CURLcode code, const char* name, RefusedOption& refused);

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
