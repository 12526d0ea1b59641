#include "net/http_client.hpp"
#include "net/web_encoding.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "support/loopback_server.hpp"

namespace qv::net {
namespace {

// The failure a request ends with; a request that succeeds fails the test.
HttpNetworkError failure_of(HttpClient& client, const HttpRequest& req) {
    try {
        client.perform(req);
    } catch (const HttpNetworkError& e) {
        return e;
    }
    ADD_FAILURE() << req.url << " did not fail";
    return HttpNetworkError("none", HttpFailure::other);
}

// A loopback server for the client's own behaviour; it stops with the fixture.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.emplace([this](httplib::Server& server) {
            server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
                std::lock_guard<std::mutex> lock(mutex_);
                client_ports_.insert(req.remote_port);
                return httplib::Server::HandlerResponse::Unhandled;
            });
            server.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
                res.set_header("X-Got-Range", req.get_header_value("Content-Range"));
                res.set_header("X-Got-Type", req.get_header_value("Content-Type"));
                res.set_content(req.body, "application/octet-stream");
            });
            server.Get("/error", [](const httplib::Request&, httplib::Response& res) {
                res.status = 404;
                res.set_content(R"({"error": {"errors": [{"domain": "global", "reason": "notFound",
                "message": "File not found: x."}], "code": 404, "message": "File not found: x."}})",
                                "application/json");
            });
            server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
                res.set_content(std::string(5000, 'x'), "text/plain");
            });
            server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
                // Announces 100 bytes, sends 10 and closes the line.
                res.set_content_provider(100, "text/plain",
                                         [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                             sink.write("0123456789", 10);
                                             return false;
                                         });
            });
            server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
                for (int i = 0; i < 100 && !stop_.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                res.set_content("late", "text/plain");
            });
            server.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
                res.status = 302;
                res.set_header("Location", redirect_to_);
            });
            server.Get("/target", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("here", "text/plain");
            });
            server.set_keep_alive_max_count(100);  // its default of 5 would close the line for us
        });
        port_ = server_->port();
    }
    void TearDown() override {
        stop_ = true;
        server_.reset();
    }
    std::string url(const std::string& path) const { return server_->url(path); }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<int> client_ports_;
    std::string redirect_to_;
    std::optional<test::LoopbackServer> server_;
    int port_ = 0;
};

TEST(HttpClientRules, OnlyHttpsOrLoopbackHttp) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://www.googleapis.com/drive/v3/files", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.12.0.9/x", true},
        {"http://localhost:99/", true},
        {"http://LOCALHOST/", true},
        {"http://[::1]:80/", true},
        {"http://www.googleapis.com/", false},
        {"http://128.0.0.1/", false},
        {"http://127.0.0.1.evil.example/", false},
        {"http://localhost.evil.example/", false},
        {"http://0.0.0.0/", false},
        // Leading zeros: curl and the C library look these up as host names.
        {"http://127.0.0.08/", false},
        {"http://127.09.0.1/", false},
        // Numeric forms curl reads as an address and turns into 127.0.0.1 before connecting.
        {"http://0x7f.0.0.1/", true},
        {"http://2130706433/", true},
        {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_allowed_url(c.url), c.allowed) << c.url;
}

