// Owning holders for libcurl's objects.
#pragma once

#include <curl/curl.h>
#include <memory>

#include "holders.h"

using CurlPtr = std::unique_ptr<CURL, Deleter<curl_easy_cleanup>>;
// A share handle may only go once no easy handle uses it any more: whoever
// holds one ends the handles that joined it first. A share still in use is
// kept for the process.
using CurlSharePtr = std::unique_ptr<CURLSH, Deleter<curl_share_cleanup>>;
// A string that the library made (curl_easy_escape).
using CurlText = std::unique_ptr<char, Deleter<curl_free>>;
// The request headers handed to a transfer (CURLOPT_HTTPHEADER): the library
// reads them during the transfer, so the list lives until the transfer ends.
using CurlHeaderList = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;

// The library's global state for a run: started with flags, and cleaned up
// when the holder ends (or at end()), after the handles that it served.
// A failed start shows in the transfer that follows.
class CurlGlobal {
public:
    explicit CurlGlobal(long flags) { (void)curl_global_init(flags); }
    ~CurlGlobal() { end(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
    void end() {
        if (started_) curl_global_cleanup();
        started_ = false;
    }

private:
    bool started_ = true;
};
