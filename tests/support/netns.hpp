#pragma once
// Network namespaces of the tests' own, for facts that need a real kernel table (routes,
// neighbours, interface addresses). Names start with "hvlan" and carry the process id; each is
// deleted with its owner. Creating them needs root: tests skip without it.
#include <string>

namespace halvane::test {

bool shell(const std::string& command);

class Netns {
  public:
    // Root, and the `ip` tool at hand.
    static bool available();
    // Creates "hvlan<pid>-<tag>" with its loopback up.
    explicit Netns(const std::string& tag);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    const std::string& name() const { return name_; }
    bool ok() const { return ok_; }
    // `ip -n <name> <args>`
    bool ip(const std::string& args) const;
    // A shell command run inside the namespace.
    bool exec(const std::string& command) const;

  private:
    std::string name_;
    bool ok_ = false;
};

// An interface name unique to this process: "hv<pid><suffix>" (at most 15 characters).
std::string interfaceName(const std::string& suffix);

// Moves the calling thread into a namespace, and back when destroyed.
class NetnsScope {
  public:
    explicit NetnsScope(const std::string& name);
    ~NetnsScope();
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;
    bool entered() const { return entered_; }

  private:
    int home_ = -1;
    bool entered_ = false;
};

}  // namespace halvane::test
