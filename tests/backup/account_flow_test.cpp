// The connection flow against the Google emulator, with a test browser in place of a person.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/account_test_browser.hpp"
#include "backup/client_config.hpp"
#include "backup/credentials.hpp"
#include "backup/oauth_flow.hpp"
#include "backup/oauth_token.hpp"
#include "control/sign_in_pages.hpp"
#include "support/google_emulator/google_emulator.hpp"
#include "support/test_support.hpp"

using namespace qv::backup;
using qv::test::TestBrowser;

namespace {

class FlowTest : public ::testing::Test {
protected:
    explicit FlowTest(qv::emu::EmulatorOptions opts = {}) : emulator(opts) {}

    Credentials connect(TestBrowser& browser, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        LoginOptions options;
        options.pages = qv::control::sign_in_page;
        options.open_browser = [&](const std::string& url) { return browser.open(url); };
        options.wait_limit = limit;
        return run_installed_app_flow(parse_client_config(emulator.client_secrets_json()), options);
    }

    // The failure's text, checked to give nothing secret away.
    std::string failure(TestBrowser& browser, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        try {
            connect(browser, limit);
        } catch (const OAuthError& e) {
            std::string msg = e.what();
            EXPECT_EQ(msg.find(emulator.options().client_secret), std::string::npos) << msg;
            EXPECT_EQ(msg.find("4/emu-"), std::string::npos) << msg;  // an authorisation code
            return msg;
        }
        ADD_FAILURE() << "the connection did not fail";
        return {};
    }

    qv::emu::GoogleEmulator emulator;
};

class ConsentPageFlowTest : public FlowTest {
protected:
    static qv::emu::EmulatorOptions by_hand() {
        qv::emu::EmulatorOptions o;
        o.auto_approve = false;
        return o;
    }
    ConsentPageFlowTest() : FlowTest(by_hand()) {}
};

// A TLS-inspecting proxy, or any server whose certificate no authority of this computer signed,
// is named as such: to the user it is not the same as no network at all.
TEST(TokenEndpointTest, ACertificateThisComputerDoesNotTrustIsNamedAsSuch) {
    qv::test::TempDir tmp;
    const std::string cert = (tmp.path() / "front.crt").string();
    const std::string key = (tmp.path() / "front.key").string();
    const std::string make =
        "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    httplib::SSLServer server(cert.c_str(), key.c_str());
    server.Post("/token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"access_token": "a", "expires_in": 3600})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
        request_token("https://127.0.0.1:" + std::to_string(port) + "/token", {});
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const OAuthError& e) {
        EXPECT_EQ(e.cause(), OAuthError::Cause::untrusted_certificate);
        EXPECT_STREQ(e.what(),
                     "The sign-in service's certificate is not trusted by this computer (a proxy or security "
                     "program may be inspecting secure connections).");
    }
    server.stop();
    t.join();
}

}  // namespace

TEST_F(FlowTest, GrantHoldsWhatARunNeedsAndTheBrowserIsSentBack) {
    TestBrowser browser;
    const auto before = std::chrono::system_clock::now();
    Credentials c = connect(browser);
    browser.join();

    ASSERT_EQ(browser.opened().size(), 1u);
    const std::string url = browser.opened()[0];
    EXPECT_EQ(url.rfind(emulator.auth_uri() + "?", 0), 0u) << url;
    for (const char* part : {"code_challenge_method=S256", "access_type=offline", "response_type=code",
                             "redirect_uri=http%3A%2F%2F127.0.0.1%3A",
                             "scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file"})
        EXPECT_NE(url.find(part), std::string::npos) << part;

    EXPECT_FALSE(c.token.empty());
    ASSERT_TRUE(c.refresh_token.has_value());
    EXPECT_EQ(c.token_uri, emulator.token_uri());
    EXPECT_EQ(c.client_id, emulator.options().client_id);
    EXPECT_EQ(c.client_secret, emulator.options().client_secret);
    EXPECT_EQ(c.scopes, SCOPES);
    ASSERT_TRUE(c.expiry.has_value());
    EXPECT_GT(*c.expiry, before + std::chrono::minutes(59));
    EXPECT_TRUE(c.valid());

    auto visits = browser.visits();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].status, 200);
    EXPECT_NE(visits[0].body.find("Signed in"), std::string::npos);
    EXPECT_NE(visits[0].body.find("go back to QV Norvane"), std::string::npos);
}

