// The update download against a loopback server: progress with and without "Content-Length",
// the failure path and its order, and verification, which no unsigned or wrongly signed file
// passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/diagnostic_log.hpp"
#include "store/paths.hpp"
#include "support/scoped_data_folder.hpp"
#include "support/scoped_program_path.hpp"
#include "support/test_support.hpp"
#include "support/update_test_support.hpp"
#include "update/scripts/replacement_scripts.hpp"
#include "update/update_download.hpp"
#include "update/update_http.hpp"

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
        fs::create_directories(dir.path() / "bin");
        test::write_file(program, "old program");

        config.app_version = "1.2";
        config.public_key_pem = key.public_pem();
        config.stall_timeout = std::chrono::milliseconds(300);
        config.start_script = [this](const std::string& p) { started.push_back(p); };
        config.exit_process = [this](int code) { exits.push_back(code); };
    }

    // Serves `body` at `path` with its Content-Length, and its release beside it.
    void serve_release(const std::string& path, const std::string& body,
                       const test::TestSigningKey::Release& r) {
        server.get(path, [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/octet-stream");
        });
        serve_statement(path, r);
    }
    void serve_statement(const std::string& path, const test::TestSigningKey::Release& r) {
        server.get(path + ".release", [r](const httplib::Request&, httplib::Response& res) {
            res.set_content(r.statement, "text/plain");
        });
        server.get(path + ".sig", [r](const httplib::Request&, httplib::Response& res) {
            res.set_content(r.signature, "application/octet-stream");
        });
    }

    // The update of the version the manifest offered, "1.3" unless a test says otherwise.
    void run(const std::optional<std::string>& url) { run_update(url, "1.3", config, reporter, sleeper); }

    bool program_untouched() const {
        return test::read_file(program) == "old program" && started.empty() && exits.empty() &&
               !fs::exists(store::UPDATE_SCRIPT_FILE);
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
    test::ScopedDataFolder data_folder{dir.path() / "data"};
    test::UpdateTestServer server;
    test::TestSigningKey key;
    // The program being updated: the settled program path points at it.
    const std::string program = (dir.path() / "bin" / "qv-norvane").string();
    test::ScopedProgramPath program_path{program};
    UpdateConfig config;
    test::RecordingUpdateReporter reporter;
    test::RecordingSleeper sleeper;
    std::vector<std::string> started;
    std::vector<int> exits;
};

TEST_F(UpdateDownload, WithContentLengthProgressClimbsPer8192BytesThenInstalls) {
    const std::string body = payload(3 * 8192 + 100);
    serve_release("/new.exe", body, key.release(body));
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
    EXPECT_EQ(test::read_file(store::UPDATE_SCRIPT_FILE), posix_updater_script(program));
    EXPECT_EQ(started, std::vector<std::string>{store::UPDATE_SCRIPT_FILE});
    EXPECT_EQ(exits, std::vector<int>{0});
    // The verified file is put in the program's place before the script starts it.
    EXPECT_EQ(test::read_file(program), body);
    EXPECT_EQ(fs::status(program).permissions(), fs::perms::owner_all | fs::perms::group_read |
                                                     fs::perms::group_exec | fs::perms::others_read |
                                                     fs::perms::others_exec);
    EXPECT_FALSE(fs::exists(store::UPDATE_DOWNLOAD_FILE));
    EXPECT_FALSE(fs::exists(program + ".update-tmp"));
}

