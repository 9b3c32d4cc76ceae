// Every byte the program receives from the update server: the manifest
// transfer into memory, the release downloads into a file, and the receive
// sink that both share, with its progress dots and transfer counters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <curl/curl.h>

#include "names.h" // the release address and the size of an address buffer

enum ReceiveMode { ToMemory = 0, ToFile = 1 };

struct TransferStats {
    int64_t bytesReceived = 0;   // body bytes since the last reset, in either mode
    int64_t dotCredit = 0;       // dot balance: above -10240 and at most 0 after each piece
    long httpCode = 0;           // status of the last download, 0 when no response came
    double downloadSpeed = 0;    // average bytes per second of the last download
    int writeError = 0;          // errno of a failed write to globalFH, which ended the last download
    int64_t byteLimit = 0;       // set by the caller: above 0, a longer body ends the download
    bool overLimit = false;      // the last download ended at byteLimit
    char errorText[CURL_ERROR_SIZE] = {}; // the library's message for a failed download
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
// The HTTP status of the manifest's response, 0 when none came; set by
// fetchManifest, read by main under --fail.
extern long manifestHttpCode;
// Set by fetchManifest when the server answered 304 and the manifest text is
// the copy that --manifest-cache kept; read by main, for which it stands as a 200.
extern bool manifestKept;
// Created by the first fetchUrl and reused by every later one.
extern CURL* downloadHandle;
// Reset and filled by fetchUrl and receiveData; read by updateFile.
extern TransferStats transferStats;

extern const char kUserAgent[]; // "KelvoUpdater/VERSION (Linux)"
// The manifest's address on the update server, whose host the build sets
// (the release address stands beside the name rule that keeps it in bounds).
extern const char kManifestUrl[];
extern const char kSignatureUrl[]; // the manifest's signature, beside it
// Whether the build speaks https to the update server (KELVO_UPDATE_SCHEME);
// fixed when the program is built, read by main and the transfers.
extern const bool updateOverTls;
constexpr int64_t kBytesPerDot = 10240;
// A download that receives nothing for this long has stalled and ends.
constexpr long kStallSeconds = 120;

// The library's write callback for both transfers.
size_t receiveData(char* ptr, size_t size, size_t nmemb, void* userdata);

// The library's debug callback in debug mode: each header line and each line
// of the library's own text becomes a trace line, with its credentials hidden.
int traceTransfer(CURL* handle, curl_infotype type, char* data, size_t size, void* userdata);

// The options of every transfer to the update server: the trace, the user
// agent, the proxy and, in an https build, TLS verified and nothing but https.
void setServerOptions(CURL* handle);

// Runs the manifest transfer on handle (which may be null) and releases the
// handle; returns the library's result code.
int fetchManifest(CURL* handle);

// Downloads the address formatted from format into globalFH on downloadHandle;
// returns the library's result code.
int fetchUrl(const char* format, ...) __attribute__((format(printf, 1, 2)));
