// The replacement scripts' exact texts. Plain C++ only: these also run under Wine.
#include <gtest/gtest.h>

#include <string>

#include "update/scripts/replacement_scripts.hpp"

namespace qv::update {
namespace {

TEST(WindowsUpdaterScript, SevenLinesEndedByCrLf) {
    const std::string text =
        windows_updater_script("C:\\Program Files\\QV\\QV_Norvane.exe",
                               "C:\\Users\\ann\\AppData\\Roaming\\QV_Norvane\\QV_Norvane_Update.exe",
                               "C:\\Users\\ann\\AppData\\Roaming\\QV_Norvane");
    EXPECT_EQ(
        text,
        "@echo off\r\n"
        "timeout /t 2 /nobreak > NUL\r\n"
        "del \"C:\\Program Files\\QV\\QV_Norvane.exe\"\r\n"
        "ren \"C:\\Users\\ann\\AppData\\Roaming\\QV_Norvane\\QV_Norvane_Update.exe\" \"QV_Norvane.exe\"\r\n"
        "move \"C:\\Users\\ann\\AppData\\Roaming\\QV_Norvane\\QV_Norvane.exe\" "
        "\"C:\\Program Files\\QV\\QV_Norvane.exe\"\r\n"
        "start \"\" \"C:\\Program Files\\QV\\QV_Norvane.exe\"\r\n"
        "del \"%~f0\"\r\n");
}

TEST(WindowsUpdaterScript, PercentDoubledAndShellCharactersKeptInsideQuotes) {
    const std::string text =
        windows_updater_script("D:\\100% & more\\a^b!.exe", "E:/data/QV_Norvane_Update.exe", "E:/data/");
    EXPECT_EQ(text,
              "@echo off\r\n"
              "timeout /t 2 /nobreak > NUL\r\n"
              "del \"D:\\100%% & more\\a^b!.exe\"\r\n"
              "ren \"E:/data/QV_Norvane_Update.exe\" \"a^b!.exe\"\r\n"
              "move \"E:/data/a^b!.exe\" \"D:\\100%% & more\\a^b!.exe\"\r\n"
              "start \"\" \"D:\\100%% & more\\a^b!.exe\"\r\n"
              "del \"%~f0\"\r\n");
}

TEST(WindowsUpdaterScript, PathsTheScriptCannotCarryAreRefused) {
    const std::string ok_program = "C:\\QV\\QV_Norvane.exe";
    const std::string ok_download = "C:\\data\\QV_Norvane_Update.exe";
    const std::string ok_dir = "C:\\data";
    const std::string bad[] = {
        "C:\\Users\\Jos\xc3\xa9\\QV_Norvane.exe",  // non-ASCII (UTF-8 e acute)
        "C:\\QV\\a\"b.exe",                        // a double quote would end the quoted path
        "C:\\QV\\a\r\nb.exe",                      // a line break would start a new command
    };
    for (const auto& p : bad) {
        EXPECT_THROW(windows_updater_script(p, ok_download, ok_dir), ScriptPathError) << p;
        EXPECT_THROW(windows_updater_script(ok_program, p, ok_dir), ScriptPathError) << p;
        EXPECT_THROW(windows_updater_script(ok_program, ok_download, p), ScriptPathError) << p;
    }
}

TEST(PosixUpdaterScript, ExactTextWithEveryPathSingleQuoted) {
    const std::string text = posix_updater_script("/home/ann/my apps/it's $(here)/qv-norvane",
                                                  "/home/ann/.local/share/QV_Norvane/QV_Norvane_Update.exe");
    const std::string program = "'/home/ann/my apps/it'\\''s $(here)/qv-norvane'";
    const std::string staged = "'/home/ann/my apps/it'\\''s $(here)/qv-norvane.update-tmp'";
    const std::string download = "'/home/ann/.local/share/QV_Norvane/QV_Norvane_Update.exe'";
    EXPECT_EQ(text,
              "#!/bin/sh\n"
              "sleep 2\n"
              "if cp -f -- " +
                  download + " " + staged + " && chmod 755 -- " + staged + " && mv -f -- " + staged + " " +
                  program +
                  "; then\n"
                  "    rm -f -- " +
                  download +
                  "\n"
                  "else\n"
                  "    rm -f -- " +
                  staged +
                  "\n"
                  "fi\n"
                  "nohup " +
                  program +
                  " </dev/null >/dev/null 2>&1 &\n"
                  "rm -f -- \"$0\"\n");
}

TEST(ShellSingleQuote, QuotesAreClosedEscapedAndReopened) {
    EXPECT_EQ(shell_single_quote(""), "''");
    EXPECT_EQ(shell_single_quote("a b"), "'a b'");
    EXPECT_EQ(shell_single_quote("'"), "''\\'''");
    EXPECT_EQ(shell_single_quote("$x`y`\\"), "'$x`y`\\'");
}

TEST(ScriptFileName, LastElementOfEitherSeparator) {
    EXPECT_EQ(script_file_name("C:\\a\\b.exe"), "b.exe");
    EXPECT_EQ(script_file_name("/usr/bin/qv"), "qv");
    EXPECT_EQ(script_file_name("C:/a\\b/c.exe"), "c.exe");
    EXPECT_EQ(script_file_name("plain"), "plain");
}

}  // namespace
}  // namespace qv::update
