#include "halvane/clients/http_client.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

#include "halvane/clients/detail/curl_library.hpp"
#include "halvane/clients/detail/http_parsing.hpp"
#include "halvane/clients/detail/trust_store.hpp"
#include "halvane/platform/main_queue.hpp"

namespace halvane {
namespace {

constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
constexpr long kMaxRedirects = 10;
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kUserAgent = "Halvane/1.0";
constexpr auto kDefaultSessionTimeout = std::chrono::seconds(60);

std::atomic<std::uint64_t> nextRequestId{1};

std::string_view methodName(HttpMethod method) {
    switch (method) {
        case HttpMethod::get:
            return "GET";
        case HttpMethod::head:
            return "HEAD";
        case HttpMethod::post:
            return "POST";
    }
    return "GET";
}

HttpResult failure(HttpErrorCode code, std::string message) {
    HttpResult result;
    result.error = HttpError{code, std::move(message)};
    return result;
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Header lines are built from these; a line break would let a caller's value inject headers.
bool validHeader(const std::string& name, const std::string& value) {
    auto badName = [](unsigned char c) { return c <= 0x20 || c == ':' || c == 0x7f; };
    auto badValue = [](unsigned char c) { return c == '\r' || c == '\n' || c == 0; };
    return !name.empty() && std::none_of(name.begin(), name.end(), badName) &&
           std::none_of(value.begin(), value.end(), badValue);
}

HttpErrorCode mapCurlError(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorCode::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpErrorCode::cannotResolveHost;
        case CURLE_COULDNT_CONNECT:
            return HttpErrorCode::cannotConnect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return HttpErrorCode::tls;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpErrorCode::unsupportedScheme;
        case CURLE_URL_MALFORMAT:
            return HttpErrorCode::invalidUrl;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpErrorCode::bodyTooLarge;
        default:
            return HttpErrorCode::transport;
    }
}

}  // namespace

namespace detail {

// What a session shares with its transfers on the worker and its completions on the main queue;
// it outlives the session object while any of those still refer to it.
struct HttpSessionState {
    struct Pending {
        HttpSession::Completion completion;
        std::string what;  // "GET http://...", for messages
        bool cancelled = false;
    };
    std::chrono::milliseconds requestTimeout{0};
    std::string caBundle;
    std::mutex mutex;  // guards pending
    std::map<std::uint64_t, Pending> pending;
    // Held while a completion runs; the session's destructor takes it when called off the main
    // queue, so that no completion is still running once the destructor returns.
    std::mutex deliveryMutex;
};

}  // namespace detail

namespace {

using detail::checkUrl;
using detail::HttpSessionState;
using detail::parseHeaderLine;
using detail::printable;

// Runs on the main queue. A request completes only while it is still pending: this is what makes
// a completion run exactly once, whoever (worker, cancel) posted it first, and never after the
// session was destroyed.
void deliver(const std::shared_ptr<HttpSessionState>& state, std::uint64_t id, HttpResult result) {
    std::lock_guard delivering(state->deliveryMutex);
    HttpSession::Completion completion;
    {
        std::lock_guard lock(state->mutex);
        auto it = state->pending.find(id);
        if (it == state->pending.end())
            return;
        if (it->second.cancelled)
            result = failure(HttpErrorCode::cancelled, it->second.what + ": cancelled");
        completion = std::move(it->second.completion);
        state->pending.erase(it);
    }
    if (completion)
        completion(std::move(result));
}

// One request on its way through curl; touched only by the worker thread once queued.
struct Transfer {
    std::shared_ptr<HttpSessionState> session;
    std::uint64_t id = 0;
    // Whose main-queue task asked (MainQueue::currentOwner): the completion runs as its task.
    std::uint64_t owner = 0;
    HttpRequest request;
    std::string what;
    std::chrono::milliseconds timeout{0};
    std::string caBundle;
    TrustStore trust;  // what useTrustStore gives the connection's TLS context (with caBundle)

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string body;
    std::vector<std::pair<std::string, std::string>> responseHeaders;
    bool bodyTooLarge = false;
    std::size_t maxBody = kMaxBodyBytes;
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // Handles exist only once libcurl is loaded.
    ~Transfer() {
        if (easy == nullptr && headerList == nullptr)
            return;
        const detail::CurlLibrary* curl = detail::curlLibrary().value();
        if (easy != nullptr)
            curl->easy_cleanup(easy);
        curl->slist_free_all(headerList);
    }

