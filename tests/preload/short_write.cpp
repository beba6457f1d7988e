// Preloaded into the command by a test: a datagram for an ICMP socket is not sent and is reported
// as one byte short, a short write that no real socket can be made to give.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    int protocol = 0;
    socklen_t length = sizeof(protocol);
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 &&
        (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6)) {
        std::size_t size = 0;
        for (std::size_t i = 0; i < message->msg_iovlen; ++i)
            size += message->msg_iov[i].iov_len;
        if (size > 0)
            return static_cast<ssize_t>(size) - 1;
    }
    using Send = ssize_t (*)(int, const msghdr*, int);
    static const auto send = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "sendmsg"));
    return send(fd, message, flags);
}
