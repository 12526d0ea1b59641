#include "backup/oauth_flow.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "backup/http_client.hpp"
#include "backup/oauth_token.hpp"
#include "backup/web_encoding.hpp"
#include "theme/palette.hpp"
#include "theme/texts.hpp"

namespace qv::backup {

namespace {

std::string page(const std::string& heading, const std::string& text) {
    return std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>") + texts::APP_NAME +
           "</title></head><body style=\"font-family: 'Segoe UI', sans-serif; background: " +
           palette::BACKGROUND + "; color: " + palette::TEXT +
           ";\"><div style=\"max-width: 480px; margin: 80px auto; background: " + palette::CARD +
           "; border: 1px solid " + palette::BORDER +
           "; padding: 30px; text-align: center;\"><h2 style=\"color: " + palette::HEADING + ";\">" +
           heading + "</h2><p>" + text + "</p></div></body></html>";
}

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

// The loopback listener the browser is sent back to, and the answer it brings. The listener
// stops however the attempt ends.
class RedirectListener {
public:
    explicit RedirectListener(std::string state) : state_(std::move(state)) {
        // One request per connection and short idle limits: a browser's spare preconnected
        // socket must not hold the listener open once the answer has come.
        server_.set_keep_alive_max_count(1);
        server_.set_keep_alive_timeout(2);
        server_.set_read_timeout(2, 0);
        server_.set_write_timeout(5, 0);
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw OAuthError("Could not open a local port for the sign-in.");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is a no-op until the accept loop runs, so do not go on before it does.
        for (int i = 0; i < 2000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RedirectListener() {
        finish(false, {});  // a page still waiting for the exchange says it did not come through
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    RedirectListener(const RedirectListener&) = delete;
    RedirectListener& operator=(const RedirectListener&) = delete;

    std::string redirect_uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    // Waits for the browser's answer and returns its code. Throws OAuthError for a refusal, the
    // end of the waiting time, or an attempt cancelled meanwhile.
    std::string wait_for_code(std::chrono::milliseconds limit, const std::shared_ptr<LoginCancel>& cancel) {
        if (cancel)
            cancel->on_cancel([this] {
                std::lock_guard lock(mutex_);
                cv_.notify_all();
            });
        std::unique_lock lock(mutex_);
        const bool ended =
            cv_.wait_for(lock, limit, [&] { return done_ || (cancel && cancel->cancelled()); });
        if (cancel && cancel->cancelled()) throw LoginSuperseded();
        if (!ended) throw OAuthError("The sign-in in the browser was not completed in time.");
        if (code_.empty()) throw OAuthError(error_);
        return code_;
    }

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

    void answer(const httplib::Request& req, httplib::Response& res) {
        const std::string not_this = page(texts::PAGE_NOT_THIS_TITLE, texts::PAGE_NOT_THIS_TEXT);
        if (req.path != "/" || !req.has_param("state") || req.get_param_value("state") != state_) {
            res.status = req.path == "/" ? 400 : 404;
            res.set_content(not_this, "text/html; charset=utf-8");
            return;
        }
        std::unique_lock lock(mutex_);
        if (done_) {
            res.set_content(page(texts::PAGE_ANSWERED_TITLE, texts::PAGE_ANSWERED_TEXT),
                            "text/html; charset=utf-8");
            return;
        }
        if (req.has_param("error")) {
            error_ = printable(req.get_param_value("error"));
            res.set_content(page(texts::PAGE_DENIED_TITLE, texts::PAGE_DENIED_TEXT),
                            "text/html; charset=utf-8");
        } else if (req.has_param("code") && !req.get_param_value("code").empty()) {
            code_ = req.get_param_value("code");
            done_ = true;
            cv_.notify_all();
            cv_.wait_for(lock, EXCHANGE_WAIT, [&] { return finished_; });
            if (finished_ && signed_in_) {
                res.set_content(page(texts::PAGE_SIGNED_IN_TITLE, texts::PAGE_SIGNED_IN_TEXT),
                                "text/html; charset=utf-8");
            } else {
                res.set_content(page(texts::PAGE_FAILED_TITLE, texts::page_failed_text(html_text(failure_))),
                                "text/html; charset=utf-8");
            }
            return;
        } else {
            res.status = 400;
            res.set_content(not_this, "text/html; charset=utf-8");
            return;
        }
        done_ = true;
        cv_.notify_all();
    }

    const std::string state_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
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
    return base64url(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::string pkce_challenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

std::string authorization_url(const ClientConfig& config, const LoginOptions& options,
                              const std::string& redirect_uri, const std::string& state,
                              const std::string& verifier) {
    std::string url = config.auth_uri;
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_encode({{"response_type", "code"},
                        {"client_id", config.client_id},
                        {"redirect_uri", redirect_uri},
                        {"scope", join_scopes(options.scopes)},
                        {"state", state},
                        {"code_challenge", pkce_challenge(verifier)},
                        {"code_challenge_method", "S256"},
                        {"access_type", "offline"}});
    return url;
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

    RedirectListener listener(state);
    const std::string redirect_uri = listener.redirect_uri();
    struct Unhook {  // the listener goes before the attempt's cancel token does
        const std::shared_ptr<LoginCancel>& cancel;
        ~Unhook() {
            if (cancel) cancel->on_cancel({});
        }
    } unhook{options.cancel};

    if (options.cancel && options.cancel->cancelled()) throw LoginSuperseded();
    const std::string url = authorization_url(config, options, redirect_uri, state, verifier);
    if (!options.open_browser || !options.open_browser(url)) {
        if (!options.browser_failed) throw OAuthError("Could not open the browser.");
        options.browser_failed(url);
    }

    const std::string code = listener.wait_for_code(options.wait_limit, options.cancel);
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
