#include "ui/ui_thread.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace qv::ui {

namespace {
QObject* ui_context() {
    return QCoreApplication::instance();
}
}  // namespace

bool on_ui_thread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void post(std::function<void()> fn) {
    QMetaObject::invokeMethod(ui_context(), std::move(fn), Qt::QueuedConnection);
}

void post_and_wait(std::function<void()> fn) {
    if (on_ui_thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(ui_context(), std::move(fn), Qt::BlockingQueuedConnection);
}

}  // namespace qv::ui
