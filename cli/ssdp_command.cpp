// `halvane ssdp`: one SSDP search; a line per distinct LOCATION (address, LOCATION, SERVER), and
// with --describe the decoded UPnP description under each. A description is fetched only from
// the device that answered, once per device and for at most 32 devices: any peer can answer,
// and its LOCATION must not make us fetch from elsewhere.
#include <fmt/core.h>

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/terminal_text.hpp"
#include "halvane/clients/http_client.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/upnp/lan_url.hpp"
#include "halvane/upnp/ssdp_device.hpp"
#include "halvane/upnp/ssdp_discovery.hpp"

namespace halvane::cli {
namespace {

struct SsdpOptions {
    CommonOptions common;
    double duration = 10;
    std::string target = "ssdp:all";
    int port = 1900;
    std::string address;
    bool describe = false;
    bool json = false;
};

std::string jsonLine(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One device's answer, the first that named its LOCATION.
struct Answer {
    std::string host;
    std::string location;
    std::optional<std::string> server;
    std::optional<std::string> usn;
};

// What devices send reaches a terminal: escaped by the helper every command shares.
std::string shownText(std::string_view text) {
    return terminalText(text);
}

std::string shownValue(const std::optional<std::string>& value) {
    return value ? shownText(*value) : "-";
}

// A device answers once per service type it has: each LOCATION is shown once, as it first
// comes (with --describe, at the end with its description).
class AnswerPrinter : public SSDPDiscoveryDelegate {
  public:
    explicit AnswerPrinter(const SsdpOptions& options) : options_(options) {}

    void discoveryDidFindService(SSDPDiscovery&, const SSDPService& s) override {
        std::lock_guard lock(mutex_);
        if (!s.location || !seen_.insert(*s.location).second)
            return;
        Answer answer{s.host, *s.location, s.server, s.uniqueServiceName};
        answers_.push_back(answer);
        if (!options_.describe) {
            fmt::print("{}\n", options_.json ? jsonLine(answerJson(answer)) : answerLine(answer));
            std::fflush(stdout);
        }
    }
    static std::string answerLine(const Answer& a) {
        return fmt::format("{}\t{}\t{}", a.host, shownText(a.location), shownValue(a.server));
    }
    static nlohmann::json answerJson(const Answer& a) {
        return {{"address", a.host},
                {"location", a.location},
                {"server", a.server ? nlohmann::json(*a.server) : nlohmann::json()}};
    }
    void discoveryDidFailWithError(SSDPDiscovery&, const std::error_code& error) override {
        end(error);
    }
    void discoveryDidFinish(SSDPDiscovery&) override { end(std::nullopt); }

    std::future<std::optional<std::error_code>> ended() { return ended_.get_future(); }
    std::vector<Answer> answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }

  private:
    void end(std::optional<std::error_code> error) {
        std::lock_guard lock(mutex_);
        if (!hasEnded_)
            ended_.set_value(error);
        hasEnded_ = true;
    }

    const SsdpOptions& options_;
    mutable std::mutex mutex_;
    std::set<std::string> seen_;
    std::vector<Answer> answers_;
    std::promise<std::optional<std::error_code>> ended_;
    bool hasEnded_ = false;
};

// The decoded description's fields, or the error that stood in the way.
nlohmann::json describeAnswer(const std::optional<std::string>& body,
                              const std::optional<HttpError>& error) {
    if (error)
        return {{"error", error->message}};
    if (!body)
        return {{"error", "no description"}};
    auto decoded = decodeSSDPDeviceRoot(*body);
    if (!decoded)
        return {{"error", describe(decoded.error())}};
    const SSDPDevice& d = decoded->device;
    auto optional = [](const std::optional<std::string>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json();
    };
    return {{"friendlyName", d.friendlyName},
            {"manufacturer", d.manufacturer},
            {"modelName", d.modelName},
            {"modelNumber", optional(d.modelNumber)},
            {"modelDescription", optional(d.modelDescription)},
            {"deviceType", d.deviceType}};
}

std::string describedLines(const nlohmann::json& fields) {
    std::string out;
    for (const char* key : {"error", "friendlyName", "manufacturer", "modelName", "modelNumber",
                            "modelDescription", "deviceType"}) {
        if (!fields.contains(key))
            continue;
        const auto& value = fields[key];
        out += fmt::format("  {}: {}\n", key,
                           value.is_string() ? shownText(value.get<std::string>()) : "-");
    }
    return out;
}

// Why an answer's description is not fetched, or none when it is.
std::optional<std::string> notFetched(const Answer& answer, DescriptionBudget& budget) {
    auto url = lanUrlOn(answer.location, answer.host);
    if (!url)
        return "not fetched: " + url.error();
    SSDPService service;
    service.host = answer.host;
    service.location = answer.location;
    service.uniqueServiceName = answer.usn;
    switch (budget.admit(service)) {
        case DescriptionBudget::Verdict::fetch:
            return std::nullopt;
        case DescriptionBudget::Verdict::sameDevice:
            return std::string("not fetched: the same device (USN) as an earlier answer");
        case DescriptionBudget::Verdict::overLimit:
            return fmt::format("not fetched: more than {} devices in one search",
                               kMaxDescriptionsPerSearch);
    }
    return std::nullopt;
}

// Fetches every admitted location at once; prints each answer with its description under it
// once all have answered or timed out.
void printDescriptions(const std::vector<Answer>& answers, bool json) {
    struct Results {
        std::mutex mutex;
        std::vector<nlohmann::json> fields;
        std::size_t pending = 0;
        std::promise<void> done;
    };
    if (answers.empty())
        return;
    auto results = std::make_shared<Results>();
    results->fields.resize(answers.size(), nlohmann::json{{"error", "no answer in time"}});
    DescriptionBudget budget;
    std::vector<std::optional<std::string>> fetchUrls(answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (auto why = notFetched(answers[i], budget)) {
            results->fields[i] = {{"error", *why}};
        } else {
            fetchUrls[i] = lanUrlOn(answers[i].location, answers[i].host)->text();
            ++results->pending;
        }
    }
    if (results->pending == 0)
        results->done.set_value();
    // The same bounds as the scan's router step: 10 seconds, 256 KiB, no redirect.
    auto session =
        std::make_shared<HttpSession>(std::chrono::seconds(10), Deployment::current().caBundle);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (!fetchUrls[i])
            continue;
        HttpRequest request;
        request.url = *fetchUrls[i];
        request.followRedirects = false;
        request.maxBodyBytes = kMaxDescriptionBytes;
        session->request(std::move(request), [results, i](HttpResult result) {
            std::lock_guard lock(results->mutex);
            results->fields[i] = describeAnswer(result.body, result.error);
            if (--results->pending == 0)
                results->done.set_value();
        });
    }
    // The requests end after 10 seconds at the latest; this is only a backstop.
    results->done.get_future().wait_for(std::chrono::seconds(15));
    std::lock_guard lock(results->mutex);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (json) {
            auto line = AnswerPrinter::answerJson(answers[i]);
            line["description"] = results->fields[i];
            fmt::print("{}\n", jsonLine(line));
        } else {
            fmt::print("{}\n{}", AnswerPrinter::answerLine(answers[i]),
                       describedLines(results->fields[i]));
        }
    }
    std::fflush(stdout);
}

