// halvane-server: the backend the library reports to.
//   halvane-server [--listen ADDR:PORT] [--db sqlite:PATH|postgresql://...] [--public-url URL] ...
//   halvane-server keys add NAME | keys list | keys revoke NAME   [--db ...]
// Exit status: 0 success, 1 failure, 2 usage error.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "server/access_log.hpp"
#include "server/api.hpp"
#include "server/http_server.hpp"
#include "server/ndt7_server.hpp"
#include "server/options.hpp"
#include "server/retention.hpp"
#include "server/store.hpp"
#include "server/tls.hpp"

namespace {

using namespace halvane::server;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Settings {
    std::string listen = "127.0.0.1:8080";
    std::string db = "sqlite:halvane.db";
    std::string publicUrl;
    std::string qualityHosts;
    std::vector<std::string> trustedProxies;
    std::string tlsCert;
    std::string tlsKey;
    std::string viewerDir;
    std::string accessLog;
    double readTimeout = 10;
    std::size_t maxConnections = 4096;
    std::size_t maxPerAddress = 64;
    std::size_t maxBufferedMiB = 64;
    double keyRate = 600;
    std::size_t keyQuotaMiB = 1024;
    int retentionDays = 0;
    unsigned threads = 2;
    unsigned workers = 4;
    Ndt7CommandLine speedTest;
};

// Why the server could not start, and the exit status that says so.
struct Failure {
    std::string text;
    int status = kExitFailure;
};

Failure usage(std::string text) {
    return {std::move(text), kExitUsage};
}

int fail(const std::string& text, int status = kExitFailure) {
    std::cerr << "halvane-server: " << text << "\n";
    return status;
}

int fail(const Failure& failure) {
    return fail(failure.text, failure.status);
}

// Each connection is a descriptor: allow as many as the hard limit does.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

halvane::Expected<std::unique_ptr<Store>, Failure> openStore(const std::string& db,
                                                             std::size_t pool, OpenMode mode) {
    auto url = DatabaseUrl::parse(db);
    if (!url)
        return halvane::unexpected(usage(url.error()));
    auto store = Store::open(*url, pool, mode);
    if (!store)
        return halvane::unexpected(Failure{store.error()});
    return std::move(store).value();
}

halvane::Expected<ApiConfig, Failure> apiConfig(const Settings& s) {
    ApiConfig config;
    if (!s.qualityHosts.empty()) {
        auto hosts = loadQualityHosts(s.qualityHosts);
        if (!hosts)
            return halvane::unexpected(Failure{hosts.error()});
        config.qualityHosts = *hosts;
    }
    for (const auto& text : s.trustedProxies) {
        auto range = Cidr::parse(text);
        if (!range)
            return halvane::unexpected(usage("--trusted-proxy: " + range.error()));
        config.trustedProxies.push_back(*range);
    }
    config.viewerDir =
        s.viewerDir.empty() ? defaultViewerDir() : std::filesystem::path(s.viewerDir);
    config.keyLimits.submissionsPerMinute = s.keyRate;
    config.keyLimits.bytesPerDay = static_cast<std::uint64_t>(s.keyQuotaMiB) * 1024 * 1024;
    return config;
}

halvane::Expected<HttpServerOptions, Failure> httpOptions(const Settings& s) {
    auto listen = parseListen(s.listen);
    if (!listen)
        return halvane::unexpected(usage(listen.error()));
    HttpServerOptions options;
    options.listen = *listen;
    options.ioThreads = s.threads;
    options.workers = s.workers;
    options.maxConnections = s.maxConnections;
    options.maxPerAddress = s.maxPerAddress;
    options.maxBuffered = s.maxBufferedMiB * 1024 * 1024;
    options.readTimeout = std::chrono::milliseconds(static_cast<long>(s.readTimeout * 1000));
    if (s.tlsCert.empty() != s.tlsKey.empty())
        return halvane::unexpected(usage("--tls-cert and --tls-key go together"));
    if (!s.tlsCert.empty()) {
        auto tls = tlsContext(s.tlsCert, s.tlsKey);
        if (!tls)
            return halvane::unexpected(Failure{tls.error()});
        options.tls = *tls;
    }
    return options;
}

// Where the first key goes when standard output is no terminal: beside a SQLite database, in
// the working directory for PostgreSQL.
std::filesystem::path firstKeyFile(const std::string& db) {
    auto url = DatabaseUrl::parse(db);
    if (url && url->backend == Backend::sqlite)
        return url->connect + ".key";
    return "halvane-server.key";
}

// A new file only this user can read; one left by an earlier first start is replaced.
halvane::Expected<int, std::string> createPrivate(const std::filesystem::path& file) {
    ::unlink(file.c_str());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return halvane::unexpected("cannot create " + file.string() + ": " + std::strerror(errno));
    return fd;
}

// First start: one key, shown once (only its hash is kept). On a terminal it is printed;
// otherwise (a service manager's log, a pipe) it goes to a private file, and the output says
// where.
halvane::Expected<bool, Failure> ensureFirstKey(Store& store, const std::string& db) {
    auto keys = store.listKeys();
    if (!keys)
        return halvane::unexpected(Failure{keys.error()});
    if (!keys->empty())
        return true;
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    const auto file = firstKeyFile(db);
    int fd = -1;
    if (!terminal) {
        auto made = createPrivate(file);
        if (!made)
            return halvane::unexpected(Failure{made.error()});
        fd = *made;
    }
    auto key = store.addKey("default");
    if (!key) {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(file.c_str());
        }
        return halvane::unexpected(Failure{key.error()});
    }
    if (terminal) {
        std::cout << "halvane-server: created the API key \"default\": " << *key
                  << "\nhalvane-server: it is shown only now; `halvane-server keys add NAME` "
                     "makes more\n";
        return true;
    }
    const std::string line = *key + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written)
        return halvane::unexpected(Failure{"cannot write " + file.string()});
    std::cout << "halvane-server: created the API key \"default\" and wrote it to "
              << std::filesystem::absolute(file).string()
              << " (readable by this user only); it is shown nowhere else\n";
    return true;
}

