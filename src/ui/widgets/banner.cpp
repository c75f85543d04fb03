/*
 * Shows one message at a time, with an optional command and an optional action button.
 * show_message stores the values and sets the labels and buttons from them in one go, and clear
 * empties both, so stored text and screen change together. The copy buttons read the stored
 * values, not the labels. The action button just emits action_requested and leaves the banner up,
 * while the dismiss button clears it and then emits dismissed.
 */
#include "ui/widgets/banner.h"

#include "sessions/qt_text.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::ui
{
namespace
{

void copy_to_clipboard(const QString& text)
{
    // Without a clipboard (no platform integration) a copy is skipped rather than failed.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
    {
        clipboard->setText(text);
    }
}

} // namespace

Banner::Banner(QWidget* parent) : QFrame(parent)
{
    build_ui();
    // The explicit hide is needed: a child that was never hidden appears as soon as its parent is
    // shown, which here would be a banner without a message.
    hide();
}

void Banner::build_ui()
{
    setObjectName("banner");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(6);

    auto* top = new QHBoxLayout();
    top->setContentsMargins(0, 0, 0, 0);
    message_label_ = new QLabel(this);
    message_label_->setObjectName("bannerMessage");
    message_label_->setWordWrap(true);
    // Failure texts are shown as written, never read as markup.
    message_label_->setTextFormat(Qt::PlainText);
    message_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    top->addWidget(message_label_, 1);

    copy_details_button_ = new QPushButton("Copy details", this);
    copy_details_button_->setObjectName("bannerCopyDetails");
    copy_details_button_->setToolTip("Copy the full message");
    top->addWidget(copy_details_button_);

    action_button_ = new QPushButton(this);
    action_button_->setObjectName("bannerAction");
    action_button_->hide();
    top->addWidget(action_button_);

    dismiss_button_ = new QPushButton(QStringLiteral("✕"), this);
    dismiss_button_->setObjectName("bannerDismiss");
    dismiss_button_->setFixedWidth(28);
    dismiss_button_->setToolTip("Dismiss");
    top->addWidget(dismiss_button_);
    layout->addLayout(top);

    auto* command_row = new QHBoxLayout();
    command_row->setContentsMargins(0, 0, 0, 0);
    command_label_ = new QLabel(this);
    command_label_->setObjectName("bannerCommand");
    command_label_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    command_label_->setTextFormat(Qt::PlainText);
    command_label_->setTextInteractionFlags(message_label_->textInteractionFlags());
    command_label_->hide();
    command_row->addWidget(command_label_, 1);

    copy_command_button_ = new QPushButton("Copy", this);
    copy_command_button_->setObjectName("bannerCopyCommand");
    copy_command_button_->setToolTip("Copy this command to the clipboard");
    copy_command_button_->hide();
    command_row->addWidget(copy_command_button_);
    layout->addLayout(command_row);

    connect(copy_command_button_, &QPushButton::clicked, this, &Banner::copy_command);
    connect(copy_details_button_, &QPushButton::clicked, this, &Banner::copy_details);
    connect(action_button_, &QPushButton::clicked, this, &Banner::action_requested);
    connect(dismiss_button_, &QPushButton::clicked, this, [this] {
        // Cleared before the signal, so a slot sees showing() as false and can show another
        // message without having it wiped here.
        clear();
        Q_EMIT dismissed();
    });
}

// A missing command or action hides its widgets, so nothing is left over from an earlier message.
// The style sheet selector is the class name with its namespaces, "::" written as "--"; a rename
// of either must be repeated there or the tint is lost. The accessible name fills both places in
// one arg call, so a "%2" inside the text stays as it is.
void Banner::show_message(const QString& text, BannerLevel level, const std::optional<QString>& command,
                          const std::optional<QString>& action_label)
{
    message_ = text;
    level_ = level;
    command_ = command;
    action_label_ = action_label;
    // Kept apart from isVisible(), which is also false while a parent is hidden.
    showing_ = true;

    message_label_->setText(text);
    // A type selector keeps the tint on the frame instead of cascading onto every label and button inside.
    setStyleSheet(
        QStringLiteral("velmora--ui--Banner { background: %1; border-radius: 6px; }").arg(qt_text(tint(level))));
    setAccessibleName(QStringLiteral("%1: %2").arg(qt_text(to_text(level)), text));

    command_label_->setText(command.value_or(QString()));
    command_label_->setVisible(command.has_value());
    copy_command_button_->setVisible(command.has_value());

    action_button_->setText(action_label.value_or(QString()));
    action_button_->setVisible(action_label.has_value());
    show();
}

void Banner::clear()
{
    message_.clear();
    command_.reset();
    action_label_.reset();
    showing_ = false;
    message_label_->clear();
    command_label_->clear();
    command_label_->hide();
    copy_command_button_->hide();
    action_button_->setText(QString());
    action_button_->hide();
    hide();
}

void Banner::copy_command()
{
    copy_to_clipboard(command_.value_or(QString()));
}

// A command goes on its own line after the message: "Key not loaded" with "ssh-add" is copied as
// two lines.
void Banner::copy_details()
{
    copy_to_clipboard(command_ ? message_ + u'\n' + *command_ : message_);
}

} // namespace velmora::ui
