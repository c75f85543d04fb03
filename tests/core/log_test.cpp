/*
 * Checks the logging setup against real files and captured stderr, then the rotating file sink by
 * itself. The first group of tests runs in a fixture, because the installed outputs and the level
 * belong to the whole process and have to be undone after each test. A typical test there
 * configures logging into a temporary folder, logs through logger(name), reads the log back and
 * compares lines with their dates masked. The LogFile tests bypass that setup: they build a
 * RotatingFileSink, push lines through a private spdlog logger and work out in bytes where a
 * rotation must fall.
 */
#include "core/errors.h"
#include "core/log.h"
#include "core/log_sink.h"
#include "support/file_size_limit.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace velmora::core
{
namespace
{

namespace fs = std::filesystem;

// The trailing blank belongs to the match, which is why the replacement text "<date> " ends in one
// too.
const std::regex DATE_PREFIX(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");

// getline drops the line ends, so "a\nb\n" and "a\nb" both give two lines and empty text gives
// none. A test that cares about the final newline has to check it on the raw text.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

// Lines with their date-time replaced by "<date> ", so layouts compare exactly.
std::vector<std::string> masked_dates(const std::string& text)
{
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(text))
    {
        // A line without a leading date, such as the second line of a multi-line message, passes
        // through unchanged.
        lines.push_back(std::regex_replace(line, DATE_PREFIX, "<date> ", std::regex_constants::format_first_only));
    }
    return lines;
}

// Counts matches that do not overlap, as the search resumes after the end of each hit: "aa" occurs
// twice in "aaaa". The needle must not be empty, or the position would never advance.
std::size_t count_of(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    {
        ++count;
    }
    return count;
}

// Stands for an output that other code has attached to the root. It keeps the bare message without
// date, level or logger name, so tests can see what arrived regardless of the line layout.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex>
{
public:
    std::vector<std::string> messages()
    {
        // base_sink holds this same mutex while it calls sink_it_, so a reader never sees the
        // vector halfway through an append. The mutex is not recursive: calling messages() from
        // inside sink_it_ would deadlock.
        std::lock_guard lock(mutex_);
        return messages_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // The payload is only a view into the logger's buffer and ends with the call, so the text
        // is copied.
        messages_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> messages_;
};

class Log : public ::testing::Test
{
protected:
    // Runs before the members are destroyed, so logging is shut down while dir_ still exists. The
    // level is put back because a test that raised it would otherwise silence records in the next
    // one.
    void TearDown() override
    {
        shutdown_logging();
        set_log_level(LogLevel::INFO);
        // Null unless the test called attach_recorder. The recorder is taken off separately
        // because configuring leaves outputs it did not install in place.
        if (recorder_)
        {
            remove_root_sink(recorder_);
        }
    }

    std::shared_ptr<RecordingSink> attach_recorder()
    {
        recorder_ = std::make_shared<RecordingSink>();
        add_root_sink(recorder_);
        return recorder_;
    }

    // Declared ahead of paths_, whose initializer already uses it.
    test::TempDir dir_;
    // Nested so every configure call also has to create missing parents.
    Paths paths_{dir_ / "a/b/home"};
    std::shared_ptr<RecordingSink> recorder_;
};

// Configures three times in one process: to one folder, to another, and there again without a
// console. Each call has to replace the outputs of the call before it and leave the recorder
// attached.
TEST_F(Log, ConfigureTwiceKeepsOneFileAndOneConsoleOutputBesideOthers)
{
    const auto recorder = attach_recorder();
    const Paths first(dir_ / "first");
    configure_logging(first);
    EXPECT_EQ(configure_logging(paths_), paths_.log_file());

    int files = 0;
    int consoles = 0;
    // Counts by concrete type, since the root also holds the recorder, which is neither of the
    // two.
    for (const auto& sink : root_sinks())
    {
        files += std::dynamic_pointer_cast<RotatingFileSink>(sink) ? 1 : 0;
        consoles += std::dynamic_pointer_cast<ConsoleSink>(sink) ? 1 : 0;
    }
    EXPECT_EQ(files, 1);
    EXPECT_EQ(consoles, 1);

    // Capturing redirects the stderr descriptor itself, so it also catches a console output that
    // was installed earlier.
    testing::internal::CaptureStderr();
    logger("tarnlink.app")->info("once");
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(console, "tarnlink.app: once\n"), 1U);
    EXPECT_EQ(count_of(test::read_text(paths_.log_file()), "tarnlink.app: once\n"), 1U);
    // The first folder's log stays empty, which shows that its file output was really dropped and
    // not just joined by a second one.
    EXPECT_EQ(test::read_text(first.log_file()), "");
    EXPECT_EQ(recorder->messages(), std::vector<std::string>{"once"});

    // With the console switched off the line must not reach stderr, while the recorder still gets
    // it as its second message.
    configure_logging(paths_, LogLevel::INFO, false);
    testing::internal::CaptureStderr();
    logger("tarnlink.app")->info("quiet");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(recorder->messages(), (std::vector<std::string>{"once", "quiet"}));
}

// Code may keep a logger from before startup. The logger has to find its outputs when it logs, not
// when it is created, and asking for the name again must return the same object.
TEST_F(Log, LoggerObtainedBeforeConfigureReachesTheOutputsInstalledLater)
{
    const auto early = logger("tarnlink.sessions.manager");
    configure_logging(paths_, LogLevel::INFO, false);
    early->info("tunnel up");
    EXPECT_EQ(logger("tarnlink.sessions.manager"), early);
    EXPECT_EQ(masked_dates(test::read_text(paths_.log_file())),
              std::vector<std::string>{"<date> INFO    tarnlink.sessions.manager: tunnel up"});
}

// Runs each level against a logger made before any configure call and one made after it, so a
// level copied into a logger at creation would show up as missing or extra lines.
TEST_F(Log, RootLevelDropsLowerRecordsOfEveryLogger)
{
    const auto early = logger("tarnlink.level.early");
    // DEBUG is listed twice for the lowest level because trace records are written under the name
    // DEBUG as well.
    const std::map<LogLevel, std::vector<std::string>> cases = {
        {LogLevel::DEBUG, {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}},
        {LogLevel::INFO, {"INFO", "WARNING", "ERROR", "CRITICAL"}},
        {LogLevel::WARNING, {"WARNING", "ERROR", "CRITICAL"}},
        {LogLevel::ERROR, {"ERROR", "CRITICAL"}},
        {LogLevel::CRITICAL, {"CRITICAL"}},
    };
    // Gives every level its own folder and so its own log file; lines from an earlier round would
    // otherwise be counted again.
    int round = 0;
    for (const auto& [level, expected] : cases)
    {
        SCOPED_TRACE(static_cast<int>(level));
        const Paths paths(dir_ / ("round" + std::to_string(++round)));
        configure_logging(paths, level, false);
        // The late name carries the round number, so that logger is new each time and is created
        // after the level was set.
        for (const auto& log : {early, logger("tarnlink.level.late" + std::to_string(round))})
        {
            log->trace("t");
            log->debug("d");
            log->info("i");
            log->warn("w");
            log->error("e");
            log->critical("c");
        }
        std::vector<std::string> names;
        for (const std::string& line : masked_dates(test::read_text(paths.log_file())))
        {
            // "<date> " takes 7 characters, so the level name starts at index 7 and runs to the
            // next blank. In "<date> INFO    x" that blank is at 11, which gives 4 characters,
            // "INFO".
            names.push_back(line.substr(7, line.find(' ', 7) - 7));
        }
        // Both loggers send the same six records one after the other, so the expected names appear
        // as two whole runs.
        std::vector<std::string> twice = expected;
        twice.insert(twice.end(), expected.begin(), expected.end());
        EXPECT_EQ(names, twice);
    }
}

// Pins the exact layout: the level is padded to 7 characters and followed by a blank, so INFO has
// four blanks after it and WARNING one. CRITICAL is 8 long and pushes the rest of its line one
// column right.
TEST_F(Log, WritesTheSameLineLayoutToFileAndConsole)
{
    configure_logging(paths_, LogLevel::DEBUG, true);
    testing::internal::CaptureStderr();
    logger("tarnlink.app")->info("Velmora 0.3.0 starting");
    logger("tarnlink.x")->warn("disk {}% full", 91);
    logger("tarnlink.x")->critical("down");
    logger("tarnlink.x")->trace("fine detail");
    logger("tarnlink.app")->error("boom\n  at frame 1");
    const std::string console = testing::internal::GetCapturedStderr();

    // The message with a line break comes out as two lines, and only the first carries date, level
    // and name.
    const std::string file = test::read_text(paths_.log_file());
    EXPECT_EQ(masked_dates(file), (std::vector<std::string>{
                                      "<date> INFO    tarnlink.app: Velmora 0.3.0 starting",
                                      "<date> WARNING tarnlink.x: disk 91% full",
                                      "<date> CRITICAL tarnlink.x: down",
                                      "<date> DEBUG   tarnlink.x: fine detail",
                                      "<date> ERROR   tarnlink.app: boom",
                                      "  at frame 1",
                                  }));
    // Checked on the raw text because splitting into lines hides a missing final newline.
    EXPECT_EQ(file.back(), '\n');
    // Compared with the dates left in: both outputs have to print the time stored in the record
    // and not read the clock for themselves.
    EXPECT_EQ(console, file);
}

TEST_F(Log, StampsRecordsWithLocalTimeToTheSecond)
{
    // The value is copied into a string because the later setenv may invalidate the pointer getenv
    // returned. The pointer itself is only tested for null afterwards.
    const char* saved = std::getenv("TZ");
    const std::string saved_tz = saved != nullptr ? saved : "";
    // A fixed offset without tzdata; it differs from UTC, so a UTC stamp cannot pass.
    ::setenv("TZ", "VLM-5:45", 1);
    ::tzset();
    // In POSIX TZ strings the sign counts westwards, so VLM-5:45 is 5 hours 45 minutes ahead of
    // UTC: 12:00 UTC must be stamped as 17:45.
    const auto local_now = [] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        return std::string(text);
    };

    configure_logging(paths_, LogLevel::INFO, false);
    // The clock is read on both sides of the record, since the second may change in between; the
    // stamp may equal either reading.
    const std::string before = local_now();
    logger("tarnlink.app")->info("tick");
    const std::string after = local_now();
    // A variable that was not set is removed again and not set to empty, because an empty TZ does
    // not mean the system's default zone.
    if (saved != nullptr)
    {
        ::setenv("TZ", saved_tz.c_str(), 1);
    }
    else
    {
        ::unsetenv("TZ");
    }
    ::tzset();

    // "YYYY-MM-DD HH:MM:SS" is 19 characters long.
    const std::string stamp = test::read_text(paths_.log_file()).substr(0, 19);
    EXPECT_TRUE(stamp == before || stamp == after) << stamp << " not in [" << before << ", " << after << "]";
}

// Both outputs have to mask the finished line, even after a caller has changed the pattern on its
// logger.
TEST_F(Log, RedactsEveryRecordOnBothOutputs)
{
    configure_logging(paths_, LogLevel::INFO, true);
    const auto log = logger("tarnlink.aws");
    // Formats from other code must not switch redaction off.
    log->set_pattern("%v");
    testing::internal::CaptureStderr();
    // The key is joined together only by formatting. A mask applied to the format string or to the
    // argument alone would not see it whole.
    log->info("assuming role with key AKIA{}", "IOSFODNN7EXAMPLE");
    // The doubled braces are format escapes for single ones, so the text to mask is
    // {"SessionToken": "abcdefgh12345"}. Name and value go together, which leaves {"[redacted]"}.
    log->warn(R"({{"SessionToken": "{}"}})", "abcdefgh12345");
    const std::string console = testing::internal::GetCapturedStderr();

    const std::vector<std::string> expected = {
        "<date> INFO    tarnlink.aws: assuming role with key [redacted]",
        R"(<date> WARNING tarnlink.aws: {"[redacted]"})",
    };
    EXPECT_EQ(masked_dates(test::read_text(paths_.log_file())), expected);
    EXPECT_EQ(masked_dates(console), expected);
}

// A failing file must neither throw into the code that logs nor take the console down with it.
TEST_F(Log, KeepsTheConsoleGoingWhenTheFileCannotBeWritten)
{
    // The log is full at this size; the captured console stays well below it.
    constexpr std::size_t FULL_BYTES = 16384;
    test::write_text(paths_.log_file(), std::string(FULL_BYTES - 1, 'o') + "\n");
    configure_logging(paths_, LogLevel::INFO, true);

    // Set after configuring, and equal to the file's present size: 16383 letters and a newline
    // make 16384 bytes, so not one more byte fits.
    const test::FileSizeLimit full(FULL_BYTES);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(logger("tarnlink.app")->info("first"));
    EXPECT_NO_THROW(logger("tarnlink.app")->info("second"));
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(console, "tarnlink.app: first\n"), 1U);
    EXPECT_EQ(count_of(console, "tarnlink.app: second\n"), 1U);
    // Two records fail to reach the file but the console reports it once, so a full disk does not
    // add a complaint to every line.
    EXPECT_EQ(count_of(console, "cannot write"), 1U);
}

