#pragma once
// Runs code inside another of the lab's network namespaces while the test process stays in the
// phone's: the sockets fn creates belong to that namespace for their whole life.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace halvane::lab {

// fn runs on a thread of its own that has entered /run/netns/<name>; its result is returned.
template <class Fn>
auto inNamespace(const std::string& name, Fn fn) -> decltype(fn()) {
    decltype(fn()) result;
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0)
                ::close(fd);
            if (!entered)
                throw std::runtime_error("cannot enter network namespace " + name);
            result = fn();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

}  // namespace halvane::lab
