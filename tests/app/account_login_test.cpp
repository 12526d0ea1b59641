// Connecting and disconnecting from the window: the account button, the status line and the
// token file, with the emulator as Google and a test browser as the person.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/qv_norvane_app.hpp"
#include "backup/account_test_browser.hpp"
#include "backup/client_config.hpp"
#include "backup/credentials.hpp"
#include "backup/credentials_refresh.hpp"
#include "backup/token_file.hpp"
#include "control/client_config_refusal.hpp"
#include "platform/platform.hpp"
#include "platform/user_protection_scope.hpp"
#include "store/paths.hpp"
#include "support/google_emulator/google_emulator.hpp"
#include "support/recording_dialogs.hpp"
#include "support/scoped_data_folder.hpp"
#include "support/scoped_program_path.hpp"
#include "support/test_support.hpp"
#include "ui/widgets.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// The window's browser: notes what the status line showed when the browser was asked to open,
// then lets the test browser (or a scripted answer) go to the address.
class WindowBrowser final : public ui::BrowserLauncher {
public:
    QLabel* status = nullptr;
    std::string status_at_open, color_at_open;
    std::function<bool(const std::string&)> go;

    bool open(const std::string& url) override {
        status_at_open = status->text().toStdString();
        color_at_open = ui::label_color(status).toStdString();
        return go(url);
    }
};

class AccountLoginTest : public ::testing::Test {
protected:
    AccountLoginTest() {
        fs::create_directories(tmp_.path() / "resources");
        browser->go = [this](const std::string& url) { return person.open(url); };
    }
    ~AccountLoginTest() override {
        person.join();
        app_.reset();
        delete root_;
    }

    QVNorvaneApp& start_app() {
        root_ = new QWidget;
        AppSeams seams;
        seams.dialogs = dialogs;
        seams.browser = browser;
        seams.start_background_threads = false;
        app_ = std::make_unique<QVNorvaneApp>(root_, seams);
        browser->status = app_->status_lbl;
        return *app_;
    }

    void provide_credentials_json(const std::string& text) {
        write_file(tmp_.path() / "resources" / "credentials.json", text);
    }
    // The user's own client, in their configuration folder.
    void provide_user_credentials_json(const std::string& text) {
        fs::create_directories(tmp_.path() / "config" / "qv-norvane");
        write_file(tmp_.path() / "config" / "qv-norvane" / "credentials.json", text);
    }

    // Runs posted calls until `done` holds.
    template <typename Done>
    void wait_until(Done done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < until) {
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(done());
    }

    // Runs posted calls until the status line shows a connection's last word.
    void wait_for_outcome() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            QApplication::processEvents();
            const QString s = app_->status_lbl->text();
            if (s.startsWith("Connection Error: ") || s == QStringLiteral("✅ Connected Successfully!")) {
                QApplication::processEvents();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "no outcome; status: " << app_->status_lbl->text().toStdString();
    }

    std::string status() const { return app_->status_lbl->text().toStdString(); }
    std::string status_color() const { return ui::label_color(app_->status_lbl).toStdString(); }
    bool token_file_exists() const { return fs::exists(store::TOKEN_FILE); }

    // `email`: the account the panel names.
    void expect_panel_connected(bool connected, const std::string& email = {}) {
        EXPECT_EQ(app_->acc_lbl->text().toStdString(), !connected ? "❌ Account: Not Connected"
                                                       : email.empty()
                                                           ? "✅ Account: Connected"
                                                           : "✅ Account: Connected (" + email + ")");
        EXPECT_EQ(app_->log_btn->text().toStdString(), connected ? "Disconnect" : "Connect Google Drive");
    }

    KeyringScope keyring;
    TempDir tmp_;
    ScopedDataFolder data_folder_{tmp_.path() / "appdata" / "QV_Norvane"};
    // The program's resource folder, where a shipped credentials.json is looked up.
    ScopedProgramPath program_{tmp_.path() / "resources" / "qv-norvane"};
    ScopedEnv config_home_{"XDG_CONFIG_HOME", (tmp_.path() / "config").string()};
    fs::path log_file_ = tmp_.path() / "diagnostic.log";
    ScopedEnv log_{"QV_NORVANE_LOG", log_file_.string()};
    emu::GoogleEmulator emulator;
    ScopedEnv api_root_{"QV_NORVANE_DRIVE_API_ROOT", emulator.drive_api_root()};
    TestBrowser person;
    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
    std::shared_ptr<WindowBrowser> browser = std::make_shared<WindowBrowser>();
    QWidget* root_ = nullptr;
    std::unique_ptr<QVNorvaneApp> app_;
};

