#pragma once
// Internal to the ndt7 client: one direction of a test (download or upload) over its own
// WebSocket connection, on the test's strand.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "halvane/device/detail/ndt7_stream.hpp"
#include "halvane/device/ndt7_client.hpp"
#include "halvane/device/ndt7_settings.hpp"

namespace halvane::ndt7_detail {

struct DirectionResult {
    bool established = false;  // the WebSocket upgrade succeeded
    std::int64_t numBytes = 0;
    std::optional<Ndt7Error> error;
};

// Where a direction reports, on the strand.
struct DirectionEvents {
    std::function<void(Ndt7TestKind kind, bool running)> running;
    std::function<void(Ndt7Origin origin, Ndt7TestKind kind, Ndt7Measurement measurement)>
        measurement;
};

class Direction {
  public:
    using Done = std::function<void(DirectionResult)>;
    virtual ~Direction() = default;
    // Ends the direction as cancelled; `done` still runs once (call on the strand).
    virtual void abort() = 0;

    // Starts on `strand` (call there). `tls` is needed for wss only.
    static std::shared_ptr<Direction> start(net::any_io_executor strand,
                                            std::shared_ptr<ssl::context> tls,
                                            const Ndt7Settings& settings, Ndt7TestKind kind,
                                            Ndt7Url url, DirectionEvents events, Done done);
};

}  // namespace halvane::ndt7_detail
