#include "halvane/clients/detail/curl_library.hpp"

#include <dlfcn.h>

namespace halvane::detail {
namespace {

template <class Function>
bool find(void* handle, const char* name, Function& function, std::string& missing) {
    // POSIX lets a data pointer from dlsym become a function pointer.
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
        missing = name;
        return false;
    }
    function = reinterpret_cast<Function>(symbol);
    return true;
}

}  // namespace

Expected<CurlLibrary, std::string> loadCurlLibrary(const char* soname) {
    // Never closed: curl's threads and handles may live until the process ends.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return unexpected(std::string("cannot load ") + soname + ": " +
                          (why != nullptr ? why : "unknown error"));
    }
    CurlLibrary curl{};
    std::string missing;
    bool all = find(handle, "curl_global_init", curl.global_init, missing) &&
               find(handle, "curl_easy_init", curl.easy_init, missing) &&
               find(handle, "curl_easy_cleanup", curl.easy_cleanup, missing) &&
               find(handle, "curl_easy_setopt", curl.easy_setopt, missing) &&
               find(handle, "curl_easy_getinfo", curl.easy_getinfo, missing) &&
               find(handle, "curl_easy_strerror", curl.easy_strerror, missing) &&
               find(handle, "curl_free", curl.free, missing) &&
               find(handle, "curl_slist_append", curl.slist_append, missing) &&
               find(handle, "curl_slist_free_all", curl.slist_free_all, missing) &&
               find(handle, "curl_multi_init", curl.multi_init, missing) &&
               find(handle, "curl_multi_cleanup", curl.multi_cleanup, missing) &&
               find(handle, "curl_multi_add_handle", curl.multi_add_handle, missing) &&
               find(handle, "curl_multi_remove_handle", curl.multi_remove_handle, missing) &&
               find(handle, "curl_multi_perform", curl.multi_perform, missing) &&
               find(handle, "curl_multi_poll", curl.multi_poll, missing) &&
               find(handle, "curl_multi_wakeup", curl.multi_wakeup, missing) &&
               find(handle, "curl_multi_info_read", curl.multi_info_read, missing) &&
               find(handle, "curl_url", curl.url, missing) &&
               find(handle, "curl_url_cleanup", curl.url_cleanup, missing) &&
               find(handle, "curl_url_set", curl.url_set, missing) &&
               find(handle, "curl_url_get", curl.url_get, missing) &&
               find(handle, "curl_url_strerror", curl.url_strerror, missing);
    if (!all)
        return unexpected(std::string(soname) + " has no " + missing + " (too old a libcurl)");
    // Counted by curl: a second library over the same handle may call it again.
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return unexpected(std::string(soname) + ": curl_global_init failed");
    return curl;
}

Expected<const CurlLibrary*, std::string> curlLibrary() {
    // Never destroyed: transfers still in flight at exit are freed after other statics are.
    static const auto* const loaded =
        new Expected<CurlLibrary, std::string>(loadCurlLibrary(kCurlSoname));
    if (!*loaded)
        return unexpected(loaded->error());
    return &loaded->value();
}

}  // namespace halvane::detail