TEST_F(UpdateDownload, WithoutContentLengthOnlyDownloadFinished) {
    const std::string body = payload(20000);
    server.get("/chunked.exe", [body](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
            sink.write(body.data(), 5000);
            sink.write(body.data() + 5000, body.size() - 5000);
            sink.done();
            return true;
        });
    });
    serve_statement("/chunked.exe", key.release(body));
    run(server.url("/chunked.exe"));

    EXPECT_EQ(reporter.lines(),
              (std::vector<std::string>{BEGIN, "ui 100 Download finished! #0d6efd", INSTALLING}));
    EXPECT_EQ(test::read_file(program), body);
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(UpdateDownload, ExactMultipleOfTheChunkEndsAt100WithoutAnEmptyRead) {
    const std::string body = payload(2 * 8192);
    serve_release("/even.exe", body, key.release(body));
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
    server.get("/404.exe", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.get("/midway.exe", [body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= 20000) return false;  // the connection drops
                                     sink.write(body.data() + offset, 20000 - offset);
                                     return true;
                                 });
    });
    serve_statement("/midway.exe", key.release(body));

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
        test::RecordingUpdateReporter fresh;
        run_update(c.url, "1.3", config, fresh, sleeper);
        const auto lines = fresh.lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines.front(), BEGIN);
        EXPECT_EQ(lines[lines.size() - 3].rfind("error Update error:\n", 0), 0u);
        EXPECT_EQ(lines[lines.size() - 2], FAILED);
        EXPECT_EQ(lines.back(), "reset");
        for (const auto& l : lines) EXPECT_EQ(l.find("Installing"), std::string::npos) << l;
        EXPECT_TRUE(program_untouched());
        EXPECT_FALSE(fs::exists(store::UPDATE_DOWNLOAD_FILE)) << "a partial download stays behind";
    }
}

// Something thrown that is no exception still ends on the failure path: the window says the
// error was unexpected, and the log says so in its own words.
TEST_F(UpdateDownload, AFailureWithoutADescriptionIsShownAsUnexpected) {
    const fs::path log = dir.path() / "diagnostic.log";
    test::ScopedEnv logging{store::DIAGNOSTIC_LOG_ENV, log.string()};
    const std::string body = payload(100);
    serve_release("/new.exe", body, key.release(body));
    config.start_script = [](const std::string&) { throw 42; };
    run(server.url("/new.exe"));

    const auto lines = reporter.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - 3, lines.end()),
        (std::vector<std::string>{"error Update error:\nAn unexpected error occurred.", FAILED, "reset"}));
    EXPECT_TRUE(exits.empty());
    EXPECT_NE(test::read_file(log).find("update error: the update failed unexpectedly\n"), std::string::npos)
        << test::read_file(log);
}

TEST_F(UpdateDownload, ContentLengthThatIsNotAWholeNumberFails) {
    for (const std::string length : {"12.5", "-3", "abc", "1e3", "12 12"}) {
        SCOPED_TRACE(length);
        test::RawResponseServer raw("HTTP/1.1 200 OK\r\nContent-Length: " + length +
                                    "\r\nConnection: close\r\n\r\n" + payload(12));
        test::RecordingUpdateReporter fresh;
        run_update(raw.url("/bad.exe"), "1.3", config, fresh, sleeper);
        const auto lines = fresh.lines();
        ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[2], FAILED);
        EXPECT_TRUE(program_untouched());
    }
}

