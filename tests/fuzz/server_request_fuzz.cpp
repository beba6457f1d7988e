// What halvane-server reads from a client, over arbitrary bytes: the submitted body, the
// X-Forwarded-For field, the path of a viewer file and the request target as logged. A body that
// passes the check is valid UTF-8, a record, and JSON as it stands (it is served as stored); a
// viewer path never leaves the viewer directory; a logged path is one printable word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/access_log.hpp"
#include "server/cidr.hpp"
#include "server/static_files.hpp"
#include "server/submission.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto report = halvane::server::checkSubmission(bytes);
    if (report && !halvane::server::isValidUtf8(bytes))
        std::abort();
    if (report && (bytes.rfind("\xEF\xBB\xBF", 0) == 0 ||
                   !nlohmann::json::accept("[" + std::string(bytes) + "]")))
        std::abort();  // the view splices it into its answer
    if (!report && report.error().find('\n') != std::string::npos)
        std::abort();  // the reason is one line

    static const std::vector<halvane::server::Cidr> trusted = {
        *halvane::server::Cidr::parse("10.0.0.0/8"), *halvane::server::Cidr::parse("fd00::/8")};
    halvane::server::clientAddress(boost::asio::ip::make_address("10.0.0.1"), bytes, trusted);

    auto file = halvane::server::viewerFile("/srv/viewer", bytes);
    if (file) {
        auto text = file->lexically_normal().string();
        if (text.rfind("/srv/viewer/", 0) != 0 || text.find("/.") != std::string::npos)
            std::abort();
    }
    for (char c : halvane::server::loggedPath(bytes)) {
        if (c <= ' ' || c >= 0x7f || c == '"')
            std::abort();
    }
    return 0;
}
