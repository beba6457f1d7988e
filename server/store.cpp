#include "server/store.hpp"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>

#include "server/keys.hpp"

namespace halvane::server {
namespace {

// Versioned schema changes, applied in order at start; each runs in its own transaction
// together with the row that records its version. Never edit a released step: add one.
struct Migration {
    int version;
    std::vector<const char*> sqlite;
    std::vector<const char*> postgresql;
};

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> steps = {
        {1,
         {"CREATE TABLE api_keys (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,"
          " key_hash TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL, revoked_at TEXT)",
          "CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, token TEXT NOT NULL UNIQUE,"
          " created_at TEXT NOT NULL, api_key_id INTEGER NOT NULL REFERENCES api_keys(id),"
          " record TEXT NOT NULL, payload TEXT NOT NULL)"},
         {"CREATE TABLE api_keys (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
          " key_hash TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL, revoked_at TEXT)",
          "CREATE TABLE reports (id BIGSERIAL PRIMARY KEY, token TEXT NOT NULL UNIQUE,"
          " created_at TEXT NOT NULL, api_key_id BIGINT NOT NULL REFERENCES api_keys(id),"
          " record TEXT NOT NULL, payload TEXT NOT NULL)"}},
        // Retention deletes by age, oldest first.
        {2,
         {"CREATE INDEX reports_created_at ON reports (created_at)"},
         {"CREATE INDEX reports_created_at ON reports (created_at)"}},
    };
    return steps;
}

// SOCI splits its connection string at spaces into key=value pairs, which garbles libpq's URL
// form: the URL is turned into keywords here. USER[:PASSWORD]@HOST[:PORT]/DBNAME[?KEY=VALUE&...]
std::optional<std::string> postgresKeywords(const std::string& rest) {
    auto quote = [](const std::string& v) {
        std::string out = "'";
        for (char c : v) {
            if (c == '\\' || c == '\'')
                out.push_back('\\');
            out.push_back(c);
        }
        return out + "'";
    };
    std::string main = rest.substr(0, rest.find('?'));
    std::string query = main.size() < rest.size() ? rest.substr(main.size() + 1) : "";
    std::string out;
    auto add = [&](const std::string& key, const std::string& value) {
        if (!value.empty())
            out += (out.empty() ? "" : " ") + key + "=" + quote(value);
    };
    std::string authority = main.substr(0, main.find('/'));
    if (authority.size() < main.size())
        add("dbname", main.substr(authority.size() + 1));
    auto at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string user = authority.substr(0, at);
        auto colon = user.find(':');
        add("user", user.substr(0, colon));
        if (colon != std::string::npos)
            add("password", user.substr(colon + 1));
        authority = authority.substr(at + 1);
    }
    auto portAt = authority.rfind(':');
    if (portAt != std::string::npos && authority.find(']', portAt) == std::string::npos) {
        add("port", authority.substr(portAt + 1));
        authority = authority.substr(0, portAt);
    }
    if (authority.size() >= 2 && authority.front() == '[' && authority.back() == ']')
        authority = authority.substr(1, authority.size() - 2);
    add("host", authority);
    std::size_t start = 0;
    while (start < query.size()) {
        auto end = query.find('&', start);
        std::string pair = query.substr(start, end - start);
        auto eq = pair.find('=');
        if (eq == std::string::npos || eq == 0)
            return std::nullopt;
        add(pair.substr(0, eq), pair.substr(eq + 1));
        start = end == std::string::npos ? query.size() : end + 1;
    }
    return out;
}

// SQLite gives its WAL and SHM files the mode of the database file: made here 0600, before
// SQLite would make it with the umask's mode.
Expected<bool, std::string> createPrivateFile(const std::string& path, OpenMode mode) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return true;
    if (mode == OpenMode::mustExist)
        return unexpected("no database at " + path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST)
        return unexpected("cannot create the database " + path + ": " + std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
    return true;
}

std::string failure(const char* what, const std::exception& e) {
    return std::string(what) + ": " + e.what();
}

