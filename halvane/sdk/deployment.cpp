#include "halvane/sdk/deployment.hpp"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "halvane/base/file.hpp"
#include "halvane/lansweep/detail/lan_properties.hpp"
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

Expected<std::vector<std::string>, std::string> textList(const json& value, std::string_view key,
                                                         std::size_t count) {
    if (!value.is_array() || value.size() != count) {
        return unexpected(
            keyError(key, "expected an array of " + std::to_string(count) + " texts"));
    }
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
    if (!value.is_array() || value.size() != 6) {
        return unexpected(keyError(key, "expected an array of 6 hosts"));
    }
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
    // The operator's own hosts use reserved example names; public resolvers and sites are real.
    Deployment d;
    d.backend = {"https://api.staging.halvane.example", "https://report.staging.halvane.example",
                 "https://api.dev.halvane.example", "https://report.dev.halvane.example",
                 "https://halvane.example"};
    d.publicIpUrl = "https://ip.halvane.example/";
    d.tracerouteDestinations = {
        "admin.corvasse.example", "192.0.2.53",      "8.8.8.8",
        "www.facebook.com",       "www.youtube.com", "admin.tessaro.example"};
    d.qualityFallbackHosts = {{"Corvasse Admin", "admin.corvasse.example", "https"},
                              {"Corvasse DNS", "192.0.2.53", "http"},
                              {"Google DNS", "8.8.8.8", "https"},
                              {"Facebook", "www.facebook.com", "https"},
                              {"Youtube", "www.youtube.com", "https"},
                              {"FTTH Admin", "admin.tessaro.example", "https"}};
    d.lookupTargets = {"www.facebook.com", "www.youtube.com"};
    d.resourceDir = HALVANE_RESOURCE_DIR;
#ifdef HALVANE_SOURCE_RESOURCE_DIR
    // Not installed: run from the source tree's resources.
    std::error_code ec;
    if (!std::filesystem::exists(d.resourceDir, ec))
        d.resourceDir = HALVANE_SOURCE_RESOURCE_DIR;
#endif
    d.vendorDictionary = "/usr/share/ieee-data/oui.csv";
    d.wifiInterface = "";
    d.speedTestLocateUrl = "https://locate.measurementlab.net";
    d.caBundle = "";
    d.isp = "Tessaro by Corvasse";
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
            auto list = textList(value, key, 6);
            if (!list)
                return unexpected(list.error());
            d.tracerouteDestinations = std::move(list.value());
        } else if (key == "qualityFallbackHosts") {
            auto list = hostList(value, key);
            if (!list)
                return unexpected(list.error());
            d.qualityFallbackHosts = std::move(list.value());
        } else if (key == "lookupTargets") {
            auto list = textList(value, key, 2);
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
    auto content = readWholeFile(path);
    if (!content)
        return unexpected("deployment: cannot read " + path);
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
        LANProperties::setConfiguredInterface(slot->wifiInterface);
    }
    return *slot;
}

void Deployment::setCurrent(Deployment deployment) {
    std::lock_guard lock(currentMutex());
    LANProperties::setConfiguredInterface(deployment.wifiInterface);
    currentSlot() = std::move(deployment);
}

}  // namespace halvane
