#include "app/run_program.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "store/diagnostic_log.hpp"
#include "store/paths.hpp"
#include "ui/ui_thread.hpp"

namespace qv {

namespace {

// A normal run writes nothing to a console, Qt's own warnings included. Qt's last warnings are
// kept, though: when Qt then gives up (no display, no platform plugin), they are the reason,
// and they reach stderr and the diagnostic log before the process ends.
constexpr std::size_t KEPT_MESSAGES = 8;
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
    log_diagnostic(LogKind::program_error, report);
    // Ended here rather than by Qt's abort: the reason is given, a core dump adds nothing.
    std::_Exit(EXIT_FAILURE);
}

// The one running copy of the program on this data folder, or nothing when the lock file
// cannot be made at all (the program then runs as it would have without one). A second copy
// asks the first to show its window and ends here, before it reads or writes anything else:
// two copies would each upload every file, and Drive would hold two of each.
std::unique_ptr<platform::InstanceClaim> claim_or_hand_over() {
    std::unique_ptr<platform::InstanceClaim> claim;
    try {
        claim = platform::claim_data_folder(APP_DATA_DIR);
    } catch (const std::exception& e) {
        log_diagnostic(LogKind::program_error,
                       std::string("running without the one-copy lock (") + e.what() + ")");
        return nullptr;
    }
    if (!claim) {
        platform::ask_running_copy_to_show(APP_DATA_DIR);
        std::_Exit(0);
    }
    return claim;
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
    qInstallMessageHandler(quiet_message);
    // Settle the data folder and its file paths before anything else exists.
    settle_app_paths();
    std::unique_ptr<platform::InstanceClaim> claim = claim_or_hand_over();
    // Before the application object: the window class is read when Qt connects to the display.
    set_desktop_identity();
    static std::vector<char*> args = qt_arguments(argc, argv);
    static int qt_argc = static_cast<int>(args.size()) - 1;
    QApplication qapp(qt_argc, args.data());
    auto* root = new QWidget;  // the main window; never destroyed, see below
    auto* app = new QVNorvaneApp(root, std::move(seams));
    root->show();
    if (claim) claim->serve([app] { ui::post_and_wait([app] { app->show_window(); }); });
    int rc = qapp.exec();
    // Background threads may still be posting to the widgets: end the process here, without
    // running any destructor. Every state file is complete on disk already.
    std::_Exit(rc);
}

}  // namespace qv
