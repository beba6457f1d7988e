#include "halvane/lansweep/mm_lan_scanner.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "halvane/icmp/simple_ping.hpp"
#include "halvane/lansweep/lan_properties.hpp"
#include "halvane/lansweep/mac_finder.hpp"
#include "halvane/lansweep/vendor_dictionary.hpp"
#include "halvane/platform/deployment.hpp"
#include "halvane/platform/dispatch.hpp"
#include "halvane/platform/error.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"

namespace halvane {
namespace {

constexpr std::size_t kMaxConcurrentOperations = 50;
// stop() waits for running operations; a reverse look-up stuck past this is left to end alone.
constexpr auto kStopWaitLimit = std::chrono::seconds(30);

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
    std::shared_ptr<OperationQueue> queue;
};

// One run of start(): its own count of what is still to run, so a late operation of an
// earlier run cannot finish this one.
struct MMLANScanner::Scan {
    std::atomic<bool> cancelled{false};

    std::mutex mutex;
    std::condition_variable idle;
    std::size_t pending = 1;  // the preparation, then one per queued address
    bool finished = false;

    std::mutex progressMutex;
    float currentHost = 0;
    std::int64_t total = 0;

    // One unit of work is over; the last one sends the finish report.
    void endUnit(const std::shared_ptr<Shared>& shared, std::size_t units = 1) {
        std::lock_guard lock(mutex);
        pending -= units;
        if (pending != 0)
            return;
        idle.notify_all();
        if (finished)
            return;
        finished = true;
        shared->isScanning = false;
        std::int32_t status =
            shared->stopped ? MMLanScannerStatusCancelled : MMLanScannerStatusFinished;
        MainQueue::post([shared, status] {
            if (auto* delegate = shared->delegate.load())
                delegate->lanScanDidFinishScanningWithStatus(status);
        });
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
        MainQueue::post([shared, found = std::move(found), progress = currentHost, total = total] {
            auto* delegate = shared->delegate.load();
            if (delegate == nullptr)
                return;
            if (found)
                delegate->lanScanDidFindNewDevice(*found);
            delegate->lanScanProgressPingedFrom(progress, total);
        });
    }
};

namespace {

// One echo request to one address through its own SimplePing, on a strand of the pool; ends
// at the reply, a failure, or `timeout` after the send. `done(completed)` is called once:
// completed is false when the scan was cancelled before the request went out.
class PingOperation : public SimplePingDelegate,
                      public std::enable_shared_from_this<PingOperation> {
  public:
    using Done = std::function<void(bool completed)>;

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
            complete(Error::posix(EINVAL));
            return;
        }
        self_ = shared_from_this();  // alive until finished: the engine holds it only weakly
        pinger_ = SimplePing::simplePingWithHostAddress(*address);
        pinger_->setDelegate(std::weak_ptr<SimplePingDelegate>(shared_from_this()));
        pinger_->start(strand_);
    }

    void simplePingDidStartWithAddress(SimplePing& pinger, const SocketAddress&) override {
        if (cancelled_()) {
            finish(false);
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
        complete(std::nullopt);
    }
    void simplePingDidFailWithError(SimplePing&, const Error& error) override { complete(error); }
    void simplePingDidFailToSendPacketError(SimplePing&, const std::vector<std::uint8_t>&,
                                            const Error& error) override {
        complete(error);
    }

    // Ping failures and time-outs only move the progress on; nothing is reported.
    void complete(const std::optional<Error>&) { finish(true); }

    void finish(bool completed) {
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
        done(completed);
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

// The MAC operation's work (blocking): the neighbour table, then the vendor and the name of a
// device that has a MAC address. Without one there is no device (the error of the design).
std::optional<MMDevice> lookUpDevice(const std::string& ip, const VendorDictionary* dictionary) {
    auto mac = MacFinder::ip2mac(ip);
    if (!mac)
        return std::nullopt;  // "MAC Address Not Exist": the address is not reported
    MMDevice device;
    device.ipAddress = ip;
    device.macAddress = upper(*mac);
    // The name of an address without a MAC is never reported: only found devices are asked.
    device.hostname = LANProperties::getHostFromIPAddress(ip);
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

MMLANScanner::MMLANScanner(MMLANScannerDelegate* delegate) : shared_(std::make_shared<Shared>()) {
    shared_->delegate = delegate;
    auto dictionary = VendorDictionary::load(Deployment::current().vendorDictionary);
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

    auto local = LANProperties::localIPAddressWithoutHostname();
    if (!local) {
        if (auto* delegate = shared_->delegate.load())
            delegate->lanScanDidFailedToScan();
        return;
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
    scan_ = scan;
    auto shared = shared_;
    auto timeout = pingTimeout;
    // The local device's reverse look-up blocks: it and the queueing run on the pool. Nothing
    // here needs the caller's thread, so a stop() there can wait for it.
    ThreadPool::post([shared, scan, timeout, local = std::move(*local)]() mutable {
        local.hostname = LANProperties::getHostFromIPAddress(local.ipAddress);
        MainQueue::post([shared, local] {
            if (auto* delegate = shared->delegate.load())
                delegate->lanScanDidFindNewDevice(local);
        });
        std::vector<std::string> hosts;
        if (local.subnetMask) {
            hosts = LANProperties::getAllHostsForIPAndSubnet(local.ipAddress, *local.subnetMask)
                        .value_or(std::vector<std::string>{});
        }
        {
            std::scoped_lock lock(scan->mutex, scan->progressMutex);
            scan->total = static_cast<std::int64_t>(hosts.size());
            scan->pending += hosts.size();
        }
        auto cancelled = [scan] { return scan->cancelled.load(); };
        for (const auto& ip : hosts) {
            shared->queue->add([shared, scan, ip, timeout, cancelled](OperationQueue::Done done) {
                // Cancelled before it started: it ends without a word.
                if (scan->cancelled) {
                    scan->endUnit(shared);
                    done();
                    return;
                }
                PingOperation::run(
                    ip, timeout, cancelled, [shared, scan, ip, done](bool completed) {
                        if (completed)
                            scan->pingCompleted();
                        if (scan->cancelled) {  // the MAC operation was cancelled with the scan
                            scan->endUnit(shared);
                            done();
                            return;
                        }
                        // The look-up blocks: on the pool, still within this queue slot.
                        ThreadPool::post([shared, scan, ip, done] {
                            auto device = lookUpDevice(ip, shared->brandDictionary.get());
                            if (!scan->cancelled)
                                scan->macCompleted(shared, std::move(device));
                            scan->endUnit(shared);
                            done();
                        });
                    });
            });
        }
        scan->endUnit(shared);  // the preparation
    });
}

void MMLANScanner::stop() {
    shared_->stopped = true;
    if (auto scan = scan_) {
        scan->cancelled = true;
        std::unique_lock lock(scan->mutex);
        if (!scan->idle.wait_for(lock, kStopWaitLimit, [&] { return scan->pending == 0; }))
            log::systemLog("MMLANScanner: stop gave up waiting for running operations");
    }
    shared_->isScanning = false;
}

}  // namespace halvane
