#include "halvane/connectivity/detail/server_connectivity_service.hpp"

#include <filesystem>

#include "halvane/base/file.hpp"
#include "halvane/connectivity/detail/port_list.hpp"
#include "halvane/connectivity/detail/server_list.hpp"
#include "halvane/dns/detail/resolver.hpp"
#include "halvane/dns/detail/resolver_queue.hpp"
#include "halvane/dns/detail/reverse_lookup.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"

namespace halvane {
namespace {

std::vector<Server> loadServerList(const std::filesystem::path& dir,
                                   std::chrono::milliseconds requestTimeout,
                                   const std::string& caBundle) {
    auto path = dir / "ConnectivityServers.plist";
    auto bytes = readWholeFile(path);
    if (!bytes) {
        log::standardOutput("Unable to read " + path.string());
        return {};
    }
    auto entries = parseServerList(*bytes);
    if (!entries) {
        log::standardOutput("Unable to parse " + path.string() + ": " + entries.error());
        return {};
    }
    std::vector<Server> servers;
    servers.reserve(entries->size());
    for (auto& entry : *entries)
        servers.emplace_back(std::move(entry.name), std::move(entry.url), requestTimeout, caBundle);
    return servers;
}

std::vector<std::shared_ptr<Port>> loadPortList(const std::filesystem::path& dir) {
    auto path = dir / "Ports.json";
    auto bytes = readWholeFile(path);
    if (!bytes) {
        log::standardOutput("Unable to read " + path.string());
        return {};
    }
    auto entries = parsePortList(*bytes);
    if (!entries) {
        log::standardOutput("Unable to parse " + path.string() + ": " + entries.error());
        return {};
    }
    std::vector<std::shared_ptr<Port>> ports;
    ports.reserve(entries->size());
    for (auto& entry : *entries)
        ports.push_back(Port::create(std::move(entry)));
    return ports;
}

// Reverse-resolves addresses one after another (ResolverQueue), then hands over the records.
void reverseAll(std::shared_ptr<std::vector<std::string>> addresses, std::size_t next,
                std::string alias, std::vector<DNSLookup> records,
                std::chrono::milliseconds timeout,
                std::function<void(std::vector<DNSLookup>)> done) {
    if (next >= addresses->size()) {
        done(std::move(records));
        return;
    }
    auto address = (*addresses)[next];
    reverseLookup(
        address,
        [addresses, next, alias, records = std::move(records), timeout, done = std::move(done),
         address](std::string name) mutable {
            records.push_back({address, alias, std::move(name)});
            reverseAll(addresses, next + 1, std::move(alias), std::move(records), timeout,
                       std::move(done));
        },
        timeout);
}

}  // namespace

// One run from start() to finish(). Only the service owns it, and it is dropped on the main queue,
// so a callback on the main queue that can still lock it knows the service is alive; it acts only
// while the run is the current one, so a stopped run never reports anything.
struct ServerConnectivityService::Run {
    std::size_t pendingLookups = 0;
    std::vector<std::shared_ptr<Resolver>> resolvers;
    bool finished = false;
    std::optional<std::string> router;
    ConnectivityResult result;
};

ServerConnectivityService::ServerConnectivityService(Options options)
    : timing_(options.timing),
      resourceDir_(std::move(options.resourceDir)),
      lookupTargets_(std::move(options.lookupTargets)) {
    serverList_ = loadServerList(resourceDir_, timing_.requestTimeout, options.caBundle);
    portList_ = loadPortList(resourceDir_);
}

ServerConnectivityService::~ServerConnectivityService() {
    MainQueue::sync([this] {
        stopOnMain();
        // The sessions go here, on the main queue, so none of their completions can be running.
        serverList_.clear();
        portList_.clear();
    });
}

void ServerConnectivityService::start(const StepInputs& inputs) {
    MainQueue::sync([&] { startOnMain(inputs); });
}

void ServerConnectivityService::stop() {
    MainQueue::sync([this] { stopOnMain(); });
}

bool ServerConnectivityService::isCurrent(const std::shared_ptr<Run>& run) const {
    return run != nullptr && run == run_ && !run->finished;
}

void ServerConnectivityService::startOnMain(const StepInputs& inputs) {
    run_ = std::make_shared<Run>();
    run_->router = inputs.routerAddress;
    finishedRequests_.clear();
    dnsLookups_.clear();
    if (serverList_.empty()) {
        // No fetch means no answer to count: the fetch stage is over at once.
        fetchStageFinished();
        return;
    }
    std::weak_ptr<Run> weak = run_;
    for (std::size_t i = 0; i < serverList_.size(); ++i) {
        auto& server = serverList_[i];
        server.index = static_cast<int>(i);
        server.reachable = false;
        HttpRequest request;
        request.url = server.url;
        request.method = HttpMethod::get;
        request.validate = true;
        server.session().request(std::move(request), [this, weak, i](HttpResult result) {
            auto run = weak.lock();  // alive only while this service is
            if (!run || !isCurrent(run))
                return;
            serverList_[i].reachable = result.ok();
            requestFinished(static_cast<int>(i));
        });
    }
}

void ServerConnectivityService::requestFinished(int index) {
    finishedRequests_.push_back(index);
    // The log text is quoted as the scan has always written it, misspelling included.
    log::standardOutput("Finsihed Request " + std::to_string(finishedRequests_.size()) +
                        " - server list " + std::to_string(serverList_.size()));
    if (finishedRequests_.size() != serverList_.size())
        return;
    fetchStageFinished();
}

void ServerConnectivityService::fetchStageFinished() {
    auto& servers = run_->result.servers;
    servers.clear();
    for (const auto& server : serverList_)
        servers.push_back({server.name, server.reachable});
    if (run_->router && !run_->router->empty()) {
        checkPorts(*run_->router);
    } else {
        lookUpNames();  // no router: no port is checked
    }
}

void ServerConnectivityService::checkPorts(const std::string& host) {
    for (auto& port : portList_)
        port->checkPort(host);
    std::weak_ptr<Run> weak = run_;
    // The statuses are snapshots taken after a fixed wait, whether or not every check has ended.
    portTimer_ = Timer::scheduled(timing_.portResultDelay, false, [this, weak] {
        auto run = weak.lock();
        if (!run || !isCurrent(run))
            return;
        for (const auto& port : portList_) {
            run->result.ports.push_back({port->port(), port->portType(), port->description(),
                                         port->portStatus(), portStateText(port->portState())});
            // A connect still pending has had its time: nothing would read its outcome.
            port->forceCancel();
        }
        lookUpNames();
    });
}

void ServerConnectivityService::lookUpNames() {
    dnsLookups_.clear();
    const auto& targets = lookupTargets_;
    run_->pendingLookups = targets.size();
    if (targets.empty()) {
        finish();
        return;
    }
    std::weak_ptr<Run> weak = run_;
    auto timeout = timing_.lookupTimeout;
    auto leave = [this, weak](std::vector<DNSLookup> records) {
        MainQueue::post([this, weak, records = std::move(records)]() mutable {
            auto run = weak.lock();
            if (run && isCurrent(run))
                lookupFinished(std::move(records));
        });
    };
    for (const auto& target : targets) {
        auto resolver = Resolver::create(
            target, ResolveType::ipv4, true,
            [leave, target, timeout](std::shared_ptr<Resolver> answered,
                                     std::optional<std::int32_t>) {
                if (!answered) {
                    leave({});  // error or time-out: no record for this name
                    return;
                }
                auto addresses = std::make_shared<std::vector<std::string>>(answered->ipv4Result());
                for (auto& a : answered->ipv6Result())
                    addresses->push_back(a);
                reverseAll(addresses, 0, target, {}, timeout, leave);
            });
        resolver->setTimeout(timeout);
        run_->resolvers.push_back(resolver);
        // Started on the resolver queue, so the main queue never waits for it. One that cannot
        // start will never complete: it is counted as done at once, without a record.
        ResolverQueue::shared().async([resolver, leave] {
            if (!resolver->start())
                leave({});
        });
    }
}

void ServerConnectivityService::lookupFinished(std::vector<DNSLookup> records) {
    for (auto& record : records)
        dnsLookups_.push_back(std::move(record));
    if (run_->pendingLookups > 0)
        run_->pendingLookups -= 1;
    if (run_->pendingLookups == 0)
        finish();
}

void ServerConnectivityService::finish() {
    // The log text is quoted as the scan has always written it, misspelling included.
    log::standardOutput("Finsihed Server Connectivity");
    run_->result.lookups = dnsLookups_;
    run_->finished = true;
    run_->resolvers.clear();
    if (delegate_ != nullptr)
        delegate_->serverConnectivityServiceDidFinish(std::move(run_->result));
}

void ServerConnectivityService::stopOnMain() {
    for (auto& server : serverList_)
        server.session().cancelAllRequests();
    for (auto& port : portList_)
        port->forceCancel();
    finishedRequests_.clear();
    // Unlike a bare cancel, the run ends here: the cancelled fetches, the pending port results
    // and look-ups of a stopped run must not reach the report of a later scan or the manager.
    if (portTimer_) {
        portTimer_->invalidate();
        portTimer_.reset();
    }
    if (run_) {
        for (auto& resolver : run_->resolvers)
            resolver->stop();
        run_.reset();
    }
}

}  // namespace halvane
