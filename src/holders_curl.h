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
