// Tests of split listfiles: part names, splitting by size and by age (on an injected clock), the
// callbacks, and reading a series back as one stream, with unzip and lz4 as outside checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <spdlog/sinks/ostream_sink.h>

#include <numeric>
#include <random>
#include <regex>
#include <sstream>
#include <tuple>

#include "listfile/byte_runs.h"
#include "listfile/split_zip_creator_access.h"
#include "listfile/zip_test_support.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/split_listfile.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::listfile;
using namespace zip_test;
using listfile_test::concat;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace
{

const Bytes Preamble = text_bytes("VEXL_USB preamble of the run");

class SplitListfile: public TempDirTest
{
  protected:
    SplitListfileSetup setup(SplitMode mode, int entryType = ZipEntryInfo::LZ4)
    {
        SplitListfileSetup s;
        s.entryType = entryType;
        s.splitMode = mode;
        s.filenamePrefix = path("run").string();
        s.preamble = Preamble;
        return s;
    }

    std::string part(int n, const char *suffix = ".zip") const
    {
        return path(fmt::format("run_part{:03d}{}", n, suffix)).string();
    }

    // The archives that exist, in order of their part numbers.
    std::vector<std::string> parts() const
    {
        std::vector<std::string> out;
        for (int n = 1; fs::exists(part(n)); ++n)
            out.push_back(part(n));
        return out;
    }

    // The data of the single listfile entry of an archive.
    static Bytes listfile_entry(const std::string &archive)
    {
        ZipReader reader;
        reader.openArchive(archive);
        EXPECT_EQ(reader.entryNameList().size(), 1u) << archive;
        return read_entry(reader, reader.firstListfileEntryName(), MiB);
    }
};

// Writes a series through the split handle: count writes of `size` bytes of consecutive random data.
// Returns everything written, preamble excluded.
Bytes write_series(SplitZipCreator &creator, const SplitListfileSetup &setup, size_t count, size_t size,
                   const std::function<void (size_t)> &beforeWrite = {})
{
    creator.createArchive(setup);
    auto handle = creator.createListfileEntry();
    auto data = random_bytes(count * size);
    for (size_t i = 0; i < count; ++i)
    {
        if (beforeWrite)
            beforeWrite(i);
        EXPECT_EQ(handle->write(data.data() + i * size, size), size);
    }
    creator.closeArchive();
    return data;
}

// --- names ---------------------------------------------------------------------------------------

TEST(SplitListfileNames, NextArchiveName)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"run_part001.zip", "run_part002.zip"},
        {"dir/run_part999.zip", "dir/run_part1000.zip"},
        {"a_part1_part2.zip", "a_part1_part003.zip"},
        {"x_part0.zip", "x_part001.zip"},
        {"/data/x_part0099.zip", "/data/x_part100.zip"},
        {"run_part9999999999999999998.zip", "run_part9999999999999999999.zip"},
        {"run_part99999999999999999999.zip", ""},   // no 64-bit successor
        {"run.zip", ""},
        {"run_part001.zip.bak", ""},
        {"run_partx.zip", ""},
        {"_part001.zip", ""},
        {"run_part.zip", ""},
        {"run_part001.ZIP", ""},
        {"", ""},
    };
    for (const auto &[name, next] : cases)
        EXPECT_EQ(next_archive_name(name), next) << name;
}

// The pattern the part names follow, as a regular expression: the reference on short names.
std::string next_by_regex(const std::string &name)
{
    static const std::regex pattern("^(.+)_part([0-9]+)\\.zip");
    std::smatch match;
    if (!std::regex_match(name, match, pattern) || match[2].length() > 19)
        return {};
    return fmt::format("{}_part{:03d}.zip", match[1].str(), std::stoull(match[2].str()) + 1);
}

TEST(SplitListfileNames, NextArchiveNameFollowsThePatternOnAwkwardNames)
{
    // a prefix holding a line terminator does not match, as '.' stops at one
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\n_part1.zip", ""},
        {"a\rb_part1.zip", ""},
        {"\n_part1.zip", ""},
        {std::string("a\0b_part1.zip", 13), std::string("a\0b_part002.zip", 15)},
        {"a_part1\n.zip", ""},
        {"_part_part7.zip", "_part_part008.zip"},
        {"x_part12_part.zip", ""},
    };
    for (const auto &[name, next] : cases)
        EXPECT_EQ(next_archive_name(name), next) << name;

    // names built from the pieces that matter, compared with the regular expression
    const std::vector<std::string> pieces = {"a", "_part", "1", "09", ".zip", "\n", "\r", "/", ".", "_", "p"};
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i)
    {
        std::string name;
        for (int n = static_cast<int>(random() % 7); n >= 0; --n)
            name += pieces[random() % pieces.size()];
        ASSERT_EQ(next_archive_name(name), next_by_regex(name)) << name;
    }
}

