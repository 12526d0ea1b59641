// The update as the window shows it: the question after a check, the answers, and the failure
// path's error box, status and button reset (left alone during a run).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/qv_norvane_app.hpp"
#include "store/paths.hpp"
#include "support/recording_dialogs.hpp"
#include "support/recording_sleeper.hpp"
#include "support/scoped_data_folder.hpp"
#include "support/test_support.hpp"
#include "support/update_test_support.hpp"
#include "ui/ui_thread.hpp"
#include "update/update_config.hpp"

namespace qv {
namespace {

// What the window showed as a box came up.
struct WindowThen {
    QString status;
    bool start_enabled = false;
};

// Runs the UI thread's queue until `done` holds or two seconds have passed.
template <typename F>
bool pump_until(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Every post made so far has been carried out once this returns.
void drain_posts() {
    bool reached = false;
    ui::post([&] { reached = true; });
    pump_until([&] { return reached; });
}

class UpdatePrompt : public ::testing::Test {
protected:
    UpdatePrompt()
        : data_folder_(tmp_.path() / "appdata" / "QV_Norvane"),
          home_("HOME", (tmp_.path() / "home").string()),
          config_home_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()) {
        update::UpdateConfig config = update::build_update_config();
        config.version_check_url = server.url("/updates/version.json");
        config.stall_timeout = std::chrono::milliseconds(500);
        config.start_script = [](const std::string&) { ADD_FAILURE() << "no update may start here"; };
        config.exit_process = [](int) { ADD_FAILURE() << "no update may end the process here"; };
        server.get("/updates/version.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(manifest_mutex_);
            res.set_content(manifest_, "application/json");
        });

        root_ = std::make_unique<QWidget>();
        AppSeams seams;
        seams.dialogs = dialogs;
        seams.sleeper = std::make_shared<test::RecordingSleeper>();
        seams.start_background_threads = false;
        seams.update_config = config;
        app_ = std::make_unique<QVNorvaneApp>(root_.get(), seams);
        dialogs->on_call = [this](const test::RecordingDialogs::Call&) {
            window_then.push_back({app_->status_lbl->text(), app_->start_btn->isEnabled()});
        };
    }
    ~UpdatePrompt() override { drain_posts(); }

    void serve_manifest(const std::string& body) {
        std::lock_guard lock(manifest_mutex_);
        manifest_ = body;
    }

    // The check runs on a thread of its own, as at start; its post is then carried out here.
    void run_check() {
        std::thread([this] { app_->check_for_updates(); }).join();
        drain_posts();
    }

    QVNorvaneApp& app() { return *app_; }

    test::TempDir tmp_;
    test::ScopedDataFolder data_folder_;
    test::ScopedEnv home_;
    test::ScopedEnv config_home_;
    test::UpdateTestServer server;
    std::mutex manifest_mutex_;
    std::string manifest_;
    std::shared_ptr<test::RecordingDialogs> dialogs = std::make_shared<test::RecordingDialogs>();
    std::vector<WindowThen> window_then;  // one for each box
    std::unique_ptr<QWidget> root_;
    std::unique_ptr<QVNorvaneApp> app_;
};

TEST_F(UpdatePrompt, NewerVersionAsksTheQuestionAndNoChangesNothing) {
    for (const auto& [manifest, shown] : std::vector<std::pair<std::string, std::string>>{
             {R"({"version": "1.3", "url": "https://example.com/a.exe"})", "1.3"},
             {R"({"version": 1.3})", "1.3"},
             {R"({"version": 2})", "2"},
             {R"({"version": " 1.30 "})", " 1.30 "},
         }) {
        SCOPED_TRACE(manifest);
        dialogs->calls.clear();
        serve_manifest(manifest);
        const QString status_before = app().status_lbl->text();
        const QString style_before = app().start_btn->styleSheet();
        run_check();
        ASSERT_EQ(dialogs->calls.size(), 1u);
        const auto& box = dialogs->calls[0];
        EXPECT_EQ(box.kind, "yes_no");
        EXPECT_EQ(box.parent, root_.get());
        EXPECT_TRUE(box.question_icon);
        EXPECT_EQ(box.title, QStringLiteral("Update Available!"));
        EXPECT_EQ(box.text, QString::fromStdString("A new version of QV Norvane (v" + shown +
                                                   ") is available.\n\nWould you like to update now?"));
        drain_posts();
        EXPECT_TRUE(app().start_btn->isEnabled());
        EXPECT_EQ(app().start_btn->styleSheet(), style_before);
        EXPECT_FALSE(app().pause_btn->isEnabled());
        EXPECT_FALSE(app().resume_btn->isEnabled());
        EXPECT_EQ(app().status_lbl->text(), status_before);
    }
}

TEST_F(UpdatePrompt, NoQuestionUnlessStrictlyNewer) {
    for (const char* manifest : {R"({"version": "1.2"})", R"({"version": "1.10"})", R"({"version": "1.2.1"})",
                                 R"({"version": "1.3-beta"})", R"({"url": "https://example.com/a.exe"})"}) {
        serve_manifest(manifest);
        run_check();
        EXPECT_TRUE(dialogs->calls.empty()) << manifest;
    }
}

TEST_F(UpdatePrompt, YesWithoutAddressFailsAndRestoresTheButtons) {
    const QString style_before = app().start_btn->styleSheet();
    dialogs->answer_yes = true;
    app().prompt_update("1.3", std::nullopt);
    // Disabled at once, colour kept.
    EXPECT_FALSE(app().start_btn->isEnabled());
    EXPECT_EQ(app().start_btn->styleSheet(), style_before);

    ASSERT_TRUE(pump_until([&] { return app().start_btn->isEnabled(); }));
    ASSERT_EQ(dialogs->calls.size(), 2u);
    const auto& error = dialogs->calls[1];
    EXPECT_EQ(error.kind, "error");
    EXPECT_EQ(error.title, QStringLiteral("Update Error"));
    EXPECT_TRUE(error.text.startsWith(QStringLiteral("Update error:\n"))) << error.text.toStdString();
    EXPECT_GT(error.text.size(), QStringLiteral("Update error:\n").size());
    // The box comes first, then the status, then the reset.
    ASSERT_EQ(window_then.size(), 2u);
    EXPECT_EQ(window_then[1].status, QStringLiteral("Downloading new version..."));
    EXPECT_FALSE(window_then[1].start_enabled);
    EXPECT_EQ(app().status_lbl->text(), QStringLiteral("Update failed. Try again."));
}

TEST_F(UpdatePrompt, FailureDuringARunLeavesTheRunsButtons) {
    // As a run has them: started, Pause enabled.
    app().is_running = true;
    app().start_btn->setEnabled(false);
    app().pause_btn->setEnabled(true);
    std::thread([this] { app().perform_update(std::nullopt, "1.3"); }).join();
    drain_posts();
    EXPECT_EQ(app().status_lbl->text(), QStringLiteral("Update failed. Try again."));
    EXPECT_FALSE(app().start_btn->isEnabled());
    EXPECT_TRUE(app().pause_btn->isEnabled());
    EXPECT_TRUE(app().is_running);

    // Without a run the same failure resets them.
    app().is_running = false;
    std::thread([this] { app().perform_update(std::nullopt, "1.3"); }).join();
    drain_posts();
    EXPECT_TRUE(app().start_btn->isEnabled());
    EXPECT_FALSE(app().pause_btn->isEnabled());
}

}  // namespace
}  // namespace qv
