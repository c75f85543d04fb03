// velmora-explore: runs the whole-app explorer for a number of steps, seeds or seconds, and on a failure prints the
// seed, the steps up to the failure and how to replay it; --shrink then looks for a shorter list that fails the
// same way. Each run is a worker process of its own, so that a crash or a sanitizer report ends the run, not the
// explorer.
//
//   velmora-explore [--steps N] [--seed S] [--seconds T] [--shrink] [--skip-known LIST|all] [--replay FILE]
//                   [--max-pause MS] [--slowness X]

#include "explorer_runner.h"

#include "core/json_text.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <QApplication>

#include <fmt/format.h>

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <thread>

namespace velmora::app::explore
{
namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Goes to stderr with exit status 2 on a bad call, and to stdout with status 0 for --help. The
// options --worker and --result are not listed here, since Supervisor::run adds them itself when
// it starts this same program as a worker.
constexpr const char* USAGE =
    "usage: velmora-explore [--steps N] [--seed S] [--seconds T] [--shrink] [--skip-known LIST|all]\n"
    "                       [--replay FILE] [--max-pause MS] [--slowness X] [--verbose] [--list]\n"
    "                       [--out DIR]\n"
    "  --steps N        steps per run (default 200)\n"
    "  --seed S         one run from seed S; without it, runs from random seeds until --seconds pass\n"
    "  --seconds T      a bound on the whole time (default: one run with --seed, else until stopped)\n"
    "  --shrink         look for a shorter list of steps that fails the same way, and print it\n"
    "  --skip-known L   leave these known faults alone (comma-separated, or all); known faults:\n"
    "                   profile-switch-crash import-lost edited-port-shown restart-unlisted\n"
    "                   blank-output-line port-suggestion double-start-load stale-restart-row\n"
    "  --replay FILE    run the steps in FILE (one a line, as a failure prints them)\n"
    "  --max-pause MS   the longest pause between steps (default 800)\n"
    "  --slowness X     stretch every wait of the checks by X (a sanitized build: 3)\n"
    "  --verbose        print each run's log: every step, and those that found nothing to act on\n"
    "  --list           print the steps of --seed and stop\n"
    "  --out DIR        where a failure's steps are written (default: the current directory)\n";

// Serves both roles. The supervisor turns steps, seed and max_pause_ms into a step list, so a
// worker never needs them; what it passes on is the slowness, the skip list and the remaining
// seconds.
struct Options
{
    std::size_t steps = 200;
    std::optional<std::uint64_t> seed;
    std::optional<double> seconds;
    bool shrink = false;
    KnownFaults skip;
    // The list as typed, kept beside its parsed form so that it can be repeated on a worker's
    // command line and in the printed replay commands.
    std::string skip_text;
    std::optional<fs::path> replay;
    int max_pause_ms = 800;
    double slowness = 1.0;
    bool verbose = false;
    bool list = false;
    fs::path out_dir = ".";
    // A worker's own options.
    bool worker = false;
    std::optional<fs::path> result_file;
};

// Being noreturn, it lets callers such as read_steps end in a catch block without returning a
// value. Status 2 keeps a bad call apart from status 1, which means that a run failed.
[[noreturn]] void usage_error(const std::string& message)
{
    std::cerr << "velmora-explore: " << message << "\n" << USAGE;
    std::exit(2);
}

Options parse_options(int argc, char** argv)
{
    Options options;
    // Takes the loop's index by reference and moves it on, so the value is not read as an option
    // next. With "--steps 50" at 1 and 2, i becomes 2 here and the loop goes on at 3.
    const auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc)
        {
            usage_error(std::string(argv[i]) + " needs a value");
        }
        return argv[++i];
    };
    try
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string option = argv[i];
            if (option == "--steps")
            {
                options.steps = std::stoul(value(i));
            }
            else if (option == "--seed")
            {
                options.seed = std::stoull(value(i));
            }
            else if (option == "--seconds")
            {
                options.seconds = std::stod(value(i));
            }
            else if (option == "--shrink")
            {
                options.shrink = true;
            }
            else if (option == "--skip-known")
            {
                options.skip_text = value(i);
                std::string error;
                // The text is checked here, in the supervisor, so a misspelt fault name ends the
                // program before any worker starts.
                const auto faults = parse_known_faults(options.skip_text, &error);
                if (!faults)
                {
                    usage_error(error);
                }
                options.skip = *faults;
            }
            else if (option == "--replay")
            {
                options.replay = value(i);
            }
            else if (option == "--max-pause")
            {
                options.max_pause_ms = std::stoi(value(i));
            }
            else if (option == "--slowness")
            {
                options.slowness = std::stod(value(i));
            }
            else if (option == "--out")
            {
                options.out_dir = value(i);
            }
            else if (option == "--list")
            {
                options.list = true;
            }
            else if (option == "--verbose")
            {
                options.verbose = true;
            }
            else if (option == "--worker")
            {
                options.worker = true;
            }
            else if (option == "--result")
            {
                options.result_file = value(i);
            }
            else if (option == "--help" || option == "-h")
            {
                std::cout << USAGE;
                std::exit(0);
            }
            else
            {
                usage_error("unknown option " + option);
            }
        }
    }
    catch (const std::logic_error&)
    {
        // std::logic_error is the base of both std::invalid_argument and std::out_of_range, so
        // text that is no number and a number too large for its type both end here.
        usage_error("a value is not a number");
    }
    return options;
}

