/*
 * Checks the Qt dialog service with real modal dialogs, and then its scripted fake with the same
 * message requests. A real modal call blocks in its own event loop, so a test first arms a polling
 * timer with when_shown and then makes the call; the timer inspects and closes the dialog from
 * inside that loop, and the returned answer is checked afterwards. The fake works the other way
 * round: answers are queued up front, calls return at once, and the recorded requests are compared
 * at the end.
 */
#include "ui/dialogs.h"

#include "support/fake_dialogs.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFontMetrics>
#include <QInputDialog>
#include <QMainWindow>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace velmora::ui
{
namespace
{

using namespace std::chrono_literals;

// Kill is answered as 0 and Ignore as 1, their positions in the list. Escape has to land on Ignore
// through its reject role, although the default button is Kill.
const MessageRequest ORPHANS{
    .icon = QMessageBox::Warning,
    .title = "Tunnels left running from a previous session",
    .text =
        "1 tunnel process(es) from a previous run are still active:\n\n\u2022 pid 4242 \u2014 profile dev, port 15432",
    .informative_text = "These were not started by this run. Stop them, or leave them running?",
    .buttons = {MessageButton::custom("Kill", QMessageBox::DestructiveRole),
                MessageButton::custom("Ignore", QMessageBox::RejectRole)},
    .default_button = 0,
};

const MessageRequest QUIT{
    .icon = QMessageBox::Warning,
    .title = "Quit with active tunnels?",
    .text = "1 tunnel(s) are still running:\n\n\u2022 db",
    .informative_text = "Quitting will stop them.",
    .buttons = {MessageButton::of(QMessageBox::Yes), MessageButton::of(QMessageBox::Cancel)},
    .default_button = 1,
};

// No buttons are given, so QMessageBox supplies an OK button of its own. Its answer is 0 even
// though the request's list is empty.
const MessageRequest IMPORTED{
    .icon = QMessageBox::Information,
    .title = "Config imported",
    .text = "Restart Velmora for the imported config to take effect.",
};

// Runs `act` on the modal dialog of type T once it shows, from inside its own event loop.
template <typename T> void when_shown(std::function<void(T*)> act)
{
    // Has no parent and lives on the heap because when_shown returns before the dialog exists. The
    // timer deletes itself once it has found a dialog or passed the deadline.
    auto* timer = new QTimer();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Ticks are delivered by the event loop that is running, which is the dialog's own once the
    // modal call blocks. when_shown must therefore come before that call. Everything is captured
    // by value, as this function's frame is gone by the first tick.
    QObject::connect(timer, &QTimer::timeout, [timer, act, deadline] {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        const bool expired = std::chrono::steady_clock::now() > deadline;
        // A modal widget of another type casts to null. Both that and a dialog not yet visible
        // keep the polling going until the deadline.
        if ((dialog == nullptr || !dialog->isVisible()) && !expired)
        {
            return;
        }
        // Stopped before `act` runs, because `act` may process events and a further tick would run
        // it a second time. The deletion is deferred since the timer is still emitting its signal.
        timer->stop();
        timer->deleteLater();
        if (dialog == nullptr)
        {
            ADD_FAILURE() << "no modal dialog showed";
            return;
        }
        act(dialog);
    });
    timer->start(5);
}

// Finds the real button for a requested one: standard buttons by their enum value, custom ones by
// their exact text. Of two custom buttons with equal text the first would be found; a missing
// button gives null.
QAbstractButton* button_for(QMessageBox* box, const MessageButton& button)
{
    if (button.standard != QMessageBox::NoButton)
    {
        return box->button(button.standard);
    }
    for (QAbstractButton* candidate : box->buttons())
    {
        if (candidate->text() == button.text)
        {
            return candidate;
        }
    }
    return nullptr;
}

// Each case compares the open box with its request and then answers it by mouse or key. The result
// is an index into the request's buttons, not a Qt button code, so Cancel in QUIT is 1.
TEST(QtDialogs, ShowsTheMessageAsRequestedAndAnswersTheIndexOfTheButtonChosen)
{
    struct Case
    {
        const char* name;
        MessageRequest request;
        std::function<void(QMessageBox*)> act;
        std::optional<std::size_t> expected;
    };
    const auto click = [](MessageButton button) {
        return [button](QMessageBox* box) { button_for(box, button)->click(); };
    };
    const auto key = [](Qt::Key pressed) { return [pressed](QMessageBox* box) { QTest::keyClick(box, pressed); }; };
    const Case cases[] = {
        {"Kill clicked", ORPHANS, click(ORPHANS.buttons[0]), 0},
        {"Ignore clicked", ORPHANS, click(ORPHANS.buttons[1]), 1},
        {"Escape is the reject button", ORPHANS, key(Qt::Key_Escape), 1},
        {"Yes clicked", QUIT, click(QUIT.buttons[0]), 0},
        {"Return takes the default Cancel", QUIT, key(Qt::Key_Return), 1},
        {"Escape is Cancel", QUIT, key(Qt::Key_Escape), 1},
        {"a box without buttons has OK", IMPORTED, click(MessageButton::of(QMessageBox::Ok)), 0},
    };
    QMainWindow window;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const MessageRequest& request = c.request;
        // Capturing the loop's locals by reference works because ask() blocks until the box is
        // closed, so the action runs while they are still alive.
        when_shown<QMessageBox>([&](QMessageBox* box) {
            EXPECT_EQ(box->parentWidget(), &window);
            EXPECT_EQ(box->icon(), request.icon);
            EXPECT_EQ(box->windowTitle(), request.title);
            EXPECT_EQ(box->text(), request.text);
            EXPECT_EQ(box->informativeText(), request.informative_text);
            // Two requested buttons expect two; none expects max(1, 0) = 1, the OK that Qt adds.
            EXPECT_EQ(box->buttons().size(), std::max<qsizetype>(1, std::ssize(request.buttons)));
            for (const MessageButton& button : request.buttons)
            {
                EXPECT_NE(button_for(box, button), nullptr) << button.text.toStdString();
            }
            if (request.default_button)
            {
                EXPECT_EQ(box->defaultButton(), button_for(box, request.buttons[*request.default_button]));
            }
            // Comes last, since the action closes the box and ends ask()'s event loop.
            c.act(box);
        });
        QtDialogs dialogs;
        EXPECT_EQ(dialogs.ask(&window, request), c.expected);
    }
}

// show_busy returns at once, so the dialog is inspected directly and no when_shown is needed. The
// returned handle decides how long the indicator stays up.
TEST(QtDialogs, BusyIndicatorIsAModalBusyBarWithoutCancelUntilItsHandleGoes)
{
    QMainWindow window;
    window.show();
    QtDialogs dialogs;
    auto busy = dialogs.show_busy(&window, QStringLiteral("Stopping tunnels…"));
    QPointer<QProgressDialog> progress = window.findChild<QProgressDialog*>("busyIndicator");
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->labelText(), QStringLiteral("Stopping tunnels…"));
    EXPECT_EQ(progress->windowModality(), Qt::WindowModal);
    // A range from 0 to 0 makes Qt's progress bar show an endless busy animation instead of a
    // percentage.
    EXPECT_EQ(progress->minimum(), 0);
    EXPECT_EQ(progress->maximum(), 0);
    EXPECT_TRUE(progress->findChildren<QPushButton*>().isEmpty()) << "no cancel button";

    busy.reset();
    EXPECT_TRUE(progress.isNull() || !progress->isVisible());
    // No event loop runs in the test body, so a deferred deletion stays queued until it is
    // delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(progress.isNull());
}