TEST_F(UpdateDownload, UnverifiedDownloadIsNeverInstalled) {
    const std::string body = payload(9000);
    test::TestSigningKey other;
    auto flipped = key.release(body);
    flipped.signature[10] = static_cast<char>(flipped.signature[10] ^ 1);
    auto truncated = key.release(body);
    truncated.signature.resize(32);
    auto unsigned_text = key.release(body);
    unsigned_text.statement += "\n";  // the signature no longer covers the text

    serve_release("/other-key.exe", body, other.release(body));
    serve_release("/bad-sig.exe", body, flipped);
    serve_release("/short-sig.exe", body, truncated);
    serve_release("/changed-text.exe", body, unsigned_text);
    serve_release("/other-body.exe", body, key.release(body + "x"));
    serve_release("/other-program.exe", body, key.release(body, "1.3", "QV Norvane Pro"));
    server.get("/no-release.exe", [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    serve_release("/good.exe", body, key.release(body));

    struct Case {
        std::string name;
        std::string path;
        std::string key_pem;
    };
    const Case cases[] = {
        {"signed by another key", "/other-key.exe", key.public_pem()},
        {"signature altered", "/bad-sig.exe", key.public_pem()},
        {"signature truncated", "/short-sig.exe", key.public_pem()},
        {"statement changed after signing", "/changed-text.exe", key.public_pem()},
        {"statement of other content", "/other-body.exe", key.public_pem()},
        {"statement of another program", "/other-program.exe", key.public_pem()},
        {"statement and signature missing", "/no-release.exe", key.public_pem()},
        {"no key configured", "/good.exe", ""},
        {"key is not a key", "/good.exe", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateConfig cfg = config;
        cfg.public_key_pem = c.key_pem;
        test::RecordingUpdateReporter fresh;
        run_update(server.url(c.path), "1.3", cfg, fresh, sleeper);
        const auto lines = fresh.lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 2], FAILED);
        for (const auto& l : lines) EXPECT_EQ(l.find("Installing"), std::string::npos) << l;
        EXPECT_TRUE(program_untouched());
        EXPECT_FALSE(fs::exists(store::UPDATE_DOWNLOAD_FILE))
            << "a file that failed verification stays behind";
    }
    EXPECT_TRUE(sleeper.waits().empty());
}

// A genuine, validly signed old release offered as newer is refused: the signed statement
// carries its real version, which must be the offered one and newer than the running one.
TEST_F(UpdateDownload, ReplayedOrMislabelledReleaseIsRefused) {
    const std::string old_release = payload(9000);
    const std::string new_release = payload(9001);
    serve_release("/old.exe", old_release, key.release(old_release, "1.1"));
    serve_release("/same.exe", old_release, key.release(old_release, "1.2"));
    serve_release("/new.exe", new_release, key.release(new_release, "1.4"));
    struct Case {
        std::string name;
        std::string path;
        std::string offered;
        std::string reason;
    };
    const Case cases[] = {
        {"old release offered as 1.3", "/old.exe", "1.3",
         "The release is not the version the update offered."},
        {"old release offered as what it is", "/old.exe", "1.1",
         "The release is not newer than the running version."},
        {"the running version itself", "/same.exe", " 1.20 ",
         "The release is not newer than the running version."},
        {"1.4 offered as 1.3", "/new.exe", "1.3", "The release is not the version the update offered."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingUpdateReporter fresh;
        run_update(server.url(c.path), c.offered, config, fresh, sleeper);
        const auto lines = fresh.lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], "error Update error:\n" + c.reason);
        EXPECT_EQ(lines[lines.size() - 2], FAILED);
        EXPECT_TRUE(program_untouched());
        EXPECT_FALSE(fs::exists(store::UPDATE_DOWNLOAD_FILE));
    }
    // The same file with its statement as offered installs; "1.40" is the number 1.4.
    run_update(server.url("/new.exe"), "1.40", config, reporter, sleeper);
    EXPECT_EQ(reporter.lines().back(), INSTALLING);
    EXPECT_EQ(exits, std::vector<int>{0});
}

// Over the cap, announced or not, the download stops and takes the failure path.
TEST_F(UpdateDownload, DownloadOverTheCapFails) {
    config.max_download_bytes = 20000;
    const std::string body = payload(30000);
    serve_release("/announced.exe", body, key.release(body));
    server.get("/unannounced.exe", [body](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
            sink.write(body.data(), body.size());
            sink.done();
            return true;
        });
    });
    for (const char* path : {"/announced.exe", "/unannounced.exe"}) {
        SCOPED_TRACE(path);
        test::RecordingUpdateReporter fresh;
        run_update(server.url(path), "1.3", config, fresh, sleeper);
        const auto lines = fresh.lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[lines.size() - 3],
                  "error Update error:\nThe download is larger than 20000 bytes, more than any release of QV "
                  "Norvane.");
        EXPECT_EQ(lines[lines.size() - 2], FAILED);
        EXPECT_TRUE(program_untouched());
        EXPECT_FALSE(fs::exists(store::UPDATE_DOWNLOAD_FILE)) << "a partial download stays behind";
    }
    EXPECT_EQ(UpdateConfig{}.max_download_bytes, 512u * 1024 * 1024);
}