void openSession(soci::session& sql, const DatabaseUrl& url) {
    if (url.backend == Backend::sqlite) {
        // A commit is on disk before it is acknowledged (synchronous=full); WAL lets
        // readers go on while one writer commits.
        sql.open(soci::sqlite3, "db=" + url.connect + " timeout=10 synchronous=full");
        sql << "PRAGMA journal_mode=WAL";
        sql << "PRAGMA foreign_keys=ON";
    } else {
        sql.open(soci::postgresql, url.connect);
        // libpq prints notices ("already exists, skipping") on standard error.
        sql << "SET client_min_messages TO WARNING";
    }
}

// One pooled connection for the scope, and its place in the pool.
class Lease {
  public:
    explicit Lease(soci::connection_pool& pool) : pool_(pool), position_(pool.lease()) {}
    ~Lease() { pool_.give_back(position_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::size_t position() const { return position_; }
    soci::session& session() { return pool_.at(position_); }

  private:
    soci::connection_pool& pool_;
    std::size_t position_;
};

}  // namespace

// A report waiting for the writer; the submitting worker waits on `done`.
struct Store::Pending {
    const NewReport* report;
    std::promise<Expected<std::string, std::string>> done;
};

// The insert, prepared once on the writer's connection (a server-side prepared statement on
// PostgreSQL): the values are copied into the bound fields before each run.
struct Store::Insert {
    std::string token;
    std::string createdAt;
    long long keyId = 0;
    std::string record;
    std::string payload;
    long long id = 0;
    soci::session& session;
    Backend kind;
    soci::statement insert;

    Insert(soci::session& sql, Backend backend)
        : session(sql), kind(backend), insert(prepare(sql, backend)) {}

    soci::statement prepare(soci::session& sql, Backend backend) {
        const char* text =
            "INSERT INTO reports (token, created_at, api_key_id, record, payload)"
            " VALUES (:token, :created, :key, :record, :payload)";
        if (backend == Backend::sqlite)
            return (sql.prepare << text, soci::use(token), soci::use(createdAt), soci::use(keyId),
                    soci::use(record), soci::use(payload));
        return (sql.prepare << text << " RETURNING id", soci::use(token), soci::use(createdAt),
                soci::use(keyId), soci::use(record), soci::use(payload), soci::into(id));
    }

    std::string run(const NewReport& report) {
        token = report.token;
        createdAt = report.createdAt;
        keyId = report.keyId;
        record = report.record;
        payload = report.payload;
        insert.execute(true);
        // A SQLite SELECT kept prepared would hold its read open until its next run: a one-time
        // statement ends it.
        if (kind == Backend::sqlite)
            session << "SELECT last_insert_rowid()", soci::into(id);
        return std::to_string(id);
    }
};

// The key look-up, the most frequent query (twice a submission), prepared per PostgreSQL
// connection. On SQLite a statement kept prepared would hold its read (and its snapshot) open
// until its next run, so there it stays a one-time statement.
struct Store::KeyLookup {
    std::string hash;
    long long id = 0;
    soci::statement select;

    explicit KeyLookup(soci::session& sql)
        : select(
              (sql.prepare << "SELECT id FROM api_keys WHERE key_hash = :h AND revoked_at IS NULL",
               soci::use(hash), soci::into(id))) {}
};

Expected<DatabaseUrl, std::string> DatabaseUrl::parse(const std::string& text) {
    if (text.rfind("sqlite:", 0) == 0) {
        std::string path = text.substr(7);
        if (path.empty())
            return unexpected(std::string("sqlite: needs a file path"));
        return DatabaseUrl{Backend::sqlite, path};
    }
    if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) {
        auto connect = postgresKeywords(text.substr(text.find("://") + 3));
        if (!connect)
            return unexpected("not a PostgreSQL URL: \"" + text + "\"");
        return DatabaseUrl{Backend::postgresql, *connect};
    }
    return unexpected("unknown database \"" + text + "\" (sqlite:PATH or postgresql://...)");
}

std::string utcTimestamp() {
    return utcTimestamp(std::time(nullptr));
}

