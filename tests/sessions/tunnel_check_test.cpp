/*
 * Runs TunnelCheck against test servers and a refusing port, and feeds recognise_answer raw bytes,
 * to pin down the outcome and detail text a check reports. Several tests go through run_check,
 * which starts a check, turns the event loop until finished arrives and returns the result with
 * the number of signals seen. finished comes from the loop, so a test has to turn it before it
 * looks at a result. Cleanup is asserted too: the connection has to go once the check has finished
 * or been deleted, and a later timeout must not signal again.
 */
#include "sessions/tunnel_check.h"

#include "event_loop.h"
#include "support/process.h"
#include "support/protocol_servers.h"

#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::sessions
{
namespace
{

using namespace std::chrono_literals;
using test::Protocol;
using test::ProtocolOptions;
using test::ProtocolServer;
using ::testing::HasSubstr;
using K = CheckKind;
using O = CheckOutcome;

// Long enough never to be reached by a check that gets its answer; the silent cases wait this long.
constexpr auto ANSWER_TIMEOUT = 5s;
// The expected details "no answer within 100 ms" and "connection held open for 100 ms" spell this
// value out, so a new value needs those strings changed too.
constexpr auto SILENCE_TIMEOUT = 100ms;

struct CheckRun
{
    CheckResult result;
    int finished_signals = 0;
};

struct RunOptions
{
    // The event loop goes on past the check's timeout, so a second finished (from the timer of a check that had
    // its answer) would show.
    bool linger = false;
    // Runs once finished has come, while the check still exists.
    std::function<void()> after_finished = {};
};

// Runs one check to its end.
CheckRun run_check(CheckKind kind, std::int64_t port, std::chrono::milliseconds timeout, const RunOptions& options = {})
{
    CheckRun run;
    const auto started = std::chrono::steady_clock::now();
    TunnelCheck check(kind, port, timeout);
    QObject::connect(&check, &TunnelCheck::finished, &check, [&run](const CheckResult& result) {
        run.result = result;
        ++run.finished_signals;
    });
    check.start();
    // A second connection or a second signal from this call would break the accepted() == 1 and
    // finished_signals == 1 assertions below.
    check.start(); // ignored
    EXPECT_TRUE(test::process_until([&] { return run.finished_signals > 0; }));
    if (options.after_finished)
    {
        options.after_finished();
    }
    if (options.linger)
    {
        // The check's own timer starts a little after started, and the extra 50 ms covers that
        // gap. With a timeout of 100 ms the loop goes on until 150 ms after started.
        test::process_until([&] { return std::chrono::steady_clock::now() >= started + timeout + 50ms; });
    }
    test::settle();
    // result() has to be filled exactly when finished was signalled, so a caller can read it later
    // instead of keeping the signal's argument.
    EXPECT_EQ(check.result().has_value(), run.finished_signals > 0);
    return run;
}

TEST(TunnelCheck, GetsAnAnswerFromEachKindOfServer)
{
    struct Case
    {
        const char* name;
        CheckKind kind;
        Protocol protocol;
        ProtocolOptions options;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"postgres declines TLS", K::POSTGRES, Protocol::POSTGRES, {}, "N (no TLS)"},
        {"mysql greets", K::MYSQL, Protocol::MYSQL, {}, "greeting from server 8.0.36"},
        {"redis pongs", K::REDIS, Protocol::REDIS, {}, "+PONG"},
        {"redis wants a password",
         K::REDIS,
         Protocol::REDIS,
         {.requires_auth = true},
         "-NOAUTH Authentication required."},
        {"memcached", K::MEMCACHED, Protocol::MEMCACHED, {}, "VERSION 1.6.21"},
        {"http", K::HTTP, Protocol::HTTP, {}, "HTTP/1.0 200 OK"},
        {"ssh banner", K::GREETING, Protocol::GREETING, {}, "SSH-2.0-OpenSSH_9.2"},
        {"a slow but live redis", K::REDIS, Protocol::REDIS, {.answer_delay = 100ms}, "+PONG"},
        {"a slow mysql", K::MYSQL, Protocol::MYSQL, {.answer_delay = 100ms}, "8.0.36"},
        {"an unresolved auto is a plain connection", K::AUTO, Protocol::MYSQL, {}, "held open"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProtocolServer server(c.protocol, c.options);
        // The check treats AUTO as TCP: it waits out its timeout and reports K::TCP, even though
        // this row's MySQL server sends a greeting. The row gets the short timeout because
        // ANSWER_TIMEOUT would make it last 5 s.
        const bool held = c.kind == K::AUTO;
        // The check lets go of the connection as soon as it has its answer, not when it is deleted.
        const auto let_go = [&] { EXPECT_TRUE(test::eventually([&] { return server.open_connections() == 0; })); };
        const CheckRun run =
            run_check(c.kind, server.port(), held ? SILENCE_TIMEOUT : ANSWER_TIMEOUT, {.after_finished = let_go});
        EXPECT_EQ(run.finished_signals, 1);
        EXPECT_EQ(run.result.outcome, O::ANSWERED) << run.result.detail;
        EXPECT_THAT(run.result.detail, HasSubstr(c.detail));
        EXPECT_EQ(run.result.kind, held ? K::TCP : c.kind);
        // For the two slow rows this shows that the check waited 100 ms for the reply and did not
        // pass on connecting.
        EXPECT_GE(run.result.elapsed, c.options.answer_delay);
        EXPECT_EQ(server.accepted(), 1);
    }
}

TEST(TunnelCheck, TellsSilenceAClosedDestinationAndAnEmptyPortApart)
{
    struct Case
    {
        const char* name;
        CheckKind kind;
        std::optional<Protocol> protocol; // absent: nothing listens
        CheckOutcome expected;
        std::string detail;
    };
    std::vector<Case> cases;
    for (const CheckKind kind : {K::POSTGRES, K::MYSQL, K::REDIS, K::MEMCACHED, K::HTTP, K::GREETING})
    {
        cases.push_back({"silent", kind, Protocol::SILENT, O::NO_ANSWER, "no answer within 100 ms"});
        cases.push_back({"closing", kind, Protocol::CLOSING, O::CLOSED, "before answering"});
        cases.push_back({"nothing listening", kind, std::nullopt, O::CONNECT_FAILED, "Connection refused"});
    }
    // A plain connection is all a TCP check asks for, so silence passes it, but a close does not.
    cases.push_back({"silent", K::TCP, Protocol::SILENT, O::ANSWERED, "connection held open for 100 ms"});
    cases.push_back({"closing", K::TCP, Protocol::CLOSING, O::CLOSED, "closed by the far side before answering"});
    cases.push_back({"nothing listening", K::TCP, std::nullopt, O::CONNECT_FAILED, "Connection refused"});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(to_text(c.kind)) + " " + c.name);
        // One of the two is filled, depending on protocol. Both live to the end of the iteration,
        // so the port keeps its behaviour while the check runs.
        std::optional<ProtocolServer> server;
        std::optional<test::RefusingPort> refusing;
        const int port = c.protocol ? server.emplace(*c.protocol).port() : refusing.emplace().port();
        const auto let_go = [&] {
            EXPECT_TRUE(test::eventually([&] { return !server || server->open_connections() == 0; }));
        };
        const CheckRun run = run_check(c.kind, port, SILENCE_TIMEOUT, {.after_finished = let_go});
        EXPECT_EQ(run.finished_signals, 1);
        EXPECT_EQ(run.result.outcome, c.expected) << run.result.detail;
        EXPECT_THAT(run.result.detail, HasSubstr(c.detail));
        // These rows end by running out the timeout and cannot be quicker than it. A close or a
        // refusal may come sooner, so it gets no lower bound.
        if (c.expected == O::NO_ANSWER || (c.kind == K::TCP && c.expected == O::ANSWERED))
        {
            EXPECT_GE(run.result.elapsed, SILENCE_TIMEOUT);
        }
    }
}

