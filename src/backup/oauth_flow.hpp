#pragma once

// OAuth 2.0 for installed applications: the browser signs in at Google and is sent back to a
// listener on a loopback port that the OS chooses; the code it brings is exchanged (with PKCE)
// for the grant.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/client_config.hpp"
#include "backup/credentials.hpp"
#include "backup/oauth_token.hpp"

namespace qv::backup {

// How long the listener waits for the browser to come back before the attempt fails.
inline constexpr std::chrono::minutes LOGIN_WAIT_LIMIT{5};
// How long an opened browser has to show up at the listener before the address is offered.
inline constexpr std::chrono::seconds BROWSER_UNSEEN_AFTER{10};

// Lets another thread end an attempt that is still waiting for the browser: a new Connect
// press supersedes the earlier attempt. Shared between the attempt and whoever may end it.
class LoginCancel {
public:
    ~LoginCancel();
    void cancel();
    bool cancelled() const;
    // For the attempt: called (on the cancelling thread) when cancel() comes; empty to unhook.
    void on_cancel(std::function<void()> wake);

private:
    std::mutex mutex_;
    std::atomic<bool> cancelled_{false};
    std::function<void()> wake_;
};

// A cancelled attempt ends with this; it is no failure to show.
class LoginSuperseded : public OAuthError {
public:
    LoginSuperseded() : OAuthError("The sign-in was replaced by a newer one.") {}
};

// The pages the sign-in's listener answers the browser with, by what the browser came with.
enum class SignInPage {
    not_this,    // a request of no sign-in under way, or not a request at all
    other_user,  // from a program of another user of this computer
    start,       // the start page, on its way to Google's consent
    answered,    // Google's answer came already
    denied,      // access was refused at Google
    signed_in,   // the tokens are in hand
    failed,      // Google's answer could not be traded for the tokens
};

// A whole HTML page of the sign-in. `detail` is HTML text already: for `start` the address of
// Google's consent (to stand in a link), for `failed` what went wrong, empty otherwise. Called
// on the listener's threads, several at once.
using SignInPageMaker = std::function<std::string(SignInPage page, const std::string& detail)>;

struct LoginOptions {
    // The browser's pages, in the program's words and looks; none: the answers have no body.
    SignInPageMaker pages;
    // Opens the sign-in's address in the user's browser; false when it could not. The address is
    // the listener's start page, which sends the browser on to Google's consent.
    std::function<bool(const std::string& url)> open_browser;
    // When the browser could not be opened: told the address, so the user can open it by hand,
    // and the wait for the browser's answer goes on. Empty: the attempt fails at once.
    std::function<void(const std::string& url)> browser_failed;
    // When the browser was opened but has not fetched the sign-in's start page this long after,
    // browser_failed is called as if it could not be opened, and the wait goes on.
    std::chrono::milliseconds browser_unseen_after = BROWSER_UNSEEN_AFTER;
    std::vector<std::string> scopes = SCOPES;
    std::chrono::milliseconds wait_limit = LOGIN_WAIT_LIMIT;
    // Ends the attempt early (its listener closed) when cancelled; none: it cannot be.
    std::shared_ptr<LoginCancel> cancel;
};

// Runs the whole attempt and returns the record to keep. Throws OAuthError: a refused consent
// carries Google's error code ("access_denied"), a failed exchange Google's error.
Credentials run_installed_app_flow(const ClientConfig& config, const LoginOptions& options);

// Helpers of the flow, exposed for tests.
std::string random_urlsafe(std::size_t bytes);            // base64url of random bytes, no padding
std::string pkce_challenge(const std::string& verifier);  // base64url(SHA-256(verifier))

}  // namespace qv::backup