halvane::Expected<std::unique_ptr<AccessLog>, Failure> accessLog(const Settings& s) {
    if (s.accessLog.empty())
        return std::make_unique<AccessLog>();
    auto opened = AccessLog::open(s.accessLog);
    if (!opened)
        return halvane::unexpected(Failure{opened.error()});
    return std::move(opened).value();
}

// Serves until SIGINT or SIGTERM, which a waiting thread receives (no handler runs).
void runUntilStopped(HttpServer& server, sigset_t stopSignals) {
    std::thread waiter([&server, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        server.stop();
    });
    server.run();
    // run() only returns after stop(): the waiter has already returned.
    waiter.join();
}

sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

// What serving needs, made and checked before anything listens: a wrong setting fails here.
struct Prepared {
    ApiConfig config;
    HttpServerOptions options;
    std::unique_ptr<AccessLog> requestLog;
    std::unique_ptr<Store> store;
};

halvane::Expected<Prepared, Failure> prepare(const Settings& s) {
    auto config = apiConfig(s);
    if (!config)
        return halvane::unexpected(config.error());
    auto options = httpOptions(s);
    if (!options)
        return halvane::unexpected(options.error());
    auto requestLog = accessLog(s);
    if (!requestLog)
        return halvane::unexpected(requestLog.error());
    auto store = openStore(s.db, s.workers, OpenMode::createIfMissing);
    if (!store)
        return halvane::unexpected(store.error());
    auto firstKey = ensureFirstKey(**store, s.db);
    if (!firstKey)
        return halvane::unexpected(firstKey.error());
    return Prepared{std::move(*config), std::move(*options), std::move(*requestLog),
                    std::move(*store)};
}

