#include "ui/sign_in_box.hpp"

#include <QBoxLayout>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "theme/texts.hpp"
#include "ui/widgets.hpp"

namespace qv::ui {

QWidget* open_sign_in_address_box(QWidget* parent, const QString& url) {
    auto* box = new QDialog(parent);
    box->setObjectName(QStringLiteral("sign_in_box"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(qs(texts::SIGN_IN_ADDRESS_TITLE));
    box->setModal(false);

    auto* column = new QVBoxLayout(box);
    auto* text = new QLabel(qs(texts::SIGN_IN_ADDRESS_TEXT));
    text->setWordWrap(true);
    column->addWidget(text);

    auto* row = new QHBoxLayout;
    auto* address = new QLineEdit(url);
    address->setObjectName(QStringLiteral("sign_in_address"));
    address->setReadOnly(true);
    address->setAccessibleName(qs(texts::SIGN_IN_ADDRESS_NAME));
    address->setMinimumWidth(360);
    address->setCursorPosition(0);
    text->setBuddy(address);
    auto* copy = new QPushButton(qs(texts::COPY));
    copy->setObjectName(QStringLiteral("copy_btn"));
    // The default while it has focus: Return on it copies rather than closing the box.
    copy->setAutoDefault(true);
    QObject::connect(copy, &QPushButton::clicked, address, [address] {
        QGuiApplication::clipboard()->setText(address->text());
        address->selectAll();
    });
    row->addWidget(address, 1);
    row->addWidget(copy);
    column->addLayout(row);

    auto* close = new QPushButton(qs(texts::CLOSE));
    close->setObjectName(QStringLiteral("close_btn"));
    close->setDefault(true);
    QObject::connect(close, &QPushButton::clicked, box, &QWidget::close);
    column->addWidget(close, 0, Qt::AlignRight);

    box->show();
    address->setFocus(Qt::OtherFocusReason);
    address->selectAll();
    return box;
}

}  // namespace qv::ui
