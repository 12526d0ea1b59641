#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

#include "ui/dialogs.hpp"

namespace qv::ui {

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool question_icon,
                           bool yes_is_default) {
    QMessageBox box(question_icon ? QMessageBox::Question : QMessageBox::NoIcon, title, text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(yes_is_default ? QMessageBox::Yes : QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

QString QtDialogs::choose_folder(QWidget* parent, const QString& title) {
    // No starting folder: the chooser opens where the platform opens it, not at the entry's text.
    return QFileDialog::getExistingDirectory(parent, title, QString());
}

bool DesktopBrowser::open(const std::string& url) {
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

}  // namespace qv::ui
