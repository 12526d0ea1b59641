#include "ui/popup.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QKeySequence>
#include <QLayout>
#include <QShortcut>
#include <QWidget>

#include <algorithm>

#include "theme/palette.hpp"
#include "theme/texts.hpp"
#include "ui/accessibility.hpp"
#include "ui/emoji_text.hpp"
#include "ui/widgets.hpp"

namespace qv::ui {

QPoint popup_position(const QWidget* root, const QSize& size) {
    const QRect g = root->geometry();  // content position on the screen and content size
    return {g.x() + g.width() / 2 - size.width() / 2, g.y() + g.height() / 2 - size.height() / 2};
}

QWidget* open_info_popup(QWidget* root, const QString& title, const QString& header, const QString& message) {
    // A dialog-kind window with the main window as parent is transient for it: it stays above
    // it and has no taskbar entry of its own.
    auto* popup = new QWidget(root, Qt::Dialog);
    popup->setObjectName(QStringLiteral("info_popup"));
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setWindowTitle(title);
    set_window_background(popup, qs(palette::BACKGROUND));
    popup->setWindowModality(Qt::ApplicationModal);
    set_accessible_role(popup, QAccessible::Dialog);

    auto* outer = new QVBoxLayout(popup);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(0);
    auto* card = new ColorFrame(qs(palette::CARD), qs(palette::BORDER), 1);
    card->setObjectName(QStringLiteral("card"));
    outer->addWidget(card);

    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(0, 0, 0, 0);  // the frame keeps its border clear by itself
    col->setSpacing(0);
    const QColor default_text = QApplication::palette().color(QPalette::WindowText);
    const QString white = qs(palette::CARD);

    auto* sparkles =
        make_label(qs(texts::POPUP_SPARKLES), 24, false, default_text.name(), white, "sparkles_lbl");
    col->addSpacing(10);
    col->addWidget(sparkles, 0, Qt::AlignHCenter);

    auto* header_lbl = make_label(header, 16, true, qs(palette::HEADING), white, "header_lbl");
    col->addWidget(header_lbl, 0, Qt::AlignHCenter);
    col->addSpacing(5);

    auto* rule = make_rule();
    auto* rule_row = new QHBoxLayout;
    rule_row->setContentsMargins(20, 0, 20, 0);
    rule_row->addWidget(rule);
    col->addSpacing(5);
    col->addLayout(rule_row);
    col->addSpacing(5);

    // The message stands as one left-justified block in the middle of the space between the
    // rule and the button row.
    auto* msg_lbl = make_label(message, 10, false, qs(palette::TEXT), white, "msg_lbl");
    msg_lbl->set_wrap_width(POPUP_MESSAGE_WRAP);
    msg_lbl->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* msg_area = new QVBoxLayout;
    msg_area->setContentsMargins(25, 15, 25, 15);
    msg_area->addWidget(msg_lbl, 0, Qt::AlignCenter);
    col->addLayout(msg_area, 1);

    auto* btn_frame = new ColorFrame(white);
    btn_frame->setObjectName(QStringLiteral("btn_frame"));
    auto* btn_row = new QHBoxLayout(btn_frame);
    btn_row->setContentsMargins(0, 0, 0, 0);
    auto* ok = make_button(qs(texts::GOT_IT), 10,
                           {qs(palette::PRIMARY), qs(palette::ON_ACCENT), {}, 0, 6, 2, 15}, "got_it_btn");
    ok->setFixedSize(ok->sizeHint());
    btn_row->addWidget(ok, 0, Qt::AlignHCenter | Qt::AlignTop);
    col->addWidget(btn_frame);
    col->addSpacing(20);
    QObject::connect(ok, &QPushButton::clicked, popup, &QWidget::close);
    // "Got it!" is the default: it has the focus, so Return presses it, and Esc closes the pop-up.
    ok->setDefault(true);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), popup);
    QObject::connect(escape, &QShortcut::activated, popup, &QWidget::close);

    // 460 by 460, or taller where the message needs it (a longer text, a larger font at another
    // scale): its lines and "Got it!" are never cut.
    const QSize size(POPUP_SIZE, std::max(POPUP_SIZE, outer->minimumSize().height()));
    popup->setFixedSize(size);
    // Let pending layout work on the main window settle before reading its geometry.
    if (root->layout()) root->layout()->activate();
    // The position is the content's, as the main window's geometry is: move() would place the
    // outer frame there and the pop-up would sit a title bar too low.
    popup->setGeometry(QRect(popup_position(root, size), size));

    popup->show();
    ok->setFocus(Qt::OtherFocusReason);
    return popup;
}

}  // namespace qv::ui