TEST(TunnelCheck, FinishesExactlyOnceWhenItsAnswerComesBeforeItsTimeout)
{
    ProtocolServer redis(Protocol::REDIS);
    ProtocolServer closing(Protocol::CLOSING);
    test::RefusingPort refusing;
    struct Case
    {
        CheckKind kind;
        int port;
        CheckOutcome expected;
    };
    for (const auto& c :
         {Case{K::REDIS, redis.port(), O::ANSWERED}, Case{K::REDIS, closing.port(), O::CLOSED},
          Case{K::REDIS, refusing.port(), O::CONNECT_FAILED}, Case{K::NONE, redis.port(), O::NOT_CHECKED}})
    {
        SCOPED_TRACE(to_text(c.expected));
        // An answer, a close, a refusal and a check that does not connect are each watched past
        // the 100 ms timeout; a timer still armed would bring the count to 2.
        const CheckRun run = run_check(c.kind, c.port, 100ms, {.linger = true});
        EXPECT_EQ(run.result.outcome, c.expected);
        EXPECT_EQ(run.finished_signals, 1);
    }
}

TEST(TunnelCheck, RefusesAPortOutOfRangeWithoutConnecting)
{
    // Valid ports are 1 to 65535, so 0 and 65536 sit just outside. The value stays 64 bits wide on
    // its way in: cut to 16 bits, 65536 would turn into 0 and -1 into 65535, a port that could be
    // tried.
    for (const std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536}})
    {
        SCOPED_TRACE(port);
        const CheckRun run = run_check(K::REDIS, port, SILENCE_TIMEOUT);
        EXPECT_EQ(run.finished_signals, 1);
        EXPECT_EQ(run.result.outcome, O::CONNECT_FAILED);
        EXPECT_THAT(run.result.detail, HasSubstr("out of range"));
    }
}