// Runs fn on a thread with a stack of the given size and waits for it.
void run_with_stack(size_t stackSize, const std::function<void ()> &fn)
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackSize), 0);
    pthread_t thread;
    auto call = [](void *arg) -> void * {
        (*static_cast<const std::function<void ()> *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, call, const_cast<std::function<void ()> *>(&fn)), 0);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(SplitListfileNames, NextArchiveNameTakesLongNamesOnASmallStack)
{
    // std::regex needed a stack frame per character: 30,000 characters overflowed the main thread
    const std::string prefix(1 << 20, 'r');
    std::string main, small, noMatch;
    main = next_archive_name(prefix + "_part001.zip");
    run_with_stack(256 * 1024, [&] {
        small = next_archive_name(prefix + "_part041.zip");
        noMatch = next_archive_name(prefix + ".zip");
    });
    EXPECT_EQ(main, prefix + "_part002.zip");
    EXPECT_EQ(small, prefix + "_part042.zip");
    EXPECT_EQ(noMatch, "");
}

TEST_F(SplitListfile, APrefixWithoutAFileNameIsRefused)
{
    // "out/" wrote out/.zip with the entry .vexllst, which no reader finds as a listfile
    fs::create_directory(path("out"));
    for (const auto &prefix : {path("out").string() + "/", path("out").string() + "\\", std::string()})
    {
        for (auto mode : {SplitMode::None, SplitMode::BySize})
        {
            auto s = setup(mode);
            s.filenamePrefix = prefix;
            SplitZipCreator creator;
            EXPECT_EQ(error_of([&] { creator.createArchive(s); }),
                      fmt::format("SplitZipCreator: the filename prefix '{}' ends in a directory separator or is "
                                  "empty; it must end in a file name",
                                  prefix));
            EXPECT_FALSE(creator.isOpen());
        }
    }
    // nothing written: neither in out/ nor beside it, nor (for the empty prefix) in the working directory
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(path("out")));
    EXPECT_FALSE(fs::exists(".zip"));
    EXPECT_FALSE(fs::exists("_part001.zip"));
}

TEST_F(SplitListfile, NamesOfArchivesAndEntries)
{
    fs::create_directory(path("out"));
    struct Case
    {
        std::string prefix;
        SplitMode mode;
        int entryType;
        std::string archive;
        std::string entry;
    };
    const std::vector<Case> cases = {
        {"out/run", SplitMode::None, ZipEntryInfo::ZIP, "out/run.zip", "run.vexllst"},
        {"out/run", SplitMode::None, ZipEntryInfo::LZ4, "out/run.zip", "run.vexllst.lz4"},
        {"out/run", SplitMode::BySize, ZipEntryInfo::LZ4, "out/run_part001.zip", "run_part001.vexllst.lz4"},
        {"out/run", SplitMode::ByTime, ZipEntryInfo::ZIP, "out/run_part001.zip", "run_part001.vexllst"},
        // a backslash separates, too
        {"out/sub\\run", SplitMode::None, ZipEntryInfo::ZIP, "out/sub\\run.zip", "run.vexllst"},
    };
    for (const auto &c : cases)
    {
        auto s = setup(c.mode, c.entryType);
        s.filenamePrefix = path(c.prefix).string();
        s.listfileExtension = ".other";   // carried along, never used for names
        s.overwrite = OverwriteMode::Overwrite;
        SplitZipCreator creator;
        creator.createArchive(s);
        EXPECT_EQ(creator.archiveName(), path(c.archive).string());
        auto handle = creator.createListfileEntry();
        EXPECT_EQ(creator.entryInfo().name, c.entry);
        EXPECT_EQ(creator.isSplitEntry(), c.mode != SplitMode::None);
        EXPECT_EQ(dynamic_cast<SplitZipWriteHandle *>(handle.get()) != nullptr, c.mode != SplitMode::None)
            << "only a split entry gets the handle that starts new parts";
        EXPECT_EQ(dynamic_cast<ZipEntryWriteHandle *>(handle.get()) != nullptr, c.mode == SplitMode::None);
        creator.closeArchive();
        EXPECT_EQ(listfile_entry(path(c.archive)), Preamble);
    }
}

// --- splitting -----------------------------------------------------------------------------------

