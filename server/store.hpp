#pragma once
// Storage of keys and reports on SOCI, with two back ends: SQLite (a file, the default) and
// PostgreSQL. Every operation returns a value or an error text; no database exception leaves it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvane/base/expected.hpp"

namespace soci {
class connection_pool;
class session;
}  // namespace soci

namespace halvane::server {

enum class Backend { sqlite, postgresql };

// "sqlite:PATH", or a PostgreSQL URL ("postgresql://..." or "postgres://...").
struct DatabaseUrl {
    Backend backend = Backend::sqlite;
    std::string connect;  // the file path, or the libpq connection string
    static Expected<DatabaseUrl, std::string> parse(const std::string& text);
};

struct KeyInfo {
    std::string name;
    std::string createdAt;
    std::optional<std::string> revokedAt;
};

struct StoredReport {
    std::string reportId;
    std::string createdAt;
    std::string record;   // JSON text, as submitted
    std::string payload;  // JSON text, as the analysis made it
};

struct NewReport {
    std::int64_t keyId = 0;
    std::string token;
    std::string createdAt;
    std::string record;
    std::string payload;
};

// Whether opening may create a SQLite database that is not there yet.
enum class OpenMode { createIfMissing, mustExist };

class Store {
  public:
    // Opens `poolSize` connections and brings the schema to the newest version. A SQLite file
    // it creates, and so its WAL and SHM files, can be read by this user only.
    static Expected<std::unique_ptr<Store>, std::string> open(
        const DatabaseUrl& url, std::size_t poolSize, OpenMode mode = OpenMode::createIfMissing);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Backend backend() const { return backend_; }
    int schemaVersion();

    // The new key in clear text (only its hash is stored).
    Expected<std::string, std::string> addKey(const std::string& name);
    Expected<std::vector<KeyInfo>, std::string> listKeys();
    // False when no active key has that name.
    Expected<bool, std::string> revokeKey(const std::string& name);
    Expected<std::size_t, std::string> activeKeyCount();
    // The key's id when it exists and is not revoked.
    Expected<std::optional<std::int64_t>, std::string> findKey(const std::string& clearKey);

    // Queued for the store's writer, which inserts every report waiting at that moment in one
    // transaction: one commit (one fsync) for the group. The report's id once the transaction
    // holding it has committed.
    Expected<std::string, std::string> insertReport(const NewReport& report);
    // The reports in one transaction on the writer's connection. When it fails, each is tried
    // again in a transaction of its own, so a bad row costs only its own report. One result per
    // report, in order.
    std::vector<Expected<std::string, std::string>> insertReports(
        const std::vector<const NewReport*>& reports);
    Expected<std::optional<StoredReport>, std::string> findReport(const std::string& token);
    Expected<std::int64_t, std::string> countReports();
    // The report with that token, when `keyId` submitted it; false when there is none such.
    Expected<bool, std::string> deleteReport(const std::string& token, std::int64_t keyId);
    // At most `limit` reports created before `cutoff` (a utcTimestamp); how many went.
    Expected<std::size_t, std::string> deleteReportsBefore(const std::string& cutoff,
                                                           std::size_t limit);
    bool ping();

  private:
    struct Pending;
    struct Insert;
    struct KeyLookup;

    Store(Backend backend, std::size_t poolSize);
    Expected<bool, std::string> migrate();
    void writeLoop();
    std::vector<std::string> insertInOneTransaction(const std::vector<const NewReport*>& reports);

    Backend backend_;
    std::unique_ptr<soci::connection_pool> pool_;
    // Prepared once per pooled connection, on first use.
    std::vector<std::unique_ptr<KeyLookup>> keyLookups_;

    // The writer: its own connection and its prepared insert, guarded by writerSession_.
    std::unique_ptr<soci::session> writer_;
    std::unique_ptr<Insert> insert_;
    std::mutex writerSession_;
    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::vector<Pending*> queue_;
    bool stopping_ = false;
    std::thread writerThread_;
    // SQLite has one writer at a time; queueing here avoids its busy-wait back-off (sleeps of up
    // to 100 ms), which would dominate the latency under concurrent submissions.
    std::mutex sqliteWriter_;
};

// "2026-12-12T21:00:00Z"
std::string utcTimestamp();
std::string utcTimestamp(std::time_t at);

}  // namespace halvane::server
