// What the transfers share below every module that makes one: the receive
// sink's state and the handles that the library's callbacks reach, the cause
// of a failed transfer, and an option that the library refused.
#pragma once

#include <cstdint>
#include <cstdio>
#include <curl/curl.h>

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

// Set to ToFile by main after the manifest transfer; read by receiveData.
extern ReceiveMode receiveMode;
// Opened by the per-file update before each download, closed and reset to null
// by it afterwards; written by receiveData.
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