int runSsdp(const SsdpOptions& options) {
    if (!applyCommonOptions("ssdp", options.common))
        return exitUsage;
    AnswerPrinter printer(options);
    auto ended = printer.ended();
    SSDPDiscovery discovery;
    discovery.setInterface(Deployment::current().wifiInterface);
    discovery.setDelegate(&printer);
    if (!options.address.empty()) {
        boost::system::error_code ec;
        auto address = boost::asio::ip::make_address_v4(options.address, ec);
        if (ec) {
            fmt::print(stderr, "halvane ssdp: --address: not an IPv4 address: {}\n",
                       options.address);
            return exitUsage;
        }
        discovery.setDestination(
            boost::asio::ip::udp::endpoint(address, static_cast<unsigned short>(options.port)));
    }
    discovery.discoverService(options.duration, options.target, options.port);
    // The search stops itself after the duration; the margin only guards against a hang.
    auto limit = std::chrono::duration<double>(options.duration) + std::chrono::seconds(5);
    if (ended.wait_for(limit) != std::future_status::ready)
        discovery.stop();
    auto error = ended.get();
    discovery.setDelegate(nullptr);
    if (error) {
        fmt::print(stderr, "halvane ssdp: {}\n", error->message());
        return exitUsage;
    }
    if (options.describe)
        printDescriptions(printer.answers(), options.json);
    if (printer.answers().empty()) {
        // Standard output stays empty (or valid JSON lines): the why goes to standard error.
        fmt::print(stderr, "halvane ssdp: no device answered within {:g} s\n", options.duration);
        return exitNothingFound;
    }
    return exitSuccess;
}

CommandRegistration registration([](CLI::App& app, int& exitStatus) {
    static SsdpOptions options;
    auto* command = app.add_subcommand(
        "ssdp", "SSDP search: one line per device LOCATION (address, LOCATION, SERVER)");
    command->add_option("--duration", options.duration, "seconds to wait for answers (default 10)")
        ->check(CLI::Range(0.0, 3600.0));
    command->add_option("--target", options.target, "search target (ST; default ssdp:all)");
    command->add_option("--port", options.port, "SSDP port (default 1900)")
        ->check(CLI::Range(1, 65535));
    command->add_option("--address", options.address,
                        "send the search to this IPv4 host instead of 239.255.255.250");
    command->add_flag("--describe", options.describe,
                      "fetch each LOCATION's UPnP description; its decoded fields under it");
    command->add_flag("--json", options.json,
                      "one JSON document per line: address, location, server (and description)");
    addCommonOptions(*command, options.common);
    addExamples(*command,
                "  halvane ssdp --duration 3\n"
                "  halvane ssdp --describe --target urn:schemas-upnp-org:device:"
                "InternetGatewayDevice:1");
    command->callback([&exitStatus] { exitStatus = runSsdp(options); });
});

}  // namespace
}  // namespace halvane::cli
