#pragma once
// One server of the shipped list: fetched once per run through its own HTTP session.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "halvane/clients/http_client.hpp"

namespace halvane {

class Server {
  public:
    Server(std::string serverName, std::string serverUrl, std::chrono::milliseconds requestTimeout,
           std::string caBundle = {})
        : name(std::move(serverName)),
          url(std::move(serverUrl)),
          session_(std::make_unique<HttpSession>(requestTimeout, std::move(caBundle))) {}

    std::string name;
    std::string url;
    bool reachable = false;
    int index = 0;  // position in the service's list, set when the fetch starts

    HttpSession& session() { return *session_; }

  private:
    std::unique_ptr<HttpSession> session_;
};

}  // namespace halvane
