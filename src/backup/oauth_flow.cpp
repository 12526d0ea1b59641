#include "backup/oauth_flow.hpp"

#include <condition_variable>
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
           "</title></head><body style=\"font-family: 'Segoe UI', sans-serif; background: " + palette::BACKGROUND +
           "; color: " + palette::TEXT + ";\"><div style=\"max-width: 480px; margin: 80px auto; background: " +
           palette::CARD + "; border: 1px solid " + palette::BORDER +
           "; padding: 30px; text-align: center;\"><h2 style=\"color: " + palette::HEADING + ";\">" + heading +
           "</h2><p>" + text + "</p></div></body></html>";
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

struct Redirect {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::string code;
    std::string error;
};

// Stops the listener however the attempt ends.
class ListenerGuard {
public:
    ListenerGuard(httplib::Server& server, std::thread& thread) : server_(server), thread_(thread) {}
    ~ListenerGuard() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    httplib::Server& server_;
    std::thread& thread_;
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

Credentials run_installed_app_flow(const ClientConfig& config, const LoginOptions& options) {
    const std::string verifier = random_urlsafe(48);  // 64 characters, within PKCE's 43..128
    const std::string state = random_urlsafe(24);

    Redirect redirect;
    httplib::Server server;
    // One request per connection and short idle limits: a browser's spare preconnected socket
    // must not hold the listener open once the answer has come.
    server.set_keep_alive_max_count(1);
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(2, 0);
    server.set_write_timeout(5, 0);
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string not_this = page(texts::PAGE_NOT_THIS_TITLE, texts::PAGE_NOT_THIS_TEXT);
        if (req.path != "/" || !req.has_param("state") || req.get_param_value("state") != state) {
            res.status = req.path == "/" ? 400 : 404;
            res.set_content(not_this, "text/html; charset=utf-8");
            return;
        }
        std::lock_guard lock(redirect.mutex);
        if (redirect.done) {
            res.set_content(page(texts::PAGE_ANSWERED_TITLE, texts::PAGE_ANSWERED_TEXT),
                            "text/html; charset=utf-8");
            return;
        }
        if (req.has_param("error")) {
            redirect.error = printable(req.get_param_value("error"));
            res.set_content(page(texts::PAGE_DENIED_TITLE, texts::PAGE_DENIED_TEXT),
                            "text/html; charset=utf-8");
        } else if (req.has_param("code") && !req.get_param_value("code").empty()) {
            redirect.code = req.get_param_value("code");
            res.set_content(page(texts::PAGE_SIGNED_IN_TITLE, texts::PAGE_SIGNED_IN_TEXT),
                            "text/html; charset=utf-8");
        } else {
            res.status = 400;
            res.set_content(not_this, "text/html; charset=utf-8");
            return;
        }
        redirect.done = true;
        redirect.cv.notify_all();
    });

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw OAuthError("Could not open a local port for the sign-in.");
    std::thread listener([&server] { server.listen_after_bind(); });
    ListenerGuard guard(server, listener);
    // stop() is a no-op until the accept loop runs, so do not go on before it does.
    for (int i = 0; i < 2000 && !server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/";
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

    if (!options.open_browser || !options.open_browser(url)) throw OAuthError("Could not open the browser.");

    std::string code;
    {
        std::unique_lock lock(redirect.mutex);
        if (!redirect.cv.wait_for(lock, options.wait_limit, [&] { return redirect.done; }))
            throw OAuthError("The sign-in in the browser was not completed in time.");
        if (redirect.code.empty()) throw OAuthError(redirect.error);
        code = redirect.code;
    }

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

}  // namespace qv::backup
