#include "halvane/platform/log.hpp"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace halvane::log {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
Sink& currentSink() {
    static Sink sink;
    return sink;
}

void defaultWrite(Channel channel, std::string_view text) {
    switch (channel) {
        case Channel::standardOutput:
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
            break;
        case Channel::debugOutput:
            // Debug output is for developers; off unless asked for.
            if (std::getenv("HALVANE_DEBUG") != nullptr) {
                std::fwrite(text.data(), 1, text.size(), stderr);
                std::fputc('\n', stderr);
            }
            break;
        case Channel::systemLog:
            syslog(LOG_INFO, "%.*s", static_cast<int>(text.size()), text.data());
            break;
    }
}

void write(Channel channel, std::string_view text) {
    Sink sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = currentSink();
    }
    if (sink) {
        sink(channel, text);
    } else {
        defaultWrite(channel, text);
    }
}

}  // namespace

void standardOutput(std::string_view text) {
    write(Channel::standardOutput, text);
}
void debugOutput(std::string_view text) {
    write(Channel::debugOutput, text);
}
void systemLog(std::string_view text) {
    write(Channel::systemLog, text);
}

Sink setSink(Sink sink) {
    std::lock_guard lock(sinkMutex());
    return std::exchange(currentSink(), std::move(sink));
}

}  // namespace halvane::log
