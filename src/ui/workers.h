#pragma once

#include <QObject>
#include <QPointer>
#include <QRunnable>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

class QThreadPool;

namespace velmora::ui
{

inline constexpr int PENDING_WAIT_TIMEOUT_MS = 5000;

// Unique for the run; names one submission.
using SubmissionToken = std::uint64_t;

namespace workers_detail
{

// The undelivered submissions of one runner and the tokens of finished tasks on their way to the main thread;
// shared with every submission, so a task still running when its runner is gone finds it intact.
struct State;

// One submission: the part that runs on a pool thread and the part handed back on the main thread.
// Owned by the registry of undelivered submissions; the pool never deletes it, so the task's captured
// state, its result and its failure are all released on the main thread.
class Submission : public QRunnable
{
public:
    explicit Submission(QObject* context);
    Submission(const Submission&) = delete;
    Submission& operator=(const Submission&) = delete;

    // Pool thread: runs the task, keeps its outcome, then queues the delivery.
    void run() final;

    // Main thread: runs exactly one callback, unless a context object was given and is gone.
    void deliver();

    // Main thread: true once the pool thread will no longer touch this object.
    bool finished() const { return finished_.load(std::memory_order_acquire); }

    void start(std::shared_ptr<State> state, SubmissionToken token, QThreadPool* pool);
    QThreadPool* pool() const { return pool_; }

protected:
    virtual void compute() = 0;
    virtual void succeed() = 0;
    virtual void fail(std::exception_ptr failure) = 0;

private:
    std::shared_ptr<State> state_;
    SubmissionToken token_ = 0;
    QThreadPool* pool_ = nullptr;
    QObject* receiver_ = nullptr;
    bool has_context_ = false;
    QPointer<QObject> context_;
    std::exception_ptr failure_;
    // The hand-offs between the main thread and the pool thread, stated in C++ atomics: the pool's own
    // locking already orders them, but sanitizers cannot see into an uninstrumented Qt.
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
};

template <typename Task> using TaskResult = std::remove_cvref_t<std::invoke_result_t<Task&>>;

template <typename Task, typename OnSuccess, typename OnFailure> class TypedSubmission final : public Submission
{
public:
    TypedSubmission(QObject* context, Task task, OnSuccess on_success, OnFailure on_failure)
        : Submission(context), task_(std::move(task)), on_success_(std::move(on_success)),
          on_failure_(std::move(on_failure))
    {}

protected:
    void compute() override
    {
        if constexpr (std::is_void_v<Result>)
        {
            task_();
            result_.emplace();
        }
        else
        {
            // Built in place: no temporary copy of the result is destroyed on the pool thread.
            result_.emplace(task_);
        }
    }

    void succeed() override
    {
        if constexpr (std::is_void_v<Result>)
        {
            on_success_();
        }
        else
        {
            on_success_(std::move(result_->value));
        }
    }

    void fail(std::exception_ptr failure) override { on_failure_(std::move(failure)); }

private:
    using Result = TaskResult<Task>;

    struct Empty
    {};

    struct Holder
    {
        explicit Holder(Task& task) : value(task()) {}
        Result value;
    };

    Task task_;
    OnSuccess on_success_;
    OnFailure on_failure_;
    std::optional<std::conditional_t<std::is_void_v<Result>, Empty, Holder>> result_;
};

} // namespace workers_detail

template <typename Task>
concept BackgroundTask = std::invocable<Task&> &&
    (std::is_void_v<std::invoke_result_t<Task&>> || std::move_constructible<workers_detail::TaskResult<Task>>);

template <typename Callback, typename Task>
concept SuccessCallback = (std::is_void_v<std::invoke_result_t<Task&>> && std::invocable<Callback&>) ||
                          (!std::is_void_v<std::invoke_result_t<Task&>> &&
                           std::invocable<Callback&, std::add_rvalue_reference_t<workers_detail::TaskResult<Task>>>);

template <typename Callback>
concept FailureCallback = std::invocable<Callback&, std::exception_ptr>;

// The application's background work: each task runs on a pool thread, and exactly one of its callbacks then
// runs on the main thread. What has not been delivered when the runner goes is discarded (as discard_pending
// does). Create, use and destroy on the main thread only.
class WorkRunner
{
public:
    WorkRunner();
    ~WorkRunner();
    WorkRunner(const WorkRunner&) = delete;
    WorkRunner& operator=(const WorkRunner&) = delete;

    // Runs `task` on `pool` (Qt's global pool when null) and then exactly one callback on the main thread:
    // `on_success` with the task's result, or `on_failure` with the exception it threw. A failure is also
    // logged as "Background task failed", except a core::CancelledError, which is only noted at information
    // level. Answers the submission's token.
    template <BackgroundTask Task, SuccessCallback<Task> OnSuccess, FailureCallback OnFailure>
    SubmissionToken submit(Task task, OnSuccess on_success, OnFailure on_failure, QThreadPool* pool = nullptr)
    {
        return submit(nullptr, std::move(task), std::move(on_success), std::move(on_failure), pool);
    }

    // The same, but neither callback runs when `context` has been destroyed by the time of delivery
    // (a dialog closed while its lookup ran, say); the submission is still released.
    template <BackgroundTask Task, SuccessCallback<Task> OnSuccess, FailureCallback OnFailure>
    SubmissionToken submit(QObject* context, Task task, OnSuccess on_success, OnFailure on_failure,
                           QThreadPool* pool = nullptr)
    {
        using Typed = workers_detail::TypedSubmission<Task, OnSuccess, OnFailure>;
        return register_and_start(
            std::make_unique<Typed>(context, std::move(task), std::move(on_success), std::move(on_failure)), pool);
    }

    // How many submissions have not been delivered (or discarded) yet.
    std::size_t pending() const;

    // Blocks until no task of `pool` (the global pool when null) is still running, or `timeout_ms` passes.
    // True when the pool went idle. Finished tasks whose delivery is still queued keep counting in pending().
    static bool wait_for_pending(int timeout_ms = PENDING_WAIT_TIMEOUT_MS, QThreadPool* pool = nullptr);

    // Forgets every undelivered submission and answers how many there were; none of their callbacks runs,
    // even when the event loop runs again. Meant for shutdown, after wait_for_pending.
    std::size_t discard_pending();

private:
    SubmissionToken register_and_start(std::unique_ptr<workers_detail::Submission> submission, QThreadPool* pool);

    std::shared_ptr<workers_detail::State> state_;
};

} // namespace velmora::ui
