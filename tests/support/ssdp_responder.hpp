#pragma once
// A UDP responder for SSDP tests, on its own thread: it records every search it receives and
// answers each with what its handler returns (any number of datagrams, each after its own delay,
// any bytes). Listens on loopback by default; in the lab it joins the SSDP group on port 1900.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvane::test {

struct SSDPReply {
    std::string bytes;
    std::chrono::milliseconds delay{0};  // after the search arrived
};

class SSDPResponder {
  public:
    using Handler = std::function<std::vector<SSDPReply>(std::string_view search)>;

    // Binds address:port (port 0: a free one). With a multicast interface address, also joins
    // 239.255.255.250 on that interface, as a UPnP device does. The socket belongs to the
    // caller's network namespace.
    explicit SSDPResponder(Handler handler, const std::string& address = "127.0.0.1",
                           std::uint16_t port = 0, const std::string& multicastInterface = "");
    ~SSDPResponder();  // stops and joins
    SSDPResponder(const SSDPResponder&) = delete;
    SSDPResponder& operator=(const SSDPResponder&) = delete;

    boost::asio::ip::udp::endpoint endpoint() const { return endpoint_; }
    std::vector<std::string> searches() const;

    // Every search answered with these datagrams, at once and in order.
    static Handler answering(std::vector<std::string> answers);

  private:
    void receive();

    Handler handler_;
    boost::asio::io_context context_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint endpoint_;
    boost::asio::ip::udp::endpoint sender_;
    std::vector<char> buffer_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> searches_;
};

// An answer as a UPnP device sends it to a search: the status line, then the headers.
std::string ssdpAnswer(const std::string& location,
                       const std::string& searchTarget = "upnp:rootdevice",
                       const std::string& usn = "uuid:00000000-0000-4000-8000-000000000001");

// The fields of a UPnP device description; an absent one is left out of the document.
struct TestDevice {
    std::optional<std::string> deviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    std::optional<std::string> friendlyName = "Test Router";
    std::optional<std::string> manufacturer = "Halvane Tests";
    std::optional<std::string> modelName = "TR-1";
    std::optional<std::string> modelNumber = "7";
    std::optional<std::string> serialNumber = "TR0007";
    std::optional<std::string> modelDescription = "Loopback router";
    std::optional<std::string> udn = "uuid:00000000-0000-4000-8000-000000000001";
};

// A root device description as routers serve it (XML declaration, namespace, specVersion, UDN).
std::string deviceDescription(const TestDevice& device = {});

}  // namespace halvane::test