TEST_F(SplitListfile, SplitBySizeStartsAPartOnTheWriteAfterTheLimit)
{
    REQUIRE_TOOLS("unzip");
    struct Case
    {
        int entryType;
        size_t writeSize;
        size_t writes;
        size_t writesPerPart;
    };
    // LZ4 writes nothing to the entry until a 4 MiB block is complete, so a 1 MiB limit is noticed
    // after the fourth 1 MiB write; deflate counts every byte at once.
    const std::vector<Case> cases = {
        {ZipEntryInfo::LZ4, MiB, 10, 4},
        {ZipEntryInfo::ZIP, MiB / 4, 10, 4},
        {ZipEntryInfo::ZIP, MiB, 3, 1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.entryType == ZipEntryInfo::LZ4 ? "LZ4" : "ZIP");
        auto s = setup(SplitMode::BySize, c.entryType);
        s.splitSize = MiB;
        SplitZipCreator creator;
        // all writes within one second: no timed flush ends a block early
        ManualClock clock;
        clock.attachTo(*creator.getZipCreator());
        auto data = write_series(creator, s, c.writes, c.writeSize);

        auto archives = parts();
        ASSERT_EQ(archives.size(), (c.writes + c.writesPerPart - 1) / c.writesPerPart);
        for (size_t i = 0; i < archives.size(); ++i)
        {
            auto unzip = run("unzip -tq " + zip_test::quoted(archives[i]));
            EXPECT_EQ(unzip.status, 0) << unzip.output;
            EXPECT_TRUE(stock_tools_accept(archives[i]));
            ZipReader reader;
            reader.openArchive(archives[i]);
            auto suffix = c.entryType == ZipEntryInfo::LZ4 ? ".vexllst.lz4" : ".vexllst";
            EXPECT_THAT(reader.entryNameList(), ElementsAre(fmt::format("run_part{:03d}{}", i + 1, suffix)));
            auto begin = std::min(data.size(), i * c.writesPerPart * c.writeSize);
            auto end = std::min(data.size(), (i + 1) * c.writesPerPart * c.writeSize);
            Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(begin), data.begin() + static_cast<std::ptrdiff_t>(end));
            EXPECT_TRUE(listfile_entry(archives[i]) == concat({Preamble, piece})) << "part " << i + 1;
        }
        for (const auto &archive : archives)
            fs::remove(archive);
    }
}

TEST_F(SplitListfile, SplitByTimeFollowsTheClock)
{
    auto s = setup(SplitMode::ByTime, ZipEntryInfo::ZIP);
    s.splitTime = 10;
    ManualClock clock;
    SplitZipCreator creator;
    clock.attachTo(creator);
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    // write i happens at this time after the start of the first entry
    const std::vector<nanoseconds> times = {seconds(0), seconds(5), seconds(10) - nanoseconds(1), seconds(10),
                                            seconds(19), seconds(20) - nanoseconds(1), seconds(20), seconds(35)};
    const auto start = clock.now;
    auto data = write_series(creator, s, times.size(), 100, [&](size_t i) { clock.now = start + times[i]; });

    // part 2 starts at 10 s, so its entry turns 10 s old at 20 s; part 3 starts at 20 s
    const std::vector<std::pair<size_t, size_t>> writesOfPart = {{0, 3}, {3, 6}, {6, 7}, {7, 8}};
    auto archives = parts();
    ASSERT_EQ(archives.size(), writesOfPart.size());
    for (size_t i = 0; i < archives.size(); ++i)
    {
        Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(writesOfPart[i].first * 100),
                    data.begin() + static_cast<std::ptrdiff_t>(writesOfPart[i].second * 100));
        EXPECT_EQ(listfile_entry(archives[i]), concat({Preamble, piece})) << "part " << i + 1;
    }
}

// A part's entry has the timed flush of the inner creator: a write a second after the entry's last
// flush puts the entry, preamble and all, into the part's file.
TEST_F(SplitListfile, APartsEntryReachesItsFileWithTheWriteASecondAfterItsLastFlush)
{
    auto s = setup(SplitMode::BySize);
    SplitZipCreator creator;
    ManualClock clock;
    clock.attachTo(*creator.getZipCreator());
    const auto start = clock.now;
    creator.createArchive(s);
    auto handle = creator.createListfileEntry();   // the preamble, the entry's first write
    const auto data = random_bytes(2000);
    const std::string entry = "run_part001.vexllst.lz4";
    clock.now = start + std::chrono::milliseconds(999);
    handle->write(data.data(), 1000);
    EXPECT_EQ(readable_now(part(1), entry), Bytes());
    clock.now = start + std::chrono::seconds(1);
    handle->write(data.data() + 1000, 1000);
    EXPECT_EQ(readable_now(part(1), entry), concat({Preamble, data}));
    creator.closeArchive();
    EXPECT_EQ(listfile_entry(part(1)), concat({Preamble, data}));
}

