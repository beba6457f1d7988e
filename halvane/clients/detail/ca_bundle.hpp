#pragma once
// The certificates an HTTPS request trusts when the deployment names a CA bundle of its own (the
// lab's CA): the system's bundle and that file together. curl's CA file option replaces the
// system bundle rather than adding to it, so the two are joined into one in-memory bundle.
#include <string>

#include "halvane/base/expected.hpp"

namespace halvane {

// The system bundle's PEM text followed by the extra file's. An unreadable system bundle
// contributes nothing; an unreadable extra file, or one without a certificate, is an error that
// names the file.
Expected<std::string, std::string> combinedCaBundle(const std::string& systemBundlePath,
                                                    const std::string& extraBundlePath);

}  // namespace halvane
