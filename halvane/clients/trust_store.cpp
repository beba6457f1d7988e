#include "halvane/clients/detail/trust_store.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "halvane/base/file.hpp"

namespace halvane {
namespace {

// Adds every certificate of a PEM text; the number added (a repeated one counts too).
int addCertificates(X509_STORE* store, const std::string& pem) {
    if (pem.size() > static_cast<std::size_t>(INT32_MAX))
        return 0;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio)
        return 0;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    int added = 0;
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
        X509* certificate = sk_X509_INFO_value(infos, i)->x509;
        if (certificate != nullptr && X509_STORE_add_cert(store, certificate) == 1)
            ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return added;
}

struct StoreVersion {
    std::string path;
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
    bool operator==(const StoreVersion&) const = default;
};

std::optional<StoreVersion> versionOf(const std::string& path) {
    if (path.empty())
        return StoreVersion{};
    std::error_code ec;
    auto modified = std::filesystem::last_write_time(path, ec);
    if (ec)
        return std::nullopt;
    auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return std::nullopt;
    return StoreVersion{path, modified, size};
}

}  // namespace

Expected<TrustStore, std::string> loadTrustStore(const std::string& extraBundlePath,
                                                 const std::string& systemBundlePath) {
    std::optional<std::string> extra;
    if (!extraBundlePath.empty()) {
        auto read = readWholeFile(extraBundlePath);
        if (!read)
            return unexpected("cannot read the CA bundle " + extraBundlePath + ": " +
                              std::strerror(read.error()));
        extra = std::move(read).value();
    }
    TrustStore store(X509_STORE_new(), &X509_STORE_free);
    if (!store)
        return unexpected(std::string("out of memory for the CA store"));
    // A missing system store is no error: the deployment's bundle alone may be what is trusted.
    if (systemBundlePath.empty()) {
        X509_STORE_set_default_paths(store.get());
    } else if (auto system = readWholeFile(systemBundlePath)) {
        addCertificates(store.get(), *system);
    }
    if (extra && addCertificates(store.get(), *extra) == 0)
        return unexpected("no PEM certificate in the CA bundle " + extraBundlePath);
    return store;
}

Expected<TrustStore, std::string> sharedTrustStore(const std::string& extraBundlePath) {
    struct Cache {
        std::mutex mutex;
        std::optional<StoreVersion> version;
        TrustStore store;
    };
    // Never destroyed: OpenSSL's own clean-up at exit may run before a static's destructor would.
    static Cache* const cache = new Cache();
    auto version = versionOf(extraBundlePath);
    std::lock_guard lock(cache->mutex);
    if (version && cache->store && cache->version == version)
        return cache->store;
    auto store = loadTrustStore(extraBundlePath);
    if (!store)
        return store;
    cache->version = version;
    cache->store = store.value();
    return store;
}

}  // namespace halvane
