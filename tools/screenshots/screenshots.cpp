// Renders the main window (as it starts, and part-way through a run) and both pop-ups to PNG
// files, for looking at the layout without a desktop. Runs on the offscreen platform with a
// throw-away data folder, so it never touches the user's settings.

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QWidget>

#include <cstdlib>
#include <string>

#include "app/qv_norvane_app.hpp"
#include "store/paths.hpp"
#include "store/stores.hpp"
#include "support/recording_dialogs.hpp"

namespace {

bool save(QWidget* w, const QString& path) {
    QApplication::processEvents();  // let the layouts take in the latest texts
    return w->grab().save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QTemporaryDir data;
    if (!data.isValid()) return 1;
    setenv("APPDATA", data.path().toLocal8Bit().constData(), 1);
    qv::settle_app_paths();
    qv::save_settings("/home/user/Documents/Office");

    QApplication qapp(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    if (!QDir().mkpath(out)) return 1;

    auto* root = new QWidget;
    qv::AppSeams seams;
    seams.dialogs = std::make_shared<qv::test::RecordingDialogs>();  // nothing asks; a box would be "no"
    seams.start_background_threads = false;
    auto* app = new qv::QVNorvaneApp(root, seams);
    root->move(100, 50);
    root->show();
    QApplication::processEvents();

    bool ok = save(root, out + QStringLiteral("/main_window.png"));
    app->update_ui(43, "Uploading (3/7): quarterly report final.xlsx - 43%", "#0d6efd");
    ok = save(root, out + QStringLiteral("/main_window_progress.png")) && ok;
    app->update_ui(100, "✅ Backup complete! 7 files uploaded.", "#198754");
    ok = save(root, out + QStringLiteral("/main_window_done.png")) && ok;
    // A status text wider than the card is cut at both ends, never wrapped.
    app->update_ui(
        100,
        "❌ Connection error: HTTPSConnectionPool(host='www.googleapis.com', port=443): Max retries "
        "exceeded with url: /upload/drive/v3/files",
        "#dc3545");
    ok = save(root, out + QStringLiteral("/main_window_long_status.png")) && ok;

    QWidget* about = app->show_about();
    ok = save(about, out + QStringLiteral("/about_popup.png")) && ok;
    about->close();
    QWidget* privacy = app->show_privacy();
    ok = save(privacy, out + QStringLiteral("/privacy_popup.png")) && ok;
    privacy->close();
    // A message taller than the card: the message keeps its height and the button row is cut.
    QString tall;
    for (int i = 1; i <= 14; ++i)
        tall += QStringLiteral("Line %1 of a message that needs more room.\n").arg(i);
    QWidget* crowded = app->create_modern_popup("Crowded", "A long message", tall.trimmed());
    ok = save(crowded, out + QStringLiteral("/popup_long_message.png")) && ok;
    crowded->close();

    std::_Exit(ok ? 0 : 1);
}
