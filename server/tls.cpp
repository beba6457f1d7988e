#include "server/tls.hpp"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace halvane::server {
namespace {

namespace ssl = boost::asio::ssl;

constexpr std::size_t kLargestPem = 1024 * 1024;

std::string cause(int error) {
    if (error == ENOENT)
        return "no such file";
    if (error == EACCES)
        return "permission denied";
    return std::strerror(error);
}

// OpenSSL asks this for a pass phrase: there is none, and nobody is asked.
int noPassPhrase(char*, int, int, void*) {
    return 0;
}

bool encrypted(const std::string& pem) {
    return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
           pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

}  // namespace

Expected<std::string, std::string> readPemFile(const std::filesystem::path& file,
                                               const std::string& what) {
    auto fail = [&](const std::string& why) {
        return unexpected(what + " " + file.string() + ": " + why);
    };
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return fail(cause(errno));
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    // O_NONBLOCK: should the file become a FIFO between stat and open, open does not wait.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return fail(cause(errno));
    std::string text;
    char buffer[16384];
    bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    while (regular && text.size() <= kLargestPem) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return fail(cause(error));
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!regular)
        return fail("not a regular file");
    if (text.size() > kLargestPem)
        return fail("over 1 MiB, not a PEM file");
    return text;
}

Expected<std::shared_ptr<ssl::context>, std::string> tlsContext(
    const std::filesystem::path& certificate, const std::filesystem::path& key) {
    auto chain = readPemFile(certificate, "TLS certificate");
    if (!chain)
        return unexpected(chain.error());
    auto keyText = readPemFile(key, "TLS key");
    if (!keyText)
        return unexpected(keyText.error());
    if (encrypted(*keyText)) {
        return unexpected("TLS key " + key.string() +
                          ": encrypted with a pass phrase; give the key unencrypted (readable by "
                          "this user only)");
    }

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_default_passwd_cb(native, noPassPhrase);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
        return unexpected(std::string("TLS: this OpenSSL offers none of the TLS 1.2 suites"));
    }

    boost::system::error_code ec;
    context->use_certificate_chain(boost::asio::buffer(*chain), ec);
    if (ec)
        return unexpected("TLS certificate " + certificate.string() +
                          ": not a PEM certificate chain (" + ec.message() + ")");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr) : nullptr,
        EVP_PKEY_free);
    if (!privateKey)
        return unexpected("TLS key " + key.string() + ": not a PEM private key");
    if (SSL_CTX_use_PrivateKey(native, privateKey.get()) != 1 ||
        SSL_CTX_check_private_key(native) != 1) {
        return unexpected("TLS key " + key.string() + ": does not match the certificate " +
                          certificate.string());
    }
    return context;
}

}  // namespace halvane::server