// The window is destroyed at the end of the inner block and takes the dialog, its child, with it.
// Resetting the handle afterwards must cope with a dialog that is already gone.
TEST(QtDialogs, BusyIndicatorOutlivingItsWindowIsHarmless)
{
    QtDialogs dialogs;
    std::unique_ptr<BusyIndicator> busy;
    {
        QMainWindow window;
        busy = dialogs.show_busy(&window, QStringLiteral("Stopping tunnels…"));
    }
    busy.reset();
}

// The same dialog runs twice and lives on the stack, so a modal run must leave it usable and must
// not delete it.
TEST(QtDialogs, RunsADialogModallyAndAnswersItsResult)
{
    QDialog dialog;
    when_shown<QDialog>([](QDialog* shown) { shown->done(QDialog::Accepted); });
    QtDialogs dialogs;
    EXPECT_EQ(dialogs.run_modal(dialog), QDialog::Accepted);
    when_shown<QDialog>([](QDialog* shown) { shown->reject(); });
    EXPECT_EQ(dialogs.run_modal(dialog), QDialog::Rejected);
}

TEST(QtDialogs, InputBoxAnswersTheTextOrNothingWhenCancelled)
{
    const TextRequest request{.title = "Rename", .label = "Name:", .text = "db"};
    QtDialogs dialogs;
    when_shown<QInputDialog>([&](QInputDialog* input) {
        EXPECT_EQ(input->windowTitle(), request.title);
        EXPECT_EQ(input->labelText(), request.label);
        EXPECT_EQ(input->textValue(), request.text);
        // Edited before accepting, so the answer proves that the current text is returned and not
        // the initial `db`.
        input->setTextValue("orders db");
        input->accept();
    });
    EXPECT_EQ(dialogs.get_text(nullptr, request), std::optional<QString>("orders db"));
    when_shown<QInputDialog>([](QInputDialog* input) { input->reject(); });
    EXPECT_EQ(dialogs.get_text(nullptr, request), std::nullopt);
}