TEST_F(SplitListfile, SplitTimeZeroStartsAPartBeforeEveryWrite)
{
    auto s = setup(SplitMode::ByTime);
    s.splitTime = 0;
    SplitZipCreator creator;
    auto data = write_series(creator, s, 3, 10);
    auto archives = parts();
    ASSERT_EQ(archives.size(), 4u);
    EXPECT_EQ(listfile_entry(archives[0]), Preamble) << "the preamble write never starts a part";
    for (size_t i = 1; i < 4; ++i)
    {
        Bytes piece(data.begin() + static_cast<std::ptrdiff_t>((i - 1) * 10),
                    data.begin() + static_cast<std::ptrdiff_t>(i * 10));
        EXPECT_EQ(listfile_entry(archives[i]), concat({Preamble, piece}));
    }
}

TEST_F(SplitListfile, WithoutSplittingNoWriteStartsAPart)
{
    auto s = setup(SplitMode::None, ZipEntryInfo::ZIP);
    s.splitSize = 1;
    s.splitTime = 0;
    SplitZipCreator creator;
    auto data = write_series(creator, s, 5, 1000);
    EXPECT_TRUE(parts().empty());
    EXPECT_EQ(listfile_entry(path("run.zip")), concat({Preamble, data}));
}

TEST_F(SplitListfile, CallbacksRunAroundEachPart)
{
    auto s = setup(SplitMode::BySize, ZipEntryInfo::ZIP);
    s.splitSize = 100;
    std::vector<std::string> calls;
    s.openArchiveCallback = [&](SplitZipCreator *c) {
        EXPECT_TRUE(c->isOpen());
        EXPECT_FALSE(c->hasOpenEntry()) << "the listfile entry comes after the open callback";
        calls.push_back("open " + fs::path(c->archiveName()).filename().string());
    };
    s.closeArchiveCallback = [&](SplitZipCreator *c) {
        EXPECT_TRUE(c->isOpen());
        EXPECT_FALSE(c->hasOpenEntry()) << "the listfile entry is closed before the close callback";
        calls.push_back("close " + fs::path(c->archiveName()).filename().string());
        auto notes = text_bytes("notes of " + c->archiveName());
        c->getZipCreator()->createZIPEntry("notes.txt")->write(notes.data(), notes.size());
        c->getZipCreator()->closeCurrentEntry();
    };
    SplitZipCreator creator;
    write_series(creator, s, 3, 100);
    EXPECT_THAT(calls, ElementsAre("open run_part001.zip", "close run_part001.zip", "open run_part002.zip",
                                   "close run_part002.zip", "open run_part003.zip", "close run_part003.zip"));
    for (int n = 1; n <= 3; ++n)
    {
        ZipReader reader;
        reader.openArchive(part(n));
        EXPECT_THAT(reader.entryNameList(), ElementsAre(fmt::format("run_part{:03d}.vexllst", n), "notes.txt"));
        EXPECT_EQ(read_entry(reader, "notes.txt", 100), text_bytes("notes of " + part(n)));
    }
}

TEST_F(SplitListfile, OrdinaryEntriesNeverStartAPart)
{
    auto s = setup(SplitMode::ByTime, ZipEntryInfo::LZ4);
    s.splitTime = 0;   // every write through the split handle would start one
    SplitZipCreator creator;
    creator.createArchive(s);
    auto data = random_bytes(1000);
    for (int i = 0; i < 2; ++i)
    {
        auto handle = i == 0 ? creator.createZIPEntry("a.txt") : creator.createLZ4Entry("b");
        EXPECT_FALSE(creator.isSplitEntry());
        handle->write(data.data(), 500);
        handle->write(data.data() + 500, 500);
        creator.closeCurrentEntry();
    }
    auto listfile = creator.createListfileEntry();
    EXPECT_TRUE(creator.isSplitEntry());
    creator.closeCurrentEntry();
    EXPECT_FALSE(creator.isSplitEntry());
    uint8_t byte = 0;
    EXPECT_EQ(error_of([&] { listfile->write(&byte, 1); }), "ZipCreator has no open archive entry")
        << "a closed listfile entry starts no part";
    creator.closeArchive();

    EXPECT_EQ(parts().size(), 1u);
    ZipReader reader;
    reader.openArchive(part(1));
    EXPECT_THAT(reader.entryNameList(), ElementsAre("a.txt", "b.lz4", "run_part001.vexllst.lz4"));
    EXPECT_EQ(read_entry(reader, "a.txt", MiB), data);
    EXPECT_EQ(read_entry(reader, "b.lz4", MiB), data);
}

