#include "ui/workers.h"

#include "core/cancel.h"
#include "core/errors.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::ui
{

namespace workers_detail
{

// The registry part is touched on the main thread only, so no lock.
struct State
{
    SubmissionToken next_token = 0;
    // Holding a submission here is what keeps it alive until its delivery.
    std::unordered_map<SubmissionToken, std::unique_ptr<Submission>> in_flight;
    // Discarded while their task still ran: released, without a callback, when their delivery arrives.
    std::unordered_map<SubmissionToken, std::unique_ptr<Submission>> orphaned;

    // Tokens of finished tasks on their way to the main thread. The pool thread queues its token and posts the
    // wake-up while holding the lock, and the main thread takes the tokens under it, so everything the task wrote
    // (its result, and Qt's queued-call object) is ordered before the delivery by a lock that race checkers can
    // see; Qt's own event queue lock is invisible to them when Qt is not built with the checker.
    std::mutex outbox_lock;
    std::vector<SubmissionToken> finished;
};

} // namespace workers_detail

namespace
{

using workers_detail::State;
using workers_detail::Submission;

std::shared_ptr<spdlog::logger> workers_log()
{
    return core::logger("tarnlink.ui.workers");
}

void deliver_token(State& state, SubmissionToken token)
{
    auto node = state.in_flight.extract(token);
    if (node.empty())
    {
        if (const auto orphan = state.orphaned.find(token); orphan != state.orphaned.end())
        {
            static_cast<void>(orphan->second->finished()); // pairs with the pool thread's last write
            state.orphaned.erase(orphan);
        }
        return;
    }
    static_cast<void>(node.mapped()->finished()); // pairs with the pool thread's last write
    // The submission leaves the registry before its callback runs, so a callback that discards or
    // submits cannot free it under itself; it is released when `node` goes out of scope.
    try
    {
        node.mapped()->deliver();
    }
    catch (const std::exception& error)
    {
        workers_log()->error("Background task callback failed: {}", core::describe_failure(error));
    }
    catch (...)
    {
        workers_log()->error("Background task callback failed: unknown failure");
    }
}

// States with finished tokens, handed to the main thread under a lock the race checkers see. The wake-up itself
// carries nothing: anything it captured would be written on the pool thread and read on the main thread with only
// Qt's event queue lock, invisible to them, in between.
struct Mailbag
{
    std::mutex lock;
    std::vector<std::shared_ptr<State>> states;
};

Mailbag& mailbag()
{
    static auto* bag = new Mailbag(); // never destroyed: pool threads may post while statics are torn down
    return *bag;
}

void deliver_finished(State& state)
{
    std::vector<SubmissionToken> tokens;
    {
        const std::lock_guard guard(state.outbox_lock);
        tokens.swap(state.finished);
    }
    for (const SubmissionToken token : tokens)
    {
        deliver_token(state, token);
    }
}

void deliver_mailbag();

// Receives the wake-ups. Called by name, Qt itself allocates and frees the queued call, out of sight of the race
// checkers; a functor would be allocated here on the pool thread and freed on the main thread.
class Postman : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE void deliver() { deliver_mailbag(); }
};

// Made on the main thread (by the first submission) and never destroyed: pool threads may still post to it late.
QObject* postman()
{
    static auto* instance = new Postman();
    return instance;
}

void deliver_mailbag()
{
    std::vector<std::shared_ptr<State>> states;
    {
        const std::lock_guard guard(mailbag().lock);
        states.swap(mailbag().states);
    }
    for (const std::shared_ptr<State>& state : states)
    {
        deliver_finished(*state);
    }
}

} // namespace

namespace workers_detail
{

Submission::Submission(QObject* context) : receiver_(postman()), has_context_(context != nullptr), context_(context)
{
    setAutoDelete(false);
}

void Submission::start(std::shared_ptr<State> state, SubmissionToken token, QThreadPool* pool)
{
    state_ = std::move(state);
    token_ = token;
    pool_ = pool;
    started_.store(true, std::memory_order_release);
    pool->start(this);
}

void Submission::run()
{
    static_cast<void>(started_.load(std::memory_order_acquire));
    try
    {
        compute();
    }
    catch (const core::CancelledError&)
    {
        // Given up on purpose (the app is quitting): no failure to report.
        failure_ = std::current_exception();
        workers_log()->info("Background task cancelled");
    }
    catch (const std::exception& error)
    {
        failure_ = std::current_exception();
        workers_log()->error("Background task failed: {}", core::describe_failure(error));
    }
    catch (...)
    {
        failure_ = std::current_exception();
        workers_log()->error("Background task failed: unknown failure");
    }
    const SubmissionToken token = token_;
    QObject* receiver = receiver_;
    // Its own share of the state: the submission (and the runner) may be gone once finished_ is set.
    const std::shared_ptr<State> state = state_;
    // The last touch of this object on the pool thread; from here the main thread may release it.
    finished_.store(true, std::memory_order_release);
    {
        const std::lock_guard guard(state->outbox_lock);
        state->finished.push_back(token);
    }
    {
        const std::lock_guard guard(mailbag().lock);
        mailbag().states.push_back(state);
    }
    // One wake-up per token; a wake-up that finds the bag already emptied does nothing.
    QMetaObject::invokeMethod(receiver, "deliver", Qt::QueuedConnection);
}

void Submission::deliver()
{
    if (has_context_ && context_.isNull())
    {
        workers_log()->debug("Dropped a background result: its receiver is gone");
        return;
    }
    if (failure_)
    {
        fail(failure_);
    }
    else
    {
        succeed();
    }
}

} // namespace workers_detail

WorkRunner::WorkRunner() : state_(std::make_shared<State>()) {}

WorkRunner::~WorkRunner()
{
    discard_pending();
    if (!state_->orphaned.empty())
    {
        // Tasks still running keep the state alive, and it keeps them until their delivery; held here too, the
        // ones the process exits before are still reachable, as they were while the runner lived.
        static auto* abandoned = new std::vector<std::shared_ptr<State>>();
        abandoned->push_back(state_);
    }
}

SubmissionToken WorkRunner::register_and_start(std::unique_ptr<Submission> submission, QThreadPool* pool)
{
    const QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() != app->thread())
    {
        throw std::logic_error("submit needs the main thread of a running application");
    }
    const SubmissionToken token = state_->next_token++;
    Submission* started = submission.get();
    state_->in_flight.emplace(token, std::move(submission));
    started->start(state_, token, pool != nullptr ? pool : QThreadPool::globalInstance());
    return token;
}

std::size_t WorkRunner::pending() const
{
    return state_->in_flight.size();
}

bool WorkRunner::wait_for_pending(int timeout_ms, QThreadPool* pool)
{
    return (pool != nullptr ? pool : QThreadPool::globalInstance())->waitForDone(timeout_ms);
}

std::size_t WorkRunner::discard_pending()
{
    State& state = *state_;
    const std::size_t count = state.in_flight.size();
    for (auto& [token, submission] : state.in_flight)
    {
        // A finished or never-started submission is no longer (or never) touched by a pool thread.
        if (submission->finished() || submission->pool()->tryTake(submission.get()))
        {
            continue;
        }
        state.orphaned.emplace(token, std::move(submission));
    }
    state.in_flight.clear();
    return count;
}

} // namespace velmora::ui

#include "workers.moc"
