#pragma once
// An ndt7 speed test (download, then upload) against a server found through Locate, on
// Boost.Beast WebSockets over TCP or TLS. The network work runs on a strand of the shared pool;
// the delegate and the completion are called on the delegate executor (the main queue unless
// told otherwise), where the test object must also be used.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // Boost 1.74 asio needs std::exchange declared first under C++20

#include "halvane/device/ndt7_measurement.hpp"
#include "halvane/device/ndt7_settings.hpp"

namespace halvane {

enum class Ndt7ErrorCode {
    cancelled,            // cancel() or destruction
    alreadyRunning,       // startTest while a test runs
    locateFailed,         // the Locate request failed or its answer was unusable
    connectionFailed,     // resolving or connecting failed
    tlsFailed,            // TLS set-up or handshake, certificate verification included
    upgradeRejected,      // the server answered the upgrade with an HTTP error
    subprotocolRejected,  // the server did not echo the ndt7 subprotocol
    ioTimeout,            // no I/O progress within the I/O time-out before any data moved
    protocolViolation,    // the server broke the protocol (a binary message during upload)
    transferFailed,       // the connection failed before any data moved
};

struct Ndt7Error {
    Ndt7ErrorCode code;
    std::string localizedDescription;
};

inline constexpr const char* kNdt7CancelledText = "Test cancelled";

// What the test tells its delegate. Every operation is optional.
class Ndt7ClientInteraction {
  public:
    virtual ~Ndt7ClientInteraction() = default;
    virtual void test(Ndt7TestKind /*kind*/, bool /*running*/) {}
    virtual void measurement(Ndt7Origin /*origin*/, Ndt7TestKind /*kind*/,
                             const Ndt7Measurement& /*measurement*/) {}
    virtual void error(Ndt7TestKind /*kind*/, const Ndt7Error& /*error*/) {}
};

// Upload message sizing: start at 8 KiB and double while the size is at most a sixteenth of
// what was sent so far, never beyond `maxSize`.
std::size_t nextNdt7UploadMessageSize(std::size_t current, std::int64_t totalSent,
                                      std::size_t maxSize);

class Ndt7Client {
  public:
    using Completion = std::function<void(std::optional<Ndt7Error> error)>;

    explicit Ndt7Client(Ndt7Settings settings);
    Ndt7Client(Ndt7Settings settings, boost::asio::any_io_executor delegateExecutor);
    // Cancels a running test (its completion still hears "Test cancelled").
    ~Ndt7Client();
    Ndt7Client(const Ndt7Client&) = delete;
    Ndt7Client& operator=(const Ndt7Client&) = delete;

    // Held without ownership; no call reaches it after cancel() or destruction.
    void setDelegate(Ndt7ClientInteraction* delegate);
    Ndt7ClientInteraction* delegate() const;
    const Ndt7Settings& settings() const { return settings_; }

    // Runs the enabled directions, download first, and then calls `completion` once: no error on
    // success. Directions that end abruptly after data moved count as done.
    void startTest(bool download, bool upload, Completion completion);
    // Stops the test; its completion is called with "Test cancelled" and nothing else follows.
    void cancel();

  private:
    struct Shared;
    class Run;
    Ndt7Settings settings_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Run> run_;
};

}  // namespace halvane