TEST_F(SplitListfile, MisuseAndFailuresGiveClearErrors)
{
    SplitZipCreator creator;
    auto s = setup(SplitMode::BySize);
    s.entryType = 2;
    EXPECT_EQ(error_of([&] { creator.createArchive(s); }), "SplitZipCreator: unknown listfile entry type 2");
    EXPECT_FALSE(fs::exists(part(1))) << "nothing is created for it";

    s.entryType = ZipEntryInfo::ZIP;
    s.splitSize = Preamble.size() + 2;   // reached by the first write
    creator.createArchive(s);
    EXPECT_EQ(error_of([&] { creator.createArchive(s); }), "SplitZipCreator has an open archive");
    auto handle = creator.createListfileEntry();
    EXPECT_EQ(error_of([&] { creator.createListfileEntry(); }), "SplitZipCreator has open archive entry");

    // a part that exists already stops the series under DontOverwrite, with part 1 complete
    write_file(part(2), text_bytes("stale"));
    auto data = random_bytes(20);
    handle->write(data.data(), 10);
    EXPECT_THAT(error_of([&] { handle->write(data.data() + 10, 10); }),
                ::testing::StartsWith("output archive file exists (" + part(2) + ": "));
    EXPECT_FALSE(creator.isOpen());
    EXPECT_EQ(read_file(part(2)), text_bytes("stale"));
    Bytes first(data.begin(), data.begin() + 10);
    EXPECT_EQ(listfile_entry(part(1)), concat({Preamble, first}));
}

// An entry name too long for its header is refused before anything is written: the listfile entry's
// before the archive is made, an ordinary entry's before its header.
TEST_F(SplitListfile, EntryNamesTooLongForTheirHeadersAreRefusedBeforeAnythingIsWritten)
{
    const struct
    {
        SplitMode mode;
        int type;
        size_t prefixSize;   // for an entry name of 65536 bytes
    } cases[] = {
        {SplitMode::None, ZipEntryInfo::ZIP, 65536 - 8},
        {SplitMode::None, ZipEntryInfo::LZ4, 65536 - 12},
        {SplitMode::BySize, ZipEntryInfo::ZIP, 65536 - 16},
        {SplitMode::ByTime, ZipEntryInfo::LZ4, 65536 - 20},
    };
    for (const auto &c : cases)
    {
        auto s = setup(c.mode, c.type);
        s.filenamePrefix = path(std::string(c.prefixSize, 'r')).string();
        SplitZipCreator creator;
        EXPECT_EQ(error_of([&] { creator.createArchive(s); }),
                  "SplitZipCreator: cannot write the listfile entry: entry name of 65536 bytes, more than the 65535 "
                  "that fit");
        EXPECT_FALSE(creator.isOpen());
        EXPECT_TRUE(fs::is_empty(dir_));
    }

    SplitZipCreator creator;
    creator.createArchive(setup(SplitMode::BySize));
    creator.createListfileEntry()->write(Preamble.data(), Preamble.size());
    creator.closeCurrentEntry();
    EXPECT_EQ(error_of([&] { creator.createZIPEntry(std::string(65536, 'x')); }),
              "ZipCreator: cannot write the entry: entry name of 65536 bytes, more than the 65535 that fit");
    EXPECT_FALSE(creator.hasOpenEntry());
    creator.closeArchive();
    EXPECT_EQ(listfile_entry(part(1)), concat({Preamble, Preamble}));
    EXPECT_TRUE(stock_tools_accept(part(1)));
}

TEST_F(SplitListfile, DestructorClosesTheSeriesDespiteAThrowingCallback)
{
    auto s = setup(SplitMode::BySize);
    s.closeArchiveCallback = [](SplitZipCreator *) { throw std::runtime_error("callback failed"); };
    auto data = random_bytes(5 * MiB);
    {
        SplitZipCreator creator;
        creator.createArchive(s);
        creator.createListfileEntry()->write(data.data(), data.size());
    }
    EXPECT_EQ(listfile_entry(part(1)), concat({Preamble, data}));
}

// --- reading -------------------------------------------------------------------------------------

// What the "SplitZipReader" logger writes while it lives, one "<level> <message>" line each.
class ReaderLog
{
  public:
    ReaderLog()
    {
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
    }
    ~ReaderLog() { logger_->sinks().pop_back(); }
    ReaderLog(const ReaderLog &) = delete;
    ReaderLog &operator=(const ReaderLog &) = delete;

    std::string text() const { return out_.str(); }

  private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_ = get_logger("SplitZipReader");
    std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_ = std::make_shared<spdlog::sinks::ostream_sink_st>(out_);
};

// What reading in pieces of the given size gives until the stream ends or fails, and the error ("" when
// it ends).
std::pair<Bytes, std::string> read_until_error(ReadHandle &handle, size_t piece)
{
    Bytes out;
    Bytes buf(piece);
    const auto error = error_of([&] {
        for (size_t n; (n = handle.read(buf.data(), buf.size())) > 0;)
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    });
    return {out, error};
}

Bytes read_all(ReadHandle &handle, size_t piece)
{
    auto [out, error] = read_until_error(handle, piece);
    EXPECT_EQ(error, "");
    return out;
}

