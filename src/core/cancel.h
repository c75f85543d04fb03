#pragma once

#include "core/unique_fd.h"

#include <chrono>
#include <memory>
#include <stdexcept>

// Giving up blocking work from another thread: the application hands one token to everything its background
// tasks start, and cancels it when it quits, so that no call outlives the window by minutes.
namespace velmora::core
{

// The work was given up because its token was cancelled. Not a failure anyone is told about: whoever cancelled
// no longer wants the answer.
class CancelledError : public std::runtime_error
{
public:
    CancelledError() : std::runtime_error("Cancelled") {}
};

namespace cancel_detail
{
struct State;
} // namespace cancel_detail

// The side that is cancelled. Cheap to copy; copies see the same cancellation. A default one never is.
class CancelToken
{
public:
    CancelToken() = default;

    // Any thread.
    bool cancelled() const noexcept;
    // False for a default token, which nothing can cancel.
    bool cancellable() const noexcept { return state_ != nullptr; }
    // Throws CancelledError once cancelled.
    void throw_if_cancelled() const;
    // Waits `delay`, or less if the token is cancelled meanwhile; false when it is.
    bool sleep_for(std::chrono::milliseconds delay) const;

private:
    friend class CancelSource;
    friend class CancelWake;
    explicit CancelToken(std::shared_ptr<cancel_detail::State> state) : state_(std::move(state)) {}

    std::shared_ptr<cancel_detail::State> state_;
};

// The side that cancels. Copies cancel the same tokens.
class CancelSource
{
public:
    CancelSource();

    CancelToken token() const { return CancelToken(state_); }
    // Any thread; once cancelled, for good. Wakes every sleep_for and CancelWake of its tokens.
    void cancel() const noexcept;
    // From now on also cancelled when `other` is (at once if it already is): one token for "this piece of work
    // is no longer wanted, or the application is quitting".
    void follow(const CancelToken& other) const;
    bool cancelled() const noexcept;

private:
    std::shared_ptr<cancel_detail::State> state_;
};

// A descriptor that poll() finds readable once `token` is cancelled (at once when it already is), for loops
// that wait on descriptors anyway. Without a cancellable token there is none: fd() is -1. Throws
// std::system_error when no pipe can be made.
class CancelWake
{
public:
    explicit CancelWake(const CancelToken& token);
    ~CancelWake();
    CancelWake(const CancelWake&) = delete;
    CancelWake& operator=(const CancelWake&) = delete;

    int fd() const { return read_.get(); }

private:
    std::shared_ptr<cancel_detail::State> state_;
    UniqueFd read_;
    UniqueFd write_;
};

} // namespace velmora::core
