#include "backup/oauth_flow.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "backup/iso_time.hpp"
#include "backup/oauth_token.hpp"
#include "net/web_encoding.hpp"
#include "platform/platform.hpp"

namespace qv::backup {

namespace {

// Text as it may stand in the page's HTML.
std::string html_text(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Google's error codes are short ASCII words; anything else from the address bar is cut down
// before it reaches the status line.
std::string printable(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c >= 0x20 && c < 0x7f) out += c;
        if (out.size() >= 120) break;
    }
    return out;
}

// One HTTP request as the listener reads it: the method, the path and the query's values.
struct LoopbackRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;

    const std::string* param(const std::string& name) const {
        for (const auto& [k, v] : query)
            if (k == name) return &v;
        return nullptr;
    }
};

// The request line of a complete request head ("GET /?a=1 HTTP/1.1"); nothing when it is not one.
std::optional<LoopbackRequest> parse_request_head(const std::string& head) {
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    if (second == std::string::npos || line.compare(second + 1, 5, "HTTP/") != 0) return std::nullopt;
    LoopbackRequest req;
    req.method = line.substr(0, first);
    const std::string target = line.substr(first + 1, second - first - 1);
    const auto question = target.find('?');
    req.path = target.substr(0, question);
    if (question != std::string::npos) {
        std::string_view rest(target);
        rest.remove_prefix(question + 1);
        while (!rest.empty()) {
            const auto amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            const auto eq = pair.find('=');
            req.query.emplace_back(
                net::url_decode(pair.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : net::url_decode(pair.substr(eq + 1)));
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
    }
    return req;
}

struct LoopbackAnswer {
    int status = 200;
    std::string body;
    std::string location;  // a redirect's target
};

std::string reason_of(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        default:
            return "Error";
    }
}

// The loopback listener the browser is sent back to, and the answer it brings. Each connection
// is served on a thread of its own and must bring its whole request head within a few seconds,
// so connections that trickle in their bytes cannot keep the browser's answer waiting. Only a
// program of this user may answer the attempt: another user's code brought here would put this
// user's files into that user's Drive. The listener stops however the attempt ends.
class RedirectListener {
public:
    RedirectListener(std::string state, std::string start_key, SignInPageMaker pages)
        : state_(std::move(state)), start_key_(std::move(start_key)), pages_(std::move(pages)) {
        try {
            listener_ = platform::listen_on_loopback();
        } catch (const std::exception&) {
            throw OAuthError("Could not open a local port for the sign-in.");
        }
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~RedirectListener() {
        finish(false, {});  // a page still waiting for the exchange says it did not come through
        stopping_ = true;
        if (accept_thread_.joinable()) accept_thread_.join();
        std::list<Served> served;
        {
            std::lock_guard lock(mutex_);
            served.swap(served_);
        }
        for (auto& s : served) s.thread.join();
    }
    RedirectListener(const RedirectListener&) = delete;
    RedirectListener& operator=(const RedirectListener&) = delete;

    std::string redirect_uri() const { return origin() + "/"; }
    // The address the browser is given: a page of the listener that sends it on to Google's, so
    // the sign-in address with its state and challenge stays off the browser's command line.
    std::string start_uri() const { return origin() + START_PATH + "?k=" + start_key_; }
    void set_sign_in_address(std::string url) {
        std::lock_guard lock(mutex_);
        sign_in_address_ = std::move(url);
    }

    // Waits for the browser's answer and returns its code. Throws OAuthError for a refusal, the
    // end of the waiting time, or an attempt cancelled meanwhile.
    // `unseen` is called once when the browser has not come to the listener within
    // `unseen_after` (it was asked to open, but nothing shows that it did).
    std::string wait_for_code(std::chrono::milliseconds limit, const std::shared_ptr<LoginCancel>& cancel,
                              std::chrono::milliseconds unseen_after, const std::function<void()>& unseen) {
        if (cancel)
            cancel->on_cancel([this] {
                std::lock_guard lock(mutex_);
                cv_.notify_all();
            });
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        auto over = [&] { return done_ || (cancel && cancel->cancelled()); };
        if (unseen && unseen_after < limit &&
            !cv_.wait_for(lock, unseen_after, [&] { return over() || visited_.load(); })) {
            lock.unlock();
            unseen();
            lock.lock();
        }
        const bool ended = cv_.wait_until(lock, start + limit, over);
        if (cancel && cancel->cancelled()) throw LoginSuperseded();
        if (!ended) throw OAuthError("The sign-in in the browser was not completed in time.");
        if (code_.empty()) throw OAuthError(error_);
        return code_;
    }

    // Whether the browser has reached the listener at all (its start page or Google's answer).
    bool visited() const { return visited_.load(); }

    // How the code exchange ended, for the page the browser is still waiting for: it says
    // "Signed in" only once the tokens are in hand.
    void finish(bool signed_in, const std::string& failure) {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        signed_in_ = signed_in;
        failure_ = failure;
        cv_.notify_all();
    }

private:
    // Longer than any exchange can take: its connection and stall limits, with room to spare.
    static constexpr std::chrono::seconds EXCHANGE_WAIT{90};
    // The whole request head must be in within this time of the connection's opening.
    static constexpr std::chrono::seconds HEAD_DEADLINE{5};
    static constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
    // Connections served at once; further ones are closed as they come.
    static constexpr std::size_t MAX_CONNECTIONS = 128;
    static constexpr int ACCEPT_POLL_MS = 50;
    static constexpr int SEND_LIMIT_MS = 5000;
    static constexpr const char* START_PATH = "/start";

    struct Served {
        std::thread thread;
        bool ended = false;
    };

    std::string page(SignInPage which, const std::string& detail = {}) const {
        return pages_ ? pages_(which, detail) : std::string();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(listener_->port()); }

    void accept_loop() {
        while (!stopping_) {
            std::unique_ptr<platform::LoopbackConnection> connection = listener_->accept(ACCEPT_POLL_MS);
            std::list<Served> ended;
            std::lock_guard lock(mutex_);
            for (auto it = served_.begin(); it != served_.end();) {
                auto next = std::next(it);
                if (it->ended) ended.splice(ended.end(), served_, it);
                it = next;
            }
            for (auto& e : ended) e.thread.join();  // already past their last step
            if (!connection || served_.size() >= MAX_CONNECTIONS) continue;
            served_.emplace_back();
            auto slot = std::prev(served_.end());
            slot->thread = std::thread([this, slot, c = std::move(connection)]() mutable {
                serve(*c);
                c.reset();
                std::lock_guard done(mutex_);
                slot->ended = true;
            });
        }
    }

    // The request head, read until its blank line within HEAD_DEADLINE; nothing when it does
    // not come whole in time.
    std::optional<std::string> read_head(platform::LoopbackConnection& c) {
        const auto deadline = std::chrono::steady_clock::now() + HEAD_DEADLINE;
        std::string head;
        char buffer[2048];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || stopping_ || head.size() > MAX_HEAD_BYTES) return std::nullopt;
            const long n =
                c.receive(buffer, sizeof buffer, static_cast<int>(std::min<long long>(left.count(), 200)));
            if (n == 0) return std::nullopt;
            if (n > 0) head.append(buffer, static_cast<std::size_t>(n));
        }
        return head;
    }

    void serve(platform::LoopbackConnection& c) {
        const std::optional<std::string> head = read_head(c);
        if (!head) return;
        const std::optional<LoopbackRequest> req = parse_request_head(*head);
        LoopbackAnswer a;
        if (!req) {
            a = {400, page(SignInPage::not_this), {}};
        } else if (!c.peer_is_this_user()) {
            // Answered without touching the attempt: the user's own browser may still come.
            a = {403, page(SignInPage::other_user), {}};
        } else if (req->method != "GET") {
            a = {405, page(SignInPage::not_this), {}};
        } else {
            a = answer(*req);
        }
        std::string out =
            "HTTP/1.1 " + std::to_string(a.status) + " " + reason_of(a.status) +
            "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(a.body.size()) +
            "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n";
        if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
        out += "\r\n" + a.body;
        c.send_all(out, SEND_LIMIT_MS);
    }

    LoopbackAnswer answer(const LoopbackRequest& req) {
        const std::string not_this = page(SignInPage::not_this);
        if (req.path == START_PATH) {
            const std::string* key = req.param("k");
            std::lock_guard lock(mutex_);
            if (!key || *key != start_key_ || sign_in_address_.empty()) return {404, not_this, {}};
            visited_ = true;
            cv_.notify_all();
            return {302, page(SignInPage::start, html_text(sign_in_address_)), sign_in_address_};
        }
        const std::string* state = req.param("state");
        if (req.path != "/" || !state || *state != state_) return {req.path == "/" ? 400 : 404, not_this, {}};
        visited_ = true;
        std::unique_lock lock(mutex_);
        if (done_) return {200, page(SignInPage::answered), {}};
        const std::string* code = req.param("code");
        if (const std::string* error = req.param("error")) {
            error_ = refusal_text(*error);
            done_ = true;
            cv_.notify_all();
            return {200, page(SignInPage::denied), {}};
        }
        if (!code || code->empty()) return {400, not_this, {}};
        code_ = *code;
        done_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, EXCHANGE_WAIT, [&] { return finished_; });
        if (finished_ && signed_in_) return {200, page(SignInPage::signed_in), {}};
        return {200, page(SignInPage::failed, html_text(failure_)), {}};
    }

    // What the status line says of a refusal in the browser: Deny in plain words, any other of
    // Google's codes as it came.
    static std::string refusal_text(const std::string& error) {
        if (error == "access_denied") return "Access was not allowed in the browser.";
        return printable(error);
    }

    const std::string state_;
    const std::string start_key_;
    const SignInPageMaker pages_;
    std::unique_ptr<platform::LoopbackListener> listener_;
    std::thread accept_thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> visited_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::list<Served> served_;
    std::string sign_in_address_;
    bool done_ = false;
    std::string code_;
    std::string error_;
    bool finished_ = false;
    bool signed_in_ = false;
    std::string failure_;
};

