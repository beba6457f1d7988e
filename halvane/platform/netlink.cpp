#include "halvane/platform/detail/netlink.hpp"

#include <linux/netlink.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <memory>

namespace halvane::netlink {
namespace {

constexpr std::size_t align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

constexpr std::size_t kMessageHeaderSize = sizeof(nlmsghdr);
constexpr std::size_t kAttributeHeaderSize = sizeof(nlattr);

}  // namespace

std::optional<MessageView> parseMessage(Bytes bytes) {
    auto header = readStruct<nlmsghdr>(bytes);
    if (!header || header->nlmsg_len < kMessageHeaderSize || header->nlmsg_len > bytes.size())
        return std::nullopt;
    MessageView view;
    view.type = header->nlmsg_type;
    view.flags = header->nlmsg_flags;
    view.payload = bytes.subspan(kMessageHeaderSize, header->nlmsg_len - kMessageHeaderSize);
    return view;
}

std::optional<std::vector<MessageView>> splitMessages(Bytes bytes) {
    std::vector<MessageView> out;
    while (!bytes.empty()) {
        auto message = parseMessage(bytes);
        if (!message)
            return std::nullopt;
        out.push_back(*message);
        std::size_t step = align4(kMessageHeaderSize + message->payload.size());
        if (step >= bytes.size())
            break;
        bytes = bytes.subspan(step);
    }
    return out;
}

std::optional<std::vector<Attribute>> parseAttributes(Bytes bytes) {
    std::vector<Attribute> out;
    // Fewer than a header's worth of bytes at the end is padding, not an attribute.
    while (bytes.size() >= kAttributeHeaderSize) {
        auto header = readStruct<nlattr>(bytes);
        if (header->nla_len < kAttributeHeaderSize || header->nla_len > bytes.size())
            return std::nullopt;
        out.push_back(
            {static_cast<std::uint16_t>(header->nla_type & NLA_TYPE_MASK),
             bytes.subspan(kAttributeHeaderSize, header->nla_len - kAttributeHeaderSize)});
        std::size_t step = align4(header->nla_len);
        if (step >= bytes.size())
            break;
        bytes = bytes.subspan(step);
    }
    return out;
}

std::optional<Bytes> findAttribute(const std::vector<Attribute>& attributes, std::uint16_t type) {
    for (const auto& attribute : attributes) {
        if (attribute.type == type)
            return attribute.payload;
    }
    return std::nullopt;
}

std::optional<Bytes> afterHeader(Bytes payload, std::size_t headerSize) {
    if (payload.size() < headerSize)
        return std::nullopt;
    std::size_t start = align4(headerSize);
    if (start >= payload.size())
        return Bytes{};
    return payload.subspan(start);
}

namespace {

struct SocketDeleter {
    void operator()(nl_sock* sock) const { nl_socket_free(sock); }
};
using Socket = std::unique_ptr<nl_sock, SocketDeleter>;

struct CallbackDeleter {
    void operator()(nl_cb* cb) const { nl_cb_put(cb); }
};

struct MessageDeleter {
    void operator()(nl_msg* msg) const { nlmsg_free(msg); }
};

std::string libnlError(std::string_view what, int code) {
    return std::string(what) + ": " + nl_geterror(code < 0 ? -code : code);
}

Expected<Socket, std::string> connect(int protocol) {
    Socket sock(nl_socket_alloc());
    if (!sock)
        return unexpected(std::string("netlink: out of memory"));
    if (int err = nl_connect(sock.get(), protocol); err < 0)
        return unexpected(libnlError("netlink connect", err));
    // The kernel answers at once; the limit only keeps a lost answer from blocking forever.
    timeval limit{2, 0};
    setsockopt(nl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return sock;
}

struct Collector {
    std::vector<Message> messages;
    int status = 1;  // 1 while waiting, 0 done, negative a libnl error
};

int onValid(nl_msg* msg, void* arg) {
    auto* collector = static_cast<Collector*>(arg);
    const nlmsghdr* header = nlmsg_hdr(msg);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header);
    collector->messages.emplace_back(bytes, bytes + header->nlmsg_len);
    return NL_OK;
}

int onFinish(nl_msg*, void* arg) {
    static_cast<Collector*>(arg)->status = 0;
    return NL_STOP;
}

int onError(sockaddr_nl*, nlmsgerr* error, void* arg) {
    // The kernel's errno, negative; libnl's own codes differ, so keep it apart.
    static_cast<Collector*>(arg)->status = error->error < 0 ? error->error : -EPROTO;
    return NL_STOP;
}

// Sends `msg` and collects the answer until the dump's end, the acknowledgement or an error.
Expected<std::vector<Message>, std::string> exchange(nl_sock* sock, nl_msg* msg) {
    if (int err = nl_send_auto(sock, msg); err < 0)
        return unexpected(libnlError("netlink send", err));
    Collector collector;
    std::unique_ptr<nl_cb, CallbackDeleter> cb(nl_cb_alloc(NL_CB_DEFAULT));
    if (!cb)
        return unexpected(std::string("netlink: out of memory"));
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, onValid, &collector);
    nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, onFinish, &collector);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, onFinish, &collector);
    nl_cb_err(cb.get(), NL_CB_CUSTOM, onError, &collector);
    while (collector.status > 0) {
        int err = nl_recvmsgs(sock, cb.get());
        if (err < 0)
            return unexpected(libnlError("netlink receive", err));
    }
    if (collector.status < 0)
        return unexpected(std::string("netlink: ") + std::strerror(-collector.status));
    return std::move(collector.messages);
}

}  // namespace

Expected<std::vector<Message>, std::string> routeRequest(std::uint16_t type, std::uint16_t flags,
                                                         Bytes header) {
    auto sock = connect(NETLINK_ROUTE);
    if (!sock)
        return unexpected(sock.error());
    std::unique_ptr<nl_msg, MessageDeleter> msg(nlmsg_alloc_simple(type, flags));
    if (!msg)
        return unexpected(std::string("netlink: out of memory"));
    if (nlmsg_append(msg.get(), const_cast<std::uint8_t*>(header.data()), header.size(),
                     NLMSG_ALIGNTO) < 0)
        return unexpected(std::string("netlink: request too large"));
    return exchange(sock->get(), msg.get());
}

Expected<std::vector<Message>, std::string> genericRequest(
    std::string_view family, std::uint8_t command, std::uint16_t flags,
    const std::vector<U32Attribute>& attributes) {
    auto sock = connect(NETLINK_GENERIC);
    if (!sock)
        return unexpected(sock.error());
    std::string name(family);
    int id = genl_ctrl_resolve(sock->get(), name.c_str());
    if (id < 0)
        return unexpected(libnlError("generic netlink family " + name, id));
    std::unique_ptr<nl_msg, MessageDeleter> msg(nlmsg_alloc());
    if (!msg)
        return unexpected(std::string("netlink: out of memory"));
    if (genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, id, 0, flags, command, 0) == nullptr)
        return unexpected(std::string("netlink: request too large"));
    for (const auto& attribute : attributes) {
        if (nla_put_u32(msg.get(), attribute.type, attribute.value) < 0)
            return unexpected(std::string("netlink: request too large"));
    }
    return exchange(sock->get(), msg.get());
}

}  // namespace halvane::netlink