TEST_F(AccountLoginTest, ConnectingWritesTheGrantAndShowsTheConnectedPanel) {
    provide_credentials_json(emulator.client_secrets_json());
    QVNorvaneApp& app = start_app();
    app.update_ui(40, "Backing up...", "#0d6efd");

    app.log_btn->click();
    wait_for_outcome();

    EXPECT_EQ(browser->status_at_open, "Opening secure browser...");
    EXPECT_EQ(browser->color_at_open, "#0d6efd");  // the first text keeps the colour it found
    EXPECT_EQ(status(), "✅ Connected Successfully!");
    EXPECT_EQ(status_color(), "#198754");
    EXPECT_EQ(app.progress->value(), 40);  // the connection's texts leave the bar alone
    expect_panel_connected(true, "user@example.com");
    if (under_test_keyring()) {
        EXPECT_TRUE(dialogs->calls.empty());
        EXPECT_FALSE(fs::exists(log_file_) &&
                     read_file(log_file_).find("connection warning") != std::string::npos);
    } else {
        // Connected all the same, and told once that the grant is kept unencrypted.
        ASSERT_EQ(dialogs->calls.size(), 1u);
        EXPECT_EQ(dialogs->calls[0].line(),
                  "warning|Warning|No keyring is available, so your Google sign-in is stored unencrypted, "
                  "readable only by your user account.");
        EXPECT_EQ(dialogs->calls[0].parent, app.root);
        EXPECT_NE(
            read_file(log_file_).find("connection warning: No keyring is available, so your Google "
                                      "sign-in is stored unencrypted, readable only by your user account."),
            std::string::npos);
    }

    ASSERT_TRUE(token_file_exists());
    EXPECT_EQ(fs::status(store::TOKEN_FILE).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string stored = read_file(store::TOKEN_FILE);
    EXPECT_EQ(stored.rfind("QVN1", 0) == 0, under_test_keyring());
    const auto run = backup::credentials_for_run(store::TOKEN_FILE);
    ASSERT_EQ(run.status, backup::CredentialsStatus::usable);
    EXPECT_EQ(run.credentials.token_uri, emulator.token_uri());
}

TEST_F(AccountLoginTest, NextConnectionReplacesAPlainRecordWithASealedOne) {
    if (!under_test_keyring()) GTEST_SKIP() << "needs the test keyring (with_keyring.sh)";
    provide_credentials_json(emulator.client_secrets_json());
    start_app();
    write_file(store::TOKEN_FILE, emulator.authorized_user_json(emulator.issue_tokens_for_test()));
    std::thread([this] { app_->perform_login(); }).detach();
    wait_for_outcome();
    EXPECT_EQ(status(), "✅ Connected Successfully!");
    EXPECT_EQ(read_file(store::TOKEN_FILE).rfind("QVN1", 0), 0u);
}

TEST_F(AccountLoginTest, FailuresEndOnTheStatusLineAndLeaveTheAccountAsItWas) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string status;  // how the status line ends; anything after the prefix when empty
    };
    emu::EmulatorOptions by_hand;
    by_hand.auto_approve = false;
    emu::GoogleEmulator consent_page(by_hand);
    const Case cases[] = {
        // How much of these the status line shows depends on its width (tested on its own).
        {"no credentials.json", [] {}, "User Guide)"},
        {"broken credentials.json", [&] { provide_credentials_json("{\"installed\": "); }, "User Guide)"},
        {"consent refused",
         [&] {
             provide_credentials_json(consent_page.client_secrets_json());
             person.consent = TestBrowser::Consent::deny;
         },
         "Connection Error: Access was not allowed in the browser."},  // the whole text
        {"token exchange refused",
         [&] {
             provide_credentials_json(emulator.client_secrets_json());
             person.consent = TestBrowser::Consent::allow;
             emulator.inject_fault(emu::RequestKind::token, 1, emu::Fault::answer(503));
         },
         ""},
    };
    start_app();
    for (const auto& c : cases) {
        c.arrange();
        app_->status_lbl->setText("Ready to sync...");
        app_->log_btn->click();
        wait_for_outcome();
        person.join();
        EXPECT_TRUE(status().ends_with(c.status)) << c.what << ": " << status();
        EXPECT_EQ(status().rfind("Connection Error: ", 0), 0u) << c.what;
        EXPECT_EQ(status_color(), "#dc3545") << c.what;
        EXPECT_EQ(status().find(emulator.options().client_secret), std::string::npos) << c.what;
        EXPECT_FALSE(token_file_exists()) << c.what;
        expect_panel_connected(false);
    }
}

