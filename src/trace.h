// The debug trace of a transfer: each header line and each line of the
// library's own text as a trace line, with the credentials in it hidden.
#pragma once

#include <cstddef>
#include <curl/curl.h>

// The library's debug callback in debug mode: each header line and each line
// of the library's own text becomes a trace line, with its credentials hidden.
int traceTransfer(CURL* handle, curl_infotype type, char* data, size_t size, void* userdata);