// A link at the log file is never written through: its target keeps its text and mode, and the app still
// starts, logging to the console with a warning that names the link.
TEST_F(Log, ALinkInPlaceOfTheLogFileLeavesItsTargetAloneAndLogsToTheConsole)
{
    // Needed first because create_symlink does not make missing parent folders.
    fs::create_directories(paths_.logs_dir());
    const fs::path target = dir_ / "someone-elses.txt";
    test::write_text(target, "theirs\n");
    fs::permissions(target, fs::perms(0644));
    fs::create_symlink(target, paths_.log_file());

    // The capture starts before configuring, because the warning is written during that call.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(configure_logging(paths_, LogLevel::INFO, true));
    logger("tarnlink.app")->info("after start");
    const std::string console = testing::internal::GetCapturedStderr();

    EXPECT_EQ(test::read_text(target), "theirs\n");
    // The mode was set explicitly, so tightening the log's permissions through the link would show
    // here as a change from 0644.
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
    EXPECT_TRUE(fs::is_symlink(paths_.log_file()));
    EXPECT_EQ(count_of(console, "WARNING tarnlink.core.log: Logging to the console only: " +
                                    paths_.log_file().string() + " is a symbolic link"),
              1U)
        << console;
    EXPECT_EQ(count_of(console, "tarnlink.app: after start\n"), 1U);
}