TEST_F(AccountLoginTest, WithoutABrowserTheAddressIsShownAtOnceAndTheWaitGoesOn) {
    provide_credentials_json(emulator.client_secrets_json());
    start_app();
    browser->go = [](const std::string&) { return false; };  // no browser on this desktop
    app_->log_btn->click();

    QPointer<QWidget> box;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!box && std::chrono::steady_clock::now() < until) {
        QApplication::processEvents();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "sign_in_box" && w->isVisible()) box = w;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_NE(box, nullptr) << status();
    EXPECT_EQ(status(), "No browser opened: open the sign-in address by hand...");
    EXPECT_EQ(status_color(), "#ffc107");
    EXPECT_EQ(box->windowTitle(), "Sign in with Google");
    auto* address = box->findChild<QLineEdit*>("sign_in_address");
    ASSERT_NE(address, nullptr);
    EXPECT_TRUE(address->isReadOnly());
    // The listener's own start page: nothing of the attempt's secrets stands in it.
    const std::string url = address->text().toStdString();
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    EXPECT_EQ(url.find("state="), std::string::npos) << url;
    EXPECT_EQ(url.find("code_challenge"), std::string::npos) << url;
    EXPECT_NE(box->findChild<QLabel*>()->text().indexOf("on this computer"), -1);
    // Return on the focused Copy copies, and leaves the box open.
    QGuiApplication::clipboard()->clear();
    auto* copy = box->findChild<QPushButton*>("copy_btn");
    copy->setFocus();
    QTest::keyClick(copy, Qt::Key_Return);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), url);
    EXPECT_TRUE(box->isVisible());

    // The user opens the address by hand; the attempt that waited all along completes.
    person.open(url);
    wait_for_outcome();
    EXPECT_EQ(status(), "✅ Connected Successfully!");
    EXPECT_TRUE(token_file_exists());
    QApplication::processEvents();
    EXPECT_TRUE(!box || !box->isVisible());
}

TEST_F(AccountLoginTest, TheUsersOwnClientIsFoundAndPreferredOverTheShippedOne) {
    emu::GoogleEmulator shipped;
    provide_credentials_json(shipped.client_secrets_json());
    provide_user_credentials_json(emulator.client_secrets_json());
    start_app().log_btn->click();
    wait_for_outcome();
    EXPECT_EQ(status(), "✅ Connected Successfully!");
    const auto run = backup::credentials_for_run(store::TOKEN_FILE);
    ASSERT_EQ(run.status, backup::CredentialsStatus::usable);
    EXPECT_EQ(run.credentials.token_uri, emulator.token_uri());
    EXPECT_NE(run.credentials.token_uri, shipped.token_uri());
}

TEST_F(AccountLoginTest, AMissingClientIsDescribedAsFullyAsTheStatusLineHasRoomFor) {
    // The user's folder where it usually is, shown as "~/.config/qv-norvane".
    fs::create_directories(tmp_.path() / "home");
    ScopedEnv home("HOME", (tmp_.path() / "home").string());
    ScopedEnv config_home("XDG_CONFIG_HOME", (tmp_.path() / "home" / ".config").string());
    std::vector<std::string> forms;
    try {
        backup::load_client_config();
    } catch (const backup::ClientConfigError& e) {
        for (const auto& f : control::client_config_refusal(e)) forms.push_back("Connection Error: " + f);
    }
    ASSERT_GE(forms.size(), 3u);
    start_app();
    auto width_of = [&](const std::string& text) {
        return app_->status_lbl->fontMetrics().horizontalAdvance(QString::fromStdString(text));
    };
    // The window as it opens, then widened until the whole text has room.
    for (const int window_width : {600, 2000}) {
        root_->resize(window_width, 700);
        root_->show();
        QApplication::processEvents();
        app_->status_lbl->setText("Ready to sync...");
        app_->log_btn->click();
        wait_for_outcome();
        const int room = app_->status_lbl->contentsRect().width();
        const auto shown = std::find(forms.begin(), forms.end(), status());
        ASSERT_NE(shown, forms.end()) << status();
        EXPECT_EQ(status_color(), "#dc3545");
        EXPECT_LE(width_of(*shown), room) << *shown;
        if (shown != forms.begin()) {
            EXPECT_GT(width_of(*(shown - 1)), room) << *(shown - 1);
        }
        // The longest text is too long for the window as it opens, and has room in a wide one;
        // even the narrow window says where the user's own file goes.
        EXPECT_EQ(shown == forms.begin(), window_width == 2000) << *shown;
        EXPECT_NE(shown->find("~/.config/qv-norvane"), std::string::npos) << *shown;
    }
    EXPECT_NE(forms.front().find("or the program's folder"), std::string::npos) << forms.front();
}