// Used on both sides: the supervisor reads a user's --replay file with it, and each worker reads
// the steps file that the supervisor wrote for it.
std::vector<Step> read_steps(const fs::path& file)
{
    std::ifstream in(file);
    if (!in)
    {
        usage_error("cannot read " + file.string());
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    try
    {
        return parse_steps(lines);
    }
    catch (const std::invalid_argument& e)
    {
        usage_error(e.what());
    }
}

// Worker -------------------------------------------------------------------------------------------------------

// A step that never returns is a hang: the watchdog ends the worker with what it was doing.
std::atomic<std::int64_t> last_progress_ms{0};
// Stays -1 until the first step begins, so a hang reported for step -1 happened during start. Both
// values are atomic because the watchdog thread reads them while the main thread writes them.
std::atomic<long> current_step{-1};

// A crash without a sanitizer leaves no trace of where it happened: the worker prints its stack before it dies.
void print_stack_and_die(int number)
{
    // A fixed array on the stack, because a handler may have interrupted malloc and must not
    // allocate.
    constexpr int MAX_FRAMES = 64;
    void* frames[MAX_FRAMES];
    const int count = ::backtrace(frames, MAX_FRAMES);
    // crash_frames and crash_line search the log for the start of this text, so a change here has
    // to be made there too. It is written with write(), since streams must not be used in a signal
    // handler.
    const char* text = "fatal signal in the worker; its stack:\n";
    if (::write(STDERR_FILENO, text, std::strlen(text)) < 0)
    {
        // Nothing more can be said.
    }
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    // The default action comes back first, so that the raised signal ends the process with that
    // signal's status instead of entering this handler again.
    std::signal(number, SIG_DFL);
    ::raise(number);
}

void print_stacks_on_crash()
{
    // The first call loads what backtrace needs, which a signal handler must not do.
    void* warm_up[1];
    static_cast<void>(::backtrace(warm_up, 1));
    // SIGABRT is not in this list. A failed assertion, std::terminate or the watchdog's abort
    // therefore leaves no stack, and crash_line names the failure from the message printed before
    // it.
    for (const int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
    {
        std::signal(number, print_stack_and_die);
    }
}

// Taken from the steady clock, so that setting the system time can't look like a hang or hide one.
// The value makes sense only as a difference from another one.
std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

int run_worker(const Options& options, int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The platform variable has to be set before this object is built, since Qt chooses its
    // platform plugin here. The 0 passed to setenv keeps a value the caller has already set.
    QApplication app(argc, argv);
    if (!options.replay || !options.result_file)
    {
        usage_error("a worker needs --replay and --result");
    }
    const std::vector<Step> steps = read_steps(*options.replay);
    print_stacks_on_crash();
    // 180 s without a new step, stretched by the slowness: with --slowness 3 it is 540 s.
    const auto hang_limit = std::chrono::milliseconds(static_cast<std::int64_t>(180'000 * options.slowness));
    // Must be set before the thread starts. From its initial 0 the difference would be the steady
    // clock's whole reading, which could pass the limit at the first look.
    last_progress_ms = now_ms();
    // Detached, as it loops until the process ends. It looks once a second, so a hang is noticed
    // up to about a second after its limit.
    std::thread([hang_limit] {
        for (;;)
        {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (now_ms() - last_progress_ms.load() > hang_limit.count())
            {
                // The "hang:" at the start is what crash_line looks for. The abort that follows
                // gives a status other than 0, so the supervisor treats the worker as dead and
                // reads the failure from its log.
                std::cerr << fmt::format("hang: step {} did not finish within {} s\n", current_step.load(),
                                         hang_limit.count() / 1000)
                          << std::flush;
                std::abort();
            }
        }
    }).detach();

    RunOptions run;
    run.skip = options.skip;
    run.timings.slowness = options.slowness;
    if (options.seconds)
    {
        // The deadline counts from here, after the application object was built and the steps were
        // read, not from the start of the process.
        run.deadline = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(*options.seconds * 1000));
    }
    run.on_step = [](std::size_t index, const Step& step) {
        // Each step that begins resets the watchdog, so its limit applies to one step and not to
        // the whole run.
        last_progress_ms = now_ms();
        current_step = static_cast<long>(index);
        // The supervisor finds the last step begun by the pattern "step N: " at the start of a
        // line, so this form must stay. It is printed before the step acts, which is why a crash
        // inside the step still has its line.
        std::cerr << fmt::format("step {}: {}\n", index, step.text()) << std::flush;
    };
    // The indent keeps a note from being taken for a step line, as that pattern is anchored to the
    // start of the line.
    run.on_note = [](const std::string& note) { std::cerr << "  " << note << "\n" << std::flush; };
    run.on_done = [](std::size_t index, bool acted, const std::string& shown) {
        if (!acted)
        {
            // There is no colon right after the number, so this line does not match the
            // supervisor's step pattern either.
            std::cerr << fmt::format("step {} found nothing to act on: {}\n", index, shown) << std::flush;
        }
    };
    const Outcome outcome = run_steps(steps, run);
    core::Json violations = core::Json::array();
    for (const Violation& violation : outcome.violations)
    {
        violations.push_back({{"invariant", violation.invariant}, {"detail", violation.detail}});
        std::cerr << "violation: " << violation.text() << "\n";
    }
    // The keys are read back by name in Supervisor::run. A failure that belongs to no step is
    // written as null for failed_at and becomes an empty optional there.
    const core::Json result = {{"steps_run", outcome.steps_run},
                               {"steps_done", outcome.steps_done},
                               {"failed_at", outcome.failed_at ? core::Json(*outcome.failed_at) : core::Json()},
                               {"signature", outcome.signature()},
                               {"violations", violations}};
    test::write_text(*options.result_file, result.dump(2));
    // Violations still give status 0: the status says that the worker got to its end, and the
    // result file says what it found.
    return 0;
}

// Supervisor ---------------------------------------------------------------------------------------------------

constexpr const char* ADDR2LINE = "/usr/bin/addr2line";

struct Frame
{
    std::string function; // "?" when unknown
    std::string where;
};

// The frames of the stack a crashed worker printed ("module(symbol+0x…)"), as functions and lines where addr2line
// finds them.
std::vector<Frame> crash_frames(const std::string& log)
{
    std::vector<Frame> frames;
    // Starts at the handler's own line, so that earlier log lines that happen to look like frames
    // are left out.
    const auto start = log.find("fatal signal in the worker");
    if (start == std::string::npos)
    {
        return frames;
    }
    // From "/opt/app(+0x1a2b)" it takes the module, an empty symbol and the offset 0x1a2b; from
    // "/lib/libx.so(foo+0x12)" the symbol is foo. The path must begin with a slash, and other
    // lines are passed over.
    static const std::regex frame(R"(^(/[^(]+)\(([^+)]*)\+(0x[0-9a-f]+)\))");
    std::istringstream lines(log.substr(start));
    for (std::string line; std::getline(lines, line);)
    {
        std::smatch match;
        if (!std::regex_search(line, match, frame))
        {
            continue;
        }
        if (match[2].length() > 0)
        {
            // Named by the library itself; its offset is from that symbol, not from the module.
            frames.push_back({match[2], match[1]});
            continue;
        }
        test::RunResult found;
        try
        {
            // With -f the answer has two lines, the function and then its file and line; -C turns
            // mangled names into readable ones. The offset can be looked up because, without a
            // symbol, it counts from the start of the module.
            found = test::run_process({ADDR2LINE, "-f", "-C", "-e", match[1], match[3]}, {}, std::chrono::seconds(10));
        }
        catch (const std::exception&)
        {
            frames.push_back({"?", line}); // no addr2line: the raw frame has to do
            continue;
        }
        std::istringstream answer(found.out);
        Frame symbolized;
        std::getline(answer, symbolized.function);
        std::getline(answer, symbolized.where);
        if (symbolized.function.empty() || symbolized.function == "??")
        {
            symbolized = {"?", line};
        }
        frames.push_back(symbolized);
    }
    return frames;
}

std::string stack_text(const std::vector<Frame>& frames)
{
    std::string text;
    for (const Frame& frame : frames)
    {
        text += fmt::format("  {} at {}\n", frame.function, frame.where);
    }
    return text;
}

// The first frame of the crash itself, past the handler that printed it.
std::string crash_place(const std::vector<Frame>& frames)
{
    // The stack begins with the handler, then __restore_rt, the C library's return from a signal,
    // then the code that crashed. The handler's name is searched for within the text, as it may
    // come with its namespace and parameters or mangled.
    for (const Frame& frame : frames)
    {
        if (frame.function != "?" && frame.function.find("print_stack_and_die") == std::string::npos &&
            frame.function != "__restore_rt")
        {
            return frame.function;
        }
    }
    // Crashes in which no frame has a name share this text, and so the same signature.
    return "an unknown place";
}

// What the supervisor knows of one run, whether the worker wrote a result file or died. The
// signature decides whether two runs failed the same way, and failed_at is empty when no single
// step can be named.
struct WorkerResult
{
    bool passed = false;
    std::string signature; // "" when passed
    std::size_t steps_run = 0;
    std::size_t steps_done = 0;
    std::optional<std::size_t> failed_at;
    std::vector<std::string> messages;
    std::string log_tail;
    std::string log;
    std::vector<Frame> stack; // of a crash that printed one
};

// The first line of a crash that names what broke, with numbers that change from run to run left out.
std::string crash_line(const std::string& log)
{
    static const std::regex wanted("(Assertion|AddressSanitizer|LeakSanitizer|runtime error|terminate called|hang:|"
                                   "fatal signal|Segmentation|Aborted)");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
    {
        if (std::regex_search(line, wanted))
        {
            // "hang: step 12 did not finish within 180 s" becomes "hang: step # did not finish
            // within # s", so the same hang is recognised in a shorter list where the step has
            // another index. The hexadecimal form comes first, so that an address turns into one
            // "#" as a whole.
            return std::regex_replace(line, std::regex("0x[0-9a-f]+|[0-9]+"), "#");
        }
    }
    return {};
}

// Walks back over one newline more than the lines wanted, because the last newline ends the last
// line. For "a\nb\nc\n" and 1 line it stops at the newline after b and returns "c\n". A text with
// fewer lines comes back whole.
std::string tail(const std::string& text, std::size_t lines)
{
    std::size_t at = text.size();
    for (std::size_t seen = 0; at > 0 && seen <= lines;)
    {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos)
        {
            return text;
        }
        ++seen;
    }
    return text.substr(at + 1);
}

// Runs step lists one at a time, each in a new worker process, and turns what is left of the
// worker into a WorkerResult. The steps and result files of all its runs share one scratch
// directory.
class Supervisor
{
public:
    explicit Supervisor(const Options& options) : options_(options) { fs::create_directories(scratch_.path()); }

    WorkerResult run(const std::vector<Step>& steps, std::optional<double> seconds)
    {
        // A new number for each run gives new file names, so the result file of an earlier run
        // can't be taken for that of a worker that died. The next line uses the number already
        // raised here.
        const fs::path steps_file = scratch_.path() / fmt::format("steps-{}.txt", ++runs_);
        const fs::path result_file = scratch_.path() / fmt::format("result-{}.json", runs_);
        test::write_text(steps_file, steps_text(steps));
        std::vector<std::string> argv = {self(),     "--worker",  "--replay",   steps_file,
                                         "--result", result_file, "--slowness", fmt::format("{}", options_.slowness)};
        if (!options_.skip_text.empty())
        {
            argv.insert(argv.end(), {"--skip-known", options_.skip_text});
        }
        if (seconds)
        {
            argv.insert(argv.end(), {"--seconds", fmt::format("{}", *seconds)});
        }
        test::ChildProcess worker(argv);
        // Without a time bound, 200 steps give 300 + 30 * 200 = 6300 s; with 60 seconds left it is
        // 360 s. Both are stretched by the slowness. The fixed 300 s exceed the worker's own 180
        // s, which gives its watchdog room to name the hanging step first.
        const auto limit = std::chrono::seconds(static_cast<std::int64_t>(
            (seconds ? *seconds + 300 : 300 + 30.0 * static_cast<double>(steps.size())) * options_.slowness));
        const std::optional<int> status = worker.wait(limit);
        if (!status)
        {
            // The status stays empty after the kill, and that is what marks the run as a hang
            // below. The second wait lets the killed process end before its log is read.
            worker.send(SIGKILL);
            worker.wait(std::chrono::seconds(10));
        }
        const std::string log = worker.err();
        WorkerResult result;
        result.log_tail = tail(log, 40);
        result.log = log;
        // An empty status is not equal to 0, so a killed worker fails this test. A worker that
        // ended with 0 but wrote no file is handled as dead too.
        if (status == 0 && fs::exists(result_file))
        {
            const core::Json json = core::parse_json_text(test::read_text(result_file));
            result.steps_run = json["steps_run"].get<std::size_t>();
            result.steps_done = json["steps_done"].get<std::size_t>();
            if (!json["failed_at"].is_null())
            {
                result.failed_at = json["failed_at"].get<std::size_t>();
            }
            result.signature = json["signature"].get<std::string>();
            for (const auto& violation : json["violations"])
            {
                result.messages.push_back(violation["invariant"].get<std::string>() + ": " +
                                          violation["detail"].get<std::string>());
            }
            result.passed = result.messages.empty();
            return result;
        }
        // The worker died: its log names the last step it began.
        static const std::regex step_line("^step ([0-9]+): ");
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
        {
            std::smatch match;
            if (std::regex_search(line, match, step_line))
            {
                // Overwritten at each match, so the last step begun remains. If that is "step 7:
                // ", failed_at is 7 and steps_run is 8; with no such line the failure happened at
                // start and steps_run stays 0.
                result.failed_at = std::stoul(match[1]);
                result.steps_run = *result.failed_at + 1;
            }
        }
        result.stack = crash_frames(log);
        // The stack comes first because crash_line would find only the handler's fixed heading,
        // which is the same for every such crash and would make different crashes look alike.
        const std::string line =
            result.stack.empty() ? crash_line(log) : "fatal signal in " + crash_place(result.stack);
        result.signature = !status        ? "hang: the worker did not finish"
                           : line.empty() ? fmt::format("crash: exit status {}", *status)
                                          : "crash: " + line;
        result.messages.push_back(result.signature);
        return result;
    }

    // The list a failure is replayed from: up to its failing step.
    static std::vector<Step> up_to_failure(const std::vector<Step>& steps, const WorkerResult& result)
    {
        if (!result.failed_at)
        {
            // A failure at start needs none of the steps; one at the end needs every step that ran.
            return std::vector<Step>(
                steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(std::min(result.steps_run, steps.size())));
        }
        // The failing step itself belongs to the list, hence the + 1: failed_at 7 of 200 keeps 8
        // steps. The min keeps the end within the list.
        return std::vector<Step>(
            steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(std::min(*result.failed_at + 1, steps.size())));
    }

    void report(const std::string& what, const std::vector<Step>& steps, const WorkerResult& result)
    {
        std::cout << fmt::format("FAILED {}: {}\n", what, result.signature);
        for (const std::string& message : result.messages)
        {
            std::cout << "  " << message << "\n";
        }
        const std::vector<Step> kept = up_to_failure(steps, result);
        std::cout << fmt::format("steps ({} of {}):\n", kept.size(), steps.size());
        for (std::size_t i = 0; i < kept.size(); ++i)
        {
            std::cout << fmt::format("  {:4} {}\n", i, kept[i].text());
        }
        std::string tag = what;
        // Makes the description fit for a file name: "seed 42" becomes "seed-42", and the slashes
        // of a replayed path become dashes as well.
        std::replace_if(
            tag.begin(), tag.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '-');
        fs::create_directories(options_.out_dir);
        // The process id keeps explorers that run side by side in one directory from overwriting
        // each other's files. The path is absolute so that the printed commands work from any
        // directory.
        const fs::path saved =
            fs::absolute(options_.out_dir / fmt::format("explore-failure-{}-{}.steps", tag, ::getpid()));
        test::write_text(saved, steps_text(kept));
        std::cout << "last lines of the worker's log:\n" << result.log_tail << "\n";
        if (!result.stack.empty())
        {
            std::cout << "its stack:\n" << stack_text(result.stack);
        }
        std::cout << fmt::format("replay: velmora-explore --replay {}{}\n", saved.string(), skip_flag());
        std::cout << fmt::format("shrink: velmora-explore --replay {} --shrink{}\n", saved.string(), skip_flag());
    }

    std::vector<Step> shrink(const std::vector<Step>& failing, const std::string& signature)
    {
        std::cout << fmt::format("shrinking {} steps that fail with {}\n", failing.size(), signature) << std::flush;
        // The explore:: is needed, since inside this method the plain name means the method
        // itself.
        std::vector<Step> shortest = explore::shrink(
            failing,
            [&](const std::vector<Step>& candidate) {
                // No time bound is given, so a candidate isn't cut short by a deadline before it
                // reaches its failure.
                const WorkerResult again = run(candidate, std::nullopt);
                // Failing is not enough: a candidate that fails in another way is turned down, or
                // the search could drift from the reported failure to a different one.
                return !again.passed && again.signature == signature;
            },
            [](const std::vector<Step>& shorter) {
                std::cout << fmt::format("  still fails with {} steps\n", shorter.size()) << std::flush;
            });
        // A timing-dependent failure may have shrunk to a list that failed once: it has to fail again.
        int confirmed = 0;
        // The count is only reported. The list is printed and returned even if none of the three
        // replays fails, and a low count tells the reader that the failure depends on timing.
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            const WorkerResult again = run(shortest, std::nullopt);
            confirmed += !again.passed && again.signature == signature ? 1 : 0;
        }
        std::cout << fmt::format("shortest list ({} steps, failed {} of 3 replays):\n", shortest.size(), confirmed);
        std::cout << "    // " << signature << "\n    {\"NAME\",\n     {\n";
        for (const Step& step : shortest)
        {
            std::cout << "         \"" << step.text() << "\",\n";
        }
        std::cout << "     }},\n";
        return shortest;
    }

    std::string skip_flag() const { return options_.skip_text.empty() ? "" : " --skip-known " + options_.skip_text; }

private:
    // The link leads to the running program itself, whatever argv[0] or the current directory is,
    // so a worker is the same build as its supervisor.
    static std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

    Options options_;
    test::TempDir scratch_;
    int runs_ = 0;
};

int run_supervisor(const Options& options)
{
    if (options.list)
    {
        // Without --seed this lists the steps of seed 1. The skip list and the longest pause are
        // passed just as for a real run, so the same options give the list such a run would use.
        std::cout << steps_text(generate_steps(options.seed.value_or(1), options.steps,
                                               {.skip = options.skip, .max_pause_ms = options.max_pause_ms}));
        return 0;
    }
    Supervisor supervisor(options);
    const auto started = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
    const auto left = [&]() -> std::optional<double> {
        if (!options.seconds)
        {
            return std::nullopt;
        }
        // Never below zero, as the value becomes a worker's --seconds. An empty result means no
        // bound, and Supervisor::run then sets its limit by the number of steps.
        return std::max(0.0, *options.seconds - elapsed());
    };
    std::size_t total_steps = 0;
    int runs = 0;
    int failures = 0;
    // Shared by replays and seeded runs: counts the run, then prints one line for a pass or the
    // whole report for a failure.
    const auto finish = [&](const std::vector<Step>& steps, const WorkerResult& result, const std::string& what) {
        total_steps += result.steps_run;
        ++runs;
        if (result.passed)
        {
            std::cout << fmt::format("{}: {} steps ({} acted on), {:.0f} s in all — ok\n", what, result.steps_run,
                                     result.steps_done, elapsed())
                      << std::flush;
            return;
        }
        ++failures;
        supervisor.report(what, steps, result);
        if (options.shrink)
        {
            // Starts from the list already cut at the failing step, so no replays are spent on
            // steps that came after it.
            supervisor.shrink(Supervisor::up_to_failure(steps, result), result.signature);
        }
    };

    if (options.replay)
    {
        const std::vector<Step> steps = read_steps(*options.replay);
        const WorkerResult result = supervisor.run(steps, left());
        if (options.verbose)
        {
            std::cout << result.log << "\n";
        }
        finish(steps, result, "replay of " + options.replay->string());
    }
    else
    {
        // Without --seed the first seed is a random number below 1,000,000 and later runs count up
        // from it. Each run is named by its seed, so one of them can be repeated alone with
        // --seed.
        std::uint64_t seed = options.seed.value_or(std::random_device{}() % 1'000'000);
        // The condition comes last, so at least one run takes place however short --seconds is.
        // With --seed it is the only one. With --seconds 60 no new run begins once 55 s have
        // passed.
        do
        {
            const std::vector<Step> steps =
                generate_steps(seed, options.steps, {.skip = options.skip, .max_pause_ms = options.max_pause_ms});
            const WorkerResult result = supervisor.run(steps, left());
            if (options.verbose)
            {
                std::cout << result.log << "\n";
            }
            finish(steps, result, fmt::format("seed {}", seed));
            ++seed;
            // After a failure the next seeds keep exploring, unless the failure is being shrunk.
        } while (!options.seed && !(options.shrink && failures > 0) &&
                 (!options.seconds || elapsed() + 5 < *options.seconds));
    }
    std::cout << fmt::format("{} run(s), {} steps, {:.0f} s, {} failure(s)\n", runs, total_steps, elapsed(), failures);
    return failures == 0 ? 0 : 1;
}

} // namespace
} // namespace velmora::app::explore

int main(int argc, char** argv)
{
    // The same program plays both roles, and --worker decides which. The options are read before
    // QApplication is built, which may take arguments of its own out of argv.
    const auto options = velmora::app::explore::parse_options(argc, argv);
    if (options.worker)
    {
        return velmora::app::explore::run_worker(options, argc, argv);
    }
    return velmora::app::explore::run_supervisor(options);
}
