// halvane-server: the backend the library reports to.
//   halvane-server [--listen ADDR:PORT] [--db sqlite:PATH|postgresql://...] [--public-url URL] ...
//   halvane-server keys add NAME | keys list | keys revoke NAME   [--db ...]
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <iostream>
#include <thread>

#include "server/api.hpp"
#include "server/http_server.hpp"
#include "server/ndt7_server.hpp"
#include "server/options.hpp"
#include "server/store.hpp"

namespace {

using namespace halvane::server;

struct Settings {
    std::string listen = "127.0.0.1:8080";
    std::string db = "sqlite:halvane.db";
    std::string publicUrl;
    std::string qualityHosts;
    std::vector<std::string> trustedProxies;
    std::string tlsCert;
    std::string tlsKey;
    std::string viewerDir;
    double readTimeout = 10;
    std::size_t maxConnections = 4096;
    unsigned threads = 2;
    unsigned workers = 4;
    Ndt7CommandLine speedTest;
};

int fail(const std::string& text) {
    std::cerr << "halvane-server: " << text << "\n";
    return 1;
}

// Each connection is a descriptor: allow as many as the hard limit does.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

halvane::Expected<std::unique_ptr<Store>, std::string> openStore(const std::string& db,
                                                                 std::size_t pool) {
    auto url = DatabaseUrl::parse(db);
    if (!url)
        return halvane::unexpected(url.error());
    return Store::open(*url, pool);
}

int serve(const Settings& s) {
    auto listen = parseListen(s.listen);
    if (!listen)
        return fail(listen.error());
    ApiConfig config;
    if (!s.qualityHosts.empty()) {
        auto hosts = loadQualityHosts(s.qualityHosts);
        if (!hosts)
            return fail(hosts.error());
        config.qualityHosts = *hosts;
    }
    for (const auto& text : s.trustedProxies) {
        auto range = Cidr::parse(text);
        if (!range)
            return fail("--trusted-proxy: " + range.error());
        config.trustedProxies.push_back(*range);
    }
    config.viewerDir =
        s.viewerDir.empty() ? defaultViewerDir() : std::filesystem::path(s.viewerDir);

    HttpServerOptions options;
    options.listen = *listen;
    options.ioThreads = s.threads;
    options.workers = s.workers;
    options.maxConnections = s.maxConnections;
    options.readTimeout = std::chrono::milliseconds(static_cast<long>(s.readTimeout * 1000));
    if (s.tlsCert.empty() != s.tlsKey.empty())
        return fail("--tls-cert and --tls-key go together");
    if (!s.tlsCert.empty()) {
        auto tls =
            std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        boost::system::error_code ec;
        tls->use_certificate_chain_file(s.tlsCert, ec);
        if (!ec)
            tls->use_private_key_file(s.tlsKey, boost::asio::ssl::context::pem, ec);
        if (ec)
            return fail("TLS: " + ec.message());
        options.tls = tls;
    }

    auto store = openStore(s.db, s.workers);
    if (!store)
        return fail(store.error());
    auto keys = (*store)->activeKeyCount();
    if (!keys)
        return fail(keys.error());
    auto listKeys = (*store)->listKeys();
    if (*keys == 0 && listKeys && listKeys->empty()) {
        // First start: one key, shown once (only its hash is kept).
        auto key = (*store)->addKey("default");
        if (!key)
            return fail(key.error());
        std::cout << "halvane-server: created the API key \"default\": " << *key
                  << "\nhalvane-server: it is shown only now; `halvane-server keys add NAME` "
                     "makes more\n";
    }

    raiseDescriptorLimit();
    // SIGINT and SIGTERM end the server through the waiting thread below, not a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The API needs the bound address (for its default public URL): it is made after listen(),
    // before any request can arrive.
    std::unique_ptr<Api> api;
    HttpServer server(options,
                      [&api](const Request& request, const boost::asio::ip::address& peer) {
                          return api->handle(request, peer);
                      });
    auto bound = server.listen();
    if (!bound)
        return fail(bound.error());
    // The report links are built on the public URL; by default the address we listen on.
    std::string publicUrl =
        s.publicUrl.empty() ? urlFor(*bound, options.tls != nullptr) : s.publicUrl;
    while (!publicUrl.empty() && publicUrl.back() == '/')
        publicUrl.pop_back();
    config.publicUrl = publicUrl;
    api = std::make_unique<Api>(**store, config);
    std::cout << "halvane-server: listening on " << urlFor(*bound, options.tls != nullptr)
              << " (database " << ((*store)->backend() == Backend::sqlite ? "SQLite" : "PostgreSQL")
              << ", schema version " << (*store)->schemaVersion() << ")" << std::endl;

    // The ndt7 speed test, on its own listener and threads (server/ndt7_server.hpp).
    std::unique_ptr<Ndt7Server> speedTest;
    if (!s.speedTest.off) {
        auto started = startNdt7Server(s.speedTest, *listen, options.tls, s.threads);
        if (!started)
            return fail(started.error());
        speedTest = std::move(*started);
        std::cout << "halvane-server: ndt7 speed test on " << speedTest->url() << std::endl;
    }

    std::thread waiter([&server, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        server.stop();
    });
    server.run();
    // run() only returns after stop(): the waiter has already returned.
    waiter.join();
    std::cout << "halvane-server: stopped" << std::endl;
    return 0;
}

int keysAdd(const std::string& db, const std::string& name) {
    auto store = openStore(db, 1);
    if (!store)
        return fail(store.error());
    auto key = (*store)->addKey(name);
    if (!key)
        return fail(key.error());
    std::cout << *key << std::endl;
    return 0;
}

int keysList(const std::string& db) {
    auto store = openStore(db, 1);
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
    auto store = openStore(db, 1);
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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"halvane-server: the backend that Halvane scans report to"};
    Settings s;
    app.add_option("--listen", s.listen, "ADDRESS:PORT to listen on")->capture_default_str();
    app.add_option("--db", s.db, "sqlite:PATH or postgresql://...")->capture_default_str();
    app.add_option("--public-url", s.publicUrl, "how clients reach this server (report links)");
    app.add_option("--quality-hosts", s.qualityHosts, "JSON list of {dns_name, dns_ip}");
    app.add_option("--trusted-proxy", s.trustedProxies,
                   "CIDR whose X-Forwarded-For /ip believes (repeatable)");
    app.add_option("--tls-cert", s.tlsCert, "PEM certificate chain (HTTPS)");
    app.add_option("--tls-key", s.tlsKey, "PEM private key (HTTPS)");
    app.add_option("--viewer-dir", s.viewerDir, "the viewer's files");
    app.add_option("--read-timeout", s.readTimeout, "seconds to read a whole request")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-connections", s.maxConnections, "open connections at most")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--threads", s.threads, "network threads")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    app.add_option("--workers", s.workers, "request workers and database connections")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));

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

    CLI11_PARSE(app, argc, argv);
    if (add->parsed())
        return keysAdd(s.db, name);
    if (list->parsed())
        return keysList(s.db);
    if (revoke->parsed())
        return keysRevoke(s.db, name);
    return serve(s);
}
