#include "halvane/lansweep/mm_lan_scanner.hpp"

#include <fmt/core.h>
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "halvane/dns/detail/reverse_lookup.hpp"
#include "halvane/icmp/simple_ping.hpp"
#include "halvane/lansweep/detail/lan_properties.hpp"
#include "halvane/lansweep/detail/mac_finder.hpp"
#include "halvane/lansweep/detail/oui_table.hpp"
#include "halvane/lansweep/detail/vendor_dictionary.hpp"
#include "halvane/lansweep/network_calculator.hpp"
#include "halvane/platform/detail/dispatch.hpp"
#include "halvane/platform/error.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"

namespace halvane {
namespace {

constexpr std::size_t kMaxConcurrentOperations = 50;
// The widest range swept: a /22 is 1022 addresses, about 21 s at 50 a second; anything wider
// could not end inside the LAN step's 90 s watchdog.
constexpr int kWidestSweptPrefix = 22;
constexpr const char* kWidestSweptMask = "255.255.252.0";

const Error kPingTimeout{"Ping timeout", 11, {}};

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

// What outlives the scanner object for the work in flight.
struct MMLANScanner::Shared {
    std::atomic<MMLANScannerDelegate*> delegate{nullptr};
    std::atomic<bool> stopped{false};  // set by stop(); status 1 for every later finish
    std::atomic<bool> isScanning{false};
    std::shared_ptr<const VendorDictionary> brandDictionary;
    std::string wifiInterface;  // set at construction only
    std::shared_ptr<OperationQueue> queue;
    std::atomic<std::uint64_t> currentScan{0};  // the id of the latest start()'s scan
};

// One run of start(): its own count of what is still to run, so a late operation of an
// earlier run cannot finish this one.
struct MMLANScanner::Scan : std::enable_shared_from_this<Scan> {
    // One reverse look-up. Whoever claims it first, its answer or stop(), ends it.
    struct NameLookup {
        std::atomic<bool> claimed{false};
        std::shared_ptr<ReverseLookup> handle;  // under Scan::mutex
        std::function<void()> end;              // the unit of work it closes

        bool claim() { return !claimed.exchange(true); }
    };

    std::uint64_t scanId = 0;
    std::atomic<bool> cancelled{false};

    std::mutex mutex;
    std::size_t pending = 1;  // the preparation, then one per queued address and the own name
    bool finished = false;
    std::map<std::uint64_t, std::shared_ptr<NameLookup>> lookups;
    std::uint64_t nextLookup = 0;
    // This device is reported first: what is found before its name has come waits here.
    bool localReported = false;
    std::vector<std::function<void()>> held;

    std::mutex progressMutex;
    float currentHost = 0;
    std::int64_t total = 0;

    // One unit of work is over; the last one sends the finish report.
    void endUnit(const std::shared_ptr<Shared>& shared) {
        std::lock_guard lock(mutex);
        pending -= 1;
        if (pending != 0 || finished)
            return;
        finished = true;
        // A scan that a later start() replaced ends in silence: its report would read as the
        // end of the scan that runs now.
        if (shared->currentScan != scanId)
            return;
        shared->isScanning = false;
        std::int32_t status =
            shared->stopped ? MMLanScannerStatusCancelled : MMLanScannerStatusFinished;
        MainQueue::post([shared, status] {
            if (auto* delegate = shared->delegate.load())
                delegate->lanScanDidFinishScanningWithStatus(status);
        });
    }

    // Posts a report to the main queue, or holds it until this device has been reported.
    void report(std::function<void()> action) {
        std::lock_guard lock(mutex);
        if (localReported)
            MainQueue::post(std::move(action));
        else
            held.push_back(std::move(action));
    }

    // This device with its name, then whatever waited for it, in order.
    void reportLocal(const std::shared_ptr<Shared>& shared, MMDevice local) {
        std::lock_guard lock(mutex);
        localReported = true;
        MainQueue::post([shared, local = std::move(local)] {
            if (auto* delegate = shared->delegate.load())
                delegate->lanScanDidFindNewDevice(local);
        });
        for (auto& action : held)
            MainQueue::post(std::move(action));
        held.clear();
    }

    // No device of its own in this sweep: release what waited for it.
    void reportLocalless() {
        std::lock_guard lock(mutex);
        localReported = true;
        for (auto& action : held)
            MainQueue::post(std::move(action));
        held.clear();
    }

    // The ping of an address has completed: half an address done, nothing reported.
    void pingCompleted() {
        std::lock_guard lock(progressMutex);
        currentHost += 0.5f;
    }