TEST_F(AccountLoginTest, ErrorWithoutAMessageShowsTheBarePrefix) {
    provide_credentials_json(emulator.client_secrets_json());
    // A browser that comes back at once with an empty error for this very attempt.
    browser->go = [](const std::string& start) {
        const std::string url = qv::test::TestBrowser::sign_in_address(start);
        auto value = [&](const std::string& name) {
            auto at = url.find("&" + name + "=") + name.size() + 2;
            return url.substr(at, url.find('&', at) - at);
        };
        std::string redirect = value("redirect_uri");  // http%3A%2F%2F127.0.0.1%3APORT%2F
        const std::string port = redirect.substr(redirect.find("%3A", 8) + 3);
        std::thread([port = port.substr(0, port.find('%')), state = value("state")] {
            httplib::Client("127.0.0.1", std::stoi(port)).Get(("/?state=" + state + "&error=").c_str());
        }).detach();
        return true;
    };
    start_app().log_btn->click();
    wait_for_outcome();
    EXPECT_EQ(status(), "Connection Error: ");
    EXPECT_EQ(status_color(), "#dc3545");
}

TEST_F(AccountLoginTest, ASecondConnectEndsTheFirstAttemptWhichThenShowsNothing) {
    provide_credentials_json(emulator.client_secrets_json());
    start_app();
    // The first browser window is left open and never answers.
    person.ignore = true;
    app_->log_btn->click();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (person.opened().empty() && std::chrono::steady_clock::now() < until) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(person.opened().size(), 1u);
    const std::string first_url = person.opened()[0];
    const std::string marker = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
    const auto at = first_url.find(marker) + marker.size();
    const int first_port = std::stoi(first_url.substr(at, first_url.find('%', at) - at));

    person.ignore = false;
    app_->log_btn->click();
    wait_for_outcome();
    EXPECT_EQ(status(), "✅ Connected Successfully!");
    expect_panel_connected(true, "user@example.com");

    // The first attempt's listener is gone, and its end paints nothing over the connection.
    httplib::Client stale("127.0.0.1", first_port);
    stale.set_connection_timeout(1, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stale.Get("/") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stale.Get("/"));
    for (int i = 0; i < 50; ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    EXPECT_EQ(status(), "✅ Connected Successfully!");
    EXPECT_EQ(status_color(), "#198754");
}

TEST_F(AccountLoginTest, DisconnectAsksThenWithdrawsTheGrantAtGoogleAndDeletesTheTokenFile) {
    start_app();
    const emu::IssuedTokens tokens = emulator.issue_tokens_for_test();
    write_file(store::TOKEN_FILE, emulator.authorized_user_json(tokens));
    app_->check_account_status();

    dialogs->answer_yes = false;
    app_->log_btn->click();
    EXPECT_TRUE(token_file_exists());
    expect_panel_connected(true);
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].line(),
              "yes_no|Disconnect|Are you sure you want to log out of your Google account?");

    dialogs->answer_yes = true;
    app_->log_btn->click();
    wait_until([&] { return dialogs->calls.size() == 3u; });
    EXPECT_FALSE(token_file_exists());
    expect_panel_connected(false);
    ASSERT_EQ(dialogs->calls.size(), 3u);
    EXPECT_EQ(dialogs->calls[2].line(), "information|Success|Disconnected successfully!");
    EXPECT_TRUE(browser->status_at_open.empty());  // no connection was started
    // Withdrawn at Google: the refresh token no longer gives a token.
    EXPECT_EQ(emulator.request_count(emu::RequestKind::revoke), 1u);
    httplib::Client google("127.0.0.1", emulator.port());
    auto refreshed =
        google.Post("/token", httplib::Params{{"grant_type", "refresh_token"},
                                              {"refresh_token", tokens.refresh_token},
                                              {"client_id", emulator.options().client_id},
                                              {"client_secret", emulator.options().client_secret}});
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->status, 400);
}