// One key signs the releases of every platform: a genuine release for another build is no
// release for this one, and its file is deleted like any that fails verification.
TEST_F(UpdateDownload, AGenuineReleaseForAnotherPlatformIsRefused) {
    const std::string body = "MZ" + payload(9000);
    const std::string other_platform =
        platform::release_platform().rfind("linux-", 0) == 0 ? "windows-x86_64" : "linux-x86_64";
    serve_release("/other-platform", body, key.release(body, "1.3", RELEASE_PROGRAM_NAME, other_platform));
    run_update(server.url("/other-platform"), "1.3", config, reporter, sleeper);
    const auto lines = reporter.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "error Update error:\nThe release is for " + other_platform +
                                           ", not for this " + platform::release_platform() + " program.");
    EXPECT_TRUE(program_untouched());
    EXPECT_FALSE(fs::exists(store::UPDATE_DOWNLOAD_FILE));
}

// The download's file is this user's alone while it waits, and a link planted at its name, or at
// the name of the copy beside the program, is taken away rather than written through.
TEST_F(UpdateDownload, PlantedLinksAreNotFollowedAndTheDownloadIsTheUsersAlone) {
    const std::string body = payload(20000);
    serve_release("/new.exe", body, key.release(body));
    const fs::path victim = dir.path() / "data" / "token.json";
    const fs::path nothing = dir.path() / "created-through-a-link";
    struct Case {
        std::string name;
        std::string link;
        fs::path to;
    };
    const Case cases[] = {
        {"link to a file at the download's name", store::UPDATE_DOWNLOAD_FILE, victim},
        {"link to nothing at the download's name", store::UPDATE_DOWNLOAD_FILE, nothing},
        {"link to a file at the copy's name", program + ".update-tmp", victim},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(program, "old program");
        test::write_file(victim, "refresh token");
        fs::create_symlink(c.to, c.link);
        fs::perms while_waiting{};
        sleeper.on_sleep = [&] {
            while_waiting = fs::symlink_status(store::UPDATE_DOWNLOAD_FILE).permissions();
        };
        test::RecordingUpdateReporter fresh;
        run_update(server.url("/new.exe"), "1.3", config, fresh, sleeper);
        EXPECT_EQ(fresh.lines().back(), INSTALLING);
        EXPECT_EQ(while_waiting, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(test::read_file(program), body);
        EXPECT_EQ(test::read_file(victim), "refresh token");
        EXPECT_FALSE(fs::exists(fs::symlink_status(nothing)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.link)));
    }
}

