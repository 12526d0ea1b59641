// The update download against a loopback server: progress with and without "Content-Length",
// the failure path and its order, and verification, which no unsigned or wrongly signed file
// passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "update/scripts/replacement_scripts.hpp"
#include "update/update_download.hpp"
#include "update/update_http.hpp"
#include "update/update_test_support.hpp"

namespace qv::update {
namespace {

namespace fs = std::filesystem;

const std::string FAILED = "ui 0 Update failed. Try again. #dc3545";
const std::string BEGIN = "ui 0 Downloading new version... #0d6efd";
const std::string INSTALLING = "ui 100 ⏳ Installing... Please wait! #ffc107";

std::string payload(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

class UpdateDownload : public ::testing::Test {
protected:
    UpdateDownload() {
        paths.program_path = (dir.path() / "bin" / "qv-norvane").string();
        paths.data_dir = (dir.path() / "data").string();
        paths.download_file = paths.data_dir + "/QV_Norvane_Update.exe";
        paths.script_file = paths.data_dir + "/updater.sh";
        fs::create_directories(dir.path() / "bin");
        fs::create_directories(paths.data_dir);
        test::write_file(paths.program_path, "old program");

        config.app_version = "1.2";
        config.public_key_pem = key.public_pem();
        config.stall_timeout = std::chrono::milliseconds(300);
        config.start_script = [this](const std::string& p) { started.push_back(p); };
        config.exit_process = [this](int code) { exits.push_back(code); };
    }

    // Serves `body` at `path` with its Content-Length, and its signature at path + ".sig".
    void serve_signed(const std::string& path, const std::string& body, const std::string& signature) {
        server.http().Get(path, [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/octet-stream");
        });
        server.http().Get(path + ".sig", [signature](const httplib::Request&, httplib::Response& res) {
            res.set_content(signature, "application/octet-stream");
        });
    }

    void run(const std::optional<std::string>& url) { run_update(url, config, paths, reporter, sleeper); }

    bool program_untouched() const {
        return test::read_file(paths.program_path) == "old program" && started.empty() && exits.empty() &&
               !fs::exists(paths.script_file);
    }

    void expect_failure_path() {
        const auto lines = reporter.lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines.front(), BEGIN);
        const std::vector<std::string> tail(lines.end() - 3, lines.end());
        EXPECT_EQ(tail[0].rfind("error Update error:\n", 0), 0u) << tail[0];
        EXPECT_GT(tail[0].size(), std::string("error Update error:\n").size());
        EXPECT_EQ(tail[1], FAILED);
        EXPECT_EQ(tail[2], "reset");
        EXPECT_TRUE(program_untouched());
    }

    test::TempDir dir;
    test::UpdateTestServer server;
    test::TestSigningKey key;
    UpdatePaths paths;
    UpdateConfig config;
    test::RecordingReporter reporter;
    test::RecordingSleeper sleeper;
    std::vector<std::string> started;
    std::vector<int> exits;
};

TEST_F(UpdateDownload, WithContentLengthProgressClimbsPer8192BytesThenInstalls) {
    const std::string body = payload(3 * 8192 + 100);
    serve_signed("/new.exe", body, key.sign(body));
    run(server.url("/new.exe"));

    EXPECT_EQ(reporter.lines(), (std::vector<std::string>{
                                    BEGIN,
                                    "ui 33 Downloading... (33%) #0d6efd",
                                    "ui 66 Downloading... (66%) #0d6efd",
                                    "ui 99 Downloading... (99%) #0d6efd",
                                    "ui 100 Downloading... (100%) #0d6efd",
                                    INSTALLING,
                                }));
    EXPECT_EQ(sleeper.waits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});
    EXPECT_EQ(test::read_file(paths.download_file), body);
    EXPECT_EQ(test::read_file(paths.script_file),
              posix_updater_script(paths.program_path, paths.download_file));
    EXPECT_EQ(started, std::vector<std::string>{paths.script_file});
    EXPECT_EQ(exits, std::vector<int>{0});
    // Replacing the program is the script's work, after this process has ended.
    EXPECT_EQ(test::read_file(paths.program_path), "old program");
    EXPECT_EQ(fs::status(paths.download_file).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(UpdateDownload, WithoutContentLengthOnlyDownloadFinished) {
    const std::string body = payload(20000);
    server.http().Get("/chunked.exe", [body](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
            sink.write(body.data(), 5000);
            sink.write(body.data() + 5000, body.size() - 5000);
            sink.done();
            return true;
        });
    });
    const std::string sig = key.sign(body);
    server.http().Get("/chunked.exe.sig", [sig](const httplib::Request&, httplib::Response& res) {
        res.set_content(sig, "application/octet-stream");
    });
    run(server.url("/chunked.exe"));