TEST_F(FlowTest, EachAttemptHasItsOwnStateAndVerifier) {
    TestBrowser a, b;
    connect(a);
    connect(b);
    auto param = [](const std::string& url, const std::string& name) {
        auto at = url.find("&" + name + "=");
        return url.substr(at, url.find('&', at + 1) - at);
    };
    EXPECT_NE(param(a.opened()[0], "state"), param(b.opened()[0], "state"));
    EXPECT_NE(param(a.opened()[0], "code_challenge"), param(b.opened()[0], "code_challenge"));
}

TEST(PkceTest, ChallengeIsTheBase64UrlOfTheVerifiersSha256) {
    // RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const std::string v = random_urlsafe(48);
    EXPECT_EQ(v.size(), 64u);
    EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

// The listener must not let a stray request or a redirect it did not ask for end the attempt.
TEST_F(FlowTest, StrayRequestAndForgedStateGetAnErrorPageAndTheWaitGoesOn) {
    TestBrowser browser;
    browser.stray_request_first = true;
    browser.forged_state_first = true;
    Credentials c = connect(browser);
    browser.join();
    EXPECT_TRUE(c.valid());

    auto visits = browser.visits();
    ASSERT_EQ(visits.size(), 3u);
    EXPECT_EQ(visits[0].path, "/favicon.ico");
    EXPECT_EQ(visits[0].status, 404);
    EXPECT_EQ(visits[1].status, 400);
    EXPECT_NE(visits[1].body.find("does not belong"), std::string::npos);
    EXPECT_EQ(visits[2].status, 200);
    EXPECT_EQ(emulator.request_count(qv::emu::RequestKind::token), 1u);
}

TEST_F(ConsentPageFlowTest, DenyEndsTheAttemptInPlainWords) {
    TestBrowser browser;
    browser.consent = TestBrowser::Consent::deny;
    EXPECT_EQ(failure(browser), "Access was not allowed in the browser.");
    browser.join();
    ASSERT_EQ(browser.visits().size(), 1u);
    EXPECT_NE(browser.visits()[0].body.find("go back to QV Norvane"), std::string::npos);
    EXPECT_EQ(emulator.request_count(qv::emu::RequestKind::token), 0u);
}

// Drive's box unticked on the consent page: a grant that could back nothing up is refused.
class WithheldScopeFlowTest : public FlowTest {
protected:
    static qv::emu::EmulatorOptions withholding() {
        qv::emu::EmulatorOptions o;
        o.withhold_drive_scope = true;
        return o;
    }
    WithheldScopeFlowTest() : FlowTest(withholding()) {}
};

TEST_F(WithheldScopeFlowTest, AGrantWithoutTheDriveScopeIsRefused) {
    TestBrowser browser;
    EXPECT_EQ(failure(browser),
              "Drive access was not allowed. Connect again and allow access to the files this app creates.");
    browser.join();
    EXPECT_EQ(emulator.request_count(qv::emu::RequestKind::token), 1u);
    ASSERT_EQ(browser.visits().size(), 1u);
    EXPECT_NE(browser.visits()[0].body.find("Drive access was not allowed"), std::string::npos);
}

TEST_F(ConsentPageFlowTest, ForgedDenyDoesNotEndTheAttempt) {
    TestBrowser browser;
    browser.consent = TestBrowser::Consent::allow;
    browser.forged_state_first = true;
    EXPECT_TRUE(connect(browser).valid());
}

TEST_F(FlowTest, FailingExchangeReportsGooglesErrorAndNoSecret) {
    // A client secret that the token endpoint does not know.
    auto doc = nlohmann::json::parse(emulator.client_secrets_json());
    doc["installed"]["client_secret"] = "not-the-secret";
    TestBrowser browser;
    LoginOptions options;
    options.pages = qv::control::sign_in_page;
    options.open_browser = [&](const std::string& url) { return browser.open(url); };
    try {
        run_installed_app_flow(parse_client_config(doc.dump()), options);
        FAIL() << "the exchange did not fail";
    } catch (const OAuthError& e) {
        EXPECT_STREQ(e.what(), "invalid_client: Unauthorized");
    }
    // The browser's page waited for the exchange, and says it did not come through.
    browser.join();
    ASSERT_EQ(browser.visits().size(), 1u);
    const std::string page = browser.visits()[0].body;
    EXPECT_EQ(page.find("Signed in"), std::string::npos) << page;
    EXPECT_NE(page.find("Sign-in not completed"), std::string::npos) << page;
    EXPECT_NE(page.find("could not finish the sign-in: invalid_client: Unauthorized. Go back"),
              std::string::npos)
        << page;

    // What went wrong at the token endpoint, in words that say what to do about it.
    const struct {
        qv::emu::Fault fault;
        const char* text;
    } cases[] = {
        {qv::emu::Fault::close(),
         "Could not reach the sign-in service (Server returned nothing (no headers, no data)); check the "
         "internet connection."},
        {qv::emu::Fault::answer(503),
         "The sign-in service is not answering (HTTP 503, internal_failure: Bad Request); try again later."},
        {qv::emu::Fault::answer(400, "invalid_grant"),
         "Google no longer accepts this sign-in (invalid_grant: Bad Request); connect the account again."},
    };
    for (const auto& c : cases) {
        emulator.inject_fault(qv::emu::RequestKind::token, 1, c.fault);
        TestBrowser again;
        EXPECT_EQ(failure(again), c.text);
    }
}

namespace {

// A raw connection to the listener, as any local program can open one.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    bool connected() const { return connected_; }
    bool send(const std::string& data) {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
    }
    // The answer's status line, once the listener has sent it.
    std::string status_line() {
        std::string in;
        char buf[512];
        ssize_t n;
        while (in.find("\r\n") == std::string::npos && (n = ::recv(fd_, buf, sizeof buf, 0)) > 0)
            in.append(buf, n);
        return in.substr(0, in.find("\r\n"));
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

int port_of(const std::string& url) {
    const auto colon = url.find(':', url.find("://") + 3);
    return std::stoi(url.substr(colon + 1));
}

// The redirect target ("/?state=...&code=...") of a consent given at the emulator for `sign_in`.
std::string redirect_target_of_consent(const std::string& sign_in) {
    const auto slash = sign_in.find('/', sign_in.find("://") + 3);
    httplib::Client emulator(sign_in.substr(0, slash));
    auto res = emulator.Get(sign_in.substr(slash).c_str());
    if (!res || res->status != 302) return {};
    const std::string back = res->get_header_value("Location");
    return back.substr(back.find('/', back.find("://") + 3));
}

}  // namespace

// Another account of this computer can read the browser's command line and the sign-in address
// in it, give its own consent and bring its code to the listener first. The listener must
// refuse it, or this user's files would go to the other account's Drive, and wait on for the
// user's own answer.
TEST_F(FlowTest, AnotherLocalUsersCodeIsRefusedAndTheUsersOwnStillSignsIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "playing a second local user needs root";
    TestBrowser browser;
    std::string other_status;
    LoginOptions options;
    options.pages = qv::control::sign_in_page;
    options.open_browser = [&](const std::string& start) {
        EXPECT_EQ(start.find("state="), std::string::npos) << "the sign-in address is on the command line";
        const std::string sign_in = TestBrowser::sign_in_address(start);
        const std::string target = redirect_target_of_consent(sign_in);
        // The other user, from a process of its own; only system calls after the fork.
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port_of(start)));
        int pipe_fds[2];
        EXPECT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(4);
            char answer[64];
            ssize_t got = 0, n;
            while (got < ssize_t(sizeof answer) && (n = ::recv(fd, answer + got, sizeof answer - got, 0)) > 0)
                got += n;
            (void)!::write(pipe_fds[1], answer, static_cast<std::size_t>(got));
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        char buf[256];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) other_status.append(buf, n);
        ::close(pipe_fds[0]);
        int wstatus = 0;
        ::waitpid(child, &wstatus, 0);
        return browser.open(start);
    };
    const Credentials c =
        run_installed_app_flow(parse_client_config(emulator.client_secrets_json()), options);
    browser.join();
    EXPECT_EQ(other_status.substr(0, other_status.find("\r\n")), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(c.valid());
    // The user's own answer was the one redeemed.
    ASSERT_EQ(browser.visits().size(), 1u);
    EXPECT_NE(browser.visits()[0].body.find("Signed in"), std::string::npos);
    EXPECT_EQ(emulator.request_count(qv::emu::RequestKind::token), 1u);
}