    bool stillWanted() const {
        std::lock_guard lock(session->mutex);
        auto it = session->pending.find(id);
        return it != session->pending.end() && !it->second.cancelled;
    }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    if (transfer->body.size() + length > transfer->maxBody) {
        transfer->bodyTooLarge = true;
        return 0;  // anything but `length` ends the transfer with CURLE_WRITE_ERROR
    }
    transfer->body.append(data, length);
    return length;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    // Each response (redirects, 1xx) starts with a status line: keep only the final one's headers.
    if (line.starts_with("HTTP/")) {
        transfer->responseHeaders.clear();
        return length;
    }
    if (auto header = parseHeaderLine(line))
        transfer->responseHeaders.push_back(std::move(*header));
    return length;
}

// The shared curl multi handle and the one thread that drives it. Sessions hand it transfers and
// cancellations through a command list; every curl call on easy or multi handles happens on its
// thread.
class CurlEngine {
  public:
    static CurlEngine& instance();

    void add(std::unique_ptr<Transfer> transfer) {
        std::optional<std::string> unavailable;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            unavailable = startLocked();
            if (!unavailable) {
                commands_.push_back(Command{std::move(transfer), {}});
                curl_->multi_wakeup(multi_);
                return;
            }
        }
        finish(*transfer, failure(HttpErrorCode::transport, transfer->what + ": " + *unavailable));
    }

    void abort(std::vector<std::uint64_t> ids) {
        std::lock_guard lock(mutex_);
        // Not started: no transfer was ever handed over.
        if (stopping_ || curl_ == nullptr)
            return;
        commands_.push_back(Command{nullptr, std::move(ids)});
        curl_->multi_wakeup(multi_);
    }

    // Posts to the main queue unless the process is shutting down: the main queue may be torn
    // down right after us and must not receive work then.
    void postToMain(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        if (!stopping_)
            MainQueue::post(std::move(fn));
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void shutdown() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            stopping_ = true;
            if (curl_ != nullptr)
                curl_->multi_wakeup(multi_);
        }
        if (thread_.joinable())
            thread_.join();
    }

  private:
    struct Command {
        std::unique_ptr<Transfer> add;
        std::vector<std::uint64_t> abort;
    };

    CurlEngine() {
        // The main queue's loop is a function-local static too; touching it first makes it outlive
        // the exit guard below, so the worker is gone before the loop is.
        MainQueue::context();
    }

    // libcurl and the worker start with the first transfer; the error when libcurl cannot be
    // loaded.
    std::optional<std::string> startLocked() {
        if (curl_ != nullptr)
            return std::nullopt;
        auto curl = detail::curlLibrary();
        if (!curl)
            return curl.error();
        CURLM* multi = curl.value()->multi_init();
        if (multi == nullptr)
            return std::string("cannot start libcurl");
        curl_ = curl.value();
        multi_ = multi;
        thread_ = std::thread([this] { run(); });
        return std::nullopt;
    }

    void run() {
        for (;;) {
            std::vector<Command> commands;
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    break;
                commands.swap(commands_);
            }
            for (auto& command : commands) {
                if (command.add)
                    start(std::move(command.add));
                else
                    cancel(command.abort);
            }
            int running = 0;
            curl_->multi_perform(multi_, &running);
            collectFinished();
            // curl_multi_wakeup ends this wait early, also when it came before the wait began.
            curl_->multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        for (auto& [id, transfer] : transfers_)
            curl_->multi_remove_handle(multi_, transfer->easy);
        transfers_.clear();
        curl_->multi_cleanup(multi_);
        multi_ = nullptr;
    }

    void start(std::unique_ptr<Transfer> transfer) {
        // Cancelled or its session destroyed before it reached us.
        if (!transfer->stillWanted())
            return;
        if (auto error = configure(*transfer)) {
            finish(*transfer, failure(error->code, std::move(error->message)));
            return;
        }
        if (curl_->multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
            finish(*transfer, failure(HttpErrorCode::transport,
                                      transfer->what + ": cannot start the transfer"));
            return;
        }
        std::uint64_t id = transfer->id;
        transfers_.emplace(id, std::move(transfer));
    }

    void cancel(const std::vector<std::uint64_t>& ids) {
        for (auto id : ids) {
            auto it = transfers_.find(id);
            if (it == transfers_.end())
                continue;
            curl_->multi_remove_handle(multi_, it->second->easy);
            transfers_.erase(it);
        }
    }

    void collectFinished() {
        int left = 0;
        while (CURLMsg* message = curl_->multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL* easy = message->easy_handle;
            CURLcode code = message->data.result;
            char* raw = nullptr;
            curl_->easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
            curl_->multi_remove_handle(multi_, easy);
            auto it = transfers_.find(reinterpret_cast<Transfer*>(raw)->id);
            if (it == transfers_.end())
                continue;
            std::unique_ptr<Transfer> transfer = std::move(it->second);
            transfers_.erase(it);
            finish(*transfer, outcome(*transfer, code));
        }
    }