    EXPECT_EQ(reporter.lines(),
              (std::vector<std::string>{BEGIN, "ui 100 Download finished! #0d6efd", INSTALLING}));
    EXPECT_EQ(test::read_file(paths.download_file), body);
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(UpdateDownload, ExactMultipleOfTheChunkEndsAt100WithoutAnEmptyRead) {
    const std::string body = payload(2 * 8192);
    serve_signed("/even.exe", body, key.sign(body));
    run(server.url("/even.exe"));
    EXPECT_EQ(reporter.lines(),
              (std::vector<std::string>{BEGIN, "ui 50 Downloading... (50%) #0d6efd",
                                        "ui 100 Downloading... (100%) #0d6efd", INSTALLING}));
}

TEST_F(UpdateDownload, NoAddressGoesStraightToTheFailurePath) {
    run(std::nullopt);
    EXPECT_EQ(reporter.lines().size(), 4u);
    expect_failure_path();
}

TEST_F(UpdateDownload, ServerFaultsTakeTheFailurePath) {
    const std::string body = payload(50000);
    const std::string sig = key.sign(body);
    server.http().Get("/404.exe", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.http().Get("/midway.exe", [body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= 20000) return false;  // the connection drops
                                     sink.write(body.data() + offset, 20000 - offset);
                                     return true;
                                 });
    });
    server.http().Get("/midway.exe.sig", [sig](const httplib::Request&, httplib::Response& res) {
        res.set_content(sig, "application/octet-stream");
    });

    struct Case {
        std::string name;
        std::string url;
    };
    const Case cases[] = {
        {"error status", server.url("/404.exe")},
        {"cut midway", server.url("/midway.exe")},
        {"not secure", "http://example.invalid/new.exe"},
        {"empty address", ""},
        {"nothing listening", "http://127.0.0.1:1/new.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingReporter fresh;
        run_update(c.url, config, paths, fresh, sleeper);
        const auto lines = fresh.lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines.front(), BEGIN);
        EXPECT_EQ(lines[lines.size() - 3].rfind("error Update error:\n", 0), 0u);
        EXPECT_EQ(lines[lines.size() - 2], FAILED);
        EXPECT_EQ(lines.back(), "reset");
        for (const auto& l : lines) EXPECT_EQ(l.find("Installing"), std::string::npos) << l;
        EXPECT_TRUE(program_untouched());
    }
}

TEST_F(UpdateDownload, ContentLengthThatIsNotAWholeNumberFails) {
    for (const std::string length : {"12.5", "-3", "abc", "1e3", "12 12"}) {
        SCOPED_TRACE(length);
        test::RawResponseServer raw("HTTP/1.1 200 OK\r\nContent-Length: " + length +
                                    "\r\nConnection: close\r\n\r\n" + payload(12));
        test::RecordingReporter fresh;
        run_update(raw.url("/bad.exe"), config, paths, fresh, sleeper);
        const auto lines = fresh.lines();
        ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[2], FAILED);
        EXPECT_TRUE(program_untouched());
    }
}

TEST_F(UpdateDownload, UnverifiedDownloadIsNeverInstalled) {
    const std::string body = payload(9000);
    test::TestSigningKey other;
    std::string flipped = key.sign(body);
    flipped[10] = static_cast<char>(flipped[10] ^ 1);

    serve_signed("/other-key.exe", body, other.sign(body));
    serve_signed("/bad-sig.exe", body, flipped);
    serve_signed("/short-sig.exe", body, key.sign(body).substr(0, 32));
    serve_signed("/other-body.exe", body, key.sign(body + "x"));
    server.http().Get("/no-sig.exe", [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    serve_signed("/good.exe", body, key.sign(body));

    struct Case {
        std::string name;
        std::string path;
        std::string key_pem;
    };
    const Case cases[] = {
        {"signed by another key", "/other-key.exe", key.public_pem()},
        {"signature altered", "/bad-sig.exe", key.public_pem()},
        {"signature truncated", "/short-sig.exe", key.public_pem()},
        {"signature of other content", "/other-body.exe", key.public_pem()},
        {"signature missing", "/no-sig.exe", key.public_pem()},
        {"no key configured", "/good.exe", ""},
        {"key is not a key", "/good.exe", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateConfig cfg = config;
        cfg.public_key_pem = c.key_pem;
        test::RecordingReporter fresh;
        run_update(server.url(c.path), cfg, paths, fresh, sleeper);
        const auto lines = fresh.lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 2], FAILED);
        for (const auto& l : lines) EXPECT_EQ(l.find("Installing"), std::string::npos) << l;
        EXPECT_TRUE(program_untouched());
        EXPECT_FALSE(fs::exists(paths.download_file)) << "a file that failed verification stays behind";
    }
    EXPECT_TRUE(sleeper.waits().empty());
}

}  // namespace
}  // namespace qv::update
