// Tests of named loggers, default sinks (also while other threads log), levels, patterns and buffer dumps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "tarvolk/vexl/logging.h"

using namespace tarvolk::vexl;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace
{

using namespace std::chrono_literals;
using SinkList = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

// Records the text of every message and its formatted line.
class CaptureSink: public spdlog::sinks::base_sink<std::mutex>
{
public:
    // Takes the same mutex that base_sink holds while it calls sink_it_, and returns a copy, so
    // the result can be read while other threads go on logging.
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

protected:
    // base_sink calls this with mutex_ already held. Locking it again here would deadlock, as
    // std::mutex is not recursive.
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        // The payload is a view that is valid only during the call, so its characters are copied
        // into a string.
        messages_.emplace_back(msg.payload.data(), msg.payload.size());
        spdlog::memory_buf_t line;
        // The formatter belongs to the sink, so the recorded line reflects the pattern in force
        // when the message arrived, including the line ending.
        formatter_->format(msg, line);
        lines_.push_back(fmt::to_string(line));
    }

    // Messages are stored at once, so there is nothing to flush.
    void flush_() override {}

private:
    std::vector<std::string> messages_;
    std::vector<std::string> lines_;
};

// Gives each test its own logger names and puts the process-wide setup back afterwards.
class Logging: public testing::Test
{
protected:
    // The default sinks are shared by the whole process. They are saved before a test replaces
    // them so that later tests start from the same list.
    void SetUp() override { savedDefaults_ = get_default_sinks(); }

    void TearDown() override
    {
        set_default_sinks(savedDefaults_);
        // The level and the pattern are not saved like the sinks but set to fixed values: info,
        // and "%+", which is spdlog's own default format.
        set_global_log_level(spdlog::level::info);
        set_log_pattern("%+");
    }

    // Registered loggers outlive a test, and a second request for a name returns the existing
    // logger with its old sinks. Prefixing the test name prevents such reuse between tests. For
    // parameterised tests that name includes the case index, so each case gets a logger of its
    // own.
    static std::string unique_name(const std::string &suffix)
    {
        return std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "." + suffix;
    }

    // By convention a_ and b_ serve as default sinks, while own_ is handed to a logger explicitly.
    std::shared_ptr<CaptureSink> a_ = std::make_shared<CaptureSink>();
    std::shared_ptr<CaptureSink> b_ = std::make_shared<CaptureSink>();
    std::shared_ptr<CaptureSink> own_ = std::make_shared<CaptureSink>();

private:
    SinkList savedDefaults_;
};

TEST_F(Logging, SameNameGivesSameLoggerWithItsFirstSinks)
{
    set_default_sinks({a_});
    auto first = get_logger(unique_name("x"));
    EXPECT_EQ(get_logger(unique_name("x")), first);

    // The name is taken, so the existing logger comes back and the sink list passed here has no
    // effect. The message below proves it by arriving in a_ and not in own_.
    auto again = create_logger(unique_name("x"), {own_});
    EXPECT_EQ(again, first);
    again->info("hello");
    EXPECT_THAT(a_->messages(), ElementsAre("hello"));
    EXPECT_THAT(own_->messages(), IsEmpty());
}

TEST_F(Logging, LoggersOnTheDefaultsFollowSetDefaultSinksOthersKeepTheirOwn)
{
    set_default_sinks({a_});
    auto onDefaults = get_logger(unique_name("defaults"));
    // Passing the current default list explicitly must behave like leaving it out: this logger
    // also moves to b_ when the defaults are replaced.
    auto onExplicitDefaults = create_logger(unique_name("explicit"), get_default_sinks());
    auto onOwn = create_logger(unique_name("own"), {own_});

    onDefaults->info("1");
    onExplicitDefaults->info("2");
    onOwn->info("3");
    // Replaces the sinks of loggers that already exist. Messages 1 and 2 went to a_, 4 and 5 go to
    // b_, and the logger with its own sink gets 3 and 6 throughout.
    set_default_sinks({b_});
    onDefaults->info("4");
    onExplicitDefaults->info("5");
    onOwn->info("6");

    EXPECT_THAT(a_->messages(), ElementsAre("1", "2"));
    EXPECT_THAT(b_->messages(), ElementsAre("4", "5"));
    EXPECT_THAT(own_->messages(), ElementsAre("3", "6"));
    EXPECT_EQ(get_default_sinks(), SinkList{b_});
}