    // The MAC look-up of an address has completed: the device (when found) and the progress,
    // posted in the order the counter moved so the last report is the highest.
    void macCompleted(const std::shared_ptr<Shared>& shared, std::optional<MMDevice> found) {
        std::lock_guard lock(progressMutex);
        currentHost += 0.5f;
        report([shared, found = std::move(found), progress = currentHost, total = total] {
            auto* delegate = shared->delegate.load();
            if (delegate == nullptr)
                return;
            if (found)
                delegate->lanScanDidFindNewDevice(*found);
            delegate->lanScanProgressPingedFrom(progress, total);
        });
    }

    // The name of `ip` through the asynchronous resolver (bounded by its deadline, nothing
    // blocks): `then` gets it (none: no name, or no answer in time) unless the scan is stopped
    // first; `end` runs once either way, after `then`.
    void lookUpName(const std::string& ip, std::function<void(std::optional<std::string>)> then,
                    std::function<void()> end) {
        auto entry = std::make_shared<NameLookup>();
        entry->end = std::move(end);
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex);
            if (!cancelled) {
                id = nextLookup++;
                lookups.emplace(id, entry);
            }
        }
        if (cancelled) {
            if (entry->claim())
                entry->end();
            return;
        }
        std::weak_ptr<Scan> weak = shared_from_this();
        auto handle = reverseLookup(ip, [weak, id, entry, ip, then](std::string name) {
            if (!entry->claim())
                return;  // stop() ended it
            auto scan = weak.lock();
            if (scan) {
                std::lock_guard lock(scan->mutex);
                scan->lookups.erase(id);
            }
            // The resolver answers with the numeric text when there is no name.
            if (scan && !scan->cancelled)
                then(name == ip ? std::nullopt : std::optional<std::string>(std::move(name)));
            entry->end();
        });
        bool stopped = false;
        {
            std::lock_guard lock(mutex);
            entry->handle = handle;
            stopped = cancelled;
        }
        if (stopped)
            handle->cancel();
    }

    // stop(): nothing more is reported; the look-ups in flight end now, the pings at their
    // reply or time-out, each without a word.
    void cancel() {
        std::vector<std::shared_ptr<NameLookup>> ended;
        std::vector<std::shared_ptr<ReverseLookup>> handles;
        {
            std::lock_guard lock(mutex);
            cancelled = true;
            held.clear();
            for (auto& [key, entry] : lookups) {
                if (!entry->claim())
                    continue;
                ended.push_back(entry);
                if (entry->handle)
                    handles.push_back(entry->handle);
            }
            lookups.clear();
        }
        for (auto& handle : handles)
            handle->cancel();
        for (auto& entry : ended)
            entry->end();
    }
};

