#include "app/run_program.hpp"

#include <QApplication>
#include <QWidget>
#include <QtGlobal>
#include <cstdlib>
#include <utility>

#include "store/paths.hpp"

namespace qv {

namespace {
// The product writes nothing to a console; Qt's own warnings included.
void drop_message(QtMsgType, const QMessageLogContext&, const QString&) {}
}  // namespace

void run_program(int argc, char** argv, AppSeams seams) {
    qInstallMessageHandler(drop_message);
    // Settle the data folder and its file paths before anything else exists.
    settle_app_paths();
    QApplication qapp(argc, argv);
    auto* root = new QWidget;  // the main window; never destroyed, see below
    auto* app = new QVNorvaneApp(root, std::move(seams));
    (void)app;
    root->show();
    int rc = qapp.exec();
    // Background threads may still be posting to the widgets: end the process here, without
    // running any destructor. Every state file is complete on disk already.
    std::_Exit(rc);
}

}  // namespace qv