// Callers may count on start() returning before finished arrives. These three cases have no answer
// to wait for, so they are where a signal from inside start() would be most likely.
TEST(TunnelCheck, FinishesFromTheEventLoopEvenWhenItsOutcomeIsKnownAtOnce)
{
    ProtocolServer server(Protocol::REDIS);
    test::RefusingPort refusing;
    struct Case
    {
        const char* name;
        CheckKind kind;
        std::int64_t port;
        CheckOutcome expected;
    };
    for (const auto& c : {Case{"none", K::NONE, server.port(), O::NOT_CHECKED},
                          Case{"refused", K::REDIS, refusing.port(), O::CONNECT_FAILED},
                          Case{"out of range", K::REDIS, 0, O::CONNECT_FAILED}})
    {
        SCOPED_TRACE(c.name);
        TunnelCheck check(c.kind, c.port, ANSWER_TIMEOUT);
        int finished = 0;
        QObject::connect(&check, &TunnelCheck::finished, &check, [&finished] { ++finished; });
        check.start();
        EXPECT_EQ(finished, 0) << "never from inside start()";
        EXPECT_FALSE(check.result());
        ASSERT_TRUE(test::process_until([&] { return finished > 0; }));
        ASSERT_TRUE(check.result());
        EXPECT_EQ(check.result()->outcome, c.expected);
    }
    // The other two cases do not use this server's port, so a connection counted here would be the
    // none case's.
    EXPECT_EQ(server.accepted(), 0) << "none never connects";
}

TEST(TunnelCheck, KeepsTheEventLoopTurningWhileItWaits)
{
    ProtocolServer silent(Protocol::SILENT);
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&ticks] { ++ticks; });
    // The ticker shares its thread with the check, so its count shows whether the loop was free.
    // At 1 ms about 200 ticks fit into the 200 ms wait, and 5 are asked for.
    ticker.start(1ms);
    TunnelCheck check(K::POSTGRES, silent.port(), 200ms);
    int ticks_at_finish = -1;
    QObject::connect(&check, &TunnelCheck::finished, &check, [&] { ticks_at_finish = ticks; });
    check.start();
    const int ticks_at_start = ticks;
    ASSERT_TRUE(test::process_until([&] { return ticks_at_finish >= 0; }));
    EXPECT_TRUE(test::eventually([&] { return silent.accepted() == 1; })) << "the check did connect";
    // A check that blocked its thread for its 200 ms would see one tick at most; a busy machine still gives many.
    EXPECT_GE(ticks_at_finish - ticks_at_start, 5);
}

