// The real program over real TLS at Google's own addresses, as users run it: inside a private
// network and mount namespace, /etc/hosts leads accounts.google.com, oauth2.googleapis.com and
// www.googleapis.com to a TLS front on 127.0.0.1:443 before the emulator, and the one trusted
// root is an authority made for this test. The program keeps its built-in addresses and the
// client file names Google's. It connects through the consent page (a click on its window,
// the browser's part played here), backs up a file of several chunks, and then refuses a
// man-in-the-middle whose certificate another authority signed, before any Drive request.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "e2e/e2e_harness.hpp"
#include "e2e/e2e_screen.hpp"
#include "e2e/tls_network.hpp"
#include "support/test_support.hpp"
#include "theme/palette.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

class RealTls : public ::testing::Test {
protected:
    test::TempDir tmp;
    fs::path appdata = tmp.path() / "appdata";
    fs::path home = tmp.path() / "home";
    fs::path folder = tmp.path() / "backup me";
    fs::path data_dir = appdata / "QV_Norvane";
    fs::path browsed = tmp.path() / "browser.log";
    Authority trusted, impostor;
    std::unique_ptr<Emulator> emu;
    int starts = 0;

    void SetUp() override {
        const std::string why = enter_private_network();
        if (!why.empty()) GTEST_SKIP() << "no private network and mount namespace here (" << why << ")";
        for (const auto& d : {data_dir, home / ".config/qv-norvane", home / ".local/share", home / "run",
                              folder, tmp.path() / "no-desktop"})
            fs::create_directories(d);
        fs::permissions(home / "run", fs::perms::owner_all);

        point_google_hosts_at_loopback(tmp.path());
        trusted = make_authority(tmp.path() / "trusted", "QV Test Trusted");
        impostor = make_authority(tmp.path() / "impostor", "QV Test Impostor");
        // The only root anything here trusts, in the system's bundle and its folder.
        const fs::path roots = tmp.path() / "roots";
        fs::create_directories(roots);
        fs::copy_file(trusted.cert, roots / "ca-certificates.crt");
        fs::copy_file(trusted.cert, roots / hash_file_name(trusted.cert));
        bind_over(roots, "/etc/ssl/certs");

        emu = std::make_unique<Emulator>(tmp.path() / "emu",
                                         std::vector<std::string>{"--manual-consent", "--google-addresses"});
        fs::copy_file(emu->client_secrets(), home / ".config/qv-norvane/credentials.json");
        std::ofstream(data_dir / "qv_settings.json") << json{{"folder_path", folder.string()}}.dump();
    }

    std::unique_ptr<Child> start_program(const std::string& platform) {
        std::vector<std::string> env = program_environment(appdata, home);
        for (auto& e : env)
            if (e.rfind("QT_QPA_PLATFORM=", 0) == 0) e = "QT_QPA_PLATFORM=" + platform;
        // The desktop's opener finds no browser of the machine's, only the test's.
        env.insert(env.end(), {"TZ=UTC0", "DISPLAY=" + env_or_empty("DISPLAY"),
                               "BROWSER=" + write_browser(tmp.path(), browsed).string(),
                               "XDG_DATA_DIRS=" + (tmp.path() / "no-desktop").string(),
                               "XDG_CONFIG_DIRS=" + (tmp.path() / "no-desktop").string()});
        ++starts;
        return std::make_unique<Child>(QV_E2E_PROGRAM, std::vector<std::string>{}, env, tmp.path(),
                                       tmp.path() / ("program-" + std::to_string(starts) + ".log"));
    }

    // An X server of this test's own, which ends by itself once its last client has gone.
    void start_display() {
        auto xvfb = std::make_unique<Child>(
            "/usr/bin/Xvfb",
            std::vector<std::string>{"-displayfd", "1", "-terminate", "-nolisten", "tcp", "-screen", "0",
                                     "1024x768x24"},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}, tmp.path(), tmp.path() / "xvfb.log");
        std::string display;
        ASSERT_TRUE(wait_for(
            [&] {
                std::istringstream lines(read_file(tmp.path() / "xvfb.log"));
                for (std::string line; std::getline(lines, line);)
                    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                        display = line;
                return !display.empty() || !xvfb->running();
            },
            20s));
        ASSERT_FALSE(display.empty()) << read_file(tmp.path() / "xvfb.log");
        ::setenv("DISPLAY", (":" + display).c_str(), 1);
        grab_screen();  // the first client: from now on the server's life is bounded by ours
        xvfb.release();
    }

    std::vector<std::string> drive_files() {
        const DriveListing listing = drive_listing(emu->tree());
        for (const auto& name : listing.misplaced) ADD_FAILURE() << "not in the backup tree: " << name;
        return listing.files;
    }
};

