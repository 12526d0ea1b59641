// The real program, built with the test signing key, whose only difference is that nobody has
// to click: the "Update Available!" question is answered yes, and every box is written as one
// line to the file named by QV_E2E_DIALOG_LOG, so the test can see what the user would have seen.

#include <cstdlib>
#include <fstream>
#include <memory>

#include "app/run_program.hpp"
#include "ui/dialogs.hpp"

namespace {

class AnsweringDialogs final : public qv::ui::Dialogs {
public:
    bool ask_yes_no(QWidget*, const QString& title, const QString& text, bool) override {
        const bool yes = title == QStringLiteral("Update Available!");
        log("ask", title, text);
        return yes;
    }
    void information(QWidget*, const QString& title, const QString& text) override {
        log("information", title, text);
    }
    void warning(QWidget*, const QString& title, const QString& text) override {
        log("warning", title, text);
    }
    void error(QWidget*, const QString& title, const QString& text) override { log("error", title, text); }
    QString choose_folder(QWidget*, const QString& title) override {
        log("choose_folder", title, QString());
        return QString();
    }

private:
    static void log(const char* kind, const QString& title, const QString& text) {
        const char* path = std::getenv("QV_E2E_DIALOG_LOG");
        if (!path) return;
        // Line breaks of the text escaped, so one box is one line.
        QString flat = text;
        flat.replace(QStringLiteral("\n"), QStringLiteral("\\n"));
        std::ofstream(path, std::ios::app)
            << kind << " " << title.toStdString() << ": " << flat.toStdString() << std::endl;
    }
};

}  // namespace

int main(int argc, char** argv) {
    qv::AppSeams seams;
    seams.dialogs = std::make_shared<AnsweringDialogs>();
    qv::run_program(argc, argv, std::move(seams));
}