// Connections that trickle in their request a byte at a time, more of them than the machine has
// cores, must not keep the browser's answer from being served.
TEST_F(FlowTest, TricklingConnectionsDoNotHoldUpTheBrowsersAnswer) {
    TestBrowser browser;
    std::atomic<bool> stop{false};
    std::vector<std::thread> tricklers;
    LoginOptions options;
    options.pages = qv::control::sign_in_page;
    options.wait_limit = std::chrono::seconds(60);
    options.open_browser = [&](const std::string& start) {
        std::atomic<int> started{0};
        for (int i = 0; i < 24; ++i)
            tricklers.emplace_back([&, port = port_of(start)] {
                RawConnection c(port);
                ++started;
                while (!stop && c.send("G")) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            });
        while (started < 24) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return browser.open(start);
    };
    const Credentials c =
        run_installed_app_flow(parse_client_config(emulator.client_secrets_json()), options);
    stop = true;
    for (auto& t : tricklers) t.join();
    browser.join();
    EXPECT_TRUE(c.valid());
}

// An opener that says it opened the browser while nothing came of it: after a while the address
// is offered as if there were no browser, and the wait goes on.
TEST_F(FlowTest, ABrowserThatNeverShowsUpGetsTheAddressOfferedAndTheWaitGoesOn) {
    TestBrowser person;
    std::string offered;
    LoginOptions options;
    options.pages = qv::control::sign_in_page;
    options.browser_unseen_after = std::chrono::milliseconds(100);
    options.open_browser = [](const std::string&) { return true; };
    options.browser_failed = [&](const std::string& url) {
        offered = url;
        person.open(url);  // the user opens it by hand
    };
    const Credentials c =
        run_installed_app_flow(parse_client_config(emulator.client_secrets_json()), options);
    person.join();
    EXPECT_TRUE(c.valid());
    EXPECT_EQ(offered.rfind("http://127.0.0.1:", 0), 0u) << offered;
}

TEST_F(FlowTest, BrowserThatNeverComesBackEndsAfterTheWaitLimit) {
    TestBrowser browser;
    browser.ignore = true;
    EXPECT_EQ(failure(browser, std::chrono::milliseconds(150)),
              "The sign-in in the browser was not completed in time.");
}

TEST_F(FlowTest, BrowserThatCannotOpenFailsAtOnce) {
    LoginOptions options;
    options.pages = qv::control::sign_in_page;
    options.open_browser = [](const std::string&) { return false; };
    EXPECT_THROW(run_installed_app_flow(parse_client_config(emulator.client_secrets_json()), options),
                 OAuthError);
}

TEST(TokenEndpointTest, RefusalWithoutGooglesErrorMembersIsDescribedNotEchoed) {
    httplib::Server server;
    server.Post("/token", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 400;
        res.set_content("bad request: " + req.body, "text/plain");  // echoes what was sent
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
        request_token("http://127.0.0.1:" + std::to_string(port) + "/token", {{"client_secret", "s3cret"}});
        ADD_FAILURE();
    } catch (const OAuthError& e) {
        EXPECT_STREQ(e.what(), "The sign-in service refused the request (HTTP 400).");
    }
    server.stop();
    t.join();
}
