#pragma once

#include <QString>

#include <string>

class QWidget;

namespace qv::ui {

// The modal boxes and the folder chooser, behind one seam so tests can script the answers.
// Every call runs on the UI thread and returns once the user has answered.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Yes/no box; `question_icon` selects the question icon. True on yes. Return (and Enter)
    // answer Yes only where `yes_is_default`: a question whose Yes undoes something the user
    // set up defaults to No, so that a key meant for something else cannot answer it.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                            bool question_icon = false, bool yes_is_default = true) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    // The platform's folder chooser, modal over `parent`, with no starting folder.
    // Empty when the user cancels.
    virtual QString choose_folder(QWidget* parent, const QString& title) = 0;
};

// The real boxes (QMessageBox, QFileDialog).
class QtDialogs final : public Dialogs {
public:
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool question_icon,
                    bool yes_is_default) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    QString choose_folder(QWidget* parent, const QString& title) override;
};

// Opens an address in the user's browser (the desktop's default handler).
class BrowserLauncher {
public:
    virtual ~BrowserLauncher() = default;
    virtual bool open(const std::string& url) = 0;
};

// The desktop's default handler for web addresses.
class DesktopBrowser final : public BrowserLauncher {
public:
    bool open(const std::string& url) override;
};

}  // namespace qv::ui