// A box narrower than its title shows it cut in the window manager's title bar ("Quit with active tu…"): every
// kind of dialog opens at least as wide as its whole title, however short its text.
TEST(QtDialogs, EveryDialogIsWideEnoughForItsWholeTitle)
{
    const QString title = QStringLiteral("Quit with active tunnels and one more production tunnel?");
    QtDialogs dialogs;
    // Written inside the modal loop and read after the call returns. It is cleared before each
    // case so that a width left from the previous one cannot satisfy the check.
    int shown_width = 0;
    const auto measure = [&](QDialog* shown) {
        shown_width = shown->width();
        shown->reject();
    };
    struct Case
    {
        const char* kind;
        std::function<void()> open;
    };
    QDialog own;
    own.setWindowTitle(title);
    const std::vector<Case> cases{
        {"message box",
         [&] {
             when_shown<QMessageBox>(measure);
             dialogs.ask(nullptr, {.title = title, .text = "Ok?"});
         }},
        {"input box",
         [&] {
             when_shown<QInputDialog>(measure);
             dialogs.get_text(nullptr, {.title = title, .label = "Name:", .text = "db"});
         }},
        {"own dialog",
         [&] {
             when_shown<QDialog>(measure);
             dialogs.run_modal(own);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.kind);
        shown_width = 0;
        c.open();
        // The floor is the title's width in the bold application font plus 100 pixels, which the
        // short texts `Ok?` and `Name:` would not reach by themselves.
        QFont bold = QApplication::font();
        bold.setBold(true);
        EXPECT_GE(shown_width, QFontMetrics(bold).horizontalAdvance(title) + 100);
    }
}

TEST(QtDialogs, SaveFilePickerSuggestsTheNameAndAnswersThePathOrNothingWhenCancelled)
{
    test::TempDir dir;
    const FileRequest request{.title = "Export Config",
                              .start = QString::fromStdString((dir / "velmora-config.json").string()),
                              .filter = "JSON (*.json)"};
    QtDialogs dialogs;
    when_shown<QFileDialog>([&](QFileDialog* picker) {
        EXPECT_EQ(picker->windowTitle(), request.title);
        EXPECT_EQ(picker->nameFilters(), QStringList{"JSON (*.json)"});
        EXPECT_EQ(picker->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(picker->selectedFiles(), QStringList{request.start});
        static_cast<QDialog*>(picker)->accept(); // QFileDialog makes its override protected
    });
    EXPECT_EQ(dialogs.save_file_name(nullptr, request), dir / "velmora-config.json");
    when_shown<QFileDialog>([](QFileDialog* picker) { picker->reject(); });
    EXPECT_EQ(dialogs.save_file_name(nullptr, request), std::nullopt);
}

// Queued answers are used up in call order, one for each ask(). close_message() queues a
// dismissal, which is answered as nullopt just like an ask() with nothing queued.
TEST(FakeDialogs, AnswersScriptedQuestionsInOrderWithoutAModalLoop)
{
    test::FakeDialogs dialogs;
    dialogs.click("Kill");
    dialogs.close_message();
    dialogs.click(QMessageBox::Yes);
    dialogs.click(QMessageBox::Cancel);
    QMainWindow window;

    EXPECT_EQ(dialogs.ask(&window, ORPHANS), 0U);
    EXPECT_EQ(dialogs.ask(&window, ORPHANS), std::nullopt);
    EXPECT_EQ(dialogs.ask(&window, QUIT), 0U);
    EXPECT_EQ(dialogs.ask(&window, QUIT), 1U);
    EXPECT_EQ(dialogs.ask(&window, QUIT), std::nullopt) << "nothing scripted: closed, the cautious answer";
    dialogs.inform(&window, IMPORTED.icon, IMPORTED.title, IMPORTED.text);

    // Five ask() calls and one inform() are recorded, including the unscripted one. inform() is
    // stored as a request without buttons, which is why it equals IMPORTED.
    EXPECT_EQ(dialogs.messages(), (std::vector<MessageRequest>{ORPHANS, ORPHANS, QUIT, QUIT, QUIT, IMPORTED}));
    EXPECT_EQ(dialogs.parents(), std::vector<QWidget*>(6, &window));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(window.findChildren<QDialog*>().isEmpty());
}

// ORPHANS offers Kill and Ignore, so a scripted `Stop` is a mistake in the test itself. The fake
// reports a failure instead of quietly picking an answer, and the macro catches that expected
// failure.
TEST(FakeDialogs, AScriptedButtonTheBoxDoesNotHaveFailsTheTest)
{
    test::FakeDialogs dialogs;
    dialogs.click("Stop");
    // Starts as a valid index, so the nullopt checked below has to come from the call.
    std::optional<std::size_t> answer = 0;
    EXPECT_NONFATAL_FAILURE(answer = dialogs.ask(nullptr, ORPHANS), "not in the message box");
    EXPECT_EQ(answer, std::nullopt);
}

// File, text and modal calls each run once with a scripted answer and once without; the unscripted
// ones answer as if the user had cancelled.
TEST(FakeDialogs, ScriptsFilePickersInputBoxesModalDialogsAndBusyIndicators)
{
    test::FakeDialogs dialogs;
    const FileRequest export_request{
        .title = "Export Config", .start = "velmora-config.json", .filter = "JSON (*.json)"};
    const FileRequest import_request{.title = "Import Config", .filter = "JSON (*.json)"};
    dialogs.choose_file("/tmp/out.json");
    EXPECT_EQ(dialogs.save_file_name(nullptr, export_request), std::filesystem::path("/tmp/out.json"));
    EXPECT_EQ(dialogs.open_file_name(nullptr, import_request), std::nullopt);
    ASSERT_EQ(dialogs.file_requests().size(), 2U);
    EXPECT_EQ(dialogs.file_requests()[0].kind, test::FakeDialogs::FileKind::SAVE);
    EXPECT_EQ(dialogs.file_requests()[0].request, export_request);
    EXPECT_EQ(dialogs.file_requests()[1].kind, test::FakeDialogs::FileKind::OPEN);

    dialogs.enter_text(QString("db"));
    EXPECT_EQ(dialogs.get_text(nullptr, {}), std::optional<QString>("db"));
    EXPECT_EQ(dialogs.get_text(nullptr, {}), std::nullopt);

    QDialog about;
    about.setObjectName("aboutDialog");
    // The scripted function gets the dialog itself, so it can fill it in as a user would before it
    // returns the result code.
    dialogs.answer_modal([](QDialog& dialog) {
        dialog.setWindowTitle("filled in");
        return static_cast<int>(QDialog::Accepted);
    });
    EXPECT_EQ(dialogs.run_modal(about), QDialog::Accepted);
    EXPECT_EQ(about.windowTitle(), "filled in");
    EXPECT_EQ(dialogs.run_modal(about), QDialog::Rejected);
    ASSERT_EQ(dialogs.modal_runs().size(), 2U);
    EXPECT_EQ(dialogs.modal_runs()[0].object_name, "aboutDialog");
    EXPECT_EQ(dialogs.modal_runs()[0].class_name, "QDialog");

    auto busy = dialogs.show_busy(nullptr, QStringLiteral("Stopping tunnels…"));
    // The open count follows the handle's lifetime, while the list of labels keeps what was shown
    // after the handle is gone.
    EXPECT_EQ(dialogs.busy_open(), 1);
    busy.reset();
    EXPECT_EQ(dialogs.busy_open(), 0);
    EXPECT_EQ(dialogs.busy_labels(), std::vector<QString>{QStringLiteral("Stopping tunnels…")});
}

} // namespace
} // namespace velmora::ui