std::string utcTimestamp(std::time_t at) {
    std::tm utc{};
    gmtime_r(&at, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

Store::Store(Backend backend, std::size_t poolSize)
    : backend_(backend),
      pool_(std::make_unique<soci::connection_pool>(poolSize)),
      keyLookups_(poolSize),
      writer_(std::make_unique<soci::session>()) {}

Store::~Store() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    if (writerThread_.joinable())
        writerThread_.join();
}

Expected<std::unique_ptr<Store>, std::string> Store::open(const DatabaseUrl& url,
                                                          std::size_t poolSize, OpenMode mode) {
    if (poolSize == 0)
        poolSize = 1;
    if (url.backend == Backend::sqlite) {
        auto made = createPrivateFile(url.connect, mode);
        if (!made)
            return unexpected(made.error());
    }
    std::unique_ptr<Store> store(new Store(url.backend, poolSize));
    try {
        for (std::size_t i = 0; i < poolSize; ++i)
            openSession(store->pool_->at(i), url);
        openSession(*store->writer_, url);
    } catch (const std::exception& e) {
        return unexpected(failure("cannot open the database", e));
    }
    auto migrated = store->migrate();
    if (!migrated)
        return unexpected(migrated.error());
    store->writerThread_ = std::thread([s = store.get()] { s->writeLoop(); });
    return store;
}

Expected<bool, std::string> Store::migrate() {
    try {
        soci::session sql(*pool_);
        sql << "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY,"
               " applied_at TEXT NOT NULL)";
        for (const auto& step : migrations()) {
            // Several instances may start at once: the lock makes one of them apply each step.
            if (backend_ == Backend::sqlite) {
                sql << "BEGIN IMMEDIATE";
            } else {
                sql << "BEGIN";
                sql << "LOCK TABLE schema_migrations IN ACCESS EXCLUSIVE MODE";
            }
            int applied = 0;
            try {
                sql << "SELECT COUNT(*) FROM schema_migrations WHERE version = :v",
                    soci::use(step.version), soci::into(applied);
                if (applied == 0) {
                    const auto& statements =
                        backend_ == Backend::sqlite ? step.sqlite : step.postgresql;
                    for (const char* statement : statements)
                        sql << statement;
                    std::string now = utcTimestamp();
                    sql << "INSERT INTO schema_migrations (version, applied_at) VALUES (:v, :t)",
                        soci::use(step.version), soci::use(now);
                }
                sql << "COMMIT";
            } catch (...) {
                sql << "ROLLBACK";
                throw;
            }
        }
    } catch (const std::exception& e) {
        return unexpected(failure("schema migration failed", e));
    }
    return true;
}

int Store::schemaVersion() {
    try {
        soci::session sql(*pool_);
        int version = 0;
        soci::indicator ind = soci::i_null;
        sql << "SELECT MAX(version) FROM schema_migrations", soci::into(version, ind);
        return ind == soci::i_ok ? version : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

Expected<std::string, std::string> Store::addKey(const std::string& name) {
    auto key = randomHex(16);
    if (!key)
        return unexpected(std::string("the random generator failed"));
    try {
        std::unique_lock<std::mutex> writer(sqliteWriter_, std::defer_lock);
        if (backend_ == Backend::sqlite)
            writer.lock();
        soci::session sql(*pool_);
        int existing = 0;
        sql << "SELECT COUNT(*) FROM api_keys WHERE name = :n", soci::use(name),
            soci::into(existing);
        if (existing > 0)
            return unexpected("a key named \"" + name + "\" exists already");
        std::string hash = sha256Hex(*key);
        std::string now = utcTimestamp();
        sql << "INSERT INTO api_keys (name, key_hash, created_at) VALUES (:n, :h, :t)",
            soci::use(name), soci::use(hash), soci::use(now);
    } catch (const std::exception& e) {
        return unexpected(failure("cannot add the key", e));
    }
    return *key;
}

Expected<std::vector<KeyInfo>, std::string> Store::listKeys() {
    try {
        soci::session sql(*pool_);
        std::vector<KeyInfo> keys;
        soci::rowset<soci::row> rows =
            (sql.prepare << "SELECT name, created_at, revoked_at FROM api_keys ORDER BY id");
        for (const auto& row : rows) {
            KeyInfo info;
            info.name = row.get<std::string>(0);
            info.createdAt = row.get<std::string>(1);
            if (row.get_indicator(2) == soci::i_ok)
                info.revokedAt = row.get<std::string>(2);
            keys.push_back(std::move(info));
        }
        return keys;
    } catch (const std::exception& e) {
        return unexpected(failure("cannot list the keys", e));
    }
}

Expected<bool, std::string> Store::revokeKey(const std::string& name) {
    try {
        std::unique_lock<std::mutex> writer(sqliteWriter_, std::defer_lock);
        if (backend_ == Backend::sqlite)
            writer.lock();
        soci::session sql(*pool_);
        std::string now = utcTimestamp();
        soci::statement st = (sql.prepare << "UPDATE api_keys SET revoked_at = :t"
                                             " WHERE name = :n AND revoked_at IS NULL",
                              soci::use(now), soci::use(name));
        st.execute(true);
        return st.get_affected_rows() > 0;
    } catch (const std::exception& e) {
        return unexpected(failure("cannot revoke the key", e));
    }
}

Expected<std::size_t, std::string> Store::activeKeyCount() {
    try {
        soci::session sql(*pool_);
        long long count = 0;
        sql << "SELECT COUNT(*) FROM api_keys WHERE revoked_at IS NULL", soci::into(count);
        return static_cast<std::size_t>(count);
    } catch (const std::exception& e) {
        return unexpected(failure("cannot count the keys", e));
    }
}

Expected<std::optional<std::int64_t>, std::string> Store::findKey(const std::string& clearKey) {
    try {
        Lease lease(*pool_);
        std::string hash = sha256Hex(clearKey);
        if (backend_ == Backend::sqlite) {
            long long id = 0;
            soci::session& sql = lease.session();
            sql << "SELECT id FROM api_keys WHERE key_hash = :h AND revoked_at IS NULL",
                soci::use(hash), soci::into(id);
            if (!sql.got_data())
                return std::optional<std::int64_t>();
            return std::optional<std::int64_t>(id);
        }
        auto& lookup = keyLookups_[lease.position()];
        try {
            if (!lookup)
                lookup = std::make_unique<KeyLookup>(lease.session());
            lookup->hash = std::move(hash);
            if (!lookup->select.execute(true))
                return std::optional<std::int64_t>();
            return std::optional<std::int64_t>(lookup->id);
        } catch (...) {
            // Prepared again on the next use, in case the connection lost it.
            lookup.reset();
            throw;
        }
    } catch (const std::exception& e) {
        return unexpected(failure("cannot look the key up", e));
    }
}

Expected<std::string, std::string> Store::insertReport(const NewReport& report) {
    Pending pending{&report, {}};
    auto done = pending.done.get_future();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (stopping_)
            return unexpected(std::string("cannot store the report: the store is closing"));
        queue_.push_back(&pending);
    }
    queued_.notify_one();
    return done.get();
}

// Whatever waits when the writer is free goes in one transaction: under load the groups grow by
// themselves, and a lone submission is not held back for company.
void Store::writeLoop() {
    for (;;) {
        std::vector<Pending*> group;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            group.swap(queue_);
        }
        std::vector<const NewReport*> reports;
        reports.reserve(group.size());
        for (const Pending* p : group)
            reports.push_back(p->report);
        auto results = insertReports(reports);
        for (std::size_t i = 0; i < group.size(); ++i)
            group[i]->done.set_value(std::move(results[i]));
    }
}

std::vector<Expected<std::string, std::string>> Store::insertReports(
    const std::vector<const NewReport*>& reports) {
    std::vector<Expected<std::string, std::string>> results;
    results.reserve(reports.size());
    std::lock_guard<std::mutex> session(writerSession_);
    std::unique_lock<std::mutex> writer(sqliteWriter_, std::defer_lock);
    if (backend_ == Backend::sqlite)
        writer.lock();
    try {
        for (auto& id : insertInOneTransaction(reports))
            results.emplace_back(std::move(id));
        return results;
    } catch (const std::exception& e) {
        if (reports.size() == 1) {
            results.emplace_back(unexpected(failure("cannot store the report", e)));
            return results;
        }
    }
    // Nothing of the group was acknowledged. Each goes again alone: the failing rows get their
    // own error and the others are stored. Should the failed commit have reached the disk after
    // all, the unique token refuses the second copy: such a report is stored but not
    // acknowledged, never acknowledged and lost.
    for (const NewReport* report : reports) {
        try {
            results.emplace_back(std::move(insertInOneTransaction({report}).front()));
        } catch (const std::exception& e) {
            results.emplace_back(unexpected(failure("cannot store the report", e)));
        }
    }
    return results;
}

std::vector<std::string> Store::insertInOneTransaction(
    const std::vector<const NewReport*>& reports) {
    try {
        if (!insert_)
            insert_ = std::make_unique<Insert>(*writer_, backend_);
        std::vector<std::string> ids;
        ids.reserve(reports.size());
        soci::transaction transaction(*writer_);
        for (const NewReport* report : reports)
            ids.push_back(insert_->run(*report));
        transaction.commit();
        return ids;
    } catch (...) {
        // Prepared again on the next use, in case the connection lost it.
        insert_.reset();
        throw;
    }
}

Expected<std::optional<StoredReport>, std::string> Store::findReport(const std::string& token) {
    try {
        soci::session sql(*pool_);
        long long id = 0;
        StoredReport found;
        sql << "SELECT id, created_at, record, payload FROM reports WHERE token = :t",
            soci::use(token), soci::into(id), soci::into(found.createdAt), soci::into(found.record),
            soci::into(found.payload);
        if (!sql.got_data())
            return std::optional<StoredReport>();
        found.reportId = std::to_string(id);
        return std::optional<StoredReport>(std::move(found));
    } catch (const std::exception& e) {
        return unexpected(failure("cannot read the report", e));
    }
}

Expected<std::int64_t, std::string> Store::countReports() {
    try {
        soci::session sql(*pool_);
        long long count = 0;
        sql << "SELECT COUNT(*) FROM reports", soci::into(count);
        return static_cast<std::int64_t>(count);
    } catch (const std::exception& e) {
        return unexpected(failure("cannot count the reports", e));
    }
}

Expected<bool, std::string> Store::deleteReport(const std::string& token, std::int64_t keyId) {
    try {
        std::unique_lock<std::mutex> writer(sqliteWriter_, std::defer_lock);
        if (backend_ == Backend::sqlite)
            writer.lock();
        soci::session sql(*pool_);
        long long key = keyId;
        soci::statement st =
            (sql.prepare << "DELETE FROM reports WHERE token = :t AND api_key_id = :k",
             soci::use(token), soci::use(key));
        st.execute(true);
        return st.get_affected_rows() > 0;
    } catch (const std::exception& e) {
        return unexpected(failure("cannot delete the report", e));
    }
}

Expected<std::size_t, std::string> Store::deleteReportsBefore(const std::string& cutoff,
                                                              std::size_t limit) {
    try {
        // One short transaction a batch: a submission waits for one batch at most.
        std::unique_lock<std::mutex> writer(sqliteWriter_, std::defer_lock);
        if (backend_ == Backend::sqlite)
            writer.lock();
        soci::session sql(*pool_);
        long long most = static_cast<long long>(limit);
        soci::statement st =
            (sql.prepare << "DELETE FROM reports WHERE id IN (SELECT id FROM reports"
                            " WHERE created_at < :c ORDER BY created_at LIMIT :n)",
             soci::use(cutoff), soci::use(most));
        st.execute(true);
        return static_cast<std::size_t>(st.get_affected_rows());
    } catch (const std::exception& e) {
        return unexpected(failure("cannot delete old reports", e));
    }
}

bool Store::ping() {
    try {
        soci::session sql(*pool_);
        int one = 0;
        sql << "SELECT 1", soci::into(one);
        return one == 1;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace halvane::server