// Whatever happens to the verified download during the pause before the hand-over, only the
// verified bytes, in the very file that was verified, are installed; anything else takes the
// failure path with an error naming the cause.
TEST_F(UpdateDownload, ADownloadChangedAfterVerificationIsNotInstalled) {
    const std::string body = payload(30000);
    serve_release("/new.exe", body, key.release(body));
    const fs::path download = store::UPDATE_DOWNLOAD_FILE;
    const fs::path beside = fs::path(store::APP_DATA_DIR) / "planted";
    const std::string replaced =
        "error Update error:\nThe downloaded file was replaced or linked after it was verified, so it was "
        "not "
        "installed.";
    const std::string changed =
        "error Update error:\nThe downloaded file changed after it was verified, so it was not installed.";
    struct Case {
        std::string name;
        std::function<void()> tamper;
        std::string error;
    };
    const Case cases[] = {
        {"swapped for other bytes",
         [&] {
             test::write_file(beside, "#!/bin/sh\necho planted\n");
             fs::rename(beside, download);
         },
         replaced},
        {"swapped for a copy of the same bytes",
         [&] {
             test::write_file(beside, body);
             fs::rename(beside, download);
         },
         replaced},
        {"moved away and linked back",
         [&] {
             fs::rename(download, beside);
             fs::create_symlink(beside, download);
         },
         replaced},
        {"given a second name", [&] { fs::create_hard_link(download, beside); }, replaced},
        {"a byte changed in place",
         [&] {
             std::fstream f(download, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(12345);
             f.put('!');
         },
         changed},
        {"cut short in place", [&] { fs::resize_file(download, 100); }, changed},
        {"grown in place", [&] { std::ofstream(download, std::ios::app | std::ios::binary) << "x"; },
         changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(beside);
        sleeper.on_sleep = c.tamper;
        test::RecordingUpdateReporter fresh;
        run_update(server.url("/new.exe"), "1.3", config, fresh, sleeper);
        const auto lines = fresh.lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[lines.size() - 4], INSTALLING);
        EXPECT_EQ(lines[lines.size() - 3], c.error);
        EXPECT_EQ(lines[lines.size() - 2], FAILED);
        EXPECT_EQ(lines.back(), "reset");
        EXPECT_TRUE(program_untouched());
        EXPECT_FALSE(fs::exists(program + ".update-tmp"));
    }
}

TEST(ReleaseStatement, FixedFormOnlyAndAFormErrorSaysWhatIsWrong) {
    const std::string hash(128, 'a');
    const std::string good = release_statement_text({"QV Norvane", "linux-x86_64", "1.3", hash});
    EXPECT_EQ(good,
              "qv-norvane release statement 2\nprogram: QV Norvane\nplatform: linux-x86_64\nversion: "
              "1.3\nsha512: " +
                  hash + "\n");
    const auto read = parse_release_statement(good);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->program, "QV Norvane");
    EXPECT_EQ(read->platform, "linux-x86_64");
    EXPECT_EQ(read->version, "1.3");
    EXPECT_EQ(read->sha512_hex, hash);

    const std::string without_platform =
        "qv-norvane release statement 2\nprogram: QV Norvane\nversion: 1.3\nsha512: " + hash + "\n";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {good.substr(0, good.size() - 1), "no line \"sha512: ...\" where one belongs"},  // no last line feed
        {good + "\n", "there is more after its last line"},
        {"qv-norvane release statement 1" + good.substr(30),
         "its first line is not \"qv-norvane release statement 2\""},
        {without_platform, "no line \"platform: ...\" where one belongs"},
        {release_statement_text({"QV Norvane", "", "1.3", hash}), "the platform is not a platform's name"},
        {release_statement_text({"QV Norvane", "Linux x86_64", "1.3", hash}),
         "the platform is not a platform's name"},
        {release_statement_text({"QV Norvane", "linux-x86_64", "1.3.1", hash}),
         "the version is not a decimal number"},
        {release_statement_text({"QV Norvane", "linux-x86_64", " 1.3", hash}),
         "the version is not a decimal number"},
        {release_statement_text({"QV Norvane", "linux-x86_64", "1.3", std::string(128, 'A')}),
         "the hash is not 128 lowercase hex digits"},
        {release_statement_text({"QV Norvane", "linux-x86_64", "1.3", std::string(127, 'a')}),
         "the hash is not 128 lowercase hex digits"},
        {release_statement_text({"", "linux-x86_64", "1.3", hash}), "the program is empty"},
        {good + std::string(1024, 'x'), "it is longer than 1024 bytes"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_release_statement(c.text, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }

    // The check names a form error as one, before it looks at what the statement says.
    test::TestSigningKey key;
    const std::string text = without_platform;
    try {
        check_release_statement(text, key.sign(text), {key.public_pem(), "linux-x86_64", "1.3", "1.2", hash});
        ADD_FAILURE() << "accepted";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(),
                     "The release statement is not in its fixed form: no line \"platform: ...\" where "
                     "one belongs.");
    }
}

}  // namespace
}  // namespace qv::update
