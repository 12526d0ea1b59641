#include "app/qv_norvane_app.hpp"

#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <system_error>

#include "backup/token_file.hpp"
#include "platform/os_path.hpp"
#include "platform/platform.hpp"
#include "store/diagnostic_log.hpp"
#include "store/paths.hpp"
#include "store/settings_store.hpp"
#include "theme/palette.hpp"
#include "theme/texts.hpp"
#include "ui/accessibility.hpp"
#include "ui/main_window.hpp"
#include "ui/popup.hpp"
#include "ui/widgets.hpp"
#include "update/update_config.hpp"

namespace qv {

namespace {

// The most characters of the account's address that the panel shows.
constexpr int ACCOUNT_EMAIL_SHOWN = 25;

QString app_title() {
    return QString::fromStdString(texts::window_title(update::APP_VERSION));
}

// The run's "retrying in {s}s" line, which counts down every second.
bool is_retry_countdown(const QString& text) {
    static const QString head = [] {
        const QString any = QString::fromStdString(texts::drive_not_answering(0));
        return any.left(any.lastIndexOf(QLatin1Char('0')));
    }();
    return text.startsWith(head);
}

}  // namespace

QVNorvaneApp::QVNorvaneApp(QWidget* root_window, AppSeams seams)
    : root(root_window), seams_(std::move(seams)) {
    if (!seams_.dialogs) seams_.dialogs = std::make_shared<ui::QtDialogs>();
    if (!seams_.browser) seams_.browser = std::make_shared<ui::DesktopBrowser>();
    if (!seams_.sleeper) seams_.sleeper = std::make_shared<platform::RealSleeper>();
    if (!seams_.update_config) seams_.update_config = update::build_update_config();

    root->setWindowTitle(app_title());
    root->resize(600, 700);
    ui::set_window_background(root, QString::fromLatin1(palette::BACKGROUND));

    platform::add_to_startup();
    settings = store::load_settings();

    // The icon is optional: without it the toolkit's default stays. Only the diagnostic log
    // hears that the program's own files are missing.
    const std::string icon_path = store::resource_path("app_icon.ico");
    const QIcon icon(QString::fromStdString(icon_path));
    if (!icon.availableSizes().isEmpty()) {
        root->setWindowIcon(icon);
    } else {
        store::log_diagnostic(store::LogKind::program_error,
                              "the window icon could not be loaded from " + icon_path);
    }

    is_paused = false;
    is_running = false;
    auto_sync_interval = 3600;

    build_widgets();
    check_account_status();
    // The window opens with the focus on Force Sync Now, not on the first button in the Tab
    // order, Disconnect: a Return pressed as the window comes up (one meant for the installer's
    // last page) must not start taking the account away.
    start_btn->setFocus(Qt::OtherFocusReason);

    if (seams_.start_background_threads) {
        // A grant kept plain because no keyring answered when it was written is sealed as soon
        // as one does. Off the UI thread: a keyring may take seconds to answer, or not answer.
        platform::start_detached([this] {
            backup::seal_plain_token_file(store::TOKEN_FILE);
            identify_account();
        });
        // Started last: what they post uses the widgets. They are never joined; the process
        // ends without waiting for them.
        if (update::SELF_UPDATE) platform::start_detached([this] { check_for_updates(); });
        platform::start_detached([this] { auto_sync_loop(); });
    }
}

void QVNorvaneApp::build_widgets() {
    // The logo is optional too: left out, with no gap, when it cannot be loaded.
    QImage logo;
    const std::string logo_path = store::resource_path("logo.png");
    if (logo.load(QString::fromStdString(logo_path))) {
        logo_img = QPixmap::fromImage(ui::subsample_half(logo));
    } else {
        store::log_diagnostic(store::LogKind::program_error,
                              "the logo could not be loaded from " + logo_path);
    }

    const QString folder = QString::fromStdString(store::settings_folder_path(settings));
    const ui::MainWindowWidgets w = ui::build_main_window(root, folder, logo_img, logo);
    card = w.card;
    acc_lbl = w.acc_lbl;
    log_btn = w.log_btn;
    folder_entry = w.folder_entry;
    status_lbl = w.status_lbl;
    progress = w.progress;
    percent_lbl = w.percent_lbl;
    start_btn = w.start_btn;
    pause_btn = w.pause_btn;
    resume_btn = w.resume_btn;
    timer_lbl = w.timer_lbl;
    about_btn = w.about_btn;
    privacy_btn = w.privacy_btn;
    guide_btn = w.guide_btn;
    // The messages that name the guide lead to it; a build without one shows no link.
    guide_btn->setVisible(!store::user_guide_path().empty());

    folder_var.set(folder.toStdString());
    saved_folder_ = folder.toStdString();
    QObject::connect(folder_entry, &QLineEdit::textChanged, root,
                     [this](const QString& text) { folder_var.set(text.toStdString()); });
    // Enter, or the focus leaving the entry.
    typed_folder_connection_ =
        QObject::connect(folder_entry, &QLineEdit::editingFinished, root, [this] { keep_typed_folder(); });

    QObject::connect(log_btn, &QPushButton::clicked, root, [this] { toggle_login(); });
    QObject::connect(w.browse_btn, &QPushButton::clicked, root, [this] { select_folder(); });
    QObject::connect(start_btn, &QPushButton::clicked, root, [this] { start_thread(); });
    QObject::connect(pause_btn, &QPushButton::clicked, root, [this] { pause_sync(); });
    QObject::connect(resume_btn, &QPushButton::clicked, root, [this] { resume_sync(); });
    QObject::connect(about_btn, &QPushButton::clicked, root, [this] { show_about(); });
    QObject::connect(privacy_btn, &QPushButton::clicked, root, [this] { show_privacy(); });
    QObject::connect(guide_btn, &QPushButton::clicked, root, [this] { open_user_guide(); });

    // The window's only shortcuts: both close it as its close button does.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_Q), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, root);
        QObject::connect(shortcut, &QShortcut::activated, root, &QWidget::close);
    }
}

