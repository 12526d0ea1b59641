#pragma once

// The boxes and the folder chooser as tests (and tools that must not block on a box) have them:
// nothing is shown, every call is recorded, and the answers are scripted. Calls come on the UI
// thread only, as the real boxes do.

#include <QString>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ui/dialogs.hpp"

namespace qv::test {

class RecordingDialogs final : public ui::Dialogs {
public:
    struct Call {
        std::string kind;  // "yes_no", "information", "warning", "error" or "choose_folder"
        QWidget* parent = nullptr;
        QString title;
        QString text;  // empty for choose_folder
        bool question_icon = false;
        bool yes_is_default = true;

        // "kind|title|text", for comparing a whole call at once.
        std::string line() const { return kind + "|" + title.toStdString() + "|" + text.toStdString(); }
    };

    std::vector<Call> calls;
    // What ask_yes_no answers: `yes_if` decides when set, `answer_yes` otherwise.
    bool answer_yes = false;
    std::function<bool(const Call&)> yes_if;
    // What choose_folder returns, in turn; empty (the user cancels) once they run out.
    std::deque<QString> folder_answers;
    // Runs as each box comes up, before it is answered: what the window shows at that moment.
    std::function<void(const Call&)> on_call;

    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool question_icon,
                    bool yes_is_default) override {
        const Call& c = record({"yes_no", parent, title, text, question_icon, yes_is_default});
        return yes_if ? yes_if(c) : answer_yes;
    }
    void information(QWidget* parent, const QString& title, const QString& text) override {
        record({"information", parent, title, text});
    }
    void warning(QWidget* parent, const QString& title, const QString& text) override {
        record({"warning", parent, title, text});
    }
    void error(QWidget* parent, const QString& title, const QString& text) override {
        record({"error", parent, title, text});
    }
    QString choose_folder(QWidget* parent, const QString& title) override {
        record({"choose_folder", parent, title, {}});
        if (folder_answers.empty()) return {};
        QString answer = folder_answers.front();
        folder_answers.pop_front();
        return answer;
    }

private:
    const Call& record(Call call) {
        calls.push_back(std::move(call));
        if (on_call) on_call(calls.back());
        return calls.back();
    }
};

}  // namespace qv::test
