#pragma once

#include <curl/curl.h>

#include "common/c_handle.hpp"

// Owners of libcurl's handles.
namespace orvane::forward {

using EasyPtr = CHandle<CURL, curl_easy_cleanup>;
using SlistPtr = CHandle<curl_slist, curl_slist_free_all>;
using UrlPtr = CHandle<CURLU, curl_url_cleanup>;
using MultiPtr = CHandle<CURLM, curl_multi_cleanup>;

}  // namespace orvane::forward