// Offline: the grant goes from this computer all the same, and the user hears where to withdraw
// it at Google.
TEST_F(AccountLoginTest, DisconnectWhileGoogleCannotBeReachedSaysTheGrantWasNotWithdrawn) {
    start_app();
    emulator.inject_fault(emu::RequestKind::revoke, 1, emu::Fault::close());
    write_file(store::TOKEN_FILE, emulator.authorized_user_json(emulator.issue_tokens_for_test()));
    app_->check_account_status();
    dialogs->answer_yes = true;
    app_->log_btn->click();
    wait_until([&] { return dialogs->calls.size() == 2u; });
    EXPECT_FALSE(token_file_exists());
    ASSERT_EQ(dialogs->calls.size(), 2u);
    EXPECT_EQ(
        dialogs->calls[1].line(),
        "information|Success|Disconnected successfully! Google could not be reached to withdraw this "
        "program's access; you can remove it under Third-party apps & services in your Google Account.");
}

// The panel names the account, also from the grant alone; a connection to another account
// than the last one says so once.
TEST_F(AccountLoginTest, ThePanelNamesTheAccountAndASwitchOfAccountIsSaidOnce) {
    provide_credentials_json(emulator.client_secrets_json());
    start_app();
    app_->log_btn->click();
    wait_for_outcome();
    QApplication::processEvents();
    expect_panel_connected(true, "user@example.com");
    const auto stored = backup::read_credentials(store::TOKEN_FILE);
    ASSERT_TRUE(stored && stored->account);
    EXPECT_EQ(stored->account->email, "user@example.com");
    EXPECT_FALSE(stored->account->permission_id.empty());

    // A new start names it from the grant, before Drive is asked.
    app_.reset();
    delete root_;
    emulator.inject_fault(emu::RequestKind::about, 1, emu::Fault::close());
    start_app();
    expect_panel_connected(true);
    std::thread([this] { app_->identify_account(); }).join();
    QApplication::processEvents();
    expect_panel_connected(true, "user@example.com");

    // Disconnected, then connected to another account.
    dialogs->answer_yes = true;
    const std::size_t before = dialogs->calls.size();
    app_->log_btn->click();
    wait_until([&] { return dialogs->calls.size() == before + 2; });
    emulator.set_consent_account("other@example.com");
    app_->log_btn->click();
    wait_for_outcome();
    QApplication::processEvents();
    expect_panel_connected(true, "other@example.com");
    std::vector<std::string> warnings;
    for (const auto& c : dialogs->calls)
        if (c.line().rfind("warning|", 0) == 0 &&
            c.line().find("another Google account") != std::string::npos)
            warnings.push_back(c.line());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(
        warnings[0],
        "warning|Warning|This is another Google account than the one connected before (user@example.com). "
        "Backups now go to the Drive of other@example.com.");
}

TEST_F(AccountLoginTest, DisconnectThatCannotDeleteEndsSilently) {
    start_app();
    fs::create_directories(fs::path(store::TOKEN_FILE) / "not-empty");  // remove() cannot take it
    app_->check_account_status();
    dialogs->answer_yes = true;
    app_->log_btn->click();
    EXPECT_FALSE(app_->log_btn->isEnabled()) << "one disconnection at a time";
    wait_until([&] { return app_->log_btn->isEnabled(); });  // the disconnection has ended
    EXPECT_EQ(dialogs->calls.size(), 1u);                    // the question, and nothing after it
    expect_panel_connected(true);
}

TEST_F(AccountLoginTest, TheTokenFileDecidesNotTheButtonText) {
    provide_credentials_json(emulator.client_secrets_json());
    start_app();
    // The panel says "Connect Google Drive", but a token file has appeared: the question comes.
    write_file(store::TOKEN_FILE, "{}");
    dialogs->answer_yes = false;
    app_->log_btn->click();
    EXPECT_EQ(dialogs->calls.size(), 1u);

    // The panel says "Disconnect", but the file has gone: a connection starts, nothing is asked.
    app_->check_account_status();
    fs::remove(store::TOKEN_FILE);
    app_->log_btn->click();
    wait_for_outcome();
    EXPECT_EQ(dialogs->calls.size(), under_test_keyring() ? 1u : 2u);  // the warning of a plain grant
    EXPECT_EQ(dialogs->calls[0].kind, "yes_no");
    EXPECT_EQ(status(), "✅ Connected Successfully!");
}

}  // namespace
}  // namespace qv::test