TEST_F(Logging, EmptyDefaultsSilenceLoggersUntilReplaced)
{
    // A logger made while the list is empty still counts as using the defaults. Its first message
    // is dropped, not kept for later, and the second reaches the new sink.
    set_default_sinks({});
    auto logger = get_logger(unique_name("x"));
    logger->info("lost");
    EXPECT_THAT(get_default_sinks(), IsEmpty());
    set_default_sinks({a_});
    logger->info("kept");
    EXPECT_THAT(a_->messages(), ElementsAre("kept"));
}

TEST(LoggingDeathTest, FirstDefaultSinkListIsOneColourStandardErrorSink)
{
    // Runs in a freshly started process, where nothing has touched the default sinks yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process whose exit status is all that comes back, so the check
    // is turned into 0 or 1. The empty pattern accepts whatever the child prints to standard
    // error.
    EXPECT_EXIT(
        {
            const auto sinks = get_default_sinks();
            const bool ok = sinks.size() == 1
                && std::dynamic_pointer_cast<spdlog::sinks::stderr_color_sink_mt>(sinks.front());
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Logging, GlobalLevelAndPatternReachExistingAndNewLoggers)
{
    set_default_sinks({a_});
    auto existing = get_logger(unique_name("existing"));

    // Level and pattern are changed between the creation of the two loggers, so one has to be
    // updated in place and the other has to pick the settings up when it is made.
    set_global_log_level(spdlog::level::warn);
    set_log_pattern("[%n] %l: %v");
    auto created = get_logger(unique_name("created"));
    for (const auto &logger: {existing, created})
    {
        logger->info("dropped");
        logger->warn("shown");
    }

    // Both loggers write to the same sink, so the lines appear in loop order. The info messages
    // are missing because they lie below warn.
    EXPECT_THAT(a_->lines(), ElementsAre("[" + unique_name("existing") + "] warning: shown\n",
        "[" + unique_name("created") + "] warning: shown\n"));
}

TEST_F(Logging, LoggerNamesListRegisteredLoggers)
{
    get_logger(unique_name("one"));
    create_logger(unique_name("two"), {own_});
    // The two functions must both report the registered names. The names are searched for one by
    // one, because loggers of other tests in the same process may be listed too.
    for (const auto &names: {list_logger_names(), get_logger_names()})
    {
        EXPECT_NE(std::find(names.begin(), names.end(), unique_name("one")), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), unique_name("two")), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), ""), names.end()) << "spdlog's default logger";
    }
}

TEST(LogLevelNames, FromStringAcceptsSpdlogNamesOnly)
{
    using L = spdlog::level::level_enum;
    // Matching is case sensitive and accepts both the short and long forms of warning and error.
    // "off" is refused here although log_level_to_string returns it, so a conversion to text and
    // back does not work for that level.
    const std::pair<const char *, std::optional<L>> cases[] = {
        {"trace", L::trace}, {"debug", L::debug}, {"info", L::info}, {"warning", L::warn}, {"warn", L::warn},
        {"error", L::err}, {"err", L::err}, {"critical", L::critical}, {"off", std::nullopt},
        {"INFO", std::nullopt}, {"Warn", std::nullopt}, {"", std::nullopt}, {"verbose", std::nullopt}};
    for (const auto &[name, level]: cases)
        EXPECT_EQ(log_level_from_string(name), level) << '"' << name << '"';
}

TEST(LogLevelNames, ToStringGivesLongNames)
{
    using L = spdlog::level::level_enum;
    // Warn and err come out in their long forms, which log_level_from_string accepts again.
    const std::pair<L, const char *> cases[] = {{L::trace, "trace"}, {L::debug, "debug"}, {L::info, "info"},
        {L::warn, "warning"}, {L::err, "error"}, {L::critical, "critical"}, {L::off, "off"}};
    for (const auto &[level, name]: cases)
        EXPECT_EQ(log_level_to_string(level), name);
}

struct DumpCase
{
    std::vector<uint32_t> words;
    // The largest number of words to print, where 0 means no limit.
    size_t maxWords;
    // The messages expected from a single log_buffer call.
    std::vector<std::string> lines;
};

void PrintTo(const DumpCase &c, std::ostream *os)
{
    *os << c.words.size() << " words, maxWords " << c.maxWords;
}

// Logging is already a testing::Test, so the parameter access comes from WithParamInterface.
// Deriving from TestWithParam as well would bring in a second testing::Test base.
class LogBuffer: public Logging, public testing::WithParamInterface<DumpCase> {};

