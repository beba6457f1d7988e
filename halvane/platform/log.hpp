#pragma once
// The three log channels the library writes fixed texts to: standard output (the console),
// debug output, and the system log. No levels. Tests and applications may install a sink.
#include <functional>
#include <string>
#include <string_view>

namespace halvane::log {

enum class Channel { standardOutput, debugOutput, systemLog };

void standardOutput(std::string_view text);
void debugOutput(std::string_view text);
void systemLog(std::string_view text);

// Replaces where lines go (nullptr restores the default: stdout, stderr when debug output is
// enabled by HALVANE_DEBUG, syslog). Returns the previous sink.
using Sink = std::function<void(Channel, std::string_view)>;
Sink setSink(Sink sink);

}  // namespace halvane::log
