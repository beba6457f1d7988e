#include "halvane/sdk/deployment.hpp"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "halvane/base/regular_file.hpp"
#include "halvane/platform/log.hpp"

#include <filesystem>

#ifndef HALVANE_RESOURCE_DIR
#define HALVANE_RESOURCE_DIR "/usr/local/share/halvane"
#endif

namespace halvane {
namespace {

using nlohmann::json;

std::optional<std::string> text(const json& value) {
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

std::string keyError(std::string_view key, std::string_view what) {
    return "deployment: key \"" + std::string(key) + "\": " + std::string(what);
}

// "expected an array of 1 to 16 texts"
std::string countError(std::string_view key, std::size_t most, std::string_view what) {
    return keyError(key,
                    "expected an array of 1 to " + std::to_string(most) + " " + std::string(what));
}

Expected<std::vector<std::string>, std::string> textList(const json& value, std::string_view key,
                                                         std::size_t most) {
    if (!value.is_array() || value.empty() || value.size() > most)
        return unexpected(countError(key, most, "texts"));
    std::vector<std::string> out;
    for (const auto& item : value) {
        auto s = text(item);
        if (!s || s->empty())
            return unexpected(keyError(key, "every entry must be a non-empty text"));
        out.push_back(*s);
    }
    return out;
}

Expected<std::vector<DeploymentHost>, std::string> hostList(const json& value,
                                                            std::string_view key) {
    if (!value.is_array() || value.empty() || value.size() > Deployment::maxQualityHosts)
        return unexpected(countError(key, Deployment::maxQualityHosts, "hosts"));
    std::vector<DeploymentHost> out;
    for (const auto& item : value) {
        if (!item.is_object())
            return unexpected(keyError(key, "every entry must be an object"));
        DeploymentHost host;
        for (const auto& [k, v] : item.items()) {
            auto s = text(v);
            if (!s)
                return unexpected(keyError(std::string(key) + "." + k, "expected a text"));
            if (k == "name") {
                host.name = *s;
            } else if (k == "host") {
                host.host = *s;
            } else if (k == "scheme") {
                if (*s != "https" && *s != "http") {
                    return unexpected(
                        keyError(std::string(key) + ".scheme", "must be https or http"));
                }
                host.scheme = *s;
            } else {
                return unexpected(keyError(std::string(key) + "." + k, "unknown key"));
            }
        }
        if (host.name.empty() || host.host.empty() || host.scheme.empty()) {
            return unexpected(keyError(key, "every entry needs name, host and scheme"));
        }
        out.push_back(std::move(host));
    }
    return out;
}

std::mutex& currentMutex() {
    static std::mutex m;
    return m;
}

std::optional<Deployment>& currentSlot() {
    static std::optional<Deployment> slot;
    return slot;
}

}  // namespace

Deployment Deployment::builtIn() {
    // Public services a person anywhere can reach, each run by a large operator for everyone and
    // chosen for the step that uses it. No backend: a scan without one keeps its record and
    // analyses it on the spot; an operator names theirs in a deployment file (see
    // examples/deployment-operator.json).
    Deployment d;
    d.backend = {};
    // Answers with the caller's address as plain text over HTTPS, which is all the step reads;
    // a free service with no key, IPv4 (the address the rest of the scan is about).
    d.publicIpUrl = "https://api.ipify.org/";
    // Two anycast resolvers of different operators (the path to the nearest large network, where
    // a home's traffic usually leaves its provider), and two large sites served from content
    // networks (the path that ordinary browsing takes).
    d.tracerouteDestinations = {"1.1.1.1", "8.8.8.8", "www.google.com", "www.wikipedia.org"};
    // Public resolvers by address (no look-up needed, certificates that name the address) and
    // large sites by name; all answer HTTPS and ping from everywhere, so a host that does not
    // answer says something about the line rather than about the host.
    d.qualityFallbackHosts = {
        {"Cloudflare DNS", "1.1.1.1", "https"},  {"Google DNS", "8.8.8.8", "https"},
        {"Quad9 DNS", "9.9.9.9", "https"},       {"Google", "www.google.com", "https"},
        {"YouTube", "www.youtube.com", "https"}, {"Wikipedia", "www.wikipedia.org", "https"}};
    // Two names whose authoritative servers belong to different operators: a resolver that fails
    // both is the resolver's fault, not one site's.
    d.lookupTargets = {"www.google.com", "www.wikipedia.org"};
    d.resourceDir = HALVANE_RESOURCE_DIR;
#ifdef HALVANE_SOURCE_RESOURCE_DIR
    // Not installed: run from the source tree's resources.
    std::error_code ec;
    if (!std::filesystem::exists(d.resourceDir, ec))
        d.resourceDir = HALVANE_SOURCE_RESOURCE_DIR;
#endif
    d.vendorDictionary = "/usr/share/ieee-data/oui.csv";
    d.wifiInterface = "";
    // M-Lab's Locate API: the nearest of its public ndt7 servers, the open speed test.
    d.speedTestLocateUrl = "https://locate.measurementlab.net";
    d.caBundle = "";
    // No provider's name: only an operator knows whose line this is.
    d.isp = "";
    return d;
}

Expected<Deployment, std::string> Deployment::fromJson(std::string_view input) {
    json doc = json::parse(input, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded())
        return unexpected(std::string("deployment: not valid JSON"));
    if (!doc.is_object())
        return unexpected(std::string("deployment: the top level must be an object"));

    Deployment d = builtIn();
    // Not a structured binding: clang 14 refuses to capture one in the lambdas below.
    for (const auto& item : doc.items()) {
        const std::string& key = item.key();
        const json& value = item.value();
        auto setText = [&](std::string& field) -> std::optional<std::string> {
            auto s = text(value);
            if (!s)
                return keyError(key, "expected a text");
            field = *s;
            return std::nullopt;
        };
        std::optional<std::string> error;
        if (key == "backend") {
            if (!value.is_object())
                return unexpected(keyError(key, "expected an object"));
            for (const auto& [k, v] : value.items()) {
                std::string* field = k == "staging"         ? &d.backend.staging
                                     : k == "stagingViewer" ? &d.backend.stagingViewer
                                     : k == "testing"       ? &d.backend.testing
                                     : k == "testingViewer" ? &d.backend.testingViewer
                                     : k == "production"    ? &d.backend.production
                                                            : nullptr;
                if (field == nullptr)
                    return unexpected(keyError("backend." + k, "unknown key"));
                auto s = text(v);
                if (!s)
                    return unexpected(keyError("backend." + k, "expected a text"));
                *field = *s;
            }
        } else if (key == "publicIpUrl") {
            error = setText(d.publicIpUrl);
        } else if (key == "tracerouteDestinations") {
            auto list = textList(value, key, maxTracerouteDestinations);
            if (!list)
                return unexpected(list.error());
            d.tracerouteDestinations = std::move(list.value());
        } else if (key == "qualityFallbackHosts") {
            auto list = hostList(value, key);
            if (!list)
                return unexpected(list.error());
            d.qualityFallbackHosts = std::move(list.value());
        } else if (key == "lookupTargets") {
            auto list = textList(value, key, maxLookupTargets);
            if (!list)
                return unexpected(list.error());
            d.lookupTargets = std::move(list.value());
        } else if (key == "resourceDir") {
            error = setText(d.resourceDir);
        } else if (key == "vendorDictionary") {
            error = setText(d.vendorDictionary);
        } else if (key == "wifiInterface") {
            error = setText(d.wifiInterface);
        } else if (key == "speedTestLocateUrl") {
            error = setText(d.speedTestLocateUrl);
        } else if (key == "caBundle") {
            error = setText(d.caBundle);
        } else if (key == "isp") {
            error = setText(d.isp);
        } else {
            return unexpected(keyError(key, "unknown key"));
        }
        if (error)
            return unexpected(*error);
    }
    return d;
}

Expected<Deployment, std::string> Deployment::fromFile(const std::string& path) {
    auto content = readRegularFile(path, maxFileBytes);
    if (!content)
        return unexpected("deployment: cannot read " + path + ": " + content.error());
    auto parsed = fromJson(*content);
    if (!parsed)
        return unexpected(parsed.error() + " (in " + path + ")");
    return parsed;
}

Deployment Deployment::current() {
    std::lock_guard lock(currentMutex());
    auto& slot = currentSlot();
    if (!slot) {
        slot = builtIn();
        if (const char* path = std::getenv("HALVANE_DEPLOYMENT"); path != nullptr && *path != 0) {
            auto loaded = fromFile(path);
            if (loaded) {
                slot = std::move(loaded.value());
            } else {
                log::systemLog(loaded.error());
            }
        }
    }
    return *slot;
}

void Deployment::setCurrent(Deployment deployment) {
    std::lock_guard lock(currentMutex());
    currentSlot() = std::move(deployment);
}

}  // namespace halvane