class SplitListfileReading: public SplitListfile
{
  protected:
    // Three parts: the preamble and then 300 bytes of data in each.
    void SetUp() override
    {
        SplitListfile::SetUp();
        auto s = setup(SplitMode::BySize, ZipEntryInfo::ZIP);
        s.splitSize = 300;
        SplitZipCreator creator;
        data_ = write_series(creator, s, 9, 100);
        ASSERT_EQ(parts().size(), 3u);
    }

    // What reading the series returns: the first part's entry, then the others' without their magic
    // where they begin with one.
    Bytes expectedStream() const
    {
        Bytes out;
        for (const auto &archive : parts())
        {
            auto entry = listfile_entry(archive);
            const bool magic = !out.empty() && entry.size() >= 8 && Bytes(entry.begin(), entry.begin() + 8) ==
                                                                         Bytes(Preamble.begin(), Preamble.begin() + 8);
            out.insert(out.end(), entry.begin() + (magic ? 8 : 0), entry.end());
        }
        return out;
    }

    Bytes data_;
};

TEST_F(SplitListfileReading, ReadsTheSeriesAsOneStream)
{
    const Bytes rest(Preamble.begin() + 8, Preamble.end());
    Bytes expected = Preamble;
    for (size_t i = 0; i < 3; ++i)
    {
        if (i > 0)
            expected.insert(expected.end(), rest.begin(), rest.end());
        expected.insert(expected.end(), data_.begin() + static_cast<std::ptrdiff_t>(i * 300),
                        data_.begin() + static_cast<std::ptrdiff_t>((i + 1) * 300));
    }
    ASSERT_EQ(expectedStream(), expected);

    for (size_t piece : {size_t(1), size_t(7), size_t(300), size_t(5000)})
    {
        SplitZipReader reader;
        std::vector<std::string> changes;
        reader.setArchiveChangedCallback([&](SplitZipReader *r, const std::string &name) {
            EXPECT_EQ(r, &reader);
            changes.push_back(name);
        });
        reader.openArchive(part(1));
        auto *handle = reader.openFirstListfileEntry();
        EXPECT_EQ(read_all(*handle, piece), expected) << "pieces of " << piece;
        EXPECT_EQ(changes, parts());
        EXPECT_EQ(reader.currentEntryName(), "run_part003.vexllst");
        uint8_t byte;
        EXPECT_EQ(handle->read(&byte, 1), 0u) << "the end stays the end";
    }
}

TEST_F(SplitListfileReading, MatchesTheEntriesExtractedByUnzip)
{
    REQUIRE_TOOLS("unzip");
    auto joined = path("joined.bin");
    std::string command = "(unzip -p " + zip_test::quoted(part(1)) + " run_part001.vexllst";
    for (int n = 2; n <= 3; ++n)
        command += fmt::format("; unzip -p {} run_part{:03d}.vexllst | tail -c +9", zip_test::quoted(part(n)), n);
    ASSERT_EQ(run(command + ") > " + zip_test::quoted(joined)).status, 0);

    SplitZipReader reader;
    reader.openArchive(part(1));
    EXPECT_EQ(read_all(*reader.openFirstListfileEntry(), 4096), read_file(joined));
}

TEST_F(SplitListfileReading, AMissingPartEndsTheStream)
{
    fs::remove(part(3));
    auto expected = expectedStream();
    SplitZipReader reader;
    reader.openArchive(part(1));
    EXPECT_EQ(read_all(*reader.openFirstListfileEntry(), 1000), expected);
}

