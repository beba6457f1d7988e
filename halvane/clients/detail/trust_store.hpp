#pragma once
// The certificates a TLS connection trusts: the system's, plus the deployment's own CA bundle
// where it names one (the lab's CA). Parsing the system bundle's ~150 PEM certificates costs a few
// milliseconds of CPU, so one parsed store serves every connection of the process (curl's HTTPS
// requests and the ndt7 test) instead of each connection parsing it again.
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "halvane/base/expected.hpp"

namespace halvane {

using TrustStore = std::shared_ptr<X509_STORE>;

// A new store: the certificates of systemBundlePath (empty: OpenSSL's default file and directory,
// which honour SSL_CERT_FILE and SSL_CERT_DIR; unreadable: nothing) and those of extraBundlePath
// (empty: none). An unreadable extra file, or one without a certificate, is an error naming it.
Expected<TrustStore, std::string> loadTrustStore(const std::string& extraBundlePath,
                                                 const std::string& systemBundlePath = {});

// loadTrustStore(extraBundlePath) built once and shared; built again only when the extra file's
// modification time or size changes. Safe from any thread.
Expected<TrustStore, std::string> sharedTrustStore(const std::string& extraBundlePath);

}  // namespace halvane
