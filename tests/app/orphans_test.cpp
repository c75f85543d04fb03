// The previous run's orphans as the controller handles them: the question, the kill in two steps, Ignore, and
// a shutdown that comes before the second step. The scan and the signals are recorded, not sent.

#include "app/app_controller.h"
#include "support/controller_parts.h"

#include "core/runtime_file.h"
#include "support/fake_dialogs.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/widgets.h"

#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <unistd.h>

namespace velmora::app
{
namespace
{

using namespace std::chrono_literals;

// The pid, profile and port reappear in the text of the question. The pids are made up, which does
// no harm because the signals are recorded and not sent.
const core::OrphanEntry FIRST{"t-one", {4242, "dev", 15432, std::nullopt}};
const core::OrphanEntry SECOND{"t-two", {4343, "prod", 16379, std::nullopt}};

// Compares by value, so that the matchers can find a tunnel and signal pair in whatever order the
// pool threads recorded it.
struct Signal
{
    std::string tunnel_id;
    int signal = 0;
    bool operator==(const Signal&) const = default;
};

class Orphans : public ::testing::Test
{
protected:
    // Also called a second time within one test to start over, so it has to rebuild everything the
    // controller depends on, the record file included.
    void SetUp() override
    {
        // The previous run's record, and one entry that is not an orphan.
        core::write_runtime_file(paths_.runtime_file(), {{FIRST.tunnel_id, FIRST.entry},
                                                         {SECOND.tunnel_id, SECOND.entry},
                                                         {"t-other", {4444, "dev", 18080, std::nullopt}}});
        Services services = test::offline_services();
        // The scan ignores the file and always reports these two. "t-other" is in the record but
        // never offered, so it shows whether the controller removes more entries than it should.
        services.scan_orphans = [](const std::filesystem::path&) {
            return std::vector<core::OrphanEntry>{FIRST, SECOND};
        };
        services.signal_orphan = [this](const core::OrphanEntry& orphan, int signal) {
            // Called from pool threads while the test polls signals(), hence the lock on both
            // sides.
            const std::lock_guard lock(mutex_);
            signals_.push_back({orphan.tunnel_id, signal});
            return true;
        };
        controller_ =
            std::make_unique<AppController>(std::vector<std::string>{"velmora"}, paths_, std::move(services), dialogs_);
        ControlTimings timings;
        // Shortens the pause between SIGTERM and SIGKILL; the waits of 200 and 300 ms in the tests
        // below are chosen to outlast it.
        timings.orphan_sigterm_wait = 100ms;
        controller_->set_control_timings(timings);
    }

    std::vector<Signal> signals() const
    {
        const std::lock_guard lock(mutex_);
        return signals_;
    }

    std::vector<std::string> recorded_ids() const
    {
        std::vector<std::string> ids;
        for (const auto& [id, entry] : core::read_runtime_file(paths_.runtime_file()))
        {
            ids.push_back(id);
        }
        return ids;
    }

