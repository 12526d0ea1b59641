// What the real program tells when something is wrong: the reason on stderr when Qt cannot
// start, and the opt-in diagnostic log. Otherwise it stays silent.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "e2e/e2e_harness.hpp"
#include "support/test_support.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

// Gives each test its own directory tree, removed from the user's real profile. The paths build on
// each other in declaration order: tmp has to come first, and appdata before data_dir, because
// members are initialised in that order.
class Diagnostics : public ::testing::Test {
protected:
    test::TempDir tmp;
    fs::path appdata = tmp.path() / "appdata";
    fs::path home = tmp.path() / "home";
    fs::path data_dir = appdata / "QV_Norvane";

    // Makes the directories that program_environment() only names. data_dir must exist before a
    // test writes a token or settings file into it.
    void SetUp() override {
        for (const auto& d : {data_dir, home / ".config", home / ".local/share", home / "run"})
            fs::create_directories(d);
        // Qt prints a warning when XDG_RUNTIME_DIR is open to other users, and that would spoil a
        // check for an empty console.
        fs::permissions(home / "run", fs::perms::owner_all);
    }

    // A missing file reads as empty text, so a wait can poll a log that the program has not
    // created yet.
    std::string file_text(const fs::path& p) {
        std::error_code ec;
        return fs::exists(p, ec) ? read_file(p) : std::string();
    }
};

TEST_F(Diagnostics, WithoutADisplayTheReasonReachesStderr) {
    std::vector<std::string> env = program_environment(appdata, home);
    // The entry is replaced in place, since appending would leave two values for one name.
    for (auto& e : env)
        if (e.rfind("QT_QPA_PLATFORM=", 0) == 0) e = "QT_QPA_PLATFORM=xcb";  // and no DISPLAY
    env.push_back("QV_NORVANE_LOG=" + (tmp.path() / "support.log").string());
    Child program(QV_E2E_PROGRAM, {}, env, tmp.path(), tmp.path() / "program.log");
    // An assertion, because exit_code() has no value while the program runs. A death by signal has
    // none either, so it also fails the comparison with 1.
    ASSERT_TRUE(wait_for([&] { return !program.running(); }, 20s));
    EXPECT_EQ(program.exit_code(), 1);

    const std::string out = file_text(tmp.path() / "program.log");
    EXPECT_NE(out.find("qv-norvane: "), std::string::npos) << out;
    EXPECT_NE(out.find("could not connect to display"), std::string::npos) << out;
    EXPECT_NE(out.find("no Qt platform plugin could be initialized"), std::string::npos) << out;
    EXPECT_NE(file_text(tmp.path() / "support.log").find(" program error: "), std::string::npos);
}

TEST_F(Diagnostics, ARunFailureIsLoggedWithItsCauseAndNoSecret) {
    const fs::path folder = tmp.path() / "backup me";
    fs::create_directories(folder);
    // More than one chunk, so it goes through an upload session (a smaller file goes in one
    // request with its metadata).
    std::ofstream(folder / "a.txt") << std::string(600 * 1024, 'b');
    fs::create_directories(tmp.path() / "emu");
    Emulator emu(tmp.path() / "emu");
    emu.write_token_file(data_dir / "token.json");
    std::ofstream(data_dir / "qv_settings.json") << json{{"folder_path", folder.string()}}.dump();
    // The session is started, then its bytes are refused: the failure comes while an upload
    // session exists, whose address carries its id.
    emu.fault({{"kind", "upload_chunk"}, {"nth", 1}, {"type", "status"}, {"status", 503}, {"times", 1000}});

    const fs::path log = tmp.path() / "support.log";
    std::vector<std::string> env = program_environment(appdata, home);
    env.push_back("QV_NORVANE_DRIVE_API_ROOT=" + emu.base_url());
    env.push_back("QV_NORVANE_VERSION_CHECK_URL=" + emu.base_url() + "/updates/version.json");
    env.push_back("QV_NORVANE_LOG=" + log.string());
    env.push_back("QV_NORVANE_BACKOFF_UNIT_MS=10");
    {
        Child program(QV_E2E_PROGRAM, {}, env, tmp.path(), tmp.path() / "program.log");
        // The scheduler's first run comes about three seconds after the start.
        EXPECT_TRUE(wait_for([&] { return file_text(log).find("run failure") != std::string::npos; }, 15s));
        EXPECT_TRUE(program.running());
    }

    const std::string text = file_text(log);
    EXPECT_NE(text.find("Z run failure: no connection to Google (HTTP 503"), std::string::npos)
        << text << file_text(tmp.path() / "program.log");
    // The grant's secrets never reach the log.
    const json grant = json::parse(read_file(data_dir / "token.json"));
    for (const char* secret : {"token", "refresh_token", "client_secret"}) {
        const std::string value = grant.at(secret).get<std::string>();
        ASSERT_FALSE(value.empty());
        EXPECT_EQ(text.find(value), std::string::npos) << secret;
    }
    // Nor does the upload session's address, which lets anyone holding it write to the file.
    std::set<std::string> session_ids;
    for (const json& r : of_kind(emu.requests(), "upload_chunk")) {
        const std::string query = r.at("query").get<std::string>();
        const auto at = query.find("upload_id=");
        ASSERT_NE(at, std::string::npos) << query;
        session_ids.insert(query.substr(at + 10, query.find('&', at) - at - 10));
    }
    ASSERT_FALSE(session_ids.empty()) << "no upload session was started";
    for (const std::string& id : session_ids) {
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(text.find(id), std::string::npos) << id;
    }
    EXPECT_EQ(text.find("upload_id"), std::string::npos);
    // A failed run is still a normal run: nothing on the console.
    EXPECT_EQ(file_text(tmp.path() / "program.log"), "");
}

}  // namespace
}  // namespace qv::e2e
