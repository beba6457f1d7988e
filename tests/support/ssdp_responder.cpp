#include "tests/support/ssdp_responder.hpp"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace halvane::test {

using boost::asio::ip::udp;

SSDPResponder::SSDPResponder(Handler handler, const std::string& address, std::uint16_t port,
                             const std::string& multicastInterface)
    : handler_(std::move(handler)), socket_(context_), buffer_(65536) {
    socket_.open(udp::v4());
    socket_.set_option(udp::socket::reuse_address(true));
    socket_.bind(udp::endpoint(boost::asio::ip::make_address_v4(address), port));
    if (!multicastInterface.empty()) {
        socket_.set_option(boost::asio::ip::multicast::join_group(
            boost::asio::ip::make_address_v4("239.255.255.250"),
            boost::asio::ip::make_address_v4(multicastInterface)));
    }
    endpoint_ = socket_.local_endpoint();
    receive();
    thread_ = std::thread([this] { context_.run(); });
}

SSDPResponder::~SSDPResponder() {
    boost::asio::post(context_, [this] {
        boost::system::error_code ignored;
        socket_.close(ignored);
        context_.stop();
    });
    thread_.join();
}

std::vector<std::string> SSDPResponder::searches() const {
    std::lock_guard lock(mutex_);
    return searches_;
}

void SSDPResponder::receive() {
    socket_.async_receive_from(
        boost::asio::buffer(buffer_), sender_,
        [this](const boost::system::error_code& ec, std::size_t length) {
            if (ec)
                return;
            std::string search(buffer_.data(), length);
            {
                std::lock_guard lock(mutex_);
                searches_.push_back(search);
            }
            udp::endpoint to = sender_;
            for (auto& reply : handler_(search)) {
                auto bytes = std::make_shared<std::string>(std::move(reply.bytes));
                if (reply.delay.count() == 0) {
                    boost::system::error_code ignored;
                    socket_.send_to(boost::asio::buffer(*bytes), to, 0, ignored);
                    continue;
                }
                auto timer = std::make_shared<boost::asio::steady_timer>(context_, reply.delay);
                timer->async_wait([this, timer, bytes, to](const boost::system::error_code& e) {
                    if (e)
                        return;
                    boost::system::error_code ignored;
                    socket_.send_to(boost::asio::buffer(*bytes), to, 0, ignored);
                });
            }
            receive();
        });
}

SSDPResponder::Handler SSDPResponder::answering(std::vector<std::string> answers) {
    return [answers = std::move(answers)](std::string_view) {
        std::vector<SSDPReply> replies;
        for (const auto& a : answers)
            replies.push_back({a, std::chrono::milliseconds(0)});
        return replies;
    };
}

std::string ssdpAnswer(const std::string& location, const std::string& searchTarget,
                       const std::string& usn) {
    return "HTTP/1.1 200 OK\r\n"
           "CACHE-CONTROL: max-age=120\r\n"
           "ST: " +
           searchTarget +
           "\r\n"
           "USN: " +
           usn +
           "\r\n"
           "EXT:\r\n"
           "SERVER: Linux/6 UPnP/1.1 HalvaneTestResponder/1\r\n"
           "LOCATION: " +
           location + "\r\n\r\n";
}

std::string deviceDescription(const TestDevice& device) {
    std::string fields;
    auto add = [&](const char* name, const std::optional<std::string>& value) {
        if (value)
            fields += std::string("<") + name + ">" + *value + "</" + name + ">";
    };
    add("deviceType", device.deviceType);
    add("friendlyName", device.friendlyName);
    add("manufacturer", device.manufacturer);
    add("modelDescription", device.modelDescription);
    add("modelName", device.modelName);
    add("modelNumber", device.modelNumber);
    add("serialNumber", device.serialNumber);
    add("UDN", device.udn);
    return "<?xml version=\"1.0\"?>\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>1</minor></specVersion><device>" +
           fields + "</device></root>\n";
}

}  // namespace halvane::test
