#include "backup/google_answer.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

#include "net/http_client.hpp"
#include "support/loopback_server.hpp"

namespace qv::backup {
namespace {

using net::HttpClient;
using net::HttpRequest;

TEST(GoogleAnswer, AnswersNestedBeyondGooglesAreNotParsed) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(parse_answer(deep).is_discarded());
    EXPECT_EQ(google_error_reason("{\"error\": " + deep + "}"), "");
    std::string nested = "1";
    for (int i = 0; i < MAX_ANSWER_DEPTH; ++i) nested = "[" + nested + "]";
    EXPECT_FALSE(parse_answer(nested).is_discarded());
    EXPECT_TRUE(parse_answer("[" + nested + "]").is_discarded());
    // Brackets inside strings are text, escaped quotation marks included.
    EXPECT_FALSE(parse_answer(R"({"name": "[[[[\"[[[[", "n": [1]})").is_discarded());
    EXPECT_FALSE(parse_answer("{\"name\": \"" + std::string(1000, '[') + "\"}").is_discarded());
}

// The JSON reader ends its text at a NUL byte: an answer cut and padded with zeros, or with
// anything behind a NUL, would otherwise pass as the document before it.
TEST(GoogleAnswer, AnAnswerWithANulByteIsNoAnswer) {
    using namespace std::string_literals;
    for (const std::string& body : {"{\"id\": \"f1\"}\0"s, "{\"id\": \"f1\"}\0garbage"s, "220999\0\0\0"s})
        EXPECT_TRUE(parse_answer(body).is_discarded()) << body;
    EXPECT_EQ(parse_answer(R"({"id": "f1"})").value("id", ""), "f1");
}

TEST(GoogleAnswer, GoogleErrorBodies) {
    const std::string drive =
        R"({"error": {"errors": [{"reason": "storageQuotaExceeded"}], "code": 403, "message": "Quota"}})";
    EXPECT_EQ(google_error_reason(drive), "storageQuotaExceeded");
    EXPECT_EQ(google_error_message(drive), "Quota");
    const std::string status_only =
        R"({"error": {"code": 401, "message": "Bad", "status": "UNAUTHENTICATED"}})";
    EXPECT_EQ(google_error_reason(status_only), "UNAUTHENTICATED");
    const std::string oauth =
        R"({"error": "invalid_grant", "error_description": "Token has been expired or revoked."})";
    EXPECT_EQ(google_error_reason(oauth), "invalid_grant");
    EXPECT_EQ(google_error_message(oauth), "Token has been expired or revoked.");
    EXPECT_EQ(google_error_reason("<html>502</html>"), "");
}

// A loopback server with one Drive error answer; it stops with the fixture.
class GoogleErrorServerTest : public ::testing::Test {
protected:
    std::string url(const std::string& path) const { return server_.url(path); }

    test::LoopbackServer server_{[](httplib::Server& server) {
        server.Get("/error", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content(R"({"error": {"errors": [{"domain": "global", "reason": "notFound",
                "message": "File not found: x."}], "code": 404, "message": "File not found: x."}})",
                            "application/json");
        });
    }};
};

TEST_F(GoogleErrorServerTest, StatusErrorsCarryGoogleReason) {
    HttpClient client;
    HttpRequest req;
    req.url = url("/error");
    EXPECT_EQ(client.perform(req).status, 404);  // perform itself does not judge the status
    try {
        throw_for_status(client.perform(req));
        FAIL() << "no exception";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(e.reason(), "notFound");
        EXPECT_EQ(e.message(), "File not found: x.");
    }
}

}  // namespace
}  // namespace qv::backup
