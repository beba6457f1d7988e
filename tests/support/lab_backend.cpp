#include "tests/support/lab_backend.hpp"

#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvane::test {
namespace {

std::vector<std::string> backendArguments(const std::filesystem::path& script,
                                          const std::filesystem::path& store,
                                          const LabBackendOptions& o) {
    std::vector<std::string> argv = {"/usr/bin/python3", script.string(), "--listen",  o.listen,
                                     "--store",          store.string(),  "--api-key", o.apiKey,
                                     "--public-ip",      o.publicIp};
    if (o.dnsConfig) {
        argv.push_back("--dns-config");
        argv.push_back(o.dnsConfig->string());
    }
    if (o.ipDelaySeconds > 0) {
        argv.push_back("--ip-delay");
        argv.push_back(fmt::format("{}", o.ipDelaySeconds));
    }
    if (o.hostile)
        argv.push_back("--hostile");
    return argv;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

LabBackend::LabBackend(const std::filesystem::path& script, std::filesystem::path store,
                       LabBackendOptions options)
    : store_(std::move(store)), process_(backendArguments(script, store_, options), options.child) {
    if (!process_.startError().empty()) {
        error_ = process_.startError();
        return;
    }
    constexpr std::string_view marker = "listening on ";
    if (!process_.waitForOutput("\n", std::chrono::seconds(15))) {
        error_ = "the backend did not start: " + process_.errorOutput();
        return;
    }
    std::string out = process_.output();
    auto at = out.find(marker);
    auto end = out.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) {
        error_ = "unexpected first line: " + out;
        return;
    }
    baseUrl_ = out.substr(at + marker.size(), end - at - marker.size());
    port_ = static_cast<std::uint16_t>(std::stoi(baseUrl_.substr(baseUrl_.rfind(':') + 1)));
}

std::vector<std::string> LabBackend::storedReports() const {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(store_, ignored)) {
        if (entry.path().extension() == ".json")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> bodies;
    for (const auto& f : files)
        bodies.push_back(readFile(f));
    return bodies;
}

}  // namespace halvane::test