void QVNorvaneApp::update_ui(int pct, const std::string& text, const std::string& color) {
    show_progress(pct);
    show_status(QString::fromStdString(text), QString::fromStdString(color));
}

void QVNorvaneApp::show_progress(int pct) {
    progress->setValue(pct);
    percent_lbl->setText(QString::fromStdString(texts::percent(pct)));
}

void QVNorvaneApp::show_status(const QString& text, const std::optional<QString>& color,
                               const QString& full) {
    auto notice = ui::StatusNotice::spoken;
    if (color == QString::fromLatin1(palette::DANGER))
        notice = ui::StatusNotice::alert;
    else if (is_retry_countdown(text) && is_retry_countdown(status_lbl->text()))
        notice = ui::StatusNotice::quiet;  // said when it began; read on request from then on
    ui::show_status_text(status_lbl, text, notice, full);
    if (color) ui::set_label_color(status_lbl, *color);
}

void QVNorvaneApp::show_window() {
    // On Wayland a window comes to the front only with the token of the start that asked for it;
    // Qt's Wayland plugin takes it from the environment when the window asks to be activated.
    if (const std::string token = platform::take_activation_token(); !token.empty())
        qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
    root->setWindowState((root->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    root->show();
    root->raise();
    root->activateWindow();
}

void QVNorvaneApp::check_account_status() {
    if (store::token_file_exists() && keyring_locked_) {
        acc_lbl->setText(QString::fromUtf8(texts::ACCOUNT_KEYRING_LOCKED));
        ui::set_label_color(acc_lbl, QString::fromLatin1(palette::WARNING));
        log_btn->setText(QString::fromUtf8(texts::DISCONNECT));
        ui::set_button_colors(log_btn, QString::fromLatin1(palette::DANGER),
                              QString::fromLatin1(palette::ON_ACCENT));
    } else if (store::token_file_exists()) {
        // The panel's row holds the address beside Disconnect at the window's opening width; a
        // longer one is cut in its middle, and given whole in the tooltip.
        const QString email = QString::fromStdString(account_ ? account_->email : "");
        const QString shown = email.size() > ACCOUNT_EMAIL_SHOWN
                                  ? email.left(10) + QChar(0x2026) + email.right(ACCOUNT_EMAIL_SHOWN - 11)
                                  : email;
        acc_lbl->setText(QString::fromStdString(texts::account_connected(shown.toStdString())));
        acc_lbl->setToolTip(email);
        ui::set_label_color(acc_lbl, QString::fromLatin1(palette::SUCCESS));
        log_btn->setText(QString::fromUtf8(texts::DISCONNECT));
        ui::set_button_colors(log_btn, QString::fromLatin1(palette::DANGER),
                              QString::fromLatin1(palette::ON_ACCENT));
    } else {
        acc_lbl->setToolTip({});
        acc_lbl->setText(QString::fromUtf8(texts::ACCOUNT_NOT_CONNECTED));
        ui::set_label_color(acc_lbl, QString::fromLatin1(palette::DANGER));
        log_btn->setText(QString::fromUtf8(texts::CONNECT_DRIVE));
        ui::set_button_colors(log_btn, QString::fromLatin1(palette::PRIMARY),
                              QString::fromLatin1(palette::ON_ACCENT));
    }
}

QVNorvaneApp::~QVNorvaneApp() {
    // Hiding the window moves the focus out of the entry, which would report here.
    QObject::disconnect(typed_folder_connection_);
}

void QVNorvaneApp::select_folder() {
    const QString picked = dialogs().choose_folder(root, QString::fromUtf8(texts::SELECT_FOLDER));
    if (picked.isEmpty()) return;
    folder_entry->setText(picked);
    try {
        store::save_settings(picked.toStdString());
        saved_folder_ = picked.toStdString();
    } catch (...) {
        // The entry keeps the choice for this session; there is nowhere to report a failed save.
    }
}

void QVNorvaneApp::keep_typed_folder() {
    const std::string typed = folder_entry->text().toStdString();
    if (typed.empty() || typed == saved_folder_) return;
    // A half-typed path is no choice yet; only a folder that is there is kept.
    std::error_code ec;
    if (!std::filesystem::is_directory(platform::os_path(typed), ec)) return;
    try {
        store::save_settings(typed);
        saved_folder_ = typed;
    } catch (...) {
        // As for Browse: the entry keeps it for this session, and the next chance tries again.
    }
}

QWidget* QVNorvaneApp::create_modern_popup(const QString& title, const QString& header_title,
                                           const QString& content_text) {
    return ui::open_info_popup(root, title, header_title, content_text);
}

QWidget* QVNorvaneApp::show_about() {
    return create_modern_popup(QString::fromUtf8(texts::ABOUT_TITLE), app_title(),
                               QString::fromStdString(texts::about_text(
                                   update::SELF_UPDATE, platform::CURRENT_OS == platform::Os::windows)));
}

void QVNorvaneApp::open_user_guide() {
    const std::string path = store::user_guide_path();
    if (path.empty()) return;
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
    if (!browser().open(url.toString(QUrl::FullyEncoded).toStdString()))
        store::log_diagnostic(store::LogKind::program_error, "the user guide could not be opened: " + path);
}

QWidget* QVNorvaneApp::show_privacy() {
    // The pop-up says the key is encrypted only while that is true: a grant written without a
    // keyring is plain text on disk.
    const bool plain = backup::token_file_is_plain(store::TOKEN_FILE);
    return create_modern_popup(QString::fromUtf8(texts::PRIVACY_TITLE),
                               QString::fromUtf8(texts::PRIVACY_HEADER),
                               QString::fromStdString(texts::privacy_text(plain)));
}

}  // namespace qv
