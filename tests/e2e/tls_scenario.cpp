#include "e2e/tls_scenario.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include "e2e/e2e_screen.hpp"
#include "support/test_files.hpp"

namespace qv::e2e {

namespace {

constexpr const char* CONNECT_BLUE = "#0d6efd";  // the Connect button, while no account is connected

void record(const char* what, const std::vector<std::string>& connections) {
    std::string all;
    for (const auto& c : connections) all += (all.empty() ? "" : "; ") + c;
    std::cout << what << ": " << all << std::endl;
    ::testing::Test::RecordProperty(what, all);
}

std::vector<std::string> drive_files(Emulator& emu) {
    const DriveListing listing = drive_listing(emu.tree());
    for (const auto& name : listing.misplaced) ADD_FAILURE() << "not in the backup tree: " << name;
    return listing.files;
}

}  // namespace

void run_tls_scenario(const TlsScenario& s) {
    Emulator& emu = *s.emu;
    auto front = std::make_unique<TlsFront>(s.trusted, emu.port());

    // Connect: the button on the window, the consent page in the browser, Allow.
    auto program = s.start(true);
    std::pair<QRect, int> connect;
    ASSERT_TRUE(wait_for(
        [&] {
            connect = area_of(grab_screen(), CONNECT_BLUE);
            return connect.second > 150 || !program->running();
        },
        s.patience))
        << "no Connect button on the screen";
    ASSERT_TRUE(program->running()) << "the program ended";
    ASSERT_TRUE(click_at(connect.first.center()));
    // The browser's script makes its log before it writes the address into it: the address
    // counts once its whole line is there.
    std::string url;
    ASSERT_TRUE(wait_for(
        [&] {
            std::error_code ec;
            url = fs::exists(s.browsed, ec) ? read_file(s.browsed) : std::string();
            return url.find('\n') != std::string::npos || !program->running();
        },
        s.patience))
        << "no browser opened";
    url = url.substr(0, url.find('\n'));
    EXPECT_EQ(allow_in_browser(url, s.trusted.cert), "200");
    EXPECT_TRUE(wait_for([&] { return fs::exists(s.token_file); }, s.patience)) << "not connected";
    program->stop();
    if (!fs::exists(s.token_file)) {
        // What got as far as the front and the emulator, for the failure's report.
        record("connections while connecting", front->connections());
        std::cout << "requests: " << emu.requests().dump() << std::endl;
    }
    ASSERT_TRUE(fs::exists(s.token_file));
    EXPECT_EQ(of_kind(emu.requests(), "authorize").size(), 2u);  // the page and its Allow
    EXPECT_EQ(of_kind(emu.requests(), "token").size(), 1u);

    // A file of more than one chunk with a name outside ASCII goes up, byte for byte.
    const std::string content = test::content_for(s.name, 2 * 262144 + 75712);
    write_with_mtime(s.folder / s.name, content, 1740830400, 0);  // noon UTC, 1 March 2025
    const std::vector<std::string> want{drive_entry("March 2025", "01.03.2025", s.name, content)};
    emu.clear_requests();
    program = s.start(false);
    EXPECT_TRUE(wait_for([&] { return drive_files(emu) == want || !program->running(); }, s.patience));
    const json log = wait_quiet(emu);
    EXPECT_TRUE(program->running()) << "the program ended";
    program->stop();
    EXPECT_EQ(drive_files(emu), want);
    const std::vector<json> chunks = of_kind(log, "upload_chunk");
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].at("contentRange"), "bytes 0-262143/" + std::to_string(content.size()));
    const std::vector<std::string> good = front->connections();
    record("negotiated", good);
    EXPECT_EQ(front->refused(), 0u);
    ASSERT_FALSE(good.empty());
    std::size_t programs = 0;
    for (const auto& c : good) {
        EXPECT_NE(c.find(" TLSv1.3 "), std::string::npos) << c;
        // The consent page's connections are the test's own, as the browser.
        if (c.rfind("accounts.google.com ", 0) == 0) continue;
        ++programs;
        EXPECT_NE(c.find(" chosen=" + s.protocol), std::string::npos) << c;
    }
    EXPECT_GT(programs, 0u) << "no connection of the program's own";
    front.reset();

    // A man in the middle with a certificate for the same names from another authority: the
    // program refuses its handshake and sends nothing, so no Drive request arrives at all.
    front = std::make_unique<TlsFront>(s.impostor, emu.port());
    write_with_mtime(s.folder / "second.txt", "not for the impostor", 1740830400, 0);
    emu.clear_requests();
    program = s.start(false);
    // The first handshake decides: a refused one, or an accepted one that fails below.
    EXPECT_TRUE(wait_for([&] { return !front->connections().empty() || !program->running(); }, s.patience))
        << "the program did not try the impostor";
    wait_quiet(emu);
    EXPECT_TRUE(program->running());
    program->stop();
    record("impostor", front->connections());
    for (const auto& c : front->connections()) EXPECT_EQ(c.rfind("refused: ", 0), 0u) << c;
    EXPECT_EQ(emu.requests(), json::array());
    EXPECT_EQ(drive_files(emu), want);
}

}  // namespace qv::e2e