    void finish(Transfer& transfer, HttpResult result) {
        postToMain([session = transfer.session, id = transfer.id, owner = transfer.owner,
                    result = std::move(result)]() mutable {
            MainQueue::runOwned(owner, [&] { deliver(session, id, std::move(result)); });
        });
    }

    std::optional<HttpError> configure(Transfer& t) {
        t.easy = curl_->easy_init();
        if (t.easy == nullptr)
            return HttpError{HttpErrorCode::transport, t.what + ": out of memory"};
        CURL* e = t.easy;
        const HttpRequest& r = t.request;
        curl_->easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_->easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_->easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer.data());
        curl_->easy_setopt(e, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
        curl_->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
        curl_->easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
        curl_->easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_->easy_setopt(e, CURLOPT_TIMEOUT_MS,
                           static_cast<long>(std::max<std::int64_t>(1, t.timeout.count())));
        curl_->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_->easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
        curl_->easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
        curl_->easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_->easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_->easy_setopt(e, CURLOPT_HEADERDATA, &t);

        bool callerSetContentType = false;
        for (const auto& [name, value] : r.headers) {
            if (!validHeader(name, value)) {
                return HttpError{HttpErrorCode::transport,
                                 fmt::format("{}: invalid header \"{}\"", t.what, printable(name))};
            }
            callerSetContentType = callerSetContentType || lowercase(name) == "content-type";
            // "Name;" is curl's way of sending a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.headerList = curl_->slist_append(t.headerList, line.c_str());
        }

        switch (r.method) {
            case HttpMethod::get:
                curl_->easy_setopt(e, CURLOPT_HTTPGET, 1L);
                break;
            case HttpMethod::head:
                curl_->easy_setopt(e, CURLOPT_NOBODY, 1L);
                break;
            case HttpMethod::post:
                curl_->easy_setopt(e, CURLOPT_POST, 1L);
                curl_->easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
                curl_->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(r.body.size()));
                // The body goes at once; no waiting for "100 Continue". And no form content type
                // that the caller did not ask for ("Name:" removes curl's own header).
                t.headerList = curl_->slist_append(t.headerList, "Expect:");
                if (!callerSetContentType)
                    t.headerList = curl_->slist_append(t.headerList, "Content-Type:");
                break;
        }
        // A HEAD answer announces the size of a body it does not send; no cap applies to it.
        if (r.method != HttpMethod::head)
            curl_->easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.maxBody));
        if (t.headerList != nullptr)
            curl_->easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);

        if (!t.caBundle.empty()) {
            auto store = sharedTrustStore(t.caBundle);
            if (!store)
                return HttpError{HttpErrorCode::tls, t.what + ": " + store.error()};
            // curl's CA file option would replace the system's certificates, and a PEM blob is
            // parsed again for every connection; the shared store has both, parsed once. The
            // file is still named, so that a connection is only reused by requests that trust
            // the same certificates.
            t.trust = std::move(store.value());
            curl_->easy_setopt(e, CURLOPT_CAINFO, t.caBundle.c_str());
            if (curl_->easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &useTrustStore) != CURLE_OK)
                return HttpError{HttpErrorCode::tls,
                                 t.what + ": this libcurl cannot trust an extra CA bundle"};
            curl_->easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.trust.get());
        }
        return std::nullopt;
    }

    static CURLcode useTrustStore(CURL*, void* sslContext, void* store) {
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
        return CURLE_OK;
    }

    HttpResult outcome(Transfer& t, CURLcode code) {
        if (code != CURLE_OK) {
            if (code == CURLE_WRITE_ERROR && t.bodyTooLarge)
                code = CURLE_FILESIZE_EXCEEDED;
            if (code == CURLE_FILESIZE_EXCEEDED) {
                return failure(HttpErrorCode::bodyTooLarge,
                               fmt::format("{}: body larger than {} bytes", t.what, t.maxBody));
            }
            std::string detail = t.errorBuffer[0] != 0 ? std::string(t.errorBuffer.data())
                                                       : std::string(curl_->easy_strerror(code));
            return failure(mapCurlError(code), t.what + ": " + printable(detail));
        }
        long status = 0;
        curl_->easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        HttpResult result;
        result.response = HttpResponse{status, std::move(t.responseHeaders)};
        result.body = std::move(t.body);
        if (t.request.validate && (status < 200 || status > 299)) {
            result.error = HttpError{HttpErrorCode::statusUnacceptable,
                                     fmt::format("{}: unacceptable status {}", t.what, status)};
        } else if (t.request.requireBody && result.body->empty() && status != 204 &&
                   status != 205 && t.request.method != HttpMethod::head) {
            result.error = HttpError{HttpErrorCode::emptyBody,
                                     fmt::format("{}: empty body (status {})", t.what, status)};
        }
        return result;
    }

    std::mutex mutex_;  // guards commands_ and stopping_
    std::vector<Command> commands_;
    bool stopping_ = false;
    const detail::CurlLibrary* curl_ = nullptr;  // set once, with multi_ and thread_
    CURLM* multi_ = nullptr;
    std::thread thread_;
    // Worker thread only:
    std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
};

