#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace halvane::test {

bool shell(const std::string& command) {
    std::string quiet = command + " >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
}

bool Netns::available() {
    return geteuid() == 0 && shell("command -v ip");
}

Netns::Netns(const std::string& tag) : name_("hvlan" + std::to_string(getpid()) + "-" + tag) {
    shell("ip netns delete " + name_);  // left over from a crashed run of the same pid
    ok_ = shell("ip netns add " + name_) && ip("link set lo up");
}

Netns::~Netns() {
    shell("ip netns delete " + name_);
}

bool Netns::ip(const std::string& args) const {
    return shell("ip -n " + name_ + " " + args);
}

bool Netns::exec(const std::string& command) const {
    return shell("ip netns exec " + name_ + " sh -c '" + command + "'");
}

std::string interfaceName(const std::string& suffix) {
    return "hv" + std::to_string(getpid()) + suffix;
}

NetnsScope::NetnsScope(const std::string& name) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ >= 0 && target >= 0)
        entered_ = setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        close(target);
}

NetnsScope::~NetnsScope() {
    if (entered_)
        setns(home_, CLONE_NEWNET);
    if (home_ >= 0)
        close(home_);
}

}  // namespace halvane::test