TEST_P(LogBuffer, DumpsWordsBetweenBeginAndEndLines)
{
    auto logger = create_logger(unique_name("dump"), {a_});
    // A modifiable copy, since the parameter is const and a span of non-const words needs a
    // non-const pointer.
    auto words = GetParam().words;
    // The same words are dumped once as a vector and once as a span, so both overloads have to
    // produce identical text.
    log_buffer(logger, spdlog::level::info, words, "h", GetParam().maxWords);
    log_buffer(logger, spdlog::level::info, util::span<uint32_t>(words.data(), words.size()), "h",
        GetParam().maxWords);

    auto expected = GetParam().lines;
    // The second copy is taken from the parameter, because inserting a vector's own range into
    // itself is not allowed.
    expected.insert(expected.end(), GetParam().lines.begin(), GetParam().lines.end());
    EXPECT_THAT(a_->messages(), ElementsAreArray(expected));
}

// The values cover zero padding, upper case hex digits and a zero word: 0xabc is printed as
// 0x00000ABC after two spaces.
const std::vector<uint32_t> FiveWords = {0xabc, 1, 0xdeadbeef, 0, 0x12345678};
const std::vector<std::string> FiveWordLines = {"  0x00000ABC", "  0x00000001", "  0xDEADBEEF", "  0x00000000",
    "  0x12345678"};

// Takes the word lines by value and extends that copy, so a shared list such as FiveWordLines
// stays unchanged.
std::vector<std::string> lines(const std::string &begin, std::vector<std::string> words, const std::string &end)
{
    words.insert(words.begin(), begin);
    words.push_back(end);
    return words;
}

// With five words and a limit of 2, two are printed and the end line reports 5 - 2 = 3 left out. A
// limit equal to or above the size must give the same text as no limit. An empty buffer still gets
// its begin and end lines.
INSTANTIATE_TEST_SUITE_P(Table, LogBuffer, testing::Values(
    DumpCase{FiveWords, 0, lines("begin buffer 'h' (size=5)", FiveWordLines, "end buffer 'h' (size=5)")},
    DumpCase{FiveWords, 2, lines("begin buffer 'h' (size=5, first 2 words)", {"  0x00000ABC", "  0x00000001"},
        "end buffer 'h' (size=5, 3 words not logged)")},
    DumpCase{FiveWords, 5, lines("begin buffer 'h' (size=5)", FiveWordLines, "end buffer 'h' (size=5)")},
    DumpCase{FiveWords, 9, lines("begin buffer 'h' (size=5)", FiveWordLines, "end buffer 'h' (size=5)")},
    DumpCase{{}, 0, lines("begin buffer 'h' (size=0)", {}, "end buffer 'h' (size=0)")},
    DumpCase{{}, 3, lines("begin buffer 'h' (size=0)", {}, "end buffer 'h' (size=0)")}));

TEST_F(Logging, DisabledLevelsLogNothing)
{
    auto logger = create_logger(unique_name("dump"), {a_});
    // Set on the logger itself, so the trace and debug dumps below are both under its threshold.
    logger->set_level(spdlog::level::info);
    std::vector<uint32_t> words(1000, 7);
    log_buffer(logger, spdlog::level::trace, words, "h");
    log_buffer(logger, spdlog::level::debug, util::span<uint32_t>(words.data(), words.size()), "h");

    int evaluated = 0;
    auto expensive = [&evaluated] { return ++evaluated; };
    // The macro has to test the level before it evaluates its arguments. A plain function call
    // would run expensive() first and raise the counter even though nothing is logged.
    TARVOLK_VEXL_LOG_TRACE(logger, "frame {}", expensive());
    EXPECT_EQ(evaluated, 0);
    EXPECT_THAT(a_->messages(), IsEmpty());

    logger->set_level(spdlog::level::trace);
    // With the level enabled the argument is evaluated exactly once, hence the text "frame 1".
    TARVOLK_VEXL_LOG_TRACE(logger, "frame {}", expensive());
    EXPECT_EQ(evaluated, 1);
    EXPECT_THAT(a_->messages(), ElementsAre("frame 1"));
}

// Counts the messages that reach the sinks of one default sink list.
class Tally
{
public:
    void add()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        // The count changes under the mutex, so a waiter cannot miss the step between testing its
        // condition and going to sleep.
        changed_.notify_all();
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

