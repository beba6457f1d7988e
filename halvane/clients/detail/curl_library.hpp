#pragma once
// libcurl, loaded when the first HTTP request needs it rather than when the process starts: it
// brings some thirty shared libraries of its own, which commands that make no request would pay
// for at every start. curl's header still gives the types.
#include <curl/curl.h>

#include <string>

#include "halvane/base/expected.hpp"

namespace halvane::detail {

// The libcurl functions the HTTP client calls, by the names curl gives them.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_free) free;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_strerror) url_strerror;
};

// The soname of libcurl's current ABI, as Debian's libcurl4 ships it.
inline constexpr const char* kCurlSoname = "libcurl.so.4";

// The library `soname` names, loaded and curl_global_init called; why not, when it cannot be
// loaded or lacks one of the functions.
Expected<CurlLibrary, std::string> loadCurlLibrary(const char* soname);

// kCurlSoname, loaded on the first call; later calls give the same library, or the same error.
Expected<const CurlLibrary*, std::string> curlLibrary();

}  // namespace halvane::detail
