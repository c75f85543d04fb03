/*
 * Exercises WorkRunner from submission to delivery: a task runs on a pool thread, and its result
 * or exception then reaches a success or a failure callback through the main thread's event loop.
 * Two waits keep these stages apart: wait_for_pending lets the pool finish without delivering
 * anything, while the fixture's drain runs the event loop until pending() is zero. The tests stop
 * between the two stages to look at counts, discard work or delete a context object. A gate holds
 * tasks in the running state, and probes record on which thread captured objects, results and
 * exceptions are destroyed.
 */
#include "ui/workers.h"

#include "core/cancel.h"
#include "core/errors.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::ui
{
namespace
{

// Only a guard against a broken runner hanging the suite; passing tests never wait this long.
constexpr int SAFETY_LIMIT_MS = 10000;

// The main thread is taken to be the one the application object lives in, so a QCoreApplication
// has to exist before this is called.
bool on_main_thread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Holds tasks on a pool thread until the test lets them go.
class Gate
{
public:
    void open()
    {
        {
            // The flag changes under the mutex so that a waiter cannot read it as false, miss the
            // notification and then sleep. The lock ends before notify_all, so woken threads need
            // not queue behind this one.
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

    void wait()
    {
        // The predicate is checked before sleeping, so a task that arrives after open() passes
        // straight through. The gate never closes again, and one open() therefore releases present
        // and later waiters alike. On a timeout the wait simply returns and the task carries on.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(SAFETY_LIMIT_MS), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Counts live copies of a probe and the thread each one died on.
struct Tracker
{
    // Atomic because probes are copied and destroyed on both pool threads and the main thread.
    std::atomic<int> live{0};
    std::mutex mutex;
    std::vector<bool> destroyed_on_main;
};

// Declaring the copy constructor suppresses the implicit move constructor, so moving a probe
// copies it too. Each construction thus adds one to live and each destruction takes one away, with
// no moved-from state in which tracker_ would be null.
class Probe
{
public:
    explicit Probe(std::shared_ptr<Tracker> tracker) : tracker_(std::move(tracker)) { ++tracker_->live; }
    Probe(const Probe& other) : tracker_(other.tracker_) { ++tracker_->live; }
    Probe& operator=(const Probe&) = delete;
    ~Probe()
    {
        --tracker_->live;
        const std::lock_guard lock(tracker_->mutex);
        tracker_->destroyed_on_main.push_back(on_main_thread());
    }

private:
    std::shared_ptr<Tracker> tracker_;
};

// Carrying a probe ties it to the lifetime of the exception object, so its destruction shows where
// the last reference to the failure was dropped.
struct ProbeError : std::runtime_error
{
    explicit ProbeError(const Probe& carried) : std::runtime_error("probe failure"), probe(carried) {}
    Probe probe;
};

class Workers : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The gate opens first, since a task still blocked on it would make the pool wait run to
        // its limit. Deliveries follow once the pool is idle, and the final call handles events
        // that pending() no longer counts, such as those of discarded work.
        gate_.open();
        EXPECT_TRUE(WorkRunner::wait_for_pending(SAFETY_LIMIT_MS));
        EXPECT_TRUE(drain());
        QCoreApplication::sendPostedEvents();
    }

    // Runs the event loop until every submission has been delivered.
    bool drain()
    {
        // qWaitFor processes events between checks of the condition, which is what lets the
        // callbacks run. It gives false if the limit passes first.
        return QTest::qWaitFor([this] { return work_.pending() == 0; }, SAFETY_LIMIT_MS);
    }

    static void unexpected_failure(const std::exception_ptr& failure)
    {
        ADD_FAILURE() << "unexpected failure: " << core::user_message(failure);
    }

    Gate gate_;
    test::LogCapture log_{"tarnlink.ui.workers"};
    // Declared last and so destroyed first, while the gate and the log capture still exist.
    WorkRunner work_;
};

TEST_F(Workers, DeliversEveryResultToExactlyOneCallbackOnTheMainThread)
{
    constexpr int COUNT = 64;
    std::vector<int> deliveries(COUNT, 0);
    std::atomic<int> ran_off_main{0};
    // A success callback on the wrong thread adds 1 and any failure callback adds 1000, so a final
    // zero rules out both. It is a plain int because callbacks are expected on the main thread
    // only, unlike the atomic that the tasks update.
    int callbacks_off_main = 0;
    for (int i = 0; i < COUNT; ++i)
    {
        work_.submit(
            [i, &ran_off_main] {
                ran_off_main += on_main_thread() ? 0 : 1;
                return i;
            },
            [&](int index) {
                ++deliveries.at(static_cast<std::size_t>(index));
                callbacks_off_main += on_main_thread() ? 0 : 1;
            },
            [&](const std::exception_ptr&) { callbacks_off_main += 1000; });
    }
    // All 64 still count even if some tasks have already finished, because this thread has not run
    // its event loop since submitting them.
    EXPECT_EQ(work_.pending(), static_cast<std::size_t>(COUNT));

    ASSERT_TRUE(drain());
    EXPECT_EQ(deliveries, std::vector<int>(COUNT, 1));
    EXPECT_EQ(ran_off_main, COUNT);
    EXPECT_EQ(callbacks_off_main, 0);
}

TEST_F(Workers, ATaskWithoutAResultCallsTheSuccessCallbackWithNothing)
{
    int successes = 0;
    work_.submit([] {}, [&] { ++successes; }, unexpected_failure);
    ASSERT_TRUE(drain());
    EXPECT_EQ(successes, 1);
}

TEST_F(Workers, PendingCountsASubmissionUntilItsCallbackHasRun)
{
    std::optional<std::string> received;
    work_.submit(
        [this] {
            gate_.wait();
            return std::string("done");
        },
        [&](std::string value) { received = std::move(value); }, unexpected_failure);
    EXPECT_EQ(work_.pending(), 1U);

    gate_.open();
    ASSERT_TRUE(WorkRunner::wait_for_pending(SAFETY_LIMIT_MS));
    // Finished on the pool, but its delivery still waits in the event queue.
    EXPECT_EQ(work_.pending(), 1U);
    EXPECT_FALSE(received);

    ASSERT_TRUE(drain());
    EXPECT_EQ(received, "done");
}

TEST_F(Workers, WaitForPendingAnswersFalseWhileATaskIsStillRunning)
{
    std::atomic<bool> started{false};
    work_.submit(
        [&] {
            started = true;
            gate_.wait();
        },
        [] {}, unexpected_failure);
    // Makes sure that the short wait below meets a task that is running, not one still queued.
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, SAFETY_LIMIT_MS));

    EXPECT_FALSE(WorkRunner::wait_for_pending(10));
    EXPECT_EQ(work_.pending(), 1U);

    gate_.open();
    // Only the pool is waited for here; the delivery is left to TearDown, and neither callback
    // refers to a local of this test.
    EXPECT_TRUE(WorkRunner::wait_for_pending(SAFETY_LIMIT_MS));
}

TEST_F(Workers, DeliversATaskFailureAsItsExceptionAndLogsIt)
{
    struct Case
    {
        std::function<void()> fail;
        std::string logged;       // the error line
        std::string user_message; // what the failure renders as for a person
    };
    // Covers a plain standard exception, an application error, a nested exception and a thrown
    // value with no what(). For ConfigError the two texts are joined by a space, giving "The file
    // is damaged. Fix it." both in the log and for the user.
    const Case cases[] = {
        {[] { throw std::runtime_error("disk on fire"); }, "Background task failed: std::runtime_error: disk on fire",
         "Unexpected std::runtime_error: disk on fire " + std::string(core::UNEXPECTED_NEXT_ACTION)},
        {[] { throw core::ConfigError("The file is damaged.", "Fix it."); },
         "Background task failed: velmora::core::ConfigError: The file is damaged. Fix it.",
         "The file is damaged. Fix it."},
        {[] {
             try
             {
                 throw std::out_of_range("index 7");
             }
             catch (...)
             {
                 // Throws a logic_error that carries the out_of_range as its cause. The expected
                 // log text names only the cause, so the case passes only if the nested exception
                 // is followed.
                 std::throw_with_nested(std::logic_error("lookup failed"));
             }
         },
         "caused by std::out_of_range: index 7", "Unexpected"},
        {[] { throw 42; }, "Background task failed: unknown failure", "Unexpected unknown failure"},
    };
    for (const auto& c : cases)
    {
        test::LogCapture log("tarnlink.ui.workers");
        int successes = 0;
        std::vector<std::string> failures;
        work_.submit(
            [&c] {
                // This call throws in each case; the return after it only gives the task an int
                // result to match the success callback.
                c.fail();
                return 1;
            },
            [&](int) { ++successes; },
            [&](const std::exception_ptr& failure) {
                EXPECT_TRUE(on_main_thread());
                failures.push_back(core::user_message(failure));
            });
        ASSERT_TRUE(drain()) << c.logged;

        EXPECT_EQ(successes, 0);
        ASSERT_EQ(failures.size(), 1U) << c.logged;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The logged text below may instead appear anywhere in the line.
        EXPECT_EQ(failures[0].rfind(c.user_message, 0), 0U) << failures[0];
        const auto errors = log.messages(spdlog::level::err, "Background task failed");
        ASSERT_EQ(errors.size(), 1U) << c.logged;
        EXPECT_NE(errors[0].find(c.logged), std::string::npos) << errors[0];
    }
}

TEST_F(Workers, ACancelledTaskIsDeliveredAsCancelledAndLoggedAsNoFailure)
{
    test::LogCapture log("tarnlink.ui.workers");
    std::vector<std::exception_ptr> failures;
    // The explicit return type is needed because a body that only throws would be deduced as void,
    // which does not fit a success callback taking an int.
    work_.submit([]() -> int { throw core::CancelledError(); }, [](int) { ADD_FAILURE() << "a result"; },
                 [&](const std::exception_ptr& failure) { failures.push_back(failure); });
    ASSERT_TRUE(drain());
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_THROW(std::rethrow_exception(failures[0]), core::CancelledError);
    EXPECT_EQ(log.messages(spdlog::level::info), std::vector<std::string>{"Background task cancelled"});
    EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
    EXPECT_TRUE(log.messages(spdlog::level::err).empty());
}

TEST_F(Workers, AFailingCallbackStillReleasesItsSubmission)
{
    // One task succeeds and the other throws, so the success and the failure callback each get a
    // turn at throwing. If the exception kept the submission pending, drain would time out.
    const std::function<void()> tasks[] = {[] {}, [] { throw std::runtime_error("task broke"); }};
    for (const auto& task : tasks)
    {
        test::LogCapture log("tarnlink.ui.workers");
        work_.submit(
            task, [] { throw std::runtime_error("callback broke"); },
            [](const std::exception_ptr&) { throw std::runtime_error("callback broke"); });
        ASSERT_TRUE(drain());
        // Filtering on this text leaves out the separate "Background task failed" line that the
        // second task's own exception produces.
        const auto errors = log.messages(spdlog::level::err, "Background task callback failed");
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_NE(errors[0].find("std::runtime_error: callback broke"), std::string::npos) << errors[0];
    }
}

TEST_F(Workers, DiscardPendingDropsQueuedResultsWithoutRunningTheirCallbacks)
{
    int callbacks = 0;
    for (int i = 0; i < 5; ++i)
    {
        work_.submit([] { return 1; }, [&](int) { ++callbacks; }, [&](const std::exception_ptr&) { ++callbacks; });
    }
    work_.submit([]() -> int { throw std::runtime_error("late"); }, [&](int) { ++callbacks; },
                 [&](const std::exception_ptr&) { ++callbacks; });
    ASSERT_TRUE(WorkRunner::wait_for_pending(SAFETY_LIMIT_MS));

    // The five results and the one failure have finished on the pool but are undelivered, as no
    // events have been processed since submission, so all six are counted.
    EXPECT_EQ(work_.discard_pending(), 6U);
    EXPECT_EQ(work_.pending(), 0U);
    // Gives any callback that survived the discard its chance to run, so that the zero below means
    // something.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(work_.discard_pending(), 0U);
}

TEST_F(Workers, DiscardingATaskThatStillRunsReleasesItOnTheMainThreadOnceItEnds)
{
    auto tracker = std::make_shared<Tracker>();
    std::atomic<bool> started{false};
    int callbacks = 0;
    // The probe lives in the task's closure, so the live count tells whether the task object still
    // exists.
    work_.submit(
        [this, &started, probe = Probe(tracker)] {
            started = true;
            gate_.wait();
        },
        [&] { ++callbacks; }, [&](const std::exception_ptr&) { ++callbacks; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, SAFETY_LIMIT_MS));
    ASSERT_FALSE(WorkRunner::wait_for_pending(10));

    EXPECT_EQ(work_.discard_pending(), 1U);
    EXPECT_EQ(work_.pending(), 0U);
    EXPECT_EQ(tracker->live, 1); // still held: the pool thread is using it

    gate_.open();
    ASSERT_TRUE(WorkRunner::wait_for_pending(SAFETY_LIMIT_MS));
    // An idle pool does not yet mean the task is released; events must be processed for the main
    // thread to destroy it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tracker->live == 0; }, SAFETY_LIMIT_MS));
    EXPECT_EQ(callbacks, 0);
    const std::lock_guard lock(tracker->mutex);
    EXPECT_TRUE(std::all_of(tracker->destroyed_on_main.begin(), tracker->destroyed_on_main.end(),
                            [](bool main) { return main; }));
}

TEST_F(Workers, ReleasesTheTaskItsResultAndItsFailureOnTheMainThread)
{
    auto tracker = std::make_shared<Tracker>();
    int delivered = 0;
    {
        // The inner scope ends this probe before the drain, so that it does not keep the live
        // count above zero.
        const Probe probe(tracker);
        work_.submit([probe, tracker] { return Probe(tracker); }, [&](const Probe&) { ++delivered; },
                     unexpected_failure);
        work_.submit([probe]() -> int { throw ProbeError(probe); }, [](int) {},
                     [&](const std::exception_ptr& failure) {
                         try
                         {
                             std::rethrow_exception(failure);
                         }
                         catch (const ProbeError&)
                         {
                             ++delivered;
                         }
                     });
    }
    ASSERT_TRUE(drain());

    EXPECT_EQ(delivered, 2);
    EXPECT_EQ(tracker->live, 0);
    const std::lock_guard lock(tracker->mutex);
    // all_of is true for an empty list, so a minimum is checked first. Four are certain: the local
    // probe, the copy in each of the two closures and the returned one.
    EXPECT_GE(tracker->destroyed_on_main.size(), 4U);
    EXPECT_TRUE(std::all_of(tracker->destroyed_on_main.begin(), tracker->destroyed_on_main.end(),
                            [](bool main) { return main; }));
}

TEST_F(Workers, SkipsTheCallbacksOfASubmissionWhoseContextObjectIsGone)
{
    auto* closed = new QObject();
    QObject open;
    std::vector<std::string> ran;
    work_.submit(
        closed,
        [this] {
            gate_.wait();
            return 1;
        },
        [&](int) { ran.emplace_back("closed"); }, [&](const std::exception_ptr&) { ran.emplace_back("closed"); });
    work_.submit(
        closed, []() -> int { throw std::runtime_error("x"); }, [&](int) { ran.emplace_back("closed"); },
        [&](const std::exception_ptr&) { ran.emplace_back("closed"); });
    work_.submit(
        &open, [] { return 2; }, [&](int) { ran.emplace_back("open"); }, unexpected_failure);
    // No events have run since the submissions, so no delivery can have come before this deletion,
    // even if the ungated task has already finished.
    delete closed;

    gate_.open();
    ASSERT_TRUE(WorkRunner::wait_for_pending(SAFETY_LIMIT_MS));
    // Reaching zero shows that skipped submissions leave the pending count too, although neither
    // of their callbacks runs.
    ASSERT_TRUE(drain());
    EXPECT_EQ(ran, std::vector<std::string>{"open"});
}

TEST_F(Workers, RunsOnAPoolOfItsOwnWhenGivenOne)
{
    QThreadPool pool;
    // With a single thread the tasks run one after another, which makes the delivery order 0, 1, 2
    // something the test can check.
    pool.setMaxThreadCount(1);
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
    {
        work_.submit([i] { return i; }, [&](int value) { order.push_back(value); }, unexpected_failure, &pool);
    }
    ASSERT_TRUE(WorkRunner::wait_for_pending(SAFETY_LIMIT_MS, &pool));
    ASSERT_TRUE(drain());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

} // namespace
} // namespace velmora::ui