// Stops the worker at exit, before the main queue's loop is destroyed.
struct EngineExitGuard {
    CurlEngine* engine;
    ~EngineExitGuard() { engine->shutdown(); }
};

CurlEngine& CurlEngine::instance() {
    // Never destroyed: a session owned by some other static may be destroyed after this point in
    // exit, and must find the engine (stopped) rather than freed memory.
    static CurlEngine* const engine = new CurlEngine();
    static const EngineExitGuard guard{engine};
    return *engine;
}

}  // namespace

HttpSession::HttpSession(std::chrono::milliseconds requestTimeout, std::string caBundle)
    : state_(std::make_shared<HttpSessionState>()) {
    state_->requestTimeout = requestTimeout;
    state_->caBundle = std::move(caBundle);
    CurlEngine::instance();
}

HttpSession::~HttpSession() {
    CurlEngine& engine = CurlEngine::instance();
    std::map<std::uint64_t, HttpSessionState::Pending> dropped;
    {
        // On the main queue no completion can be running concurrently (and one that is running
        // may be what destroys us); elsewhere, wait for a running one to return.
        std::unique_lock delivering(state_->deliveryMutex, std::defer_lock);
        if (!engine.stopping() && !MainQueue::isCurrent())
            delivering.lock();
        std::lock_guard lock(state_->mutex);
        dropped.swap(state_->pending);
    }
    std::vector<std::uint64_t> ids;
    for (const auto& entry : dropped)
        ids.push_back(entry.first);
    if (!ids.empty())
        engine.abort(std::move(ids));
    // `dropped` (and whatever its completions hold) goes here, outside the locks.
}

HttpSession& HttpSession::defaultSession() {
    static HttpSession session(kDefaultSessionTimeout);
    return session;
}

std::uint64_t HttpSession::request(HttpRequest request, Completion completion) {
    CurlEngine& engine = CurlEngine::instance();
    std::uint64_t id = nextRequestId.fetch_add(1);
    std::string what = fmt::format("{} {}", methodName(request.method), printable(request.url));
    {
        std::lock_guard lock(state_->mutex);
        state_->pending.emplace(id, HttpSessionState::Pending{std::move(completion), what, false});
    }
    if (auto error = checkUrl(request.url)) {
        engine.postToMain([state = state_, id, error = std::move(*error)]() mutable {
            deliver(state, id, failure(error.code, std::move(error.message)));
        });
        return id;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->session = state_;
    transfer->id = id;
    transfer->owner = MainQueue::currentOwner();
    transfer->what = std::move(what);
    transfer->timeout = request.timeout.value_or(state_->requestTimeout);
    transfer->caBundle = state_->caBundle;
    transfer->maxBody = std::min(kMaxBodyBytes, request.maxBodyBytes.value_or(kMaxBodyBytes));
    transfer->request = std::move(request);
    engine.add(std::move(transfer));
    return id;
}

void HttpSession::cancelAllRequests() {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, pending] : state_->pending) {
            if (!pending.cancelled) {
                pending.cancelled = true;
                ids.push_back(id);
            }
        }
    }
    if (ids.empty())
        return;
    CurlEngine& engine = CurlEngine::instance();
    for (auto id : ids)
        engine.postToMain([state = state_, id] { deliver(state, id, HttpResult{}); });
    engine.abort(std::move(ids));
}

std::string_view describe(HttpErrorCode code) {
    switch (code) {
        case HttpErrorCode::invalidUrl:
            return "invalidUrl";
        case HttpErrorCode::unsupportedScheme:
            return "unsupportedScheme";
        case HttpErrorCode::cancelled:
            return "cancelled";
        case HttpErrorCode::timedOut:
            return "timedOut";
        case HttpErrorCode::cannotResolveHost:
            return "cannotResolveHost";
        case HttpErrorCode::cannotConnect:
            return "cannotConnect";
        case HttpErrorCode::tls:
            return "tls";
        case HttpErrorCode::bodyTooLarge:
            return "bodyTooLarge";
        case HttpErrorCode::statusUnacceptable:
            return "statusUnacceptable";
        case HttpErrorCode::emptyBody:
            return "emptyBody";
        case HttpErrorCode::transport:
            return "transport";
    }
    return "unknown";
}

}  // namespace halvane