namespace {

// One echo request to one address through its own SimplePing, on a strand of the pool; ends
// at the reply, a failure, or `timeout` after the send. `done(completed)` is called once:
// completed is false when the scan was cancelled before the request went out.
class PingOperation : public SimplePingDelegate,
                      public std::enable_shared_from_this<PingOperation> {
  public:
    // completed: the request went out and ended; answered: an echo reply came.
    using Done = std::function<void(bool completed, bool answered)>;

    static void run(const std::string& ip, std::chrono::milliseconds timeout,
                    std::function<bool()> cancelled, Done done) {
        auto op = std::shared_ptr<PingOperation>(new PingOperation(ip, timeout));
        op->cancelled_ = std::move(cancelled);
        op->done_ = std::move(done);
        boost::asio::post(op->strand_, [op] { op->begin(); });
    }

  private:
    PingOperation(std::string ip, std::chrono::milliseconds timeout)
        : ip_(std::move(ip)),
          timeout_(timeout),
          strand_(boost::asio::make_strand(ThreadPool::shared())) {}

    void begin() {
        auto address = SocketAddress::fromNumericHost(ip_);
        if (!address || address->family() != AF_INET) {
            finish(true, false);
            return;
        }
        self_ = shared_from_this();  // alive until finished: the engine holds it only weakly
        pinger_ = SimplePing::simplePingWithHostAddress(*address);
        pinger_->setDelegate(std::weak_ptr<SimplePingDelegate>(shared_from_this()));
        pinger_->start(strand_);
    }

    void simplePingDidStartWithAddress(SimplePing& pinger, const SocketAddress&) override {
        if (cancelled_()) {
            finish(false, false);
            return;
        }
        pinger.sendPingWithData(std::nullopt);
    }
    void simplePingDidSendPacket(SimplePing&, const std::vector<std::uint8_t>&) override {
        std::weak_ptr<PingOperation> weak = shared_from_this();
        timer_ = Timer::scheduled(strand_, timeout_, false, [weak] {
            if (auto op = weak.lock())
                op->complete(kPingTimeout);
        });
    }
    void simplePingDidReceivePingResponsePacket(SimplePing&,
                                                const std::vector<std::uint8_t>&) override {
        finish(true, true);
    }
    void simplePingDidFailWithError(SimplePing&, const Error& error) override { complete(error); }
    void simplePingDidFailToSendPacketError(SimplePing&, const std::vector<std::uint8_t>&,
                                            const Error& error) override {
        complete(error);
    }

    // Ping failures and time-outs only move the progress on; nothing is reported.
    void complete(const std::optional<Error>&) { finish(true, false); }

    void finish(bool completed, bool answered) {
        if (!done_)
            return;
        if (timer_)
            timer_->invalidate();
        auto done = std::move(done_);
        done_ = nullptr;
        // The engine is in one of its own reports here: let it go once that has returned.
        boost::asio::post(strand_, [self = shared_from_this()] {
            if (self->pinger_)
                self->pinger_->stop();
            self->pinger_.reset();
            self->timer_.reset();
            self->self_.reset();
        });
        done(completed, answered);
    }

    std::string ip_;
    std::chrono::milliseconds timeout_;
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
    std::function<bool()> cancelled_;
    Done done_;
    std::unique_ptr<SimplePing> pinger_;
    std::shared_ptr<Timer> timer_;
    std::shared_ptr<PingOperation> self_;
};

// The MAC operation's work (a neighbour-table dump, quick): the device with its MAC address and
// vendor, or none without a MAC address ("MAC Address Not Exist": not reported). Its name comes
// after, from the resolver.
std::optional<MMDevice> lookUpDevice(const std::string& ip, const std::string& wifiInterface,
                                     const VendorDictionary* dictionary) {
    auto mac = MacFinder::ip2mac(ip, wifiInterface);
    if (!mac)
        return std::nullopt;
    MMDevice device;
    device.ipAddress = ip;
    device.macAddress = upper(*mac);
    std::string key = device.macAddress->substr(0, 8);
    for (char& c : key) {
        if (c == ':')
            c = '-';
    }
    if (dictionary != nullptr)
        device.setBrand(dictionary->vendorForKey(key));
    return device;
}

}  // namespace

MMLANScanner::MMLANScanner(MMLANScannerDelegate* delegate, const std::string& vendorDictionary,
                           std::string wifiInterface)
    : shared_(std::make_shared<Shared>()) {
    shared_->delegate = delegate;
    shared_->wifiInterface = std::move(wifiInterface);
    auto dictionary = loadVendorDictionary(vendorDictionary);
    if (dictionary)
        shared_->brandDictionary =
            std::make_shared<VendorDictionary>(std::move(dictionary.value()));
    shared_->queue =
        OperationQueue::create(kMaxConcurrentOperations, ThreadPool::shared().get_executor());
}

MMLANScanner::~MMLANScanner() {
    stop();
    // Reports already posted to the main queue find no delegate.
    MainQueue::sync([this] { shared_->delegate = nullptr; });
}

void MMLANScanner::setDelegate(MMLANScannerDelegate* delegate) {
    shared_->delegate = delegate;
}

bool MMLANScanner::isScanning() const {
    return shared_->isScanning;
}

