#include "core/cancel.h"

#include "core/process_platform.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::core
{

namespace cancel_detail
{

struct State
{
    std::atomic<bool> cancelled{false};
    // Guards the wake list, and orders a sleeper's check of the flag before the wake-up it waits for.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> wake_fds; // write ends of the CancelWake pipes alive now
    // Sources that follow this one: cancelled with it.
    std::vector<std::weak_ptr<State>> followers;
};

void cancel_state(const std::shared_ptr<State>& state) noexcept
{
    std::vector<std::weak_ptr<State>> followers;
    {
        const std::lock_guard guard(state->lock);
        if (state->cancelled.exchange(true, std::memory_order_acq_rel))
        {
            return;
        }
        for (const int fd : state->wake_fds)
        {
            // Non-blocking: a full pipe is readable already.
            const char byte = 1;
            while (::write(fd, &byte, 1) < 0 && errno == EINTR)
            {}
        }
        state->changed.notify_all();
        followers.swap(state->followers);
    }
    // Outside the lock: a follower's own lock is never taken while this one is held.
    for (const std::weak_ptr<State>& follower : followers)
    {
        if (const std::shared_ptr<State> alive = follower.lock())
        {
            cancel_state(alive);
        }
    }
}

namespace
{

void wake(int fd) noexcept
{
    const char byte = 1;
    // Non-blocking: a full pipe is readable already.
    while (::write(fd, &byte, 1) < 0 && errno == EINTR)
    {}
}

} // namespace

} // namespace cancel_detail

bool CancelToken::cancelled() const noexcept
{
    return state_ != nullptr && state_->cancelled.load(std::memory_order_acquire);
}

void CancelToken::throw_if_cancelled() const
{
    if (cancelled())
    {
        throw CancelledError();
    }
}

bool CancelToken::sleep_for(std::chrono::milliseconds delay) const
{
    if (state_ == nullptr)
    {
        std::this_thread::sleep_for(delay);
        return true;
    }
    std::unique_lock lock(state_->lock);
    return !state_->changed.wait_for(lock, delay, [this] { return state_->cancelled.load(std::memory_order_acquire); });
}

CancelSource::CancelSource() : state_(std::make_shared<cancel_detail::State>()) {}

void CancelSource::cancel() const noexcept
{
    cancel_detail::cancel_state(state_);
}

void CancelSource::follow(const CancelToken& other) const
{
    if (other.state_ == nullptr)
    {
        return;
    }
    {
        const std::lock_guard guard(other.state_->lock);
        if (!other.state_->cancelled.load(std::memory_order_acquire))
        {
            std::erase_if(other.state_->followers,
                          [](const std::weak_ptr<cancel_detail::State>& follower) { return follower.expired(); });
            other.state_->followers.push_back(state_);
            return;
        }
    }
    cancel();
}

bool CancelSource::cancelled() const noexcept
{
    return state_->cancelled.load(std::memory_order_acquire);
}

CancelWake::CancelWake(const CancelToken& token) : state_(token.state_)
{
    if (state_ == nullptr)
    {
        return;
    }
    std::array<int, 2> fds{-1, -1};
    if (const int error = platform::open_pipe(fds, true); error != 0)
    {
        throw std::system_error(error, std::generic_category(), "cannot make a cancellation pipe");
    }
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    const std::lock_guard guard(state_->lock);
    if (state_->cancelled.load(std::memory_order_acquire))
    {
        cancel_detail::wake(write_.get());
        return;
    }
    state_->wake_fds.push_back(write_.get());
}

CancelWake::~CancelWake()
{
    if (state_ == nullptr)
    {
        return;
    }
    // Under the lock, so a cancel on another thread never writes to a descriptor closed (and reused) meanwhile.
    const std::lock_guard guard(state_->lock);
    auto& fds = state_->wake_fds;
    fds.erase(std::remove(fds.begin(), fds.end(), write_.get()), fds.end());
}

} // namespace velmora::core
