#include "app/run_program.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QtGlobal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/data_folder_refusal.hpp"
#include "platform/os_path.hpp"
#include "platform/platform.hpp"
#include "store/atomic_file.hpp"
#include "store/diagnostic_log.hpp"
#include "store/paths.hpp"
#include "theme/texts.hpp"
#include "ui/dialogs.hpp"
#include "ui/emoji_text.hpp"
#include "ui/main_window.hpp"
#include "ui/ui_thread.hpp"

namespace qv {

namespace {

// A normal run writes nothing to a console, Qt's own warnings included. Qt's last warnings are
// kept, though: when Qt then gives up (no display, no platform plugin), they are the reason,
// and they reach stderr and the diagnostic log before the process ends.
constexpr std::size_t KEPT_MESSAGES = 8;
// How long --quit-running waits for the running copy to end: a run in the middle of a chunk
// ends with the process, so this is the time Windows takes to end one.
constexpr int QUIT_WAIT_MS = 20000;
// How long a start waits for a data folder that something holds without answering.
constexpr std::chrono::seconds HAND_OVER_PATIENCE{20};
std::mutex messages_mutex;
std::deque<std::string> recent_messages;

void quiet_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const std::string text = message.toStdString();
    if (type != QtFatalMsg) {
        if (type == QtDebugMsg || type == QtInfoMsg) return;
        std::lock_guard lock(messages_mutex);
        recent_messages.push_back(text);
        if (recent_messages.size() > KEPT_MESSAGES) recent_messages.pop_front();
        return;
    }
    std::string report;
    {
        std::lock_guard lock(messages_mutex);
        for (const std::string& earlier : recent_messages) report += earlier + "\n";
    }
    report += text + "\n";
    std::fputs("qv-norvane: ", stderr);
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    store::log_diagnostic(store::LogKind::program_error, report);
    // Ended here rather than by Qt's abort: the reason is given, a core dump adds nothing.
    std::_Exit(EXIT_FAILURE);
}

// This copy's claim on the data folder, taken at start or, when the lock file could not be made
// then, at a later run. A second copy asks the first to show its window and ends at start,
// before it reads or writes anything else: two copies would each upload every file, and Drive
// would hold two of each. Without the claim, no backup runs (one_copy_gate).
class OneCopy {
public:
    // Takes the claim, or hands over to the copy that holds it and ends the process. A holder
    // that does not answer may be no copy at all but the installer's passing check
    // (--is-running and --quit-running hold the lock for their moment): the folder is tried
    // again until it is free or a copy answers, for a while, and the process ended only then.
    void claim_or_hand_over() {
        std::lock_guard lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + HAND_OVER_PATIENCE;
        for (;;) {
            try {
                claim_ = platform::claim_data_folder(store::APP_DATA_DIR);
            } catch (const std::exception& e) {
                store::log_diagnostic(store::LogKind::program_error,
                                      std::string("the one-copy lock of the data folder cannot be taken (") +
                                          e.what() + "); no backup runs until it can");
                return;
            }
            if (claim_) return;
            if (platform::ask_running_copy_to_show(store::APP_DATA_DIR) ||
                std::chrono::steady_clock::now() >= until)
                std::_Exit(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    bool held() {
        std::lock_guard lock(mutex_);
        return claim_ != nullptr;
    }
    // Serves later copies' requests once the claim is held, now or when a run takes it.
    void serve(std::function<void()> show, std::function<void()> quit) {
        std::lock_guard lock(mutex_);
        show_ = std::move(show);
        quit_ = std::move(quit);
        if (claim_) claim_->serve(show_, quit_);
    }
    // Why no run may start: nothing once the claim is held (taken again here when it is not).
    std::optional<std::string> gate() {
        std::lock_guard lock(mutex_);
        if (claim_) return std::nullopt;
        try {
            claim_ = platform::claim_data_folder(store::APP_DATA_DIR);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        if (!claim_) return std::string("another copy of the program holds it");
        if (show_) claim_->serve(show_, quit_);
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<platform::InstanceClaim> claim_;
    std::function<void()> show_, quit_;
};

// Stops the program over a data folder it must not use: another account's grant or history
// there would be taken for the user's own.
[[noreturn]] void refuse_data_folder(const std::string& message, const AppSeams& seams) {
    std::fprintf(stderr, "qv-norvane: %s\n", message.c_str());
    std::fflush(stderr);
    store::log_diagnostic(store::LogKind::program_error, message);
    const std::shared_ptr<ui::Dialogs> dialogs =
        seams.dialogs ? seams.dialogs : std::make_shared<ui::QtDialogs>();
    dialogs->error(nullptr, QString::fromUtf8(texts::DATA_FOLDER_ERROR_TITLE),
                   QString::fromStdString(message));
    std::_Exit(EXIT_FAILURE);
}

// The questions the installer and the uninstaller put to a copy of this user's that may be
// running, before they replace or remove its files. Neither starts the program:
//   --is-running    ends with 1 when a copy holds the data folder, 0 when none does;
//   --quit-running  asks that copy to end and waits for it: 0 when none was running, 1 when it
//                   has ended, 2 when it is still running.
// Nothing else when the first argument is neither.
std::optional<int> answer_installer(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    const std::string option = argv[1];
    if (option != "--is-running" && option != "--quit-running") return std::nullopt;
    const std::string data_dir = store::appdata_dir_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(platform::os_path(data_dir), ec))
        return 0;  // never started: nothing to ask
    if (option == "--is-running") {
        try {
            return platform::claim_data_folder(data_dir) ? 0 : 1;
        } catch (const std::exception&) {
            return 0;  // no lock file can be made there, so no copy holds one
        }
    }
    switch (platform::ask_running_copy_to_quit(data_dir, QUIT_WAIT_MS)) {
        case platform::QuitOutcome::none_running:
            return 0;
        case platform::QuitOutcome::ended:
            return 1;
        case platform::QuitOutcome::still_running:
            break;
    }
    return 2;
}

// On Windows the fonts come from DirectWrite, which draws the emoji of the window and the
// pop-ups in colour from "Segoe UI Emoji". Qt 6.4's GDI font engine reads a font without
// outlines (a colour-bitmap emoji font, as Wine offers) past the end of a failed
// GetOutlineTextMetrics answer and crashes; DirectWrite has no such path. A QT_QPA_PLATFORM set
// by the user or a test still wins.
std::vector<char*> qt_arguments(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    if (platform::CURRENT_OS == platform::Os::windows && argc > 0 && !platform::get_env("QT_QPA_PLATFORM")) {
        static char platform_option[] = "-platform";
        static char windows_directwrite[] = "windows:fontengine=directwrite";
        args.insert(args.begin() + 1, {platform_option, windows_directwrite});
    }
    args.push_back(nullptr);
    return args;
}
}  // namespace

void set_desktop_identity() {
    // The X11 window class and the Wayland app id tie the window to the menu entry, so the
    // dock shows its icon and name.
    QCoreApplication::setApplicationName(QString::fromLatin1(platform::DESKTOP_WINDOW_CLASS));
    QCoreApplication::setOrganizationName(QStringLiteral("QV Norvane Team"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("qvnorvane.example"));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(platform::DESKTOP_APP_ID));
}

void run_program(int argc, char** argv, AppSeams seams) {
    if (const std::optional<int> answer = answer_installer(argc, argv)) std::_Exit(*answer);
    qInstallMessageHandler(quiet_message);
    // Settle the data folder and its file paths before anything else exists.
    store::settle_app_paths();
    // A folder that is not the user's own is not touched at all, not even by the lock file.
    const std::optional<std::string> folder_problem = store::check_data_folder();
    // Never destroyed, like the window: the claim lasts as long as the process.
    auto* one_copy = new OneCopy;
    if (!folder_problem) {
        one_copy->claim_or_hand_over();
        // This copy alone writes the data folder now: what a killed write left there is dead.
        if (one_copy->held()) store::remove_leftover_temporaries(store::APP_DATA_DIR);
    }
    seams.one_copy_gate = [one_copy] { return one_copy->gate(); };
    // Before the application object: the window class is read when Qt connects to the display.
    set_desktop_identity();
    static std::vector<char*> args = qt_arguments(argc, argv);
    static int qt_argc = static_cast<int>(args.size()) - 1;
    QApplication qapp(qt_argc, args.data());
    ui::use_ui_font_everywhere();
    if (folder_problem)
        refuse_data_folder(control::data_folder_refusal(store::APP_DATA_DIR, *folder_problem), seams);
    auto* root = new QWidget;  // the main window; never destroyed, see below
    auto* app = new QVNorvaneApp(root, std::move(seams));
    root->show();
    ui::fit_to_screen(root);
    one_copy->serve([app] { ui::post_and_wait([app] { app->show_window(); }); },
                    [] { ui::post([] { QCoreApplication::exit(0); }); });
    int rc = qapp.exec();
    // Background threads may still be posting to the widgets: end the process here, without
    // running any destructor. Every state file is complete on disk already.
    std::_Exit(rc);
}

}  // namespace qv
