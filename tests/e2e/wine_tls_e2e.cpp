// The real Windows program, qv-norvane.exe, under Wine over real TLS at Google's own addresses.
// Inside a private network and mount namespace, /etc/hosts leads Google's host names to a TLS
// front on 127.0.0.1:443 before the emulator, and /etc/ssl/certs holds two roots: the test's
// own as the system bundle, which Wine takes into the Windows certificate store (the only place
// the program may take roots from), and an impostor under its OpenSSL hash name, where a TLS
// library with Unix folders built in would find it (the program runs on drive Z:, so
// \etc\ssl\certs is that folder). The program connects through the consent page, backs up a
// file of several chunks, and refuses the impostor's certificate before any Drive request.
//
// Run by scripts/test-windows.sh inside Xvfb, with the variables wine_e2e.cpp names; skipped
// without them, and where no private namespace can be made.

#include <gtest/gtest.h>

#include "e2e/e2e_harness.hpp"
#include "e2e/tls_network.hpp"
#include "e2e/tls_scenario.hpp"
#include "support/test_support.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

class WineRealTls : public ::testing::Test {
protected:
    test::TempDir tmp;
    fs::path wine64, prefix, program_dir, folder, data_dir;
    std::string folder_text;  // the folder as the Windows folder chooser gives it
    fs::path browsed = tmp.path() / "browser.log";
    Authorities authorities;
    std::unique_ptr<Emulator> emu;
    int starts = 0;

    void SetUp() override {
        wine64 = env_or_empty("QV_WINE64");
        prefix = env_or_empty("WINEPREFIX");
        const fs::path appdata = env_or_empty("QV_WINE_APPDATA"), home = env_or_empty("QV_WINE_HOME");
        if (wine64.empty() || prefix.empty() || appdata.empty() || home.empty() ||
            env_or_empty("QV_WINDOWS_DIST").empty())
            GTEST_SKIP() << "not run under scripts/test-windows.sh";
        const std::string why = enter_private_network();
        if (!why.empty()) GTEST_SKIP() << "no private network and mount namespace here (" << why << ")";

        authorities = stage_google_over_tls(tmp.path(), true);

        const std::string tag = std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-tls";
        program_dir = home / ("Programs " + tag) / "QV Norvane";
        folder = home / ("Backup " + tag) /
                 "Donn\xc3\xa9"
                 "es";
        folder_text = windows_path_in_home("Backup " + tag +
                                           "/Donn\xc3\xa9"
                                           "es");
        data_dir = appdata / "QV_Norvane";
        fs::remove_all(data_dir);
        fs::create_directories(data_dir);
        fs::create_directories(folder);
        copy_windows_program(program_dir);

        emu = std::make_unique<Emulator>(tmp.path() / "emu",
                                         std::vector<std::string>{"--manual-consent", "--google-addresses"});
        fs::copy_file(emu->client_secrets(), program_dir / "credentials.json",
                      fs::copy_options::overwrite_existing);
        test::write_file(data_dir / "qv_settings.json", json{{"folder_path", folder_text}}.dump());
    }

    void TearDown() override {
        if (HasFailure()) print_logs(tmp.path(), "program-");
        if (!prefix.empty())
            EXPECT_TRUE(wine_processes_end(prefix)) << "a Windows program of this test was left running";
        std::error_code ec;
        if (!program_dir.empty()) fs::remove_all(program_dir.parent_path(), ec);
        if (!folder.empty()) fs::remove_all(folder.parent_path(), ec);
    }

    std::unique_ptr<Child> start_program() {
        std::vector<std::string> env = wine_program_environment(prefix);
        // Wine's browser opener hands the address to xdg-open, which finds only the test's.
        const fs::path log = tmp.path() / ("program-" + std::to_string(starts + 1) + "-diagnostic.log");
        env.insert(env.end(),
                   {"BROWSER=" + write_browser(tmp.path(), browsed).string(), "QV_NORVANE_LOG=" + windows_path(log),
                    "XDG_DATA_DIRS=" + tmp.path().string(), "XDG_CONFIG_DIRS=" + tmp.path().string()});
        ++starts;
        return std::make_unique<Child>(
            wine64.string(), std::vector<std::string>{(program_dir / "qv-norvane.exe").string()}, env,
            tmp.path(), tmp.path() / ("program-" + std::to_string(starts) + ".log"));
    }
};

TEST_F(WineRealTls, ConnectsThroughTheConsentPageBacksUpAndRefusesTheImpostorRoot) {
    // The window of every start is on the display; only the first is clicked.
    run_tls_scenario({.emu = emu.get(),
                      .trusted = authorities.trusted,
                      .impostor = authorities.impostor,
                      .browsed = browsed,
                      .token_file = data_dir / "token.json",
                      .folder = folder,
                      .name = "Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.bin",
                      .protocol = "http/1.1",  // the Windows program's curl is built without HTTP/2
                      .patience = 120s,
                      .start = [&](bool) { return start_program(); }});
}

}  // namespace
}  // namespace qv::e2e