std::string join_scopes(const std::vector<std::string>& scopes) {
    std::string out;
    for (const auto& s : scopes) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

}  // namespace

std::string random_urlsafe(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
        throw OAuthError("The system's random source failed.");
    return net::base64url(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::string pkce_challenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return net::base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

std::string authorization_url(const ClientConfig& config, const LoginOptions& options,
                              const std::string& redirect_uri, const std::string& state,
                              const std::string& verifier) {
    std::string url = config.auth_uri;
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += net::form_encode({{"response_type", "code"},
                             {"client_id", config.client_id},
                             {"redirect_uri", redirect_uri},
                             {"scope", join_scopes(options.scopes)},
                             {"state", state},
                             {"code_challenge", pkce_challenge(verifier)},
                             {"code_challenge_method", "S256"},
                             {"access_type", "offline"}});
    return url;
}

// Whether the granted scopes (space-separated) hold every one that was asked for.
bool grants_drive(const std::string& granted, const std::vector<std::string>& asked) {
    std::vector<std::string> have;
    for (std::size_t start = 0; start < granted.size();) {
        auto end = granted.find(' ', start);
        if (end == std::string::npos) end = granted.size();
        if (end > start) have.push_back(granted.substr(start, end - start));
        start = end + 1;
    }
    return std::all_of(asked.begin(), asked.end(), [&](const std::string& s) {
        return std::find(have.begin(), have.end(), s) != have.end();
    });
}

// The code for tokens, with the verifier that proves this program asked for it.
Credentials exchange_code(const ClientConfig& config, const LoginOptions& options, const std::string& code,
                          const std::string& redirect_uri, const std::string& verifier) {
    std::vector<std::pair<std::string, std::string>> form{
        {"grant_type", "authorization_code"}, {"code", code}, {"client_id", config.client_id}};
    if (!config.client_secret.empty()) form.emplace_back("client_secret", config.client_secret);
    form.emplace_back("redirect_uri", redirect_uri);
    form.emplace_back("code_verifier", verifier);
    const auto issued_at = std::chrono::system_clock::now();
    TokenGrant grant = request_token(config.token_uri, form);
    // Google's consent lets the person untick a scope: without Drive's, every run would fail.
    if (grant.scope && !grants_drive(*grant.scope, options.scopes))
        throw OAuthError(
            "Drive access was not allowed. Connect again and allow access to the files this app creates.",
            OAuthError::Cause::scope_withheld);

    Credentials creds;
    creds.token = grant.access_token;
    creds.refresh_token = grant.refresh_token;
    creds.token_uri = config.token_uri;
    creds.client_id = config.client_id;
    creds.client_secret = config.client_secret;
    creds.scopes = options.scopes;
    if (grant.expires_in) creds.expiry = expiry_after(issued_at, *grant.expires_in);
    return creds;
}

}  // namespace

void LoginCancel::cancel() {
    // Woken under our lock, so the attempt cannot unhook (and go) while it is being woken.
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (wake_) wake_();
}

bool LoginCancel::cancelled() const {
    return cancelled_.load();
}

void LoginCancel::on_cancel(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

LoginCancel::~LoginCancel() = default;

Credentials run_installed_app_flow(const ClientConfig& config, const LoginOptions& options) {
    const std::string verifier = random_urlsafe(48);  // 64 characters, within PKCE's 43..128
    const std::string state = random_urlsafe(24);

    RedirectListener listener(state, random_urlsafe(18), options.pages);
    const std::string redirect_uri = listener.redirect_uri();
    struct Unhook {  // the listener goes before the attempt's cancel token does
        const std::shared_ptr<LoginCancel>& cancel;
        ~Unhook() {
            if (cancel) cancel->on_cancel({});
        }
    } unhook{options.cancel};

    if (options.cancel && options.cancel->cancelled()) throw LoginSuperseded();
    listener.set_sign_in_address(authorization_url(config, options, redirect_uri, state, verifier));
    const std::string url = listener.start_uri();
    std::function<void()> unseen;
    if (!options.open_browser || !options.open_browser(url)) {
        if (!options.browser_failed) throw OAuthError("Could not open the browser.");
        options.browser_failed(url);
    } else if (options.browser_failed) {
        // An opener that reports success may still show nothing (a text browser, a broken
        // default): the address is then offered as if no browser had been there.
        unseen = [&] { options.browser_failed(url); };
    }

    const std::string code =
        listener.wait_for_code(options.wait_limit, options.cancel, options.browser_unseen_after, unseen);
    try {
        Credentials creds = exchange_code(config, options, code, redirect_uri, verifier);
        listener.finish(true, {});
        return creds;
    } catch (const std::exception& e) {
        listener.finish(false, e.what());
        throw;
    }
}

}  // namespace qv::backup
