#pragma once
// How the report keeps a round-trip time: formatted "%.02f" with a point whatever the locale, and
// read back as a 32-bit float (0 when it does not read back, or is not a finite number).
namespace halvane {

float reportedPingMilliseconds(double milliseconds);

}  // namespace halvane