// A missing part with a later part of the series beside it: the set is damaged, not ended. The parts
// before the gap come first, then the error naming the missing part; files of other names do not count.
TEST_F(SplitListfileReading, AMissingPartBeforeALaterOneIsAnErrorAfterThePartsBeforeIt)
{
    const auto first = listfile_entry(part(1));
    const auto second = listfile_entry(part(2));
    const auto third = path("third.zip").string();
    fs::rename(part(3), third);
    const std::string others[] = {"run_part004.zip.bak", "other_part004.zip", "run_partx.zip", "runpart004.zip",
                                  "run_part0.zip"};
    for (const auto &name : others)
        fs::copy_file(third, path(name));
    const struct
    {
        const char *what;
        std::vector<std::pair<std::string, std::string>> moves;   // renames before the read
        size_t parts;                                             // read before the end
        std::string error;
    } cases[] = {
        {"only other names beside the parts", {}, 2, ""},
        {"part 2 missing, part 3 there", {{part(2), path("second.zip")}, {third, part(3)}}, 1,
         "SplitZipReader: part " + part(2) + " of the split listfile is missing, but the later part " + part(3) +
             " exists: the set is damaged"},
        {"part 2 missing, part 7 there in four digits", {{part(3), path("run_part0007.zip")}}, 1,
         "SplitZipReader: part " + part(2) + " of the split listfile is missing, but the later part " +
             path("run_part0007.zip").string() + " exists: the set is damaged"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        for (const auto &[from, to] : c.moves)
            fs::rename(from, to);
        Bytes expected = first;
        if (c.parts == 2)
            expected.insert(expected.end(), second.begin() + 8, second.end());
        for (size_t piece : {size_t(100), MiB})
        {
            SplitZipReader reader;
            reader.openArchive(part(1));
            const auto [out, error] = read_until_error(*reader.openFirstListfileEntry(), piece);
            EXPECT_EQ(out, expected) << "pieces of " << piece;
            EXPECT_EQ(error, c.error);
        }
    }
}

// A read that spans the parts returns the good ones whole; the bad part's error comes with the next read,
// and stays until the stream is read again from its start.
TEST_F(SplitListfileReading, ABadPartEndsTheStreamWithItsErrorAfterThePartsBeforeIt)
{
    auto good = expectedStream();
    good.resize(good.size() - (listfile_entry(part(3)).size() - 8));
    write_file(part(3), text_bytes("this is no archive"));
    for (size_t piece : {size_t(100), size_t(1) << 20})
    {
        SplitZipReader reader;
        reader.openArchive(part(1));
        auto *handle = reader.openFirstListfileEntry();
        Bytes out;
        std::string error;
        std::tie(out, error) = read_until_error(*handle, piece);
        EXPECT_EQ(out, good) << "pieces of " << piece;
        EXPECT_EQ(error, "mz_zip_reader_open: -103 (" + part(3) + ": not a ZIP archive)");
        EXPECT_EQ(error_of([&] { handle->read(out.data(), 1); }), error) << "the error stays";
        EXPECT_EQ(handle->seek(8), 8u);
        EXPECT_EQ(handle->read(out.data(), 4), 4u) << "a seek reads the series again";
    }
}

// A part that does not begin with a magic is data from its first byte: read whole, after a warning.
TEST_F(SplitListfileReading, APartWithoutAMagicIsReadWholeAfterAWarning)
{
    Bytes bad = text_bytes("XXXXXXXX and the rest of part 2");
    write_stored_archive(part(2), {{"run_part002.vexllst", bad}});
    const auto third = listfile_entry(part(3));
    auto expected = concat({listfile_entry(part(1)), bad, Bytes(third.begin() + 8, third.end())});
    ASSERT_EQ(expectedStream(), expected);

    ReaderLog log;
    SplitZipReader reader;
    reader.openArchive(part(1));
    EXPECT_EQ(read_all(*reader.openFirstListfileEntry(), 1000), expected);
    EXPECT_THAT(log.text(), ::testing::HasSubstr("warning SplitZipReader: archive=" + part(2) +
                                                 ", entry=run_part002.vexllst: invalid magic bytes at start of "
                                                 "file: 'XXXXXXXX'!"));
    EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr("archive=" + part(3))));
}

// A set written the way a readout records into one: an empty setup preamble, the listfile's own preamble
// written into part 1 only, so that every later part begins with data. Parts change on an injected clock:
// part 1 holds the preamble, each later part one write, among them parts shorter than a magic, and the
// last part is empty.
class SplitListfileWithoutPartPreambles: public SplitListfile
{
  protected:
    void SetUp() override
    {
        SplitListfile::SetUp();
        auto s = setup(SplitMode::ByTime, ZipEntryInfo::ZIP);
        s.preamble.clear();
        s.splitTime = 10;
        SplitZipCreator creator;
        ManualClock clock;
        clock.attachTo(creator);
        creator.createArchive(s);
        auto handle = creator.createListfileEntry();
        handle->write(Preamble.data(), Preamble.size());
        stream_ = Preamble;
        sizes_ = {Preamble.size()};
        uint64_t seed = 1;
        for (size_t size : {size_t(300), size_t(5), size_t(8), size_t(1), size_t(9), size_t(200)})
        {
            clock.now += std::chrono::seconds(10);
            const auto data = random_bytes(size, ++seed);
            handle->write(data.data(), data.size());
            stream_.insert(stream_.end(), data.begin(), data.end());
            sizes_.push_back(size);
        }
        creator.closeArchive();
        const auto empty = static_cast<int>(sizes_.size()) + 1;
        write_stored_archive(part(empty), {{fmt::format("run_part{:03d}.vexllst", empty), {}}});
        sizes_.push_back(0);
        ASSERT_EQ(parts().size(), sizes_.size());
        for (size_t i = 0; i < sizes_.size(); ++i)
            ASSERT_EQ(listfile_entry(part(static_cast<int>(i + 1))).size(), sizes_[i]) << "part " << i + 1;
    }