// The report links are built on the public URL; by default the address we listen on.
std::string publicUrlFor(const Settings& s, const boost::asio::ip::tcp::endpoint& bound, bool tls) {
    std::string url = s.publicUrl.empty() ? urlFor(bound, tls) : s.publicUrl;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// The ndt7 speed test, on its own listener and threads (server/ndt7_server.hpp); none when off.
halvane::Expected<std::unique_ptr<Ndt7Server>, Failure> startSpeedTest(
    const Settings& s, const HttpServerOptions& options) {
    if (s.speedTest.off)
        return std::unique_ptr<Ndt7Server>();
    auto started = startNdt7Server(s.speedTest, options.listen, options.tls, s.threads);
    if (!started)
        return halvane::unexpected(Failure{started.error()});
    std::cout << "halvane-server: ndt7 speed test on " << (*started)->url() << std::endl;
    return std::move(*started);
}

int serve(const Settings& s) {
    auto prepared = prepare(s);
    if (!prepared)
        return fail(prepared.error());
    Store& store = *prepared->store;
    HttpServerOptions& options = prepared->options;

    raiseDescriptorLimit();
    const sigset_t stopSignals = blockStopSignals();

    // The API needs the bound address (for its default public URL): it is made after listen(),
    // before any request can arrive.
    std::unique_ptr<Api> api;
    options.preflight = [&api](const RequestHeader& header, const boost::asio::ip::address& peer) {
        return api->preflight(header, peer);
    };
    options.accessLog = [sink = prepared->requestLog.get()](const AccessEntry& entry) {
        sink->write(entry);
    };
    const bool tls = options.tls != nullptr;
    HttpServer server(options,
                      [&api](const Request& request, const boost::asio::ip::address& peer) {
                          return api->handle(request, peer);
                      });
    auto bound = server.listen();
    if (!bound)
        return fail(bound.error());
    prepared->config.publicUrl = publicUrlFor(s, *bound, tls);
    api = std::make_unique<Api>(store, prepared->config);
    std::optional<Retention> retention;
    if (s.retentionDays > 0) {
        retention.emplace(store, s.retentionDays, [](const std::string& line) {
            std::cerr << "halvane-server: " << line << std::endl;
        });
    }
    std::cout << "halvane-server: listening on " << urlFor(*bound, tls) << " (database "
              << (store.backend() == Backend::sqlite ? "SQLite" : "PostgreSQL")
              << ", schema version " << store.schemaVersion() << ")" << std::endl;
    auto speedTest = startSpeedTest(s, options);
    if (!speedTest)
        return fail(speedTest.error());

    runUntilStopped(server, stopSignals);
    std::cout << "halvane-server: stopped" << std::endl;
    return 0;
}

int keysAdd(const std::string& db, const std::string& name) {
    auto store = openStore(db, 1, OpenMode::createIfMissing);
    if (!store)
        return fail(store.error());
    auto key = (*store)->addKey(name);
    if (!key)
        return fail(key.error());
    std::cout << *key << std::endl;
    return 0;
}

// Listing or revoking needs keys: a database that is not there is not made.
int keysList(const std::string& db) {
    auto store = openStore(db, 1, OpenMode::mustExist);
    if (!store)
        return fail(store.error());
    auto keys = (*store)->listKeys();
    if (!keys)
        return fail(keys.error());
    for (const auto& k : *keys) {
        std::cout << k.name << "\tcreated " << k.createdAt;
        if (k.revokedAt)
            std::cout << "\trevoked " << *k.revokedAt;
        std::cout << "\n";
    }
    return 0;
}

int keysRevoke(const std::string& db, const std::string& name) {
    auto store = openStore(db, 1, OpenMode::mustExist);
    if (!store)
        return fail(store.error());
    auto revoked = (*store)->revokeKey(name);
    if (!revoked)
        return fail(revoked.error());
    if (!*revoked)
        return fail("no active key named \"" + name + "\"");
    std::cout << "revoked " << name << std::endl;
    return 0;
}

void addServeOptions(CLI::App& app, Settings& s) {
    app.add_option("--listen", s.listen, "ADDRESS:PORT to listen on")->capture_default_str();
    app.add_option("--db", s.db, "sqlite:PATH or postgresql://...")->capture_default_str();
    app.add_option("--public-url", s.publicUrl, "how clients reach this server (report links)");
    app.add_option("--quality-hosts", s.qualityHosts, "JSON list of {dns_name, dns_ip}");
    app.add_option("--trusted-proxy", s.trustedProxies,
                   "CIDR whose X-Forwarded-For /ip believes (repeatable)");
    app.add_option("--tls-cert", s.tlsCert, "PEM certificate chain (HTTPS)");
    app.add_option("--tls-key", s.tlsKey, "PEM private key, unencrypted (HTTPS)");
    app.add_option("--viewer-dir", s.viewerDir, "the viewer's files");
    app.add_option("--access-log", s.accessLog,
                   "append one line per request to FILE (default: standard error)");
    app.add_option("--read-timeout", s.readTimeout, "seconds to read a whole request")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-connections", s.maxConnections, "open connections at most")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-per-address", s.maxPerAddress,
                   "open connections from one source address at most")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-buffered-mb", s.maxBufferedMiB,
                   "MiB of request bodies held at once, all requests together")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--key-rate", s.keyRate, "submissions a minute per API key (0: no limit)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--key-quota-mb", s.keyQuotaMiB, "MiB submitted a day per API key (0: no limit)")
        ->capture_default_str();
    app.add_option("--retention-days", s.retentionDays,
                   "delete reports older than N days (0: keep them)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--threads", s.threads, "network threads")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    app.add_option("--workers", s.workers, "request workers and database connections")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));
}

}  // namespace

int main(int argc, char** argv) {
    // The database, its WAL and SHM files, the key file and the access log are private.
    umask(077);
    CLI::App app{"halvane-server: the backend that Halvane scans report to"};
    app.name("halvane-server");
    app.set_version_flag("--version", "halvane-server " HALVANE_VERSION);
    app.footer("Exit status: 0 success, 1 failure, 2 usage error.");
    Settings s;
    addServeOptions(app, s);

    app.add_option("--speed-test-listen", s.speedTest.listen,
                   "ADDRESS:PORT for ndt7 speed tests (default: --listen's port + 1)");
    app.add_option("--speed-test-max", s.speedTest.maxTests, "speed tests at once at most")
        ->capture_default_str()
        ->check(CLI::Range(1, 1024));
    app.add_option("--speed-test-seconds", s.speedTest.seconds, "length of an ndt7 download")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 10.0));
    app.add_flag("--no-speed-test", s.speedTest.off, "do not serve ndt7 speed tests");

    // `keys add NAME --db ...`: the sub-commands pass options they do not know to the top.
    app.fallthrough();
    auto* keys = app.add_subcommand("keys", "manage API keys")->require_subcommand(1);
    std::string name;
    auto* add = keys->add_subcommand("add", "create a key and print it (shown once)");
    add->add_option("NAME", name)->required();
    auto* list = keys->add_subcommand("list", "names and dates of the keys");
    auto* revoke = keys->add_subcommand("revoke", "revoke a key by name");
    revoke->add_option("NAME", name)->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        return fail(std::string(error.what()) + "; see halvane-server --help", kExitUsage);
    }
    if (add->parsed())
        return keysAdd(s.db, name);
    if (list->parsed())
        return keysList(s.db);
    if (revoke->parsed())
        return keysRevoke(s.db, name);
    return serve(s);
}