// Unlike a link at the log file, which only turns file logging off, these obstacles make
// configure_logging throw. Each case prepares its own root, so one obstacle cannot hide the other.
TEST_F(Log, ConfigureReportsWhenTheLogCannotBeCreated)
{
    const std::vector<std::pair<std::string, std::function<void(const Paths&)>>> cases = {
        {"logs directory is a file", [](const Paths& p) { test::write_text(p.logs_dir(), "x"); }},
        {"log file is a directory", [](const Paths& p) { fs::create_directories(p.log_file()); }},
    };
    int round = 0;
    for (const auto& [name, prepare] : cases)
    {
        SCOPED_TRACE(name);
        const Paths paths(dir_ / ("round" + std::to_string(++round)));
        prepare(paths);
        EXPECT_THROW(configure_logging(paths, LogLevel::INFO, false), fs::filesystem_error);
    }
}

// A child process started with exec must not inherit the log's descriptor. The test looks through
// the process's own open descriptors for the one that leads to the log.
TEST_F(Log, OpensTheLogFileCloseOnExec)
{
    configure_logging(paths_, LogLevel::INFO, false);
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    {
        std::error_code ec;
        // The error code keeps an entry that cannot be read from throwing; it then yields an empty
        // path, which matches nothing.
        if (fs::read_symlink(entry.path(), ec) == paths_.log_file())
        {
            ++found;
            const int fd = std::stoi(entry.path().filename().string());
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    // Without this count the test would pass even if no descriptor matched. It also catches a log
    // that is opened twice.
    EXPECT_EQ(found, 1);
}

// Every line has to match the full pattern, so two records mixed together fail at once. At up to
// 106 bytes a line the 8000 lines make about 848,000 bytes, and a longer run could rotate some of
// them out of the one file read here.
TEST_F(Log, LinesFromManyThreadsNeverInterleave)
{
    configure_logging(paths_, LogLevel::INFO, false);
    constexpr int THREADS = 4;
    constexpr int LINES = 2000;
    const std::string padding(40, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back([t, &padding] {
            for (int i = 0; i < LINES; ++i)
            {
                logger("tarnlink.threads")->info("thread {} line {} {}", t, i, padding);
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }

    // The thread number is matched as a single digit, which limits THREADS to 10.
    const std::regex whole(R"(<date> INFO    tarnlink\.threads: thread (\d) line (\d+) p{40})");
    std::set<std::pair<int, int>> seen;
    const auto lines = masked_dates(test::read_text(paths_.log_file()));
    for (const std::string& line : lines)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        seen.emplace(std::stoi(match[1]), std::stoi(match[2]));
    }
    // The two counts work together: 8000 lines rule out losses, and 8000 different pairs rule out
    // one record standing in for another.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * LINES));
}

// ---- rotation -----------------------------------------------------------------------------------

// "<19-char date> INFO    t: " + message + "\n"
constexpr std::size_t LINE_OVERHEAD = 32;

// Uses a logger outside the registry, so the sink gets the record without configure_logging. The
// name is one character because LINE_OVERHEAD counts it. A string passed alone is not parsed as a
// format, so braces in it stay as they are.
void write_through(const std::shared_ptr<RotatingFileSink>& sink, const std::string& message)
{
    spdlog::logger log("t", sink);
    log.info(message);
}

// The size is checked before writing: if the file plus the new line would reach LOG_MAX_BYTES, the
// old content moves to a backup first. An empty file is the exception, as rotating it would gain
// nothing.
TEST(LogFile, RotatesBeforeALineThatWouldReachTheLimit)
{
    struct Case
    {
        std::string name;
        std::size_t existing;
        std::size_t message_size;
        bool rotates;
    };
    // The first case adds 32 + 1 bytes to 999,990. The next two differ by one byte: existing + 32
    // + 8 equals the limit and rotates, one less stays.
    const std::vector<Case> cases = {
        {"nearly full file, short line", 999'990, 1, true},
        {"line reaches the limit exactly", LOG_MAX_BYTES - LINE_OVERHEAD - 8, 8, true},
        {"line stops one byte short", LOG_MAX_BYTES - LINE_OVERHEAD - 8 - 1, 8, false},
        {"empty file, line over the limit", 0, LOG_MAX_BYTES + 10, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path live = dir / "velmora.log";
        // Zero is handled apart because existing - 1 would wrap around to a huge unsigned length.
        const std::string old = c.existing == 0 ? "" : std::string(c.existing - 1, 'o') + "\n";
        test::write_text(live, old);
        // Blanks keep the message clear of the long-opaque-string mask.
        std::string message;
        while (message.size() < c.message_size)
        {
            message += message.size() % 2 == 0 ? 'm' : ' ';
        }

        // The sink is a temporary, so it is destroyed and its file closed before the log is read.
        write_through(std::make_shared<RotatingFileSink>(live), message);

        const std::string now = test::read_text(live);
        const std::string expected_tail = ": " + message + "\n";
        // Guards the subtraction below, which would wrap around if the file were shorter than the
        // expected tail.
        ASSERT_GE(now.size(), expected_tail.size());
        EXPECT_EQ(now.substr(now.size() - expected_tail.size()), expected_tail);
        if (c.rotates)
        {
            // After a rotation the live file holds the new line alone, 32 + message_size bytes,
            // and the old text is in the first backup unchanged.
            EXPECT_EQ(now.size(), LINE_OVERHEAD + c.message_size);
            EXPECT_EQ(test::read_text(dir / "velmora.log.1"), old);
        }
        else
        {
            EXPECT_EQ(now.size(), c.existing + LINE_OVERHEAD + c.message_size);
            EXPECT_EQ(now.substr(0, old.size()), old);
            EXPECT_FALSE(fs::exists(dir / "velmora.log.1"));
        }
    }
}

// Neither the live file, nor a file reopened at a rotation, nor a backup is ever written through a link.
TEST(LogFile, NeverWritesThroughALink)
{
    struct Case
    {
        std::string name;
        // With 0 there is no backup to move the live file to, so the rotation meets the link at
        // the live path itself.
        int backup_count;
        // Puts the link in place (at `target`) around the first line; answers whether the sink may open at all.
        std::function<bool(const fs::path& dir, const fs::path& target)> before_open;
        std::function<void(const fs::path& dir, const fs::path& target)> after_first_line;
    };
    // Swaps the live file for a link while the sink is already open. The file is removed first
    // because create_symlink fails on a name that exists.
    const auto link_live = [](const fs::path& dir, const fs::path& target) {
        fs::remove(dir / "velmora.log");
        fs::create_symlink(target, dir / "velmora.log");
    };
    const std::vector<Case> cases = {
        {"link at the live file when the log opens",
         LOG_BACKUP_COUNT,
         [](const fs::path& dir, const fs::path& target) {
             fs::create_symlink(target, dir / "velmora.log");
             return false;
         },
         {}},
        {"link put at the live file before a rotation reopens it", 0,
         [](const fs::path&, const fs::path&) { return true; }, link_live},
        {"link at a backup the rotation moves",
         LOG_BACKUP_COUNT,
         [](const fs::path& dir, const fs::path& target) {
             fs::create_symlink(target, dir / "velmora.log.1");
             return true;
         },
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path target = dir / "someone-elses.txt";
        test::write_text(target, "theirs\n");
        fs::permissions(target, fs::perms(0644));
        testing::internal::CaptureStderr();
        if (!c.before_open(dir.path(), target))
        {
            // Opening is refused outright here, whereas a link found during a later rotation must
            // not throw out of the logging call.
            EXPECT_THROW(RotatingFileSink(dir / "velmora.log"), SupportFolderError);
        }
        else
        {
            // 60 bytes a line against a 100-byte limit: every line after the first rotates.
            const auto sink = std::make_shared<RotatingFileSink>(dir / "velmora.log", 100, c.backup_count);
            write_through(sink, "line 1" + std::string(22, '.'));
            // Cases written with {} hold an empty function, and calling one would throw.
            if (c.after_first_line)
            {
                c.after_first_line(dir.path(), target);
            }
            write_through(sink, "line 2" + std::string(22, '.'));
            write_through(sink, "line 3" + std::string(22, '.'));
        }
        const std::string console = testing::internal::GetCapturedStderr();
        EXPECT_EQ(test::read_text(target), "theirs\n");
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
        EXPECT_LE(count_of(console, "cannot open the log file"), 1U) << console;
    }
}

TEST(LogFile, ShiftsBackupsAndKeepsAtMostFourFiles)
{
    test::TempDir dir;
    const fs::path live = dir / "velmora.log";
    test::write_text(dir / "velmora.log.3", "stale\n");
    // Each line takes 60 bytes, so with a 100-byte limit every line after the first rotates.
    const auto sink = std::make_shared<RotatingFileSink>(live, 100, LOG_BACKUP_COUNT);
    for (int i = 1; i <= 6; ++i)
    {
        write_through(sink, "line " + std::to_string(i) + std::string(22, '.'));
    }

    const std::vector<std::pair<std::string, int>> expected = {
        {"velmora.log", 6}, {"velmora.log.1", 5}, {"velmora.log.2", 4}, {"velmora.log.3", 3}};
    for (const auto& [name, line] : expected)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(masked_dates(test::read_text(dir / name)),
                  std::vector<std::string>{"<date> INFO    t: line " + std::to_string(line) + std::string(22, '.')});
    }
    // Counts everything in the folder, so a fourth backup or a leftover helper file would fail
    // too.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

} // namespace
} // namespace velmora::core
