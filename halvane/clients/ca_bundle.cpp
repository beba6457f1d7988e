#include "halvane/clients/detail/ca_bundle.hpp"

#include <fstream>
#include <iterator>
#include <optional>

namespace halvane {
namespace {

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return std::nullopt;
    return text;
}

}  // namespace

Expected<std::string, std::string> combinedCaBundle(const std::string& systemBundlePath,
                                                    const std::string& extraBundlePath) {
    auto extra = readFile(extraBundlePath);
    if (!extra)
        return unexpected("cannot read the CA bundle " + extraBundlePath);
    if (extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return unexpected("no PEM certificate in the CA bundle " + extraBundlePath);
    std::string bundle =
        systemBundlePath.empty() ? std::string() : readFile(systemBundlePath).value_or("");
    // A bundle whose last line lacks its line feed would otherwise glue two PEM markers together.
    if (!bundle.empty() && bundle.back() != '\n')
        bundle += '\n';
    bundle += *extra;
    return bundle;
}

}  // namespace halvane