// Once a chain of redirects is https it stays https: an update server could otherwise send the
// updater to a plain port of this computer of its choosing.
TEST(HttpClientRules, AnHttpsChainStaysHttps) {
    const struct {
        const char* from;
        const char* to;
        bool allowed;
    } cases[] = {
        {"https://updates.example/v.json", "https://cdn.example/v.json", true},
        {"https://updates.example/v.json", "http://127.0.0.1:631/", false},
        {"HTTPS://updates.example/v.json", "http://localhost/", false},
        {"https://updates.example/v.json", "http://[::1]:8080/", false},
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},
        {"http://127.0.0.1:8080/a", "https://cdn.example/b", true},
        {"http://127.0.0.1:8080/a", "http://example.com/b", false},  // the address rule as ever
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_allowed_redirect(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

TEST(WebEncoding, FormPercentAndBase64url) {
    EXPECT_EQ(form_encode({{"q", "name = 'a b' and x"}, {"fields", "files(id, name)"}}),
              "q=name%20%3D%20%27a%20b%27%20and%20x&fields=files%28id%2C%20name%29");
    EXPECT_EQ(url_encode("\xC3\xA9~-._"), "%C3%A9~-._");
    EXPECT_EQ(url_encode(std::string("\0/+ ", 4)), "%00%2F%2B%20");
    // RFC 4648's vectors without padding, and the two letters where base64url differs.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64url(in), out) << out;
}

TEST_F(HttpClientTest, EveryRequestGoesOverOneKeptAliveConnection) {
    HttpClient client;
    for (int i = 0; i < 5; ++i) {
        // Small bodies go out with the head, large ones streamed: both arrive whole, and neither
        // gains a type the request did not name.
        std::string payload((i % 2 ? 70000 : 100) + i, static_cast<char>('a' + i));
        std::size_t pos = 0;
        HttpRequest req;
        req.method = "PUT";
        req.url = url("/echo");
        req.headers = {{"Content-Range", "bytes 0-1/2"}};
        req.body_size = payload.size();
        req.body_reader = [&](char* buf, std::size_t max) {
            std::size_t n = std::min(max, payload.size() - pos);
            std::copy_n(payload.data() + pos, n, buf);
            pos += n;
            return n;
        };
        HttpResponse r = client.perform(req);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, payload);
        EXPECT_EQ(r.header("x-got-range").value_or(""), "bytes 0-1/2");  // case-insensitive lookup
        EXPECT_EQ(r.header("x-got-type").value_or(""), "");

        // Other kinds of request in between keep the same connection too.
        HttpRequest get;
        get.url = url(i % 2 ? "/target" : "/error");
        client.perform(get);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(client_ports_.size(), 1u);
}

TEST_F(HttpClientTest, NetworkFailures) {
    HttpClient client;
    // Each failure comes out as the client's own kind, with curl's words where curl saw it.
    const auto failure = [&](const HttpRequest& req) { return failure_of(client, req); };
    HttpRequest big;
    big.url = url("/big");
    big.max_response_bytes = 1000;
    EXPECT_THROW(client.perform(big), HttpNetworkError);
    EXPECT_EQ(failure(big).kind(), HttpFailure::too_large);

    HttpRequest refused;
    refused.url = "http://example.com/";
    EXPECT_THROW(client.perform(refused), HttpNetworkError);
    EXPECT_EQ(failure(refused).kind(), HttpFailure::refused_address);
    EXPECT_EQ(failure(refused).detail(), "");

    // A port nobody listens on: the server's own port once it is closed would race, so use 1.
    HttpRequest closed;
    closed.url = "http://127.0.0.1:1/";
    EXPECT_THROW(client.perform(closed), HttpNetworkError);
    const HttpNetworkError no_one = failure(closed);
    EXPECT_EQ(no_one.kind(), HttpFailure::no_connection);
    EXPECT_FALSE(no_one.detail().empty());
    EXPECT_EQ(no_one.short_text(), no_one.detail());
    EXPECT_EQ(no_one.detail().find("127.0.0.1"), std::string::npos) << no_one.detail();

    HttpRequest cut;
    cut.url = url("/cut");
    const HttpNetworkError short_answer = failure(cut);
    EXPECT_EQ(short_answer.kind(), HttpFailure::cut_short) << short_answer.what();
    EXPECT_FALSE(short_answer.timed_out());

    // The handle is still good after failures.
    HttpRequest ok;
    ok.url = url("/target");
    EXPECT_EQ(client.perform(ok).body, "here");
}

TEST_F(HttpClientTest, StallEndsWithLowSpeedTimeOut) {
    HttpOptions options;
    options.low_speed_time = std::chrono::seconds(1);
    HttpClient client(options);
    HttpRequest req;
    req.url = url("/stall");
    try {
        client.perform(req);
        FAIL() << "no time-out";
    } catch (const HttpNetworkError& e) {
        EXPECT_TRUE(e.timed_out()) << e.what();
        EXPECT_EQ(e.kind(), HttpFailure::stalled);
    }
}

TEST_F(HttpClientTest, RedirectsOnlyWhenAskedAndOnlyToAllowedAddresses) {
    HttpClient client;
    HttpRequest req;
    req.url = url("/moved");
    redirect_to_ = url("/target");
    EXPECT_EQ(client.perform(req).status, 302);
    req.follow_redirects = true;
    EXPECT_EQ(client.perform(req).body, "here");
    redirect_to_ = "http://example.com/target";
    EXPECT_THROW(client.perform(req), HttpNetworkError);
}

// Whatever a name resolves to, a plain-http socket opens only to this computer: a name
// answered with an outside address (192.0.2.1, an address for examples that no network routes)
// is refused before any connection, on the first hop and on a redirect hop alike.
TEST_F(HttpClientTest, PlainHttpSocketOpensOnlyToThisComputer) {
    const std::string port = std::to_string(port_);
    HttpOptions outside;
    outside.resolve = {"localhost:" + port + ":192.0.2.1", "elsewhere.localhost:" + port + ":192.0.2.1"};
    outside.connect_timeout = std::chrono::seconds(20);
    HttpClient client(outside);
    HttpRequest req;
    req.url = "http://localhost:" + port + "/target";
    const auto kind_of = [&](const HttpRequest& r) { return failure_of(client, r).kind(); };
    EXPECT_EQ(kind_of(req), HttpFailure::refused_address);

    req.url = url("/moved");
    req.follow_redirects = true;
    redirect_to_ = "http://localhost:" + port + "/target";
    EXPECT_EQ(kind_of(req), HttpFailure::refused_redirect);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(client_ports_.size(), 1u);  // only the redirecting request reached the server
    }

    // The same name answered with this computer's address goes through.
    HttpOptions inside;
    inside.resolve = {"localhost:" + port + ":127.0.0.1"};
    HttpClient local(inside);
    req.url = "http://localhost:" + port + "/target";
    req.follow_redirects = false;
    EXPECT_EQ(local.perform(req).body, "here");

    // A name answered with an outside address first and this computer's next: curl skips the
    // refused one and sends the request to the allowed one, and what it answered is the result.
    HttpOptions both;
    both.resolve = {"localhost:" + port + ":192.0.2.1,127.0.0.1"};
    HttpClient fallback(both);
    EXPECT_EQ(fallback.perform(req).body, "here");
}

// The streaming sink sees only the final answer: never a redirect hop's headers or body.
TEST_F(HttpClientTest, StreamedBodyOfTheFinalAnswerOnly) {
    HttpClient client;
    HttpRequest req;
    req.url = url("/moved");
    req.follow_redirects = true;
    redirect_to_ = url("/target");
    std::vector<long> heads;
    std::string streamed;
    req.on_head = [&](const HttpResponse& head) { heads.push_back(head.status); };
    req.on_body = [&](std::string_view piece) { streamed.append(piece); };
    const HttpResponse response = client.perform(req);
    EXPECT_EQ(heads, std::vector<long>{200});
    EXPECT_EQ(streamed, "here");
    EXPECT_EQ(response.body, "");

    // The size cap holds for a streamed body too, and a sink's exception comes out unchanged.
    req.url = url("/big");
    req.max_response_bytes = 1000;
    try {
        client.perform(req);
        FAIL() << "no failure";
    } catch (const HttpNetworkError& e) {
        EXPECT_EQ(e.kind(), HttpFailure::too_large);
    }
    req.max_response_bytes = 1 << 20;
    req.on_body = [](std::string_view) { throw std::logic_error("sink full"); };
    EXPECT_THROW(client.perform(req), std::logic_error);
}

}  // namespace
}  // namespace qv::net