    test::TempDir dir_;
    const core::Paths paths_{dir_ / "home"};
    test::FakeDialogs dialogs_;
    std::unique_ptr<AppController> controller_;
    mutable std::mutex mutex_;
    std::vector<Signal> signals_;
};

TEST_F(Orphans, OneQuestionListsThemAndKillSendsSigtermThenSigkillAndForgetsTheirEntries)
{
    // The answer is set before check(), because the question is asked and answered without the
    // test getting a turn in between.
    dialogs_.click("Kill");
    test::part_of<app::OrphanGuard>(*controller_).check();
    // Forgetting the entries is what the kill ends with, so by then all four signals have been
    // recorded.
    ASSERT_TRUE(test::wait_until([&] { return recorded_ids() == std::vector<std::string>{"t-other"}; }));
    ASSERT_EQ(dialogs_.messages().size(), 1U);
    const ui::MessageRequest& question = dialogs_.messages().front();
    EXPECT_EQ(question.icon, QMessageBox::Warning);
    EXPECT_EQ(question.title, "Tunnels left running from a previous session");
    EXPECT_EQ(question.text, "2 tunnel process(es) from a previous run are still active:\n\n"
                             "• pid 4242 — profile dev, port 15432\n• pid 4343 — profile prod, port 16379");
    EXPECT_EQ(question.informative_text, "These were not started by this run. Stop them, or leave them running?");
    EXPECT_EQ(question.buttons,
              (std::vector<ui::MessageButton>{ui::MessageButton::custom("Kill", QMessageBox::DestructiveRole),
                                              ui::MessageButton::custom("Ignore", QMessageBox::RejectRole)}));
    // The index refers to the button list above: 0 is "Kill".
    EXPECT_EQ(question.default_button, std::size_t{0});
    const std::vector<Signal> sent = signals();
    ASSERT_EQ(sent.size(), 4U);
    // Both SIGTERMs go out at once (from pool threads, in either order); each SIGKILL follows after the wait.
    EXPECT_THAT((std::vector<Signal>(sent.begin(), sent.begin() + 2)),
                ::testing::UnorderedElementsAre(Signal{"t-one", SIGTERM}, Signal{"t-two", SIGTERM}));
    EXPECT_THAT((std::vector<Signal>(sent.begin() + 2, sent.end())),
                ::testing::UnorderedElementsAre(Signal{"t-one", SIGKILL}, Signal{"t-two", SIGKILL}));
}

TEST_F(Orphans, IgnoreOrClosingTheBoxLeavesThemRunningAndTheyAreNotOfferedAgain)
{
    for (const bool close_box : {false, true})
    {
        SCOPED_TRACE(close_box ? "box closed" : "Ignore");
        if (close_box)
        {
            // The first round took both entries out of the record, so the second needs a new
            // controller and a rewritten file. The old controller goes first, so that it cannot
            // touch what is being set up again.
            controller_.reset();
            signals_.clear();
            SetUp();
        }
        // A new capture for each round, so that the line logged in the first cannot satisfy the
        // wait in the second.
        test::LogCapture log("tarnlink.app");
        if (close_box)
        {
            dialogs_.close_message();
        }
        else
        {
            dialogs_.click("Ignore");
        }
        test::part_of<app::OrphanGuard>(*controller_).check();
        ASSERT_TRUE(test::wait_until([&] { return !log.messages(spdlog::level::info, "User chose").empty(); }));
        EXPECT_EQ(log.messages(spdlog::level::info, "User chose"),
                  std::vector<std::string>{"User chose to leave 2 orphaned tunnel process(es) running"});
        // Twice the 100 ms pause, so that a SIGTERM or a delayed SIGKILL sent by mistake would
        // have shown up.
        QTest::qWait(200);
        EXPECT_TRUE(signals().empty());
        // Leaving them running still removes their entries, and that is why they are not offered
        // again.
        EXPECT_EQ(recorded_ids(), std::vector<std::string>{"t-other"});
    }
}

// A SIGTERM ends every event loop, the question's too: the box then reads as closed, which must not count as the
// user's Ignore.
TEST_F(Orphans, ASigtermWhileTheQuestionIsOpenLeavesTheirEntriesForTheNextStart)
{
    // Live pids, so the entries outlast the shutdown's own rewrite of the file, which drops dead ones.
    const int alive = static_cast<int>(::getpid());
    // Replaces the file from SetUp(), so "t-other" is gone as well. The scan still reports the
    // made-up pids; the tunnel ids are what ties the two together.
    core::write_runtime_file(paths_.runtime_file(), {{FIRST.tunnel_id, {alive, "dev", 15432, std::nullopt}},
                                                     {SECOND.tunnel_id, {alive, "prod", 16379, std::nullopt}}});
    // Stands in for the open box with an event loop of its own. The signal is raised from inside
    // that loop, so it arrives while the question is open; the 5 second timer ends the loop should
    // the signal fail to.
    dialogs_.while_asking([] {
        QEventLoop question;
        QTimer::singleShot(0, [] { ::raise(SIGTERM); });
        QTimer::singleShot(5000, &question, &QEventLoop::quit);
        question.exec();
    });
    dialogs_.close_message();
    // Queued so that check() runs inside the application's event loop, which the SIGTERM must end
    // as well as the question's; exec() returning 0 shows that it did.
    QTimer::singleShot(0, [this] { test::part_of<app::OrphanGuard>(*controller_).check(); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(dialogs_.messages().size(), 1U);
    EXPECT_TRUE(controller_->closing());
    // Had the closed box counted as Ignore, both entries would be gone and the next start could
    // not offer them.
    EXPECT_EQ(recorded_ids(), (std::vector<std::string>{"t-one", "t-two"}));
    EXPECT_TRUE(signals().empty());
}

TEST_F(Orphans, AShutdownBeforeTheSecondStepAbandonsTheSigkill)
{
    dialogs_.click("Kill");
    test::part_of<app::OrphanGuard>(*controller_).check();
    // Two signals mean that both SIGTERMs are out and the SIGKILLs are still waiting, which is the
    // gap the shutdown has to fall into.
    ASSERT_TRUE(test::wait_until([&] { return signals().size() == 2; }));
    controller_->shutdown();
    QTest::qWait(300); // well past the 100 ms wait
    EXPECT_THAT(signals(), ::testing::UnorderedElementsAre(Signal{"t-one", SIGTERM}, Signal{"t-two", SIGTERM}));
}

} // namespace
} // namespace velmora::app