void MMLANScanner::start() {
    if (scan_) {
        std::unique_lock lock(scan_->mutex);
        bool busy = scan_->pending != 0;
        lock.unlock();
        if (busy)
            stop();
    }
    shared_->isScanning = true;

    auto local = LANProperties::localIPAddressWithoutHostname(shared_->wifiInterface);
    if (!local && !addresses) {
        if (auto* delegate = shared_->delegate.load())
            delegate->lanScanDidFailedToScan();
        return;
    }
    // Addresses given: this device belongs to the sweep only when it is one of them.
    if (local && addresses &&
        std::find(addresses->begin(), addresses->end(), local->ipAddress) == addresses->end()) {
        local.reset();
    }
    // Without an ICMP socket every ping would fail and the sweep would find only what the
    // neighbour table already knew, as if that were the subnet: say so instead of sweeping.
    if (int error = IcmpSocket::checkOpen(AF_INET); error != 0) {
        shared_->isScanning = false;
        if (auto* delegate = shared_->delegate.load())
            delegate->lanScanDidFailWithError(Error::posix(error));
        return;
    }

    auto scan = std::make_shared<Scan>();
    scan->scanId = ++shared_->currentScan;
    scan_ = scan;
    auto shared = shared_;
    auto timeout = pingTimeout;
    const bool answering = reportAnswering;
    // The queueing runs on the pool; nothing in it waits for the network.
    ThreadPool::post(
        [shared, scan, timeout, answering, given = addresses, local = std::move(local)]() mutable {
            auto hosts =
                given ? std::move(*given) : addressesToSweep(local->ipAddress, local->subnetMask);
            {
                std::scoped_lock lock(scan->mutex, scan->progressMutex);
                scan->total = static_cast<std::int64_t>(hosts.size());
                scan->pending += hosts.size() + (local ? 1 : 0);  // and this device's name
            }
            for (const auto& ip : hosts) {
                // This device answers its own echo, but is reported as itself, with its own name.
                const bool own = local && ip == local->ipAddress;
                queueAddress(shared, scan, ip, timeout, answering && !own);
            }
            if (!local) {
                // Nothing to report first: what is found goes out as it comes.
                scan->reportLocalless();
            } else {
                // Only now this device's own name: the first echo request never waits for it.
                std::string ip = local->ipAddress;
                scan->lookUpName(
                    ip,
                    [shared, scan,
                     device = std::move(*local)](std::optional<std::string> name) mutable {
                        device.hostname = std::move(name);
                        scan->reportLocal(shared, std::move(device));
                    },
                    [shared, scan] { scan->endUnit(shared); });
            }
            scan->endUnit(shared);  // the preparation
        });
}

void MMLANScanner::queueAddress(const std::shared_ptr<Shared>& shared,
                                const std::shared_ptr<Scan>& scan, const std::string& ip,
                                std::chrono::milliseconds timeout, bool reportAnswering) {
    shared->queue->add([shared, scan, ip, timeout, reportAnswering](OperationQueue::Done done) {
        // Cancelled before it started: it ends without a word.
        if (scan->cancelled) {
            scan->endUnit(shared);
            done();
            return;
        }
        auto cancelled = [scan] { return scan->cancelled.load(); };
        PingOperation::run(
            ip, timeout, cancelled,
            [shared, scan, ip, done, reportAnswering](bool completed, bool answered) {
                if (completed)
                    scan->pingCompleted();
                if (scan->cancelled) {  // the MAC operation was cancelled with the scan
                    scan->endUnit(shared);
                    done();
                    return;
                }
                // The neighbour dump is a blocking call, if a short one: on the pool, still within
                // this queue slot, as is the name look-up of a device found.
                ThreadPool::post([shared, scan, ip, done, found = reportAnswering && answered] {
                    auto device =
                        lookUpDevice(ip, shared->wifiInterface, shared->brandDictionary.get());
                    if (!device && found) {
                        // Beyond a router: it answered, but the neighbour table has no MAC for it.
                        device = MMDevice{};
                        device->ipAddress = ip;
                    }
                    auto end = [shared, scan, done] {
                        scan->endUnit(shared);
                        done();
                    };
                    if (!device) {
                        if (!scan->cancelled)
                            scan->macCompleted(shared, std::nullopt);
                        end();
                        return;
                    }
                    scan->lookUpName(
                        ip,
                        [shared, scan,
                         device = std::move(*device)](std::optional<std::string> name) mutable {
                            device.hostname = std::move(name);
                            scan->macCompleted(shared, std::move(device));
                        },
                        end);
                });
            });
    });
}

std::vector<std::string> MMLANScanner::addressesToSweep(const std::string& ip,
                                                        const std::optional<std::string>& mask) {
    if (!mask)
        return {};
    std::string swept = *mask;
    auto bits = NetworkCalculator::ipToBinary(*mask);
    if (bits) {
        int prefix = 0;
        bool contiguous = true;
        for (std::size_t i = 0; i < bits->size(); ++i) {
            if ((*bits)[i] == 1) {
                contiguous = contiguous && prefix == static_cast<int>(i);
                ++prefix;
            }
        }
        if (contiguous && prefix < kWidestSweptPrefix) {
            swept = kWidestSweptMask;
            log::standardOutput(
                fmt::format("Subnet mask {} is wider than a /{}: sweeping only the /{} around {}",
                            *mask, kWidestSweptPrefix, kWidestSweptPrefix, ip));
        }
    }
    return NetworkCalculator::getAllHostsForIPAndSubnet(ip, swept).value_or(
        std::vector<std::string>{});
}

void MMLANScanner::stop() {
    shared_->stopped = true;
    if (auto scan = scan_)
        scan->cancel();
    shared_->isScanning = false;
}

}  // namespace halvane