    // Returns at once if a message was counted earlier, and false if none arrives within the
    // timeout, so a stuck logger fails the test and does not hang it.
    bool wait_for_first(std::chrono::seconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t count_ = 0;
};

// A sink that only counts; once replaced it is owned by nothing but the loggers that still use it.
class CountingSink: public spdlog::sinks::base_sink<std::mutex>
{
public:
    explicit CountingSink(std::shared_ptr<Tally> tally): tally_(std::move(tally)) {}

protected:
    // Runs under the sink's own mutex. The test reads the count through the Tally, which has a
    // separate lock, and so needs no access to the sink.
    void sink_it_(const spdlog::details::log_msg &) override { tally_->add(); }
    void flush_() override {}

private:
    // Shared with the test, so the count can still be read after the sink has been destroyed.
    std::shared_ptr<Tally> tally_;
};

// A default sink list of `length` sinks; only its first sink counts.
SinkList counted_sinks(const std::shared_ptr<Tally> &tally, size_t length)
{
    // The first sink is always present, so a length of 0 also yields one sink.
    SinkList sinks = {std::make_shared<CountingSink>(tally)};
    // The filler sinks count into tallies that nobody reads. If they shared the given tally, a
    // list of three would count each message three times.
    while (sinks.size() < length)
        sinks.push_back(std::make_shared<CountingSink>(std::make_shared<Tally>()));
    return sinks;
}

// Stops and joins its threads however the test ends.
class LoggingThreads
{
public:
    // Each thread gets its own copy of body, but whatever body captures by reference must outlive
    // this object. The threads also keep a pointer to this object, which the atomic member
    // prevents from being copied or moved.
    template <typename Body> void start(int count, Body body)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, body, i] { body(i, stop_); });
    }

    ~LoggingThreads()
    {
        // The flag has to be set before the first join, since the bodies loop until they see it.
        // As this happens in the destructor, an ASSERT that leaves the test early also stops the
        // threads.
        stop_ = true;
        for (auto &t: threads_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

TEST_F(Logging, SwappingDefaultSinksWhileThreadsLogLosesNothing)
{
    constexpr int ThreadCount = 4;
    constexpr int Swaps = 30;
    std::vector<std::shared_ptr<Tally>> tallies;
    // Runs up to and including Swaps, which makes 31 tallies: one for the initial list and one for
    // each of the 30 replacements.
    for (int i = 0; i <= Swaps; ++i)
        tallies.push_back(std::make_shared<Tally>());
    set_default_sinks(counted_sinks(tallies[0], 1));

    std::atomic<size_t> logged{0};
    // Sized before the threads start, so each one writes its own element and the vector is not
    // reallocated under them.
    std::vector<std::shared_ptr<spdlog::logger>> shared(ThreadCount);
    {
        // Declared after everything the threads refer to, in a scope of its own. They are
        // therefore joined before those objects are destroyed and before the totals are compared.
        LoggingThreads threads;
        threads.start(ThreadCount, [&](int i, const std::atomic<bool> &stop) {
            // All threads ask for this name at about the same time, and the race must end with one
            // logger that they all share. The comparison at the end of the test checks that.
            shared[i] = get_logger(unique_name("shared"));
            auto logger = get_logger(unique_name(std::to_string(i)));
            while (!stop)
            {
                logger->info("m");
                // Incremented after the log call has returned. Once the threads are joined, each
                // counted message has therefore been through the sinks.
                ++logged;
            }
        });

        // Each list must see messages before it is replaced, so the swaps overlap logging. Lists of
        // changing length, dropped by the test once replaced, make a swap under a logging thread fatal.
        for (int i = 1; i <= Swaps; ++i)
        {
            ASSERT_TRUE(tallies[i - 1]->wait_for_first(30s)) << "no message reached sink list " << i - 1;
            // The lengths run 2, 3, 1, 2, 3, 1 and so on, so the list both grows and shrinks while
            // in use. The new list exists only as a temporary here, which leaves its lifetime to
            // the logging code.
            set_default_sinks(counted_sinks(tallies[i], 1 + i % 3));
        }
        // The last list gets no successor in the loop, so its first message is awaited separately.
        ASSERT_TRUE(tallies[Swaps]->wait_for_first(30s));
    }

    size_t received = 0;
    for (const auto &tally: tallies)
        received += tally->count();
    // Each message must reach the counting sink of exactly one list. A message lost during a swap
    // makes the sum too small, and one delivered to two lists makes it too large.
    EXPECT_EQ(received, logged.load());
    for (const auto &logger: shared)
        EXPECT_EQ(logger, shared[0]);
}

} // namespace