    // Where part n (from 1) begins in the stream.
    size_t start(size_t n) const
    {
        return std::accumulate(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(n - 1), size_t(0));
    }

    Bytes from(size_t pos) const { return Bytes(stream_.begin() + static_cast<std::ptrdiff_t>(pos), stream_.end()); }

    Bytes stream_;               // everything written through the handle
    std::vector<size_t> sizes_;  // of each part's listfile entry
};

TEST_F(SplitListfileWithoutPartPreambles, KeepsEveryByteAndWarnsAtEachLaterPart)
{
    for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(8), size_t(9), size_t(301), MiB})
    {
        SCOPED_TRACE(fmt::format("pieces of {}", piece));
        ReaderLog log;
        SplitZipReader reader;
        reader.openArchive(part(1));
        auto *handle = reader.openFirstListfileEntry();
        EXPECT_EQ(read_all(*handle, piece), stream_);
        const auto text = log.text();
        for (size_t n = 2; n <= sizes_.size(); ++n)
            EXPECT_THAT(text, ::testing::HasSubstr(fmt::format("warning SplitZipReader: archive={}, "
                                                               "entry=run_part{:03d}.vexllst: invalid magic bytes "
                                                               "at start of file: '",
                                                               part(static_cast<int>(n)), n)));
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("archive=" + part(1) + ",")));
    }
}

// A seek forgets the kept bytes of the part the stream was in: the stream goes on from the position sought.
TEST_F(SplitListfileWithoutPartPreambles, ASeekDiscardsTheKeptBytesOfThePartItLeaves)
{
    const struct
    {
        const char *what;
        size_t read;   // bytes read before the seek
        size_t seek;
    } cases[] = {
        {"back to the start from within part 2's first bytes", start(2) + 3, 0},
        {"back to the magic's end from within part 2's first bytes", start(2) + 3, 8},
        {"from part 2's first bytes into them again", start(2) + 3, start(2) + 1},
        {"from a part of 5 bytes into one of 8", start(3) + 2, start(4) + 4},
        {"from the end to a part of 1 byte", stream_.size(), start(5)},
        {"from the start into a part of 9 bytes", 0, start(6) + 8},
        {"from within part 2 to the last byte", start(2) + 7, stream_.size() - 1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.what);
        SplitZipReader reader;
        reader.openArchive(part(1));
        auto *handle = reader.openFirstListfileEntry();
        Bytes before(c.read);
        ASSERT_EQ(handle->read(before.data(), before.size()), c.read);
        ASSERT_EQ(before, Bytes(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(c.read)));
        EXPECT_EQ(handle->seek(c.seek), c.seek);
        EXPECT_EQ(read_all(*handle, 4), from(c.seek));
    }
}

TEST_F(SplitListfileReading, OpenEntryReadsOnlyTheCurrentPart)
{
    SplitZipReader reader;
    reader.openArchive(part(1));
    auto *handle = reader.openEntry("run_part001.vexllst");
    EXPECT_EQ(read_all(*handle, 1000), listfile_entry(part(1)));

    reader.openFirstListfileEntry();
    Bytes some(10);
    reader.readCurrentEntry(some.data(), some.size());
    reader.closeCurrentEntry();
    reader.openEntry("run_part001.vexllst");
    EXPECT_EQ(read_all(*reader.currentEntry(), 1000), listfile_entry(part(1))) << "closing ends the following";
}

TEST_F(SplitListfileReading, SeekReturnsToTheFirstPart)
{
    auto expected = expectedStream();
    SplitZipReader reader;
    std::vector<std::string> changes;
    reader.setArchiveChangedCallback([&](SplitZipReader *, const std::string &name) { changes.push_back(name); });
    reader.openArchive(part(1));
    auto *handle = reader.openFirstListfileEntry();
    read_all(*handle, 1000);
    ASSERT_EQ(changes.size(), 3u);

    // the stream stays one: seeks within the first part land there, later ones read across parts
    const auto firstSize = listfile_entry(part(1)).size();
    for (size_t pos : {size_t(8), size_t(0), firstSize - 1, firstSize + 5, expected.size() - 1})
    {
        changes.clear();
        EXPECT_EQ(handle->seek(pos), pos);
        EXPECT_THAT(changes, ::testing::Contains(part(1))) << "back to part 1 for " << pos;
        EXPECT_EQ(read_all(*handle, 64), Bytes(expected.begin() + static_cast<std::ptrdiff_t>(pos), expected.end()))
            << pos;
    }
    EXPECT_EQ(handle->seek(expected.size() + 10), expected.size()) << "a seek past the end stops there";

    // without following, seeks stay in the current entry
    reader.openEntry("run_part003.vexllst");
    EXPECT_EQ(reader.currentEntry()->seek(firstSize + 5), listfile_entry(part(3)).size());
}

} // namespace