TEST(TunnelCheck, LeavesNoDescriptorOpenWhateverTheOutcome)
{
    ProtocolServer redis(Protocol::REDIS);
    ProtocolServer silent(Protocol::SILENT);
    ProtocolServer closing(Protocol::CLOSING);
    test::RefusingPort refusing;
    test::settle(); // the event dispatcher's own descriptors exist by now
    // Taken once the servers and the refusing port exist, so what they hold is part of the
    // baseline and a difference comes from the checks.
    const std::size_t before = test::open_descriptor_count();
    // Counted while the finished check still exists; the servers' ends close once they see the checks' close.
    const auto none_left = [&] {
        EXPECT_TRUE(test::eventually([&] { return test::open_descriptor_count() == before; }))
            << test::open_descriptor_count() << " open, " << before << " before";
    };
    for (const int port : {redis.port(), silent.port(), closing.port(), refusing.port()})
    {
        for (const CheckKind kind : {K::REDIS, K::TCP})
        {
            SCOPED_TRACE(::testing::Message() << to_text(kind) << " on " << port);
            run_check(kind, port, 50ms, {.after_finished = none_left});
        }
    }
}

TEST(TunnelCheck, DeletedBeforeItsAnswerItFinishesNothingAndLetsGoOfTheConnection)
{
    ProtocolServer slow(Protocol::REDIS, {.answer_delay = 100ms});
    int finished = 0;
    auto check = std::make_unique<TunnelCheck>(K::REDIS, slow.port(), ANSWER_TIMEOUT);
    QObject::connect(check.get(), &TunnelCheck::finished, check.get(), [&finished] { ++finished; });
    check->start();
    // Puts the deletion after the connect and, with the reply held back for 100 ms, before the
    // answer. Without this wait, a check that had not connected yet would also meet the count of 0
    // below.
    ASSERT_TRUE(test::process_until([&] { return slow.open_connections() == 1; }));
    check.reset();
    EXPECT_TRUE(test::eventually([&] { return slow.open_connections() == 0; }));
    // 200 ms outlasts the 100 ms reply delay, so the moment the answer was due has passed when
    // finished is counted.
    const auto until = std::chrono::steady_clock::now() + 200ms;
    test::process_until([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_EQ(finished, 0);
}

// recognise_answer looks at the bytes received so far: no value means keep reading, a value is the
// detail text. TCP and NONE get no value even for bytes another kind accepts, which fits a TCP
// check running to its timeout.
TEST(RecogniseAnswer, WaitsForACompleteAnswerAndNeverTakesOneForTcp)
{
    struct Case
    {
        CheckKind kind;
        std::string received;
        bool answer;
    };
    // The MySQL rows pass a length because the string would otherwise stop at its first zero byte
    // and hold one byte instead of four. Four bytes are too few there, and a fifth is enough.
    // "+PON" and an HTTP line with its carriage return but no line feed still wait, while 600
    // bytes without a line end do not. A single byte is enough for Postgres and for a greeting.
    const std::vector<Case> cases = {
        {K::POSTGRES, "", false},
        {K::POSTGRES, "S", true},
        {K::POSTGRES, "E", true}, // an old server's error message still answers
        {K::MYSQL, std::string("\x4a\x00\x00\x00", 4), false},
        {K::MYSQL, std::string("\x4a\x00\x00\x00\x0a", 5), true},
        {K::MYSQL, std::string("\x17\x00\x00\x00\xff\x6a\x04", 7), true},
        {K::REDIS, "+PON", false},
        {K::REDIS, "+PONG\r\n", true},
        {K::REDIS, std::string(600, 'x'), true}, // a line with no end in sight still answers
        {K::HTTP, "HTTP/1.1 301 Moved Permanently\r", false},
        {K::GREETING, "S", true},
        {K::TCP, "SSH-2.0-OpenSSH_9.2\r\n", false},
        {K::NONE, "+PONG\r\n", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << to_text(c.kind) << " " << ::testing::PrintToString(c.received));
        EXPECT_EQ(recognise_answer(c.kind, c.received).has_value(), c.answer);
    }
    EXPECT_EQ(recognise_answer(K::MYSQL, std::string("\x17\x00\x00\x00\xff\x6a\x04", 7)),
              "error packet instead of a greeting");
    // The line ending is dropped and the control byte comes out as "?", so it does not reach the
    // detail text. In the literal, the space after \x01 ends the hex escape.
    EXPECT_EQ(recognise_answer(K::REDIS, "-NOAUTH Authentication\x01 required.\r\n"),
              "answered: -NOAUTH Authentication? required.");
}

} // namespace
} // namespace velmora::sessions
