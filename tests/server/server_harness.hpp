#pragma once
// A real halvane-server for a test: started from the build tree on a free loopback port, on a
// SQLite file or a database of a PostgreSQL 15 server that the harness starts itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/lab_backend.hpp"

namespace halvane::test {

// A PostgreSQL 15 server of our own: initdb and pg_ctl in a temporary directory, on a free port,
// as the postgres user when we are root (the server refuses to run as root). Stopped with it.
class PostgresInstance {
  public:
    PostgresInstance();
    ~PostgresInstance();
    PostgresInstance(const PostgresInstance&) = delete;
    PostgresInstance& operator=(const PostgresInstance&) = delete;

    // Empty when it runs; otherwise why it could not be started.
    const std::string& error() const { return error_; }
    // A fresh database; its URL for --db.
    std::string createDatabase(const std::string& name);

    // Shared by the tests of one process, started on first use.
    static PostgresInstance& shared();

  private:
    std::filesystem::path dir_;
    std::string asUser_;  // "runuser -u postgres -- " when root
    std::uint16_t port_ = 0;
    std::string error_;
    bool running_ = false;
};

struct HttpAnswer {
    int status = 0;  // 0: no answer (the connection ended or timed out first)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One request on a fresh connection; `deadline` bounds the whole exchange.
HttpAnswer httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers = {},
                       const std::string& body = {},
                       std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A plain TCP connection to the server, for clients that do not speak HTTP properly; from
// `source` (another loopback address) when given.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port, const char* source = nullptr);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool connected() const { return connected_; }
    bool send(const std::string& bytes);
    void shutdownWrite();
    // True once the server has ended the connection (end of stream or reset); what it sent
    // before that goes to `received`.
    bool closedByServer(std::chrono::milliseconds wait);
    // Reads until `received` holds `text`; false when the deadline passed or the connection
    // ended first.
    bool receiveUntil(const std::string& text, std::chrono::milliseconds wait);
    std::string received;

  private:
    int fd_ = -1;
    bool connected_ = false;
};

class ServerProcess {
  public:
    // Starts the build tree's halvane-server with --db DB --listen 127.0.0.1:0 and `extra`, in
    // `workingDirectory` (where a first key goes for PostgreSQL) when given.
    ServerProcess(std::string db, std::vector<std::string> extra = {},
                  std::filesystem::path workingDirectory = {});
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    ChildProcess& process() { return *process_; }
    // The first-start key, if this start made one (printed, or written to the file it names).
    std::optional<std::string> firstKey() const;
    void kill9();

  private:
    std::unique_ptr<ChildProcess> process_;
    std::string error_;
    std::uint16_t port_ = 0;
};

// Runs `halvane-server ARGS... --db DB`; its standard output and exit status.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult serverCommand(const std::string& db, const std::vector<std::string>& args);
std::string addKey(const std::string& db, const std::string& name);

std::string serverPath();
// A record as the library submits it, with something in every list.
std::string sampleRecord(const std::string& marker = "sample");

}  // namespace halvane::test