void record(const char* what, const std::vector<std::string>& connections) {
    std::string all;
    for (const auto& c : connections) all += (all.empty() ? "" : "; ") + c;
    std::cout << what << ": " << all << std::endl;
    ::testing::Test::RecordProperty(what, all);
}

TEST_F(RealTls, ConnectsThroughTheConsentPageBacksUpAndRefusesAnotherAuthority) {
    start_display();
    if (HasFatalFailure()) return;
    auto front = std::make_unique<TlsFront>(trusted, emu->port());

    // Connect: the button on the window, the consent page in the browser, Allow.
    auto program = start_program("xcb");
    std::pair<QRect, int> connect;
    ASSERT_TRUE(wait_for(
        [&] {
            connect = area_of(grab_screen(), palette::PRIMARY);
            return connect.second > 150 || !program->running();
        },
        30s))
        << "no Connect button on the screen";
    ASSERT_TRUE(click_at(connect.first.center()));
    ASSERT_TRUE(wait_for([&] { return fs::exists(browsed) || !program->running(); }, 30s))
        << "no browser opened";
    std::string url = read_file(browsed);
    url = url.substr(0, url.find('\n'));
    EXPECT_EQ(allow_in_browser(url, trusted.cert), "200");
    EXPECT_TRUE(wait_for([&] { return fs::exists(data_dir / "token.json"); }, 30s)) << "not connected";
    program->stop();
    ASSERT_TRUE(fs::exists(data_dir / "token.json"));
    const auto authorize = of_kind(emu->requests(), "authorize");
    EXPECT_EQ(authorize.size(), 2u);  // the page and its Allow
    EXPECT_EQ(of_kind(emu->requests(), "token").size(), 1u);

    // A file of three chunks with a name outside ASCII goes up, byte for byte.
    const std::string name =
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89.bin";
    const std::string content = pattern_bytes(name, 2 * 262144 + 75712);
    write_with_mtime(folder / name, content, 1740830400, 0);  // noon UTC, 1 March 2025
    const std::vector<std::string> want{drive_entry("March 2025", "01.03.2025", name, content)};
    emu->clear_requests();
    program = start_program("offscreen");
    EXPECT_TRUE(wait_for([&] { return drive_files() == want || !program->running(); }, 60s));
    const json log = wait_quiet(*emu);
    EXPECT_TRUE(program->running()) << read_file(tmp.path() / "program-2.log");
    program->stop();
    EXPECT_EQ(drive_files(), want);
    EXPECT_EQ(of_kind(log, "upload_chunk").size(), 3u);
    const std::vector<std::string> good = front->connections();
    record("negotiated", good);
    EXPECT_EQ(front->refused(), 0u);
    ASSERT_FALSE(good.empty());
    for (const auto& c : good) EXPECT_NE(c.find(" TLSv1.3 "), std::string::npos) << c;
    front.reset();

    // A man in the middle with a certificate for the same names from another authority: the
    // program refuses its handshake and sends nothing, so no Drive request arrives at all.
    front = std::make_unique<TlsFront>(impostor, emu->port());
    write_with_mtime(folder / "second.txt", "not for the impostor", 1740830400, 0);
    emu->clear_requests();
    program = start_program("offscreen");
    // The first handshake decides: a refused one, or an accepted one that fails below.
    EXPECT_TRUE(wait_for([&] { return !front->connections().empty() || !program->running(); }, 60s))
        << "the program did not try the impostor";
    wait_quiet(*emu);
    EXPECT_TRUE(program->running());
    program->stop();
    record("impostor", front->connections());
    for (const auto& c : front->connections()) EXPECT_EQ(c.rfind("refused: ", 0), 0u) << c;
    EXPECT_EQ(emu->requests(), json::array());
    EXPECT_EQ(drive_files(), want);
}

}  // namespace
}  // namespace qv::e2e
