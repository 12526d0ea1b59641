#include "ui/accessibility.hpp"

#include <QAccessibleWidget>
#include <QLabel>
#include <QVariant>
#include <QWidget>

#include "ui/emoji_text.hpp"
#include "ui/widgets.hpp"

namespace qv::ui {

namespace {

constexpr const char* QUIET_PROPERTY = "qv_accessible_quiet";

// A widget with a role of its own, or one of our labels. Everything but the role and the name
// is Qt's, so focus, geometry, states and relations read as they always do.
class QvAccessibleWidget final : public QAccessibleWidget {
public:
    QvAccessibleWidget(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            if (!widget()->accessibleName().isEmpty() && !widget()->property(QUIET_PROPERTY).toBool())
                return widget()->accessibleName();
            if (auto* label = qobject_cast<const QLabel*>(widget())) return accessible_text(label->text());
            if (widget()->isWindow()) return widget()->windowTitle();
        }
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (widget()->isWindow() && widget()->isModal()) s.modal = true;
        return s;
    }
};

}  // namespace

// Qt's own factories come before any we could install, so the interface goes into Qt's cache
// for the widget in place of the one Qt made. The cache drops it with the widget.
void set_accessible_role(QWidget* widget, QAccessible::Role role) {
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    QAccessible::registerAccessibleInterface(new QvAccessibleWidget(widget, role));
}

void set_accessible_quiet(QWidget* label) {
    // QLabel announces a new text only while it has no accessible name of its own; the name is
    // never said (see QvAccessibleWidget::text), the label's text is.
    label->setProperty(QUIET_PROPERTY, true);
    label->setAccessibleName(QStringLiteral("-"));
}

QString accessible_text(const QString& text) {
    QString out = text;
    const auto runs = emoji_runs(text);
    for (auto it = runs.crbegin(); it != runs.crend(); ++it) out.remove(it->first, it->second);
    return out.trimmed();
}

}  // namespace qv::ui
