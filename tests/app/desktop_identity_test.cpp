// The names the program gives itself towards the desktop against the menu entry that ships
// with it: a mismatch leaves the dock without the program's icon.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "app/run_program.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> entry_keys(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    return keys;
}

TEST(DesktopIdentity, MatchesTheMenuEntryAndItsIcons) {
    qv::set_desktop_identity();
    const std::string id = QGuiApplication::desktopFileName().toStdString();
    const fs::path linux_dir = fs::path(QV_TEST_SOURCE_DIR) / "packaging/linux";
    const fs::path entry = linux_dir / (id + ".desktop");
    ASSERT_TRUE(fs::exists(entry)) << entry;
    auto keys = entry_keys(qv::test::read_file(entry));

    EXPECT_EQ(keys["StartupWMClass"], QCoreApplication::applicationName().toStdString());
    EXPECT_EQ(keys["Icon"], id);
    EXPECT_EQ(keys["Exec"], "qv-norvane");
    EXPECT_TRUE(fs::exists(linux_dir / "icons/hicolor/scalable/apps" / (id + ".svg")));
    EXPECT_TRUE(fs::exists(linux_dir / "icons/hicolor/48x48/apps" / (id + ".png")));
    EXPECT_TRUE(fs::exists(linux_dir / (id + ".metainfo.xml.in")));
}

}  // namespace
