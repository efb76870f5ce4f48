// Tests of the ZIP listfile writer and reader, with unzip, Python's zipfile and the lz4 tool as
// outside checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <zlib.h>

#include "listfile/zip_backend.h"
#include "listfile/zip_backend_reader.h"
#include "listfile/zip_backend_writer.h"
#include "listfile/zip_creator_access.h"
#include "listfile/zip_test_support.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/zip_listfile.h"

using namespace tarvolk::vexl::listfile;
using tarvolk::vexl::listfile::detail::ZipCreatorAccess;
namespace fs = std::filesystem;

namespace
{

using namespace zip_test;

// Fixture of the tests below. Each test works in the directory that TempDirTest holds in dir_ and
// names its files through path(), so a test can compare the directory's whole content and notice a
// stray file as well as a missing one.
class ZipListfile: public TempDirTest
{
  protected:
    // The names of the files in the test's directory.
    std::set<std::string> files() const
    {
        // A set sorts the names, so a comparison does not depend on the order in which the
        // directory iterator happens to give them.
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_))
            names.insert(entry.path().filename().string());
        return names;
    }
};

// --- ZipCreator ----------------------------------------------------------------------------------

TEST_F(ZipListfile, CreateArchiveHonoursOverwriteMode)
{
    auto file = path("a.zip");
    write_file(file, text_bytes("keep me"));

    ZipCreator creator;
    // The refusal must come before the file is touched: the old text is read back afterwards, and
    // the creator must not count as open.
    const auto refused = error_of([&] { creator.createArchive(file, OverwriteMode::DontOverwrite); });
    EXPECT_THAT(refused, ::testing::StartsWith("output archive file exists"));
    EXPECT_EQ(refused, "output archive file exists (" + file.string() + ": overwriting it must be asked for)");
    EXPECT_EQ(read_file(file), text_bytes("keep me"));
    EXPECT_FALSE(creator.isOpen());

    // every value other than DontOverwrite overwrites
    creator.createArchive(file, static_cast<OverwriteMode>(7));
    EXPECT_TRUE(creator.isOpen());
    EXPECT_EQ(creator.archiveName(), file.string());
    EXPECT_NE(creator.getRawWriterHandle(), nullptr);
    // The open archive is what stops this call, not the mode: even Overwrite on another path is
    // refused until closeArchive has been called.
    EXPECT_EQ(error_of([&] { creator.createArchive(path("b.zip"), OverwriteMode::Overwrite); }),
              "ZipCreator has an open archive");
    creator.closeArchive();
    EXPECT_FALSE(creator.isOpen());
    EXPECT_EQ(creator.archiveName(), "");
    EXPECT_EQ(creator.getRawWriterHandle(), nullptr);

    // The file held plain text before. That it now opens as an archive with no entries shows that
    // the old content was replaced and that closing an archive without entries still writes a
    // readable one.
    ZipReader reader;
    reader.openArchive(file);
    EXPECT_TRUE(reader.entryNameList().empty());

    // A missing folder must give the same error in both modes. DontOverwrite in particular must
    // not report a failed open as an existing file.
    for (auto mode : {OverwriteMode::Overwrite, OverwriteMode::DontOverwrite})
    {
        const auto missing = path("missing/dir/a.zip").string();
        EXPECT_EQ(error_of([&] { creator.createArchive(missing, mode); }),
                  "mz_stream_open: -111 (" + missing + ": No such file or directory)");
    }
}

// Of two creators that refuse to overwrite, started on one path at once, exactly one gets the file;
// the other fails and truncates nothing of what the first writes.
TEST_F(ZipListfile, OfTwoCreatorsThatRefuseToOverwriteOnePathOneGetsIt)
{
    const auto file = path("run.zip");
    const auto data = random_bytes(100000);
    // Which thread wins is up to the scheduler, so the race is run twenty times. The file is
    // removed at the start of each round, as a leftover would make both creators fail.
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE(round);
        fs::remove(file);
        // The promise is a starting gate: both threads construct their creator, wait on the shared
        // future and are let go together, which brings the two createArchive calls as close to
        // each other as possible.
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        std::string errors[2];
        auto record = [&](int i) {
            // error_of turns a throw into text inside the thread. An exception that left the
            // thread's function would end the whole test program through std::terminate.
            errors[i] = error_of([&] {
                ZipCreator creator;
                started.wait();
                creator.createArchive(file, OverwriteMode::DontOverwrite);
                creator.createLZ4Entry("run" + std::to_string(i) + ".vexllst")->write(data.data(), data.size());
                creator.closeCurrentEntry();
                creator.closeArchive();
            });
        };
        // The threads get copies of the lambda, which refers to errors, started, data and file in
        // this scope, so both must be joined before the round ends and before errors is read.
        std::thread first(record, 0), second(record, 1);
        go.set_value();
        first.join();
        second.join();
        // This compares two truth values: they differ just when one creator failed and the other
        // did not. Two successes fail the check as two failures do.
        ASSERT_NE(errors[0].empty(), errors[1].empty()) << errors[0] << " / " << errors[1];
        const int winner = errors[0].empty() ? 0 : 1;
        EXPECT_EQ(errors[1 - winner], "output archive file exists (" + file.string() + ": overwriting it must be asked for)");
        // The entry's name carries the number of the thread that wrote it, so finding it with all
        // its data proves that the file is the winner's and that the loser damaged nothing in it.
        EXPECT_EQ(read_entry(file, "run" + std::to_string(winner) + ".vexllst.lz4"), data);
    }
}

// Follows the counters of an LZ4 entry through its life: 7 bytes of frame header at creation, then
// the data as it is handed in, while the bytes written to the file lag behind until a block is
// complete.
TEST_F(ZipListfile, LZ4EntryCountsFrameBytesAndStartsWithItsHeader)
{
    ZipCreator creator;
    // all writes within one second: no timed flush
    ManualClock clock;
    clock.attachTo(creator);
    creator.createArchive(path("run.zip"), OverwriteMode::DontOverwrite);
    auto handle = creator.createLZ4Entry("run.vexllst");
    // A reference, not a copy: the expectations below read the counters as they stand after each
    // write, and even after the entry is closed.
    const auto &info = creator.entryInfo();
    EXPECT_EQ(info.name, "run.vexllst.lz4");
    EXPECT_EQ(info.type, ZipEntryInfo::LZ4);
    EXPECT_TRUE(creator.hasOpenEntry());
    // The frame header goes out when the entry is created, before any data, so both totals start
    // at 7 instead of 0.
    EXPECT_EQ(info.uncompressedBytesTotal, 7u);
    EXPECT_EQ(info.compressedBytesTotal, 7u);

    // An empty write with a null pointer is allowed. It returns 0 and leaves the counters as they
    // were.
    EXPECT_EQ(handle->write(nullptr, 0), 0u);
    EXPECT_EQ(info.uncompressedBytesTotal, 7u);

    auto data = random_bytes(4 * MiB);
    // 3 MiB do not fill a 4 MiB block. The uncompressed total moves at once to 3 MiB + 7, while
    // the file still holds just the 7 header bytes. The next MiB completes the block and sends it
    // out.
    handle->write(data.data(), 3 * MiB);
    EXPECT_EQ(info.uncompressedBytesTotal, 3 * MiB + 7);
    EXPECT_EQ(info.bytesWrittenToFile(), 7u) << "no 4 MiB block is complete yet";
    handle->write(data.data() + 3 * MiB, MiB);
    EXPECT_GT(info.bytesWrittenToFile(), 4 * MiB) << "the incompressible block is written";
    creator.closeCurrentEntry();
    EXPECT_FALSE(creator.hasOpenEntry());
    EXPECT_EQ(info.name, "run.vexllst.lz4") << "the info stays readable after the close";
    creator.closeArchive();

    auto raw = raw_entry(path("run.zip"), "run.vexllst.lz4");
    ASSERT_GE(raw.size(), 7u);
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 7), (Bytes{0x04, 0x22, 0x4D, 0x18, 0x40, 0x70, 0xDF}));
    // After the close the compressed total must equal the size of the stored entry, so it has to
    // include the header, the blocks and whatever ends the frame.
    EXPECT_EQ(raw.size(), info.compressedBytesTotal);
    EXPECT_EQ(read_entry(path("run.zip"), "run.vexllst.lz4"), data);
}

// For an entry of type ZIP the compressed total stays 0 and bytesWrittenToFile() gives the
// uncompressed count instead: 1000 + 5000 bytes make 6000 in both. Code that shows progress must
// not read compressedBytesTotal for such an entry.
TEST_F(ZipListfile, ZipEntryCountsTheBytesWritten)
{
    ZipCreator creator;
    creator.createArchive(path("a.zip"), OverwriteMode::DontOverwrite);
    auto handle = creator.createZIPEntry("a.vexllst");
    auto data = random_bytes(6000);
    EXPECT_EQ(handle->write(data.data(), 1000), 1000u);
    EXPECT_EQ(handle->write(data.data() + 1000, 5000), 5000u);
    const auto &info = creator.entryInfo();
    EXPECT_EQ(info.type, ZipEntryInfo::ZIP);
    EXPECT_EQ(info.uncompressedBytesTotal, 6000u);
    EXPECT_EQ(info.compressedBytesTotal, 0u);
    EXPECT_EQ(info.bytesWrittenToFile(), 6000u);
    creator.closeCurrentEntry();
    creator.closeArchive();
    EXPECT_EQ(read_entry(path("a.zip"), "a.vexllst"), data);
}

// Walks through the creator's states, no archive, archive without entry, open entry, closed entry,
// and makes the calls that each state must refuse. A refused call must leave the state as it was,
// since the test goes on with the same creator.
TEST_F(ZipListfile, CallsOutOfOrderThrow)
{
    ZipCreator creator;
    // Without an archive the error comes from the step that opens the entry, not from a check of
    // the creator's own, so the text begins with that step's name.
    EXPECT_THAT(error_of([&] { creator.createZIPEntry("x"); }), ::testing::StartsWith("mz_zip_writer_entry_open: "));
    EXPECT_THAT(error_of([&] { creator.createLZ4Entry("x"); }), ::testing::StartsWith("mz_zip_writer_entry_open: "));
    EXPECT_FALSE(creator.hasOpenEntry());

    creator.createArchive(path("a.zip"), OverwriteMode::DontOverwrite);
    uint8_t byte = 1;
    EXPECT_EQ(error_of([&] { creator.writeToCurrentEntry(&byte, 1); }), "ZipCreator has no open archive entry");

    auto handle = creator.createZIPEntry("first");
    handle->write(&byte, 1);
    EXPECT_EQ(error_of([&] { creator.createZIPEntry("second"); }), "ZipCreator has open archive entry");
    EXPECT_EQ(error_of([&] { creator.createLZ4Entry("second"); }), "ZipCreator has open archive entry");
    creator.closeCurrentEntry();
    EXPECT_EQ(error_of([&] { creator.closeCurrentEntry(); }), "ZipCreator has no open archive entry");
    // The handle outlives its entry. Writing through it after the close must throw and must not
    // reach the archive between two entries.
    EXPECT_EQ(error_of([&] { handle->write(&byte, 1); }), "ZipCreator has no open archive entry");

    // The refused calls before this have not spoiled the archive: another entry can still be
    // opened, and its info starts again at the 7 header bytes instead of adding to those of the
    // first entry.
    creator.createLZ4Entry("second");
    EXPECT_EQ(creator.entryInfo().name, "second.lz4");
    EXPECT_EQ(creator.entryInfo().uncompressedBytesTotal, 7u) << "the entry info starts over";
}

TEST_F(ZipListfile, NamesWithANulAreRefusedAndNeverFound)
{
    // stored, "x\0y" ended at the NUL: a second entry x
    const std::string name("x\0y", 3);
    {
        ZipCreator creator;
        creator.createArchive(path("a.zip"), OverwriteMode::DontOverwrite);
        creator.createZIPEntry("x")->write(text_bytes("x").data(), 1);
        creator.closeCurrentEntry();
        EXPECT_EQ(error_of([&] { creator.createZIPEntry(name); }), "ZipCreator: entry name x\\0y holds a NUL character");
        // The suffix is added before the name is checked, so the message shows the name with .lz4,
        // and the NUL in it as a backslash and a zero.
        EXPECT_EQ(error_of([&] { creator.createLZ4Entry(name); }),
                  "ZipCreator: entry name x\\0y.lz4 holds a NUL character");
        EXPECT_FALSE(creator.hasOpenEntry());
        creator.closeArchive();
    }
    ZipReader reader;
    reader.openArchive(path("a.zip"));
    // One name in the directory shows that neither refused entry left a record behind.
    EXPECT_EQ(reader.entryNameList(), std::vector<std::string>{"x"});
    // The lookup has to compare the name in its full length of three characters. Cut at the NUL it
    // would be x, which exists, and the wrong entry would open.
    EXPECT_EQ(error_of([&] { reader.openEntry(name); }),
              "mz_zip_reader_locate_entry: -100 (" + path("a.zip").string() + ": no entry named x\\0y)");
}

TEST_F(ZipListfile, DestructorFinishesTheOpenEntryAndArchive)
{
    // 5 MiB + 3 bytes are one full 4 MiB block and a rest of 1 MiB + 3 bytes that is still waiting
    // in the compressor. The destructor must therefore write out that rest, end the frame and
    // write the directory for the entry to read back whole.
    auto data = random_bytes(5 * MiB + 3);
    {
        ZipCreator creator;
        creator.createArchive(path("a.zip"), OverwriteMode::DontOverwrite);
        creator.createLZ4Entry("run.vexllst")->write(data.data(), data.size());
    }
    EXPECT_EQ(read_entry(path("a.zip"), "run.vexllst.lz4"), data);

    { ZipCreator unused; }
    {
        // Here closeArchive has already done the destructor's work, so the destructor finds
        // nothing open and has to leave the writer alone.
        ZipCreator closed;
        closed.createArchive(path("b.zip"), OverwriteMode::DontOverwrite);
        closed.closeArchive();
    } // the destructor must not close the writer a second time
}

// How the file of an archive that is to be removed came about, and whether it must be gone then.
struct RemovalCase
{
    // Printed with a failure to tell the cases apart.
    const char *name;
    bool existedBefore;        // a file was at the path: the archive replaced it (Overwrite)
    bool replacedMeanwhile;    // another file took the archive's place before the removal
    bool handedOverStream;     // the archive went to a stream opened elsewhere
    bool beside;               // the archive went to a new file beside the path
    // Speaks of the archive that the creator wrote, not of the path. For an archive written beside
    // an existing file it is true, and run.zip is still there afterwards, because that is the old
    // file.
    bool removed;
};

// Each case brings an archive into being in another way, leaves it and its entry open, removes it,
// and then compares the directory with what must be left. Afterwards the same creator has to be
// able to write a new archive.
TEST_F(ZipListfile, RemoveArchiveDeletesOnlyAFileTheCreatorMadeItself)
{
    const RemovalCase cases[] = {
        {"new file", false, false, false, false, true},
        {"existing file replaced", true, false, false, false, false},
        {"another file in its place", false, true, false, false, false},
        {"stream handed over", false, false, true, false, false},
        {"written beside a file", true, false, false, true, true},
        {"written beside no file", false, false, false, true, true},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto archive = path("run.zip");
        // Clears what the case before may have left, so that existedBefore alone decides whether a
        // file is at the path.
        fs::remove(archive);
        if (c.existedBefore)
            write_file(archive, text_bytes("old"));
        ZipCreator creator;
        if (c.handedOverStream)
            ZipCreatorAccess::createArchive(creator, std::fopen(archive.c_str(), "wbe"), archive.string());
        else if (c.beside)
            ZipCreatorAccess::createReadoutArchive(creator, archive.string(), OverwriteMode::Overwrite);
        else
            creator.createArchive(archive, OverwriteMode::Overwrite);
        // The entry is left open on purpose: removeArchive must give up the entry and the archive
        // together.
        creator.createLZ4Entry("run.vexllst");
        if (c.replacedMeanwhile)
        {
            write_file(path("other"), text_bytes("other"));
            // The rename puts a different file under the archive's name while the creator still
            // has its own file open. Removing by name alone would now delete a file that the
            // creator did not make.
            fs::rename(path("other"), archive);
        }
        ZipCreatorAccess::removeArchive(creator);
        EXPECT_FALSE(creator.isOpen());
        EXPECT_FALSE(creator.hasOpenEntry());
        // run.zip remains if the archive itself is to stay or if an older file was there. A new
        // file gives !true || false, so nothing is left; one written beside an old file gives
        // !true || true, so the old one is left.
        const bool kept = !c.removed || c.existedBefore;
        // The comparison covers the whole directory, so a file left over from writing beside the
        // path would fail it too.
        EXPECT_EQ(files(), kept ? std::set<std::string>{"run.zip"} : std::set<std::string>{});
        if (c.replacedMeanwhile)
        {
            EXPECT_EQ(read_file(archive), text_bytes("other"));
        }
        if (c.beside && c.existedBefore)
        {
            EXPECT_EQ(read_file(archive), text_bytes("old"));
        }
        // The creator goes on as one that never had an archive.
        creator.createArchive(path("next.zip"), OverwriteMode::DontOverwrite);
        creator.closeArchive();
        EXPECT_TRUE(fs::exists(path("next.zip")));
        // The next case compares the full list of files again and expects at most run.zip.
        fs::remove(path("next.zip"));
    }
}

// An archive written beside a file leaves it as it is until it is told to take its place; it is then
// written on where it is.
TEST_F(ZipListfile, AnArchiveWrittenBesideAFileTakesItsPlaceWhenTold)
{
    const auto archive = path("run.zip");
    write_file(archive, text_bytes("old"));
    const auto data = random_bytes(3 * MiB);
    ZipCreator creator;
    ZipCreatorAccess::createReadoutArchive(creator, archive.string(), OverwriteMode::Overwrite);
    // The creator reports the path the archive is meant for, not the name of the new file it is
    // written to for now.
    EXPECT_EQ(creator.archiveName(), archive.string());
    auto handle = creator.createLZ4Entry("run.vexllst");
    handle->write(data.data(), MiB);
    EXPECT_EQ(read_file(archive), text_bytes("old"));
    EXPECT_EQ(files().size(), 2u) << "the new archive beside the old one";
    // The move happens in the middle of an entry. The handle got before it must still work, so
    // that 1 MiB written before and 2 MiB written after end up in one entry.
    ZipCreatorAccess::putInPlace(creator);
    handle->write(data.data() + MiB, 2 * MiB);
    creator.closeCurrentEntry();
    creator.closeArchive();
    // A single file remains: the old archive has been replaced and the name used for writing
    // beside it is gone.
    EXPECT_EQ(files(), std::set<std::string>{"run.zip"});
    EXPECT_EQ(read_entry(archive, "run.vexllst.lz4"), data);

    // A path that cannot take the archive fails at once.
    for (const auto &[target, message] :
         {std::pair{path("missing/run.zip"), "mz_stream_open: -111 (" + path("missing/run.zip").string() +
                                                 ": No such file or directory)"},
          std::pair{dir_, "mz_stream_open: -111 (" + dir_.string() + ": is a folder)"}})
    {
        ZipCreator other;
        // Both targets must fail in createReadoutArchive, not later in putInPlace, when data would
        // already have been written. The message names the target that the caller gave.
        EXPECT_EQ(error_of([&] {
                      ZipCreatorAccess::createReadoutArchive(other, target.string(), OverwriteMode::Overwrite);
                  }),
                  message);
    }
}

// removeArchive is allowed in any state. It must do nothing for a creator that never had an
// archive and for one whose archive is already closed.
TEST_F(ZipListfile, RemoveArchiveWithoutAnArchiveDoesNothing)
{
    ZipCreator creator;
    ZipCreatorAccess::removeArchive(creator);
    creator.createArchive(path("a.zip"), OverwriteMode::DontOverwrite);
    creator.closeArchive();
    // A closed archive stays: only an open one is removed.
    ZipCreatorAccess::removeArchive(creator);
    EXPECT_TRUE(fs::exists(path("a.zip")));
}

// One creator writes two archives one after the other, so anything it kept from the first would
// show in the second.
TEST_F(ZipListfile, CreatorWritesEntriesInOrderAndOpensFurtherArchives)
{
    ZipCreator creator;
    for (auto name : {"one.zip", "two.zip"})
    {
        creator.createArchive(path(name), OverwriteMode::DontOverwrite);
        // The names are deliberately not in alphabetical order, so the list read back later shows
        // the order of writing, and the two types alternate to test the change from one kind of
        // entry to the other.
        for (auto [entry, type] : {std::pair{"c", ZipEntryInfo::LZ4}, {"a", ZipEntryInfo::ZIP}, {"b", ZipEntryInfo::LZ4}})
        {
            auto handle = type == ZipEntryInfo::LZ4 ? creator.createLZ4Entry(entry) : creator.createZIPEntry(entry);
            // Each entry gets its own name's letter and the first three letters of the archive's
            // name: c in one.zip holds "cone". Data that ended up in the wrong entry or archive
            // would be noticed.
            handle->write(reinterpret_cast<const uint8_t *>(entry), 1);
            handle->write(reinterpret_cast<const uint8_t *>(name), 3);
            creator.closeCurrentEntry();
        }
        creator.closeArchive();
    }
    for (auto name : {"one.zip", "two.zip"})
    {
        ZipReader reader;
        reader.openArchive(path(name));
        EXPECT_EQ(reader.entryNameList(), (std::vector<std::string>{"c.lz4", "a", "b.lz4"}));
        // Rebuilds the same text from the stored name: the first character of "c.lz4" and three
        // characters of "one.zip" give "cone" again.
        for (auto entry : {"c.lz4", "a", "b.lz4"})
            EXPECT_EQ(read_entry(reader, entry, 10), text_bytes(entry[0] + std::string(name, 3))) << name << entry;
    }
}

// /dev/full takes an open but fails each write with "no space left". The test checks at which step
// the failure comes out and that the message names the path and the reason.
TEST_F(ZipListfile, WriteFailureOnFullDeviceThrows)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    auto data = random_bytes(MiB);
    // Ten bytes fit into the buffers, so the failure shows when the entry is closed. A MiB does
    // not, so the write itself reports it. The code is the same, only the step in front differs.
    for (auto [size, step] : {std::pair{size_t(10), "mz_zip_writer_entry_close: -116"},
                              {MiB, "mz_zip_writer_entry_write: -116"}})
    {
        ZipCreator creator;
        const auto error = error_of([&] {
            creator.createArchive("/dev/full", OverwriteMode::Overwrite);
            creator.createZIPEntry("a", 0)->write(data.data(), size);
            creator.closeCurrentEntry();
            creator.closeArchive();
        });
        EXPECT_THAT(error, ::testing::StartsWith(step));
        EXPECT_EQ(error, std::string(step) + " (/dev/full: No space left on device)");
    }
}

// A file size limit for as long as it lives, with SIGXFSZ ignored so that writes beyond it fail with
// EFBIG.
class ScopedFileSizeLimit
{
  public:
    // Lowers the limit for the whole process, so everything the program writes while this object
    // lives is subject to it. Keep its scope small.
    explicit ScopedFileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // The default action of SIGXFSZ ends the process, so without this the test program would
        // die at the first write beyond the limit instead of seeing an error.
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays, because a process without
        // privileges could not raise it again in the destructor.
        const rlimit limit{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit goes back first and the signal handler second. The other way round, a write
    // between the two could still meet the low limit with the default action in force.
    ~ScopedFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, oldHandler_);
    }

  private:
    rlimit old_{};
    void (*oldHandler_)(int) = SIG_DFL;
};

// A failing write names the archive and the system's reason after the step and its code; a write
// that failed without a reason from the system says what failed.
TEST_F(ZipListfile, WriteFailuresNameTheArchiveAndTheSystemsReason)
{
    const auto data = random_bytes(MiB);
    // Level 0 and random data keep deflate from shrinking the MiB, so the amount that reaches the
    // file is well above each limit used below.
    auto write_deflated = [&](ZipCreator &creator) {
        creator.createZIPEntry("run.vexllst", 0)->write(data.data(), data.size());
    };
    for (const auto &fault : WriteFaults)
    {
        SCOPED_TRACE(fault.name);
        const auto file = path("limited.zip");
        // Declared before the creator, so it is destroyed after it: the creator's destructor may
        // still use the stream that was made from this limit.
        WriteLimit limit(4096, fault.error);
        ZipCreator creator;
        ZipCreatorAccess::createArchive(creator, limited_stream(limit, file), file.string());
        // The expected reason is taken from the system's own message for the error number. A fault
        // with error 0 stands for a failure that the system gave no reason for, and the message
        // then has a text of its own.
        const auto reason = fault.error ? std::error_code(fault.error, std::generic_category()).message()
                                        : std::string("writing the file failed");
        EXPECT_EQ(error_of([&] { write_deflated(creator); }),
                  "mz_zip_writer_entry_write: -116 (" + file.string() + ": " + reason + ")");
    }
    const auto file = path("big.zip");
    ZipCreator creator;
    creator.createArchive(file, OverwriteMode::DontOverwrite);
    // Declared after the creator, so it ends first and the creator's destructor runs with the old
    // limit back in place. 64 KiB are far less than the MiB written, so the write cannot succeed.
    // This time the file is a real one.
    ScopedFileSizeLimit limit(64 * 1024);
    EXPECT_EQ(error_of([&] { write_deflated(creator); }),
              "mz_zip_writer_entry_write: -116 (" + file.string() + ": File too large)");
}

TEST_F(ZipListfile, EveryFailingWriteOrSeekIsReported)
{
    // stdio may take a write that it could not pass on for done, and a failing tell is easily left unchecked
    auto data = random_bytes(300000);
    for (auto call : {Fault::Write, Fault::Seek})
    {
        // Lets the first call of this kind fail, then the second, and so on, each time with a new
        // file. Once n is larger than the number of calls that one archive takes, the fault no
        // longer comes and the loop ends. So each call has failed once, without the test knowing
        // how many there are.
        for (int n = 1;; ++n)
        {
            Fault fault(call, n);
            const int fd = ::open(path("a.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            std::string error;
            {
                // The creator has a scope of its own so that its destructor, which may still write
                // or seek, has run before the descriptor is closed and before the fault is asked
                // whether it came.
                ZipCreator creator;
                error = error_of([&] {
                    ZipCreatorAccess::createArchive(creator, failing_stream(fault, fd), "a.zip");
                    creator.createLZ4Entry("run.vexllst")->write(data.data(), data.size());
                    creator.closeCurrentEntry();
                    creator.createZIPEntry("notes.txt")->write(data.data(), 1000);
                    creator.closeCurrentEntry();
                    creator.closeArchive();
                });
            }
            ::close(fd);
            // No fault came in this run, so it also serves as the counter-check: with the same
            // calls there must be no error, and the entry must read back.
            if (!fault.triggered())
            {
                EXPECT_EQ(error, "");
                EXPECT_EQ(read_entry(path("a.zip"), "run.vexllst.lz4"), data);
                break;
            }
            EXPECT_NE(error, "") << "call kind " << call << ", failing call " << n;
            // Stops the test if the fault keeps being triggered, which would otherwise make the
            // loop endless.
            ASSERT_LT(n, 1000);
        }
    }
}

// The timed flush: a write that reaches an entry a second or more after its last flush (its first
// write starts the clock) puts everything the entry holds into the file, where it reads back as an
// archive cut short; the writes in between wait in the compressor and in the file's buffer. The
// entry's LZ4 frame then holds short blocks, which stock tools read.
TEST_F(ZipListfile, AWriteASecondAfterTheLastFlushPutsTheEntryIntoTheFile)
{
    // Lines of text, which compress well: between two flushes the compressor and the buffers can
    // hold the pieces, and the file's size stays unchanged. Random data would not show the waiting
    // as clearly.
    Bytes data;
    for (int i = 0; data.size() < 70000; ++i)
    {
        const auto line = "run 3 event " + std::to_string(i) + " words " + std::to_string(i % 41) + "\n";
        data.insert(data.end(), line.begin(), line.end());
    }
    // Seven writes of 10000 bytes use 70000 bytes, which is why at least that much text is made
    // above.
    const size_t piece = 10000;
    // when each write comes (ms after the first), and whether the file then holds all that was written
    const std::pair<int, bool> writes[] = {{0, false},    {999, false},  {1000, true}, {1500, false},
                                           {1999, false}, {2000, true},  {2500, false}};
    for (int type : {ZipEntryInfo::LZ4, ZipEntryInfo::ZIP})
    {
        SCOPED_TRACE(type);
        const auto file = path("run" + std::to_string(type) + ".zip");
        ZipCreator creator;
        ManualClock clock;
        clock.attachTo(creator);
        creator.createArchive(file, OverwriteMode::DontOverwrite);
        auto handle = type == ZipEntryInfo::LZ4 ? creator.createLZ4Entry("run.vexllst")
                                                : creator.createZIPEntry("run.vexllst");
        const auto entry = creator.entryInfo().name;
        const auto start = clock.now;
        size_t written = 0;
        // The interval is counted from the last flush, not from the last write. The write at 1000
        // flushes; 1500 and 1999 are 500 and 999 ms after it and wait; 2000 is a full second after
        // it and flushes again; 2500 waits.
        for (const auto &[at, flushed] : writes)
        {
            SCOPED_TRACE(at);
            clock.now = start + std::chrono::milliseconds(at);
            const auto before = fs::file_size(file);
            handle->write(data.data() + written, piece);
            written += piece;
            // After a flush the unfinished file must give exactly the bytes handed in so far,
            // including the piece just written. Without one the file must not have grown at all.
            if (flushed)
                EXPECT_EQ(readable_now(file, entry), Bytes(data.begin(), data.begin() + written));
            else
                EXPECT_EQ(fs::file_size(file), before);
        }
        creator.closeCurrentEntry();
        creator.closeArchive();
        // The text may run a little past 70000 bytes, as it is made of whole lines, so it is cut
        // to what was written.
        const Bytes all(data.begin(), data.begin() + written);
        EXPECT_EQ(read_entry(file, entry), all);

        // Without the tools just the outside checks are left out. The checks above have already
        // run for this type, and the loop goes on to the next.
        if (!have_tools({"unzip", "python3", "lz4"}))
            continue;
        const auto unzip = run("unzip -tq " + quoted(file));
        EXPECT_EQ(unzip.status, 0) << unzip.output;
        const auto python = run("python3 " + ZipCheck + " test " + quoted(file));
        EXPECT_EQ(python.status, 0) << python.output;
        const auto out = path("extracted.bin");
        // For an LZ4 entry unzip gives the frame as it is stored, so its output has to pass
        // through lz4. A deflated entry comes out of unzip as plain data.
        const auto decoder = type == ZipEntryInfo::LZ4 ? " | lz4 -dc > " : " > ";
        const auto extracted = run("unzip -p " + quoted(file) + " " + entry + decoder + quoted(out));
        ASSERT_EQ(extracted.status, 0) << extracted.output;
        EXPECT_EQ(read_file(out), all);
    }
}

// --- outside checks ------------------------------------------------------------------------------

TEST_F(ZipListfile, ArchivesPassUnzipPythonAndLz4)
{
    REQUIRE_TOOLS("unzip", "python3", "lz4");
    // More than one 4 MiB block: 6 MiB + 5 bytes make a full block and one of 2 MiB + 5 bytes, so
    // the outside decoder also has to go from one block to the next.
    auto listfile = random_bytes(6 * MiB + 5);
    auto deflated = text_bytes(std::string(200000, 'x') + "end");
    auto notes = text_bytes("run notes\n");
    auto zip = path("run.zip");
    // The times taken before and after writing enclose the modification times that the entries can
    // have.
    auto before = std::time(nullptr);
    write_archive(zip, {{"run.vexllst", ZipEntryInfo::LZ4, listfile},
                        {"other.vexllst", ZipEntryInfo::ZIP, deflated},
                        {"notes.txt", ZipEntryInfo::ZIP, notes, 6}});
    auto after = std::time(nullptr);

    EXPECT_TRUE(stock_tools_accept(zip));
    auto unzip = run("unzip -tq " + quoted(zip));
    EXPECT_EQ(unzip.status, 0) << unzip.output;

    auto python = run("python3 " + ZipCheck + " test " + quoted(zip));
    ASSERT_EQ(python.status, 0) << python.output;
    std::istringstream lines(python.output);
    // A size of 0 means that the size is not checked: Python sees the length of the LZ4 frame,
    // which this test does not work out. The method is 0 for the LZ4 entry because ZIP merely
    // stores the finished frame.
    for (auto [name, method, size] : {std::tuple{"run.vexllst.lz4", 0, size_t(0)},
                                      std::tuple{"other.vexllst", 8, deflated.size()},
                                      std::tuple{"notes.txt", 8, notes.size()}})
    {
        std::string entry, attributes;
        int compressType, system, version;
        uint64_t fileSize, compressSize, offset;
        std::time_t modified;
        // The fields are separated by blanks and must be read in the order in which the script
        // prints them. compressSize and offset are read just to get to the modification time.
        lines >> entry >> compressType >> system >> version >> attributes >> fileSize >> compressSize >> offset >>
            modified;
        EXPECT_EQ(entry, name);
        EXPECT_EQ(compressType, method);
        EXPECT_EQ(system, 10);
        EXPECT_EQ(version, 45);
        EXPECT_EQ(attributes, "0x1a48000");
        EXPECT_GE(modified, before - 2) << "DOS times count in steps of 2 s";
        EXPECT_LE(modified, after);
        if (size)
        {
            EXPECT_EQ(fileSize, size);
        }
    }

    auto out = path("extracted.bin");
    // The status of a pipeline is that of its last command, so it tells whether lz4 was content.
    // The comparison of the extracted file covers what unzip passed on.
    auto lz4 = run("unzip -p " + quoted(zip) + " run.vexllst.lz4 | lz4 -dc > " + quoted(out));
    ASSERT_EQ(lz4.status, 0) << lz4.output;
    EXPECT_EQ(read_file(out), listfile);
}

TEST_F(ZipListfile, ReadsArchivesOfZipAndPython)
{
    REQUIRE_TOOLS("zip", "python3", "lz4");
    // Incompressible bytes followed by 3 MiB of one letter: the frames and the deflated streams
    // then contain both kinds of data, and the whole is larger than a 4 MiB block.
    auto data = random_bytes(5 * MiB + 17);
    data.insert(data.end(), 3 * MiB, 'z');   // something to compress, too
    write_file(path("r.bin"), data);

    // LZ4 frames as the lz4 tool writes them, stored by zip
    const std::vector<std::pair<std::string, std::string>> frames = {
        {"b4", "-B4"}, {"b5", "-B5"}, {"b6", "-B6"}, {"b7", "-B7"},
        {"linked", "-B7 -BD"}, {"blockcrc", "-B6 -BX --no-frame-crc"},
    };
    std::string names;
    // The flags vary the block size from 64 KiB (-B4) to 4 MiB (-B7), link the blocks (-BD) or add
    // block checksums (-BX), so the reader meets more forms of a frame than the 4 MiB blocks of
    // its own writer.
    for (const auto &[name, flags] : frames)
    {
        ASSERT_EQ(run("lz4 -q -f " + flags + " " + quoted(path("r.bin")) + " " + quoted(path(name + ".vexllst.lz4")))
                      .status,
                  0);
        names += " " + name + ".vexllst.lz4";
    }
    // zip runs inside the directory so that the entries get plain file names without folders. -0
    // stores the frames unchanged, as the creator does with its own.
    ASSERT_EQ(run("cd " + quoted(dir_) + " && zip -0 -q frames.zip" + names).status, 0);
    ASSERT_EQ(run("cd " + quoted(dir_) + " && zip -9 -q infozip.zip r.bin").status, 0);
    for (auto mode : {"stored", "deflated", "deflated-stream"})
        ASSERT_EQ(run("python3 " + ZipCheck + " write " + quoted(path(std::string(mode) + ".zip")) + " " + mode +
                      " run.vexllst " + quoted(path("r.bin")))
                      .status,
                  0);

    ZipReader reader;
    reader.openArchive(path("frames.zip"));
    // Pieces of 3 MiB are larger than the blocks of some frames and smaller than those of others,
    // so a read has to join several blocks or split one.
    for (const auto &frame : frames)
        EXPECT_EQ(read_entry(reader, frame.first + ".vexllst.lz4", 3 * MiB), data) << frame.first;
    reader.closeArchive();

    EXPECT_EQ(read_entry(path("infozip.zip"), "r.bin"), data);
    for (auto mode : {"stored", "deflated", "deflated-stream"})
        EXPECT_EQ(read_entry(path(std::string(mode) + ".zip"), "run.vexllst"), data) << mode;
}

// --- ZipReader -----------------------------------------------------------------------------------

TEST_F(ZipListfile, FirstListfileEntryNameSearchesLikeTheRegex)
{
    // Eight characters short of 65535, the longest name a ZIP header can hold, so that adding
    // .vexllst, which has eight, gives a name of just that length.
    const std::string longName(65535 - 8, 'n');
    // The rows fix the search: .vexllst may stand anywhere in the name, in lower case, with at
    // least one character before it that is not a line break. So a.vexllst.old counts, while
    // .vexllst alone and a newline before it do not. The first match in directory order wins, and
    // no match gives an empty string.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"readme.txt", "run.vexllst.lz4", "other.vexllst"}, "run.vexllst.lz4"},
        {{"a.vexllst.old"}, "a.vexllst.old"},
        {{".vexllst", "\n.vexllst", "x.VEXLLST", "x.vexlls"}, ""},
        {{"\r.vexllst", ".vexllst.vexllst"}, ".vexllst.vexllst"},
        {{longName + "xxxxxxxx", longName + ".vexllst"}, longName + ".vexllst"},
        {{}, ""},
    };
    for (const auto &[names, expected] : cases)
    {
        std::vector<std::pair<std::string, Bytes>> entries;
        for (const auto &name : names)
            entries.emplace_back(name, Bytes{});
        write_stored_archive(path("n.zip"), entries);
        ZipReader reader;
        reader.openArchive(path("n.zip"));
        EXPECT_EQ(reader.entryNameList(), names);
        EXPECT_EQ(reader.firstListfileEntryName(), expected);
    }
}

// Entries are found by name through an index of the directory made once per archive: every name finds
// its own entry in any order, the first of two entries of one name is the one opened, a missing name is
// the error it always was, and the next archive opened gets an index of its own. The same holds for an
// archive cut short, read from its local headers.
TEST_F(ZipListfile, EntriesAreFoundByNameAsTheDirectoryListsThem)
{
    std::vector<std::pair<std::string, Bytes>> entries;
    for (int i = 0; i < 2000; ++i)
        entries.emplace_back(fmt::format("e{}", i), text_bytes(fmt::format("data of e{}", i)));
    // A second entry with a name already used. Its text has 13 bytes and that of the first e7 has
    // 10, so the size checked below also tells which of them was opened.
    entries.emplace_back("e7", text_bytes("the second e7"));
    write_stored_archive(path("many.zip"), entries);
    write_stored_archive(path("other.zip"), {{"e7", text_bytes("e7 of the other archive")}});
    const auto whole = read_file(path("many.zip"));
    // An end record without a comment is the last 22 bytes of the file, and the offset of the
    // directory stands 16 bytes into it. Cutting the file there keeps all entries whole and takes
    // away just the directory.
    const size_t directory = load_u32(whole, whole.size() - 22 + 16);
    write_file(path("cut.zip"), Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(directory)));

    for (const auto *archive : {"many.zip", "cut.zip"})
    {
        SCOPED_TRACE(archive);
        ZipReader reader;
        // the entry's first 64 bytes: an entry of an archive cut short reports the cut after its end
        auto start_of = [&](const std::string &name) {
            Bytes start(64);
            // The buffer is shortened to what the read returned, so that it can be compared with
            // the short text directly.
            start.resize(reader.openEntry(name)->read(start.data(), start.size()));
            reader.closeCurrentEntry();
            return start;
        };
        reader.openArchive(path(archive));
        // The entries are opened from last to first, against their order in the archive, so a
        // lookup that could only go forward would fail.
        for (int i = 1999; i >= 0; --i)
            EXPECT_EQ(start_of(fmt::format("e{}", i)), text_bytes(fmt::format("data of e{}", i)));
        EXPECT_EQ(start_of("e7"), text_bytes("data of e7"));
        EXPECT_EQ(reader.entryInfo().uncompressedSize, 10u);
        EXPECT_EQ(error_of([&] { reader.openEntry("e2000"); }),
                  fmt::format("mz_zip_reader_locate_entry: -100 ({}: no entry named e2000)", path(archive).string()));
        reader.closeArchive();

        // The same reader goes on to another archive. e7 must now give that archive's text, and
        // e8, which the first one had, must be missing: an index kept from before would break
        // both.
        reader.openArchive(path("other.zip"));
        EXPECT_EQ(start_of("e7"), text_bytes("e7 of the other archive"));
        EXPECT_EQ(error_of([&] { reader.openEntry("e8"); }),
                  fmt::format("mz_zip_reader_locate_entry: -100 ({}: no entry named e8)", path("other.zip").string()));
    }
}

TEST_F(ZipListfile, OnlyNamesEndingInLz4AreDecompressed)
{
    auto data = random_bytes(70000);
    // Makes a frame with the creator and takes it out of the archive as raw bytes, so that the
    // same bytes can be stored under names of different kinds.
    auto frame = [&] {
        ZipCreator creator;
        creator.createArchive(path("f.zip"), OverwriteMode::Overwrite);
        creator.createLZ4Entry("f")->write(data.data(), data.size());
        creator.closeCurrentEntry();
        creator.closeArchive();
        return raw_entry(path("f.zip"), "f.lz4");
    }();
    write_stored_archive(path("a.zip"), {{"x.lz4", frame}, {".lz4", frame}, {"lz4", frame}, {"X.LZ4", frame}});
    ZipReader reader;
    reader.openArchive(path("a.zip"));
    // The expected content is given by address: data where the name makes the reader decompress,
    // frame where the bytes must come out as stored. The suffix needs its dot and lower case, and
    // a name that is nothing but .lz4 has it.
    for (auto [name, expected] : {std::pair{"x.lz4", &data}, {".lz4", &data}, {"lz4", &frame}, {"X.LZ4", &frame}})
    {
        EXPECT_EQ(read_entry(reader, name, 4096), *expected) << name;
        EXPECT_EQ(reader.entryInfo().type, expected == &data ? ZipEntryInfo::LZ4 : ZipEntryInfo::ZIP);
    }
}

TEST_F(ZipListfile, EntriesReadBackWhateverThePieceSize)
{
    auto data = random_bytes(9 * MiB + 123);
    // From 2 to 5 MiB the data is one repeated byte. That range crosses the block border at 4 MiB,
    // so the first two blocks are compressed in part, and the last, beyond 8 MiB, is pure noise.
    std::fill(data.begin() + 2 * MiB, data.begin() + 5 * MiB, 0x5A);
    write_archive(path("a.zip"), {{"run.vexllst", ZipEntryInfo::LZ4, data}, {"run.vexllst", ZipEntryInfo::ZIP, data}});

    ZipReader reader;
    reader.openArchive(path("a.zip"));
    for (auto name : {"run.vexllst.lz4", "run.vexllst"})
    {
        // From single bytes, which make one block last over millions of reads, to 5 MiB, which
        // needs more than one block for a read.
        for (size_t piece : {size_t(1), size_t(4), size_t(4093), MiB, 3 * MiB, 5 * MiB})
        {
            auto *handle = reader.openEntry(name);
            bool lz4 = reader.entryInfo().type == ZipEntryInfo::LZ4;
            // One piece more than the data, so that a read of full size still fits behind the last
            // byte, also the one that finds the end and returns 0.
            Bytes out(data.size() + piece);
            size_t used = 0;
            for (size_t n; (n = handle->read(out.data() + used, piece)) > 0; used += n)
            {
                // Only LZ4 entries promise full reads. Entries read directly may return less than
                // asked for, so callers have to go on until they get 0.
                if (lz4 && used + n < data.size())
                {
                    ASSERT_EQ(n, piece) << "LZ4 reads fill the buffer until the end";
                }
            }
            reader.closeCurrentEntry();
            out.resize(used);
            // Compared as a truth value, because a failing EXPECT_EQ would print 9 MiB of bytes.
            EXPECT_TRUE(out == data) << name << " in pieces of " << piece;
        }
    }
}

TEST_F(ZipListfile, SeekReopensAndSkips)
{
    auto data = random_bytes(3 * MiB + 1);
    write_archive(path("a.zip"), {{"run.vexllst", ZipEntryInfo::LZ4, data}, {"run.vexllst", ZipEntryInfo::ZIP, data}});
    ZipReader reader;
    reader.openArchive(path("a.zip"));
    for (auto name : {"run.vexllst.lz4", "run.vexllst"})
    {
        auto *handle = reader.openEntry(name);
        uint8_t buf[4];
        // seek() gives the position reached, and the following read has to start exactly there:
        // bytes 8 to 11.
        EXPECT_EQ(handle->seek(8), 8u);
        ASSERT_EQ(handle->read(buf, 4), 4u);
        EXPECT_EQ(Bytes(buf, buf + 4), Bytes(data.begin() + 8, data.begin() + 12));

        // Going back is possible too, although the data is a stream: the entry starts over from
        // its beginning.
        EXPECT_EQ(handle->seek(0), 0u);
        ASSERT_EQ(handle->read(buf, 4), 4u);
        EXPECT_EQ(Bytes(buf, buf + 4), Bytes(data.begin(), data.begin() + 4));

        // A target behind the end is no error. The entry is read to its end, the true size comes
        // back, and the next read returns 0.
        EXPECT_EQ(handle->seek(data.size() + 100), data.size());
        EXPECT_EQ(handle->read(buf, 4), 0u);
        reader.closeCurrentEntry();
    }
}

TEST_F(ZipListfile, EntryInfoComesFromTheDirectory)
{
    auto data = random_bytes(2 * MiB);
    write_archive(path("a.zip"), {{"l", ZipEntryInfo::LZ4, data}, {"z", ZipEntryInfo::ZIP, Bytes(MiB, 0)}});
    ZipReader reader;
    reader.openArchive(path("a.zip"));
    EXPECT_NE(reader.getRawReaderHandle(), nullptr);

    reader.openEntry("l.lz4");
    EXPECT_EQ(reader.currentEntryName(), "l.lz4");
    EXPECT_TRUE(reader.entryInfo().isOpen);
    // The LZ4 frame is stored, so the directory gives the same size twice, and both are the size
    // of the frame. It is larger than the data, which cannot be compressed. Do not take
    // uncompressedSize for the size of the decompressed listfile.
    EXPECT_EQ(reader.entryInfo().compressedSize, reader.entryInfo().uncompressedSize);
    EXPECT_GT(reader.entryInfo().compressedSize, data.size());
    reader.closeCurrentEntry();

    reader.openEntry("z");
    EXPECT_EQ(reader.entryInfo().uncompressedSize, MiB);
    // A MiB of zeros deflates to less than a hundredth, which shows that the two sizes are not
    // mixed up.
    EXPECT_LT(reader.entryInfo().compressedSize, MiB / 100);
    uint8_t buf[100];
    reader.currentEntry()->read(buf, sizeof(buf));
    EXPECT_NO_THROW(reader.closeCurrentEntry()) << "closing before the end is fine";
    EXPECT_FALSE(reader.entryInfo().isOpen);

    reader.closeArchive();
    EXPECT_EQ(reader.getRawReaderHandle(), nullptr);
    EXPECT_TRUE(reader.entryNameList().empty());
}

TEST_F(ZipListfile, MovedReaderKeepsReadingTheOpenEntry)
{
    auto data = random_bytes(2 * MiB + 9);
    write_archive(path("a.zip"), {{"a", ZipEntryInfo::LZ4, data}});
    ZipReader first;
    first.openArchive(path("a.zip"));
    // This pointer is used across two moves of the reader. It must stay valid, since a caller may
    // hold one while the reader changes its owner.
    auto *handle = first.openEntry("a.lz4");
    Bytes out(data.size());
    ASSERT_EQ(handle->read(out.data(), MiB), MiB);

    // The move comes after 1 MiB, in the middle of a block, so the state of the decompressor has
    // to move along with the file.
    ZipReader second(std::move(first));
    EXPECT_EQ(second.currentEntry(), handle) << "the handle belongs to the state";
    ASSERT_EQ(second.currentEntry()->read(out.data() + MiB, MiB), MiB);

    ZipReader third;
    third = std::move(second);
    // 2 MiB of the 2 MiB + 9 bytes have been read through the earlier owners, so 9 remain for the
    // last read.
    ASSERT_EQ(handle->read(out.data() + 2 * MiB, MiB), 9u);
    EXPECT_EQ(out, data);
    EXPECT_EQ(third.currentEntryName(), "a.lz4");
}

TEST_F(ZipListfile, BrokenArchivesGiveClearErrors)
{
    write_archive(path("good.zip"), {{"run.vexllst", ZipEntryInfo::LZ4, random_bytes(100000)}});
    auto good = read_file(path("good.zip"));
    // A local header has 30 fixed bytes, followed here by the 15 of run.vexllst.lz4, so a file of
    // 40 bytes ends inside the name.
    write_file(path("header.zip"), Bytes(good.begin(), good.begin() + 40));
    write_file(path("zero.zip"), {});
    write_file(path("text.zip"), text_bytes("this is not an archive"));
    fs::create_directory(path("folder.zip"));

    const std::pair<std::string, std::string> cases[] = {
        {"missing.zip", "mz_stream_os_open: -111 ({}: no such file)"},
        {"nowhere/run.zip", "mz_stream_os_open: -111 ({}: no such folder)"},
        {"folder.zip", "mz_zip_reader_open: -109 ({}: is a directory)"},
        {"header.zip", "mz_zip_reader_open: -103 ({}: the archive is cut short inside the header of its first entry)"},
        {"zero.zip", "mz_zip_reader_open: -103 ({}: the file is empty)"},
        {"text.zip", "mz_zip_reader_open: -103 ({}: not a ZIP archive)"},
    };
    for (const auto &[name, expected] : cases)
    {
        ZipReader reader;
        const auto file = path(name).string();
        // The texts hold {} for the path. They come from a table at run time, so fmt needs
        // fmt::runtime to accept them as format strings.
        EXPECT_EQ(error_of([&] { reader.openArchive(file); }), fmt::format(fmt::runtime(expected), file)) << name;
        // the reader is usable again after the failure
        reader.openArchive(path("good.zip"));
        EXPECT_EQ(reader.firstListfileEntryName(), "run.vexllst.lz4");
    }

    ZipReader reader;
    reader.openArchive(path("good.zip"));
    // Names must match completely and in case: the name without .lz4 is not found either, although
    // that is the one the creator was given.
    for (auto name : {"missing", "RUN.VEXLLST.LZ4", "run.vexllst"})
        EXPECT_EQ(error_of([&] { reader.openEntry(name); }),
                  fmt::format("mz_zip_reader_locate_entry: -100 ({}: no entry named {})", path("good.zip").string(), name))
            << name;
    reader.closeArchive();

    // An archive without entries is valid, unlike the empty file above: it opens, and just the
    // search for an entry fails.
    ZipCreator empty;
    empty.createArchive(path("empty.zip"), OverwriteMode::DontOverwrite);
    empty.closeArchive();
    reader.openArchive(path("empty.zip"));
    EXPECT_TRUE(reader.entryNameList().empty());
    EXPECT_EQ(reader.firstListfileEntryName(), "");
    EXPECT_THAT(error_of([&] { reader.openEntry("run.vexllst.lz4"); }),
                ::testing::StartsWith("mz_zip_reader_locate_entry: -100 ("));
}

// An archive cut short (no central directory) is read from its local headers up to the cut, and then the
// cut is reported. Three LZ4 blocks of incompressible data, which LZ4 stores as they are and hands out as
// they come (compressed blocks come whole or not at all: see the replay tests).
TEST_F(ZipListfile, CutArchivesAreReadUpToTheCut)
{
    const auto data = random_bytes(9 * MiB + 123);
    write_archive(path("a.zip"), {{"run.vexllst", ZipEntryInfo::LZ4, data}});
    const auto closed = read_file(path("a.zip"));
    const auto open = with_first_entry_open(closed);
    const size_t start = first_entry_data(closed);
    // The offsets at which the blocks end, counted in the archive. 9 MiB + 123 bytes make blocks
    // of 4 MiB, 4 MiB and 1 MiB + 123 bytes, and the fourth offset is the end of the frame's end
    // mark, where the entry's data ends.
    const auto ends = lz4_block_ends(closed, start);
    ASSERT_EQ(ends.size(), 4u);
    const size_t entryEnd = ends.back();
    const std::string entry = "run.vexllst.lz4";
    // The position in the message counts the stored bytes from the start of the entry's data, not
    // from the start of the file and not in decompressed bytes. A cut at start + 3 is reported as
    // 3.
    auto inside = [&](size_t cutData) {
        return fmt::format("the archive is cut short inside entry {}, {} bytes into its data", entry, cutData);
    };
    const std::string whole = "the archive is cut short (its central directory is missing); entry " + entry + " is whole";
    auto stored_before = [&](size_t cut) { return lz4_decoded_before(closed, start, data.size(), cut); };

    // The entry was still open at a cut inside it (its local header without sizes), or it was closed
    // (the sizes tell where it ends).
    const struct
    {
        const char *where;
        // References to the two archives made above, which outlive the table, so ten and more
        // cases do not copy 9 MiB each.
        const Bytes &archive;
        size_t cut;
        std::string problem;
    } cases[] = {
        {"in the frame header", open, start + 3, inside(3)},
        {"in the first block's size", open, start + 9, inside(9)},
        {"before the first block's end", open, ends[0] - 1, inside(ends[0] - 1 - start)},
        {"at the first block's end", open, ends[0], inside(ends[0] - start)},
        {"in the third block", open, ends[1] + 1000, inside(ends[1] + 1000 - start)},
        {"in the third block of a closed entry", closed, ends[1] + 1000, inside(ends[1] + 1000 - start)},
        {"in the end mark", open, entryEnd - 2, inside(entryEnd - 2 - start)},
        {"at the end of the entry's data", open, entryEnd, inside(entryEnd - start)},
        {"at the end of the closed entry's data", closed, entryEnd, whole},
        {"in the central directory", closed, entryEnd + 30, whole},
        {"in the end record", closed, closed.size() - 1, whole},
    };
    // Checks the helper itself: with a cut at the end of the data it must count everything as
    // readable, otherwise the sizes expected below would mean nothing.
    ASSERT_EQ(stored_before(entryEnd), data.size());
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.where);
        write_file(path("cut.zip"), Bytes(c.archive.begin(), c.archive.begin() + static_cast<std::ptrdiff_t>(c.cut)));
        std::ostringstream log;
        auto logger = tarvolk::vexl::get_logger("ZipReader");
        // The warning is caught by a sink that writes into this round's stream. It must be taken
        // out again before the stream goes, because the logger lives on and the sink refers to the
        // stream.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(log);
        sink->set_pattern("%l %v");
        logger->sinks().push_back(sink);
        ZipReader reader;
        reader.openArchive(path("cut.zip"));
        logger->sinks().pop_back();
        EXPECT_THAT(log.str(), ::testing::HasSubstr("warning " + path("cut.zip").string() + ": reading a cut archive"));
        ASSERT_EQ(reader.entryNameList(), std::vector<std::string>{entry});

        Bytes out;
        const auto error = error_of([&] {
            auto *handle = reader.openEntry(entry);
            Bytes buf(16 * MiB);   // larger than what comes before the cut: it comes in one read
            for (size_t n; (n = handle->read(buf.data(), buf.size())) > 0;)
                out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        });
        // The bytes before the cut must all arrive before the error does, even though one read
        // asks for more than there is.
        EXPECT_EQ(out.size(), stored_before(c.cut));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
        // An entry that is whole also ends in an error, with a text that says so: a caller must
        // not take a normal end for a sign that the archive is complete.
        EXPECT_EQ(error, fmt::format("mz_zip_reader_entry_read: -103 ({}, entry {}: {})", path("cut.zip").string(),
                                     entry, c.problem));
        EXPECT_NO_THROW(reader.closeCurrentEntry());
    }
}

// Reads the entry in pieces until a read throws or returns 0; returns the bytes and the error text.
std::pair<Bytes, std::string> read_to_error(ZipReader &reader, const std::string &name, size_t piece)
{
    // Bytes are collected outside the part that may throw, so what came before the error is kept
    // and returned with it.
    Bytes out;
    const auto error = error_of([&] {
        auto *handle = reader.openEntry(name);
        Bytes buf(piece);
        for (size_t n; (n = handle->read(buf.data(), buf.size())) > 0;)
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    });
    // Closing after a failed read must work without throwing, as an exception here would leave the
    // function and lose the result.
    reader.closeCurrentEntry();
    return {out, error};
}

// Stored and deflated entries of a cut archive: the entry before the cut is whole and checked against
// its CRC, the one at the cut gives what reached the file.
TEST_F(ZipListfile, CutArchivesGiveTheStoredAndDeflatedBytesBeforeTheCut)
{
    const auto data = random_bytes(3 * MiB);
    // The ZIP method numbers: 0 for stored entries and 8 for deflated ones.
    for (int method : {0, 8})
    {
        SCOPED_TRACE(method);
        if (method == 0)
            write_stored_archive(path("a.zip"), {{"first", data}, {"second.vexllst", data}});
        else
            write_archive(path("a.zip"), {{"first", ZipEntryInfo::ZIP, data, 1}, {"second.vexllst", ZipEntryInfo::ZIP, data, 1}});
        const auto archive = read_file(path("a.zip"));
        const std::string second = "second.vexllst";
        // The first place where the name occurs is its local header. Behind the name come 20 bytes
        // of ZIP64 field, 4 of header and 16 of sizes, and then the data starts.
        const size_t secondData =
            static_cast<size_t>(std::search(archive.begin(), archive.end(), second.begin(), second.end()) - archive.begin()) +
            second.size() + 20;
        const size_t cut = secondData + 100000;
        write_file(path("cut.zip"), Bytes(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(cut)));

        ZipReader reader;
        reader.openArchive(path("cut.zip"));
        EXPECT_EQ(reader.entryNameList(), (std::vector<std::string>{"first", second}));
        EXPECT_EQ(reader.firstListfileEntryName(), second);

        const auto [first, firstError] = read_to_error(reader, "first", 64 * 1024);
        EXPECT_TRUE(first == data) << "the whole entry before the cut";
        // Just the end of the message is compared: the step, the code and the path stand before
        // it.
        EXPECT_THAT(firstError, ::testing::EndsWith("entry first: the archive is cut short (its central directory is "
                                                    "missing); entry first is whole)"));

        const auto [cutEntry, cutError] = read_to_error(reader, second, 4096);
        EXPECT_THAT(cutError, ::testing::EndsWith(fmt::format("entry {0}: the archive is cut short inside entry {0}, "
                                                              "100000 bytes into its data)",
                                                              second)));
        // Stored bytes come out one for one, so all 100000 before the cut must arrive. For deflate
        // the exact number depends on how far the last part can be inflated; the random data
        // hardly shrinks, so more than half is a bound that holds with room to spare.
        if (method == 0)
            EXPECT_EQ(cutEntry.size(), 100000u);
        else
            EXPECT_GT(cutEntry.size(), 50000u) << "deflate hands out what it has inflated";
        EXPECT_TRUE(std::equal(cutEntry.begin(), cutEntry.end(), data.begin()));
    }
}

// A cut archive cannot be copied entry by entry: the archive update refuses it and leaves it as it is.
TEST_F(ZipListfile, CutArchivesRefuseRawCopies)
{
    write_stored_archive(path("a.zip"), {{"run.vexllst", random_bytes(1000)}});
    auto archive = read_file(path("a.zip"));
    // Takes away the end record of 22 bytes and the last 8 bytes of the directory before it, so
    // the entry's data is whole and just the directory is unusable.
    archive.resize(archive.size() - 30);
    write_file(path("a.zip"), archive);
    ZipReader reader;
    reader.openArchive(path("a.zip"));
    // The raw handle is a void pointer to the backend's Reader. The archive update works on this
    // level, so the refusal is tested there and not through ZipReader.
    auto &raw = *static_cast<zip_backend::Reader *>(reader.getRawReaderHandle());
    zip_backend::RawEntry entry;
    EXPECT_EQ(raw.rawEntryInfo(0, entry), zip_backend::FormatError);
    EXPECT_EQ(raw.openRawEntry(0), zip_backend::FormatError);
    EXPECT_EQ(raw.problem(zip_backend::FormatError), "the archive is cut short: its entries cannot be copied");
}

TEST_F(ZipListfile, TrailingBytesThatLookLikeAnEndRecordAreNotTrusted)
{
    const auto data = random_bytes(5000);
    write_stored_archive(path("t.zip"), {{"run.vexllst", data}});
    // An end record behind the real one, whose directory of almost 2 GiB would lie past the file's end.
    auto bytes = read_file(path("t.zip"));
    const uint8_t fake[22] = {'P', 'K', 5, 6, 0, 0, 0, 0, 1, 0, 1, 0, 0xF0, 0xFF, 0xFF, 0x7F, 0x10, 0, 0, 0, 0, 0};
    bytes.insert(bytes.end(), fake, fake + sizeof(fake));
    write_file(path("t.zip"), bytes);

    // The reader has to pass over the last record in the file, whose directory cannot be there,
    // and find the real one before it.
    ZipReader reader;
    reader.openArchive(path("t.zip"));
    EXPECT_EQ(reader.entryNameList(), std::vector<std::string>{"run.vexllst"});
    EXPECT_TRUE(read_entry(reader, "run.vexllst", 4096) == data);
}

TEST_F(ZipListfile, DamagedLZ4FramesGiveClearErrors)
{
    auto data = random_bytes(300000);
    auto frame = [&] {
        write_archive(path("f.zip"), {{"f", ZipEntryInfo::LZ4, data}});
        return raw_entry(path("f.zip"), "f.lz4");
    }();
    const Bytes header(frame.begin(), frame.begin() + 7);
    // Takes the bytes by value, so each case patches its own copy and the good frame stays as it
    // is for the others.
    auto with = [](Bytes bytes, size_t at, std::initializer_list<uint8_t> patch) {
        std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return bytes;
    };
    Bytes blockId3 = header;
    blockId3[5] = 0x30;   // lz4 refuses the block size before it looks at the header checksum
    // The header is intact here, so the frame is accepted when the entry is opened and the failure
    // comes from decoding the block.
    Bytes garbageBlock = header;
    for (uint8_t b : {0x10, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00})
        garbageBlock.push_back(b);

    const auto where = " (" + path("d.zip").string() + ", entry d.vexllst.lz4: ";
    const auto badHeader = where + "the LZ4 frame header is damaged)";
    const auto badBlock = where + "an LZ4 block is damaged)";
    // LZ4F returns its errors as negative numbers in a size_t. The header step prints them
    // unsigned, so 18446744073709551603 is 2^64 - 13, and the decompression step prints them
    // signed, as -16 or -2. The last two cases have no LZ4F error: the reader itself notices that
    // the data ran out before the frame was finished.
    const std::vector<std::tuple<std::string, Bytes, std::string>> cases = {
        {"empty", {}, "ZipReader::openEntry: not enough data to initialise LZ4 decompression"},
        {"text", text_bytes("just some text"), "LZ4F_getFrameInfo: 18446744073709551603" + badHeader},
        {"short header", Bytes(frame.begin(), frame.begin() + 5), "LZ4F_getFrameInfo: 18446744073709551604" + badHeader},
        {"block size id 3", blockId3, "LZ4F_getFrameInfo: 18446744073709551614" + badHeader},
        {"garbage block", garbageBlock, "LZ4F_decompress: -16" + badBlock},
        {"block size too large", with(frame, 7, {0xFF, 0xFF, 0xFF, 0x7F}), "LZ4F_decompress: -2" + badBlock},
        {"no end mark", Bytes(frame.begin(), frame.end() - 4),
         "ZipReader::readCurrentEntry: the LZ4 frame ends before its end mark"},
        {"cut in a block", Bytes(frame.begin(), frame.begin() + 70000),
         "ZipReader::readCurrentEntry: the LZ4 frame ends before its end mark"},
    };
    for (const auto &[what, bytes, expected] : cases)
    {
        // The frame is put into a sound archive with matching sizes and CRC, so whatever fails is
        // the LZ4 layer and not the ZIP one.
        write_stored_archive(path("d.zip"), {{"d.vexllst.lz4", bytes}});
        ZipReader reader;
        reader.openArchive(path("d.zip"));
        EXPECT_EQ(error_of([&] { read_entry(reader, "d.vexllst.lz4", MiB); }), expected) << what;
    }
}

// Text of numbers, as listfiles hold them: LZ4 compresses its blocks to about a third.
Bytes compressible_bytes(size_t size)
{
    std::string text;
    // A fixed start value makes the text the same in each run. The multiplication wraps around at
    // 2^64, which is well defined for unsigned numbers, and the top four bits give amplitudes from
    // 200 to 215.
    uint64_t x = 7;
    for (size_t i = 0; text.size() < size; ++i)
    {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        text += fmt::format("event {} channel {} amplitude {}\n", i, i % 32, 200 + (x >> 60));
    }
    // The loop stops after the line that reaches the size. Cutting here gives exactly the size
    // asked for, perhaps in the middle of a line.
    text.resize(size);
    return text_bytes(text);
}

// What reading the entry in pieces of the given size delivered before the error, and the error.
std::pair<size_t, std::string> read_until_error(ReadHandle &handle, const Bytes &data, size_t piece)
{
    Bytes out(piece);
    size_t delivered = 0;
    const auto error = error_of([&] {
        // The throw comes from the loop's condition, so delivered still holds the sum of the
        // successful reads. Each piece is compared at once, at its place in the data, so a failure
        // names the bytes concerned.
        for (size_t n; (n = handle.read(out.data(), out.size())) > 0; delivered += n)
            EXPECT_TRUE(delivered + n <= data.size() &&
                        std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n),
                                   data.begin() + static_cast<std::ptrdiff_t>(delivered)))
                << "bytes " << delivered << " to " << delivered + n;
    });
    return {delivered, error};
}

// A read that meets a damaged block header or end mark, or a CRC mismatch, returns every byte decoded
// before it, whatever the sizes of the reads: the error comes with the next read and every one after it,
// until the entry is opened again. A block that the frame library decodes into its own buffer (a
// compressed block larger than the read) is handed out over several reads, the last of which must not
// take in the damaged header after it; incompressible blocks are copied straight to the reader and hide
// that, as do reads of 4 MiB and more.
TEST_F(ZipListfile, BytesDecodedBeforeAnErrorComeFirst)
{
    const auto noise = random_bytes(9 * MiB);
    const auto text = compressible_bytes(9 * MiB);
    const auto oneBlock = compressible_bytes(3 * MiB);
    const struct
    {
        const char *what;
        const Bytes &data;
        // Counts the block headers from 0. For 9 MiB there are blocks 0, 1 and 2, so 3 means the
        // end mark, which stands where a fourth header would.
        size_t header;   // of the damaged block header; the block count for the end mark
        // The blocks before the damaged header hold 4 MiB each: header 2 leaves 8 MiB, header 1
        // leaves 4 MiB, and a damaged end mark leaves everything.
        size_t delivered;
    } damages[] = {
        {"third block header, incompressible blocks", noise, 2, 8 * MiB},
        {"second block header, compressed blocks", text, 1, 4 * MiB},
        {"end mark after three compressed blocks", text, 3, text.size()},
        {"end mark of a single compressed block", oneBlock, 1, oneBlock.size()},
    };
    // The first three sizes are below a block and make the library hand out a compressed block in
    // parts. 16 MiB takes in the whole entry and the damage in a single read.
    const size_t pieces[] = {1000, 64 * 1024, MiB, 16 * MiB};
    for (const auto &damage : damages)
    {
        SCOPED_TRACE(damage.what);
        write_archive(path("f.zip"), {{"l", ZipEntryInfo::LZ4, damage.data}});
        auto frame = raw_entry(path("f.zip"), "l.lz4");
        const auto ends = lz4_block_ends(frame, 0);
        // The number of blocks rounded up, and one for the end mark: 9 MiB give 3 + 1 and 3 MiB
        // give 1 + 1.
        ASSERT_EQ(ends.size(), (damage.data.size() + 4 * MiB - 1) / (4 * MiB) + 1);
        // A block's header follows directly on the block before it, or on the 7 bytes of frame
        // header for the first. The size in it is little-endian, so the byte at + 3 is the
        // highest: for header 2 that is ends[1] + 3.
        frame[(damage.header == 0 ? 7 : ends[damage.header - 1]) + 3] = 0x7F;   // claims more than 4 MiB
        write_file(path("frame.bin"), frame);
        // the library's layout, and Python's, which has no ZIP64 fields
        write_stored_archive(path("ours.zip"), {{"l.lz4", frame}});
        ASSERT_EQ(run("python3 " + ZipCheck + " write " + quoted(path("python.zip")) + " stored l.lz4 " +
                      quoted(path("frame.bin")))
                      .status,
                  0);
        ASSERT_EQ(read_file(path("python.zip")).at(28), 0) << "no extra field in the local header";
        for (const auto *layout : {"ours.zip", "python.zip"})
        {
            for (size_t piece : pieces)
            {
                SCOPED_TRACE(fmt::format("{}, pieces of {}", layout, piece));
                ZipReader reader;
                reader.openArchive(path(layout));
                auto *handle = reader.openEntry("l.lz4");
                const auto [delivered, error] = read_until_error(*handle, damage.data, piece);
                EXPECT_EQ(delivered, damage.delivered);
                EXPECT_THAT(error, ::testing::StartsWith("LZ4F_decompress: -2 ("));
                // The error must repeat: a caller that reads on after it must not get an end of
                // data, which would look like a complete entry.
                EXPECT_EQ(error_of([&] { handle->read(frame.data(), 1); }), error);
                EXPECT_EQ(handle->seek(4), 4u) << "opening the entry again starts afresh";
            }
        }
    }

    write_archive(path("a.zip"), {{"l", ZipEntryInfo::LZ4, noise}});
    auto crcMismatch = read_file(path("a.zip"));
    const auto ends = lz4_block_ends(crcMismatch, first_entry_data(crcMismatch));
    // The third block is stored uncompressed, so the flipped bit changes one data byte and the
    // frame still decodes. The mismatch is found by the CRC of the ZIP entry, once all of it has
    // been read.
    crcMismatch[ends[2] - 10] ^= 0x01;   // inside the stored third block
    write_file(path("d.zip"), crcMismatch);
    for (size_t piece : pieces)
    {
        SCOPED_TRACE(fmt::format("CRC mismatch, pieces of {}", piece));
        ZipReader reader;
        reader.openArchive(path("d.zip"));
        auto *handle = reader.openEntry("l.lz4");
        Bytes expected = noise;
        // The same bit at the same distance from the end: the reader hands out the changed byte
        // like the others, since the CRC cannot tell which byte is wrong.
        expected[expected.size() - 10] ^= 0x01;
        const auto [delivered, error] = read_until_error(*handle, expected, piece);
        EXPECT_EQ(delivered, noise.size());
        EXPECT_THAT(error, ::testing::StartsWith("mz_zip_reader_entry_read: -105 ("));
        EXPECT_EQ(error_of([&] { handle->read(crcMismatch.data(), 1); }), error);
        EXPECT_EQ(handle->seek(4), 4u) << "opening the entry again starts afresh";
    }
}

TEST_F(ZipListfile, CrcMismatchThrowsFromTheReadThatReachesTheEnd)
{
    auto data = random_bytes(3 * MiB);
    for (const auto &entry : {Entry{"l", ZipEntryInfo::LZ4, data}, Entry{"z", ZipEntryInfo::ZIP, data, 0}})
    {
        write_archive(path("a.zip"), {entry});
        auto archive = read_file(path("a.zip"));
        // the data is stored as it is (LZ4 keeps incompressible blocks, deflate level 0 stores them)
        auto at = std::search(archive.begin(), archive.end(), data.begin() + MiB, data.begin() + MiB + 64);
        // If the 64 bytes are not found, the data was not stored as it is, and changing a byte
        // would damage something other than plain data.
        ASSERT_NE(at, archive.end());
        *at ^= 0x01;
        write_file(path("a.zip"), archive);

        ZipReader reader;
        reader.openArchive(path("a.zip"));
        auto name = entry.type == ZipEntryInfo::LZ4 ? "l.lz4" : "z";
        auto *handle = reader.openEntry(name);
        Bytes out(data.size());
        size_t used = 0;
        std::string error = error_of([&] {
            // 3 MiB are twelve reads of 256 KiB. Then out is full, so the thirteenth read has to
            // bring the error and must not deliver anything.
            for (size_t n; (n = handle->read(out.data() + used, 256 * 1024)) > 0;)
                used += n;
        });
        EXPECT_EQ(error, fmt::format("mz_zip_reader_entry_read: -105 ({}, entry {}: the data does not match its "
                                     "CRC: it is damaged)",
                                     path("a.zip").string(), name));
        EXPECT_EQ(used, data.size()) << "all data came before the error";
        EXPECT_NO_THROW(reader.closeCurrentEntry());

        reader.openEntry(name);
        // The handle from the first opening is used again. It belongs to the reader, so after
        // openEntry it reads the newly opened entry.
        handle->read(out.data(), 1000);
        EXPECT_NO_THROW(reader.closeCurrentEntry()) << "an early close does not check the CRC";
    }
}

// An entry whose local header, data descriptor or place disagrees with its directory record reads as
// far as it can, never giving a byte that is not its data, and then fails, naming it and what
// disagrees; the archive's other entries read as before.
TEST_F(ZipListfile, AnEntryThatDisagreesWithItsDirectoryRecordFailsNamingIt)
{
    REQUIRE_TOOLS("python3");
    const auto &data = recording_data();
    for (const auto &damaged : damaged_recordings(dir_))
    {
        SCOPED_TRACE(damaged.what);
        ZipReader reader;
        reader.openArchive(damaged.path);
        // Reads until the error and closes the entry, so the reader is free to open the notes
        // below.
        const auto [out, error] = read_to_error(reader, damaged.entry, 256 * 1024);
        EXPECT_THAT(error, ::testing::EndsWith(fmt::format(" ({}, entry {}: {})", damaged.path.string(), damaged.entry,
                                                           damaged.problem)));
        EXPECT_LE(out.size(), data.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
        if (damaged.hasNotes)
        {
            // The damage concerns one entry. The reader must still be able to give another one of
            // the same archive after the failure.
            EXPECT_EQ(read_entry(reader, "notes.txt", 4096), RecordingNotes);
        }
    }
}

// Both headers agree, but the data do not give what they declare: the read that reaches the end of
// the entry fails, naming it, after every byte up to the declared size. An entry closed before its end
// is not checked.
TEST_F(ZipListfile, AnEntryReadToItsEndGivesWhatItsDirectoryDeclaresOrFails)
{
    const auto &data = recording_data();
    // Larger than the real data by 1000, so that the entry ends before the declared size is
    // reached.
    const auto larger = static_cast<uint32_t>(data.size() + 1000);
    const struct
    {
        const char *what;
        int type;
        // Each pair changes the same field in the local header and in the directory record. With
        // both in agreement the reader cannot notice the change before it has read the data.
        std::vector<std::pair<Field, uint32_t>> fields;   // set in both headers; a CRC value is xor-ed in
        size_t given;                                     // bytes read before the error
        // {} stands for the archive's path, which is filled in at the comparison. Texts already
        // built with fmt::format write {{}} so that a {} is left for that second step.
        std::string problem;
    } cases[] = {
        {"uncompressed size 1000", ZipEntryInfo::ZIP, {{Field::UncompressedSize, 1000}}, 1000,
         "-103 ({}, entry run.vexllst: the entry holds more than the 1000 bytes its directory record declares)"},
        {"uncompressed size larger than the data", ZipEntryInfo::ZIP, {{Field::UncompressedSize, larger}}, data.size(),
         fmt::format("-103 ({{}}, entry run.vexllst: the entry ends after {} of the {} bytes its directory record "
                     "declares)",
                     data.size(), larger)},
        {"compressed size 0", ZipEntryInfo::ZIP, {{Field::CompressedSize, 0}}, 0,
         fmt::format("-103 ({{}}, entry run.vexllst: the entry ends after 0 of the {} bytes its directory record "
                     "declares)",
                     data.size())},
        {"CRC", ZipEntryInfo::ZIP, {{Field::Crc, 1}}, data.size(),
         "-105 ({}, entry run.vexllst: the data does not match its CRC: it is damaged)"},
        {"CRC", ZipEntryInfo::LZ4, {{Field::Crc, 1}}, data.size(),
         "-105 ({}, entry run.vexllst.lz4: the data does not match its CRC: it is damaged)"},
        {"both sizes 1000", ZipEntryInfo::LZ4, {{Field::CompressedSize, 1000}, {Field::UncompressedSize, 1000}}, 0,
         "-105 ({}, entry run.vexllst.lz4: the data does not match its CRC: it is damaged)"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(fmt::format("{} ({})", c.what, c.type == ZipEntryInfo::LZ4 ? "LZ4" : "deflate"));
        write_recording(path("a.zip"), c.type);
        auto archive = read_file(path("a.zip"));
        // A CRC is changed by xor with 1, which gives a different value whatever the right one is.
        // Sizes are replaced.
        for (auto [field, value] : c.fields)
            set_field(archive, 0, field, field == Field::Crc ? field_of(archive, 0, field) ^ value : value, true);
        write_file(path("a.zip"), archive);

        ZipReader reader;
        reader.openArchive(path("a.zip"));
        const auto name = reader.firstListfileEntryName();
        const auto [out, error] = read_to_error(reader, name, 256 * 1024);
        EXPECT_EQ(error, "mz_zip_reader_entry_read: " + fmt::format(fmt::runtime(c.problem), path("a.zip").string()));
        EXPECT_EQ(out.size(), c.given);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));

        Bytes some(100);
        // Two cases give no data before their error, so there is no early part that could be read
        // and closed without reaching it.
        if (c.given >= some.size())
        {
            reader.openEntry(name)->read(some.data(), some.size());
            EXPECT_NO_THROW(reader.closeCurrentEntry());
        }
        EXPECT_EQ(read_entry(reader, "notes.txt", 4096), RecordingNotes);
    }
}

// --- archive layout ------------------------------------------------------------------------------

// Every kind of entry the backend writes, each with the settings its users give it, at a fixed time.
void write_layout_archive(zip_backend::Writer &writer, const std::string &file)
{
    namespace zb = zip_backend;
    // Common settings of the entries. The time is fixed because it goes into the headers, and with
    // it into the checksum of the whole file.
    auto entry = [](const std::string &name, int method, int level) {
        zb::EntryHeader header;
        header.name = name;
        header.method = method;
        header.level = level;
        header.modified = 1700000000;
        header.versionMadeBy = 0x0A2D;
        header.externalAttributes = 0x01A48000;
        return header;
    };
    // Turns a failed step into an exception, so that the archive is not compared after a step has
    // gone wrong.
    auto check = [](int32_t rc) {
        if (rc != zb::Ok)
            throw std::runtime_error("backend step failed: " + std::to_string(rc));
    };
    const auto noise = random_bytes(66000, 7);
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "run " + std::to_string(i % 37) + " event " + std::to_string(i) + "\n";

    check(writer.openFile(file));
    check(writer.openArchive());
    check(writer.openEntry(entry("run.vexllst.lz4", 0, 0)));
    // Three writes that follow on each other: 10 bytes at 0, 3990 at 10 and 1000 at 4000 make one
    // run of 5000 bytes. The split must not show in the archive.
    for (size_t at : {size_t(0), size_t(10), size_t(4000)})
        check(writer.writeEntry(noise.data() + at, at == 4000 ? 1000 : at == 10 ? 3990 : 10));
    check(writer.closeEntry());
    check(writer.openEntry(entry("stored-by-deflate", 8, 0)));
    // Together 66000 bytes. At level 0 deflate wraps the data in its stored blocks, and how it
    // splits them belongs to the layout that is checked.
    check(writer.writeEntry(noise.data(), 65000));
    check(writer.writeEntry(noise.data(), 1000));
    check(writer.closeEntry());
    for (int level : {1, 2, 6, 9})
    {
        check(writer.openEntry(entry("notes-" + std::to_string(level) + ".txt", 8, level)));
        check(writer.writeEntry(text.data(), text.size()));
        check(writer.closeEntry());
    }
    // An entry that is opened and closed without a write must also have its fixed form.
    check(writer.openEntry(entry("empty", 8, 1)));
    check(writer.closeEntry());

    // a copied entry keeps its extra fields but the ZIP64 one, its comment and its UTF-8 mark
    auto copy = entry("copied-\xC3\xA9.bin", 8, 0);
    copy.utf8Name = true;
    copy.localExtra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9) +
                      std::string("\x01\x00\x10\x00", 4) + std::string(16, '\x00');
    copy.centralExtra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
    copy.comment = "kept";
    // A raw entry takes bytes that are already compressed, so the writer cannot work out the
    // uncompressed size and the CRC: the caller gives them when closing. Here they are free values
    // that do not belong to the 300 bytes, as just the layout matters.
    check(writer.openRawEntry(copy));
    check(writer.writeEntry(noise.data(), 300));
    check(writer.closeRawEntry(5000, 0x12345678));
    check(writer.closeArchive());
    check(writer.closeFile());
}

// The offsets of the sizes in the ZIP64 field of each local header, in an archive of entries below 4 GiB.
std::vector<size_t> local_zip64_sizes(const Bytes &archive)
{
    // Reads little-endian numbers. at() throws for an offset outside the archive, so a wrong
    // length in a header ends the test and does not read beyond the buffer.
    auto u16 = [&](size_t at) { return size_t(archive.at(at)) | size_t(archive.at(at + 1)) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<size_t> fields;
    for (size_t at = 0; u32(at) == 0x04034b50;)
    {
        // A local header has 30 fixed bytes, with the name's length at 26 and the extra field's at
        // 28. The name, the extra field and the data follow in this order.
        const size_t extra = at + 30 + u16(at + 26), data = extra + u16(at + 28);
        for (size_t field = extra; field + 4 <= data; field += 4 + u16(field + 2))
            if (u16(field) == 1)
                fields.push_back(field + 4);
        // Goes to the next header by the compressed size at offset 18. That needs the sizes in the
        // header itself and nothing between the entries. At the directory the signature differs
        // and the loop ends.
        at = data + u32(at + 18);
    }
    return fields;
}

TEST_F(ZipListfile, ArchivesKeepTheirLayoutByteForByte)
{
    // The size and CRC-32 of the archive as it was always written for the same calls, but that the
    // ZIP64 field of each local header holds the entry's sizes: it used to keep the zeros written when
    // the entry was opened, which 7-Zip reports as a header error. Stored files, the tools that read
    // them and the archive update rely on this very layout.
    ScopedTimeZone utc("UTC");
    zip_backend::Writer writer;
    // The time zone was set before this because DOS times are local times: in another zone the
    // same moment would give other header bytes and another checksum.
    write_layout_archive(writer, path("layout.zip"));
    auto archive = read_file(path("layout.zip"));
    EXPECT_EQ(archive.size(), 101296u);
    EXPECT_EQ(crc32(0, archive.data(), static_cast<uInt>(archive.size())), 0x4AB6ED9Fu);

    // With those fields zeroed it is byte for byte the archive written before, which still reads.
    auto before = archive;
    const auto fields = local_zip64_sizes(archive);
    // One for the LZ4 entry, one for the deflate entry at level 0, four for the notes, one for the
    // empty entry and one for the copy.
    ASSERT_EQ(fields.size(), 8u) << "one per entry";
    // The two sizes take 8 bytes each, so 16 bytes are cleared. The 4 bytes of id and length
    // before them stay.
    for (size_t field : fields)
        std::fill_n(before.begin() + static_cast<std::ptrdiff_t>(field), 16, 0);
    EXPECT_EQ(crc32(0, before.data(), static_cast<uInt>(before.size())), 0x8EE89091u);
    write_file(path("before.zip"), before);
    for (const auto &name : {"run.vexllst.lz4", "stored-by-deflate", "notes-1.txt", "notes-9.txt", "empty"})
        EXPECT_EQ(raw_entry(path("before.zip"), name), raw_entry(path("layout.zip"), name)) << name;
}

TEST_F(ZipListfile, LocalZip64FieldsHoldTheEntrySizes)
{
    write_archive(path("a.zip"), {{"run.vexllst", ZipEntryInfo::LZ4, random_bytes(5 * MiB)},
                                  {"notes.txt", ZipEntryInfo::ZIP, text_bytes(std::string(10000, 'n'))},
                                  {"empty", ZipEntryInfo::ZIP, {}}});
    const auto archive = read_file(path("a.zip"));
    auto u32 = [&](size_t at) { return uint64_t(archive[at]) | uint64_t(archive[at + 1]) << 8 |
                                       uint64_t(archive[at + 2]) << 16 | uint64_t(archive[at + 3]) << 24; };
    const auto fields = local_zip64_sizes(archive);
    ASSERT_EQ(fields.size(), 3u);
    size_t header = 0;
    for (size_t field : fields)
    {
        // uncompressed, then compressed size, as in the 32-bit fields before them
        EXPECT_EQ(u32(field) | u32(field + 4) << 32, u32(header + 22));
        EXPECT_EQ(u32(field + 8) | u32(field + 12) << 32, u32(header + 18));
        // The ZIP64 field ends the local header, so the data starts 16 bytes after its sizes
        // begin, and the compressed size at offset 18 leads on to the next header.
        header = field + 16 + u32(header + 18);
    }
    EXPECT_TRUE(stock_tools_accept(path("a.zip")));
}

// Names, extra fields and comments whose lengths do not fit their 16-bit fields beside the ZIP64 fields
// the writer adds are refused before anything is written, with the field and its length; those that
// just fit make archives that every tool reads.
TEST_F(ZipListfile, FieldsTooLongForTheirHeadersAreRefusedBeforeAnythingIsWritten)
{
    namespace zb = zip_backend;
    // an extra field block of the given size: one field of id 0xCAFE
    auto extra = [](size_t size) {
        // The size given includes the 4 bytes of id and length, so that it can be compared with
        // the limits directly: extra(65515) declares 65511 bytes of data, in little-endian order.
        const size_t data = size - 4;
        return std::string{'\xFE', '\xCA', static_cast<char>(data & 0xFF), static_cast<char>(data >> 8)} +
               std::string(data, 'x');
    };
    // Twenty bytes, the same as the writer adds to a local header. That is why 65535 - 20 = 65515
    // bytes are the most a copied local extra field can have. In the directory the writer allows
    // for 28, which leaves 65507.
    const auto zip64 = std::string("\x01\x00\x10\x00", 4) + std::string(16, '\0');
    // The field to be filled is given as a pointer to a member, so one helper serves the extra
    // fields and the comment. Without it just the name and the time are set.
    auto header = [](const std::string &name, std::string zb::EntryHeader::*field = nullptr, std::string value = {}) {
        zb::EntryHeader h;
        h.name = name;
        h.modified = std::time(nullptr);
        if (field)
            h.*field = std::move(value);
        return h;
    };
    using H = zb::EntryHeader;
    const struct
    {
        const char *what;
        zb::EntryHeader header;
        // Empty for a header that fits. Otherwise it is the exact text, with the length found and
        // the length allowed.
        std::string refusal;
    } copies[] = {
        {"name that fits", header(std::string(65535, 'n')), ""},
        {"name too long", header(std::string(65536, 'n')), "entry name of 65536 bytes, more than the 65535 that fit"},
        {"local extra that fits", header("l1", &H::localExtra, extra(65515)), ""},
        {"local extra that fits once the ZIP64 field is dropped", header("l2", &H::localExtra, extra(65515) + zip64),
         ""},
        {"local extra too long", header("l3", &H::localExtra, extra(65516)),
         "local extra field of 65516 bytes, more than the 65515 that fit"},
        {"central extra that fits", header("c1", &H::centralExtra, extra(65507)), ""},
        {"central extra too long", header("c2", &H::centralExtra, extra(65508)),
         "central extra field of 65508 bytes, more than the 65507 that fit"},
        {"comment that fits", header("m1", &H::comment, std::string(65535, 'm')), ""},
        {"comment too long", header("m2", &H::comment, std::string(65536, 'm')),
         "comment of 65536 bytes, more than the 65535 that fit"},
    };
    zb::Writer writer;
    ASSERT_EQ(writer.openFile(path("copies.zip")), zb::Ok);
    ASSERT_EQ(writer.openArchive(), zb::Ok);
    std::vector<std::string> written;
    for (const auto &c : copies)
    {
        SCOPED_TRACE(c.what);
        // The check can be called by itself and must agree with what openRawEntry does with the
        // same header.
        EXPECT_EQ(zb::oversized_field(c.header), c.refusal);
        const auto rc = writer.openRawEntry(c.header);
        if (!c.refusal.empty())
        {
            EXPECT_EQ(rc, zb::ParamError);
            // The refused entry needs no closing. The writer goes on with the next one, and the
            // list read back later shows that nothing of it is in the archive.
            continue;
        }
        ASSERT_EQ(rc, zb::Ok);
        const auto data = text_bytes(c.what);
        ASSERT_EQ(writer.writeEntry(data.data(), data.size()), zb::Ok);
        ASSERT_EQ(writer.closeRawEntry(data.size(), static_cast<uint32_t>(crc32(0, data.data(), data.size()))),
                  zb::Ok);
        written.push_back(c.header.name);
    }
    // so is the archive's comment, which a refusal leaves as it was
    const std::string archiveComment(65535, 'a');
    ASSERT_EQ(writer.setArchiveComment(archiveComment), zb::Ok);
    // One character too many. The comment set before must stay and is compared after the archive
    // has been read back.
    EXPECT_EQ(writer.setArchiveComment(archiveComment + "a"), zb::ParamError);
    ASSERT_EQ(writer.closeArchive(), zb::Ok);
    ASSERT_EQ(writer.closeFile(), zb::Ok);
    {
        ZipReader reader;
        reader.openArchive(path("copies.zip"));
        EXPECT_EQ(reader.entryNameList(), written);
        const auto *raw = static_cast<const zb::Reader *>(reader.getRawReaderHandle());
        EXPECT_TRUE(raw->archiveComment() == archiveComment);
    }
    EXPECT_TRUE(stock_tools_accept(path("copies.zip"), EntryNames::Long));

    // the creator's entries: a refused one leaves the creator without an entry and the archive whole
    const struct
    {
        int type;
        // The size of the name before the suffix. For LZ4 the four characters of .lz4 count as
        // well: 65531 + 4 = 65535 fits and 65532 + 4 = 65536 does not.
        size_t nameSize;
        std::string error;
    } entries[] = {
        {ZipEntryInfo::ZIP, 65535, ""},
        {ZipEntryInfo::ZIP, 65546,
         "ZipCreator: cannot write the entry: entry name of 65546 bytes, more than the 65535 that fit"},
        {ZipEntryInfo::LZ4, 65531, ""},
        {ZipEntryInfo::LZ4, 65532,
         "ZipCreator: cannot write the entry: entry name of 65536 bytes, more than the 65535 that fit"},
    };
    ZipCreator creator;
    creator.createArchive(path("entries.zip"), OverwriteMode::Overwrite);
    written.clear();
    char fill = 'a';
    for (const auto &e : entries)
    {
        // The letter moves on with each entry, also with a refused one, so the names are a, b, c
        // and d repeated and differ even where their lengths are close.
        const std::string name(e.nameSize, fill++);
        SCOPED_TRACE(fmt::format("type {}, name of {} bytes", e.type, e.nameSize));
        EXPECT_EQ(error_of([&] {
                      auto handle = e.type == ZipEntryInfo::LZ4 ? creator.createLZ4Entry(name) : creator.createZIPEntry(name);
                      handle->write(reinterpret_cast<const uint8_t *>(name.data()), 100);
                      creator.closeCurrentEntry();
                  }),
                  e.error);
        EXPECT_FALSE(creator.hasOpenEntry());
        if (e.error.empty())
            written.push_back(e.type == ZipEntryInfo::LZ4 ? name + ".lz4" : name);
    }
    creator.closeArchive();
    ZipReader reader;
    reader.openArchive(path("entries.zip"));
    EXPECT_EQ(reader.entryNameList(), written);
    // Of the four names those of a and c were accepted, so written[1] is the one made of c, and
    // its content is the first 100 characters of that name.
    EXPECT_EQ(read_entry(reader, written[1], MiB), Bytes(100, 'c'));
    EXPECT_TRUE(stock_tools_accept(path("entries.zip"), EntryNames::Long));
}

TEST_F(ZipListfile, TimesBefore1980AreWrittenAsItsFirstMoment)
{
    // DOS dates begin with 1980; a copy's stored DOS date and time are written as they are
    ScopedTimeZone utc("UTC");
    constexpr uint32_t FirstMoment = 0x00210000;   // 1980-01-01 00:00:00
    const struct
    {
        std::time_t modified;
        // If set, the entry is written as a raw copy with this DOS value, and the time in modified
        // must have no influence on it.
        std::optional<uint32_t> stored;
        // Date in the upper half, time in the lower: years since 1980 << 9, month << 5, day, then
        // hours << 11, minutes << 5 and half seconds. 1700000000 is 2023-11-14 22:13:20, hence 43,
        // 11, 14 and 22, 13, 10. 1980-01-01 is 1 << 5 | 1 = 0x21.
        uint32_t written;
    } cases[] = {
        {0, std::nullopt, FirstMoment},
        {-86400 * 365, std::nullopt, FirstMoment},
        {315532799, std::nullopt, FirstMoment},   // 1979-12-31 23:59:59
        {315532800, std::nullopt, FirstMoment},
        {315532803, std::nullopt, FirstMoment + 1},   // in steps of 2 s
        {1700000000, std::nullopt, (43u << 9 | 11 << 5 | 14) << 16 | (22u << 11 | 13 << 5 | 10)},
        {1700000000, 0x00000000, 0x00000000},
        {0, 0xFF9F0000, 0xFF9F0000},
    };
    zip_backend::Writer writer;
    ASSERT_EQ(writer.openFile(path("t.zip")), zip_backend::Ok);
    ASSERT_EQ(writer.openArchive(), zip_backend::Ok);
    for (const auto &c : cases)
    {
        zip_backend::EntryHeader header;
        // Some times occur twice and so do the names. That does no harm, because the entries are
        // compared by their place and not looked up by name.
        header.name = std::to_string(c.modified);
        header.modified = c.modified;
        header.dosTime = c.stored;
        ASSERT_EQ(c.stored ? writer.openRawEntry(header) : writer.openEntry(header), zip_backend::Ok);
        ASSERT_EQ(c.stored ? writer.closeRawEntry(0, 0) : writer.closeEntry(), zip_backend::Ok);
    }
    ASSERT_EQ(writer.closeArchive(), zip_backend::Ok);
    ASSERT_EQ(writer.closeFile(), zip_backend::Ok);
    const auto archive = read_file(path("t.zip"));
    const auto offsets = dos_time_offsets(archive);
    // Each entry holds the time twice. The offsets of the local headers come first and those of
    // the directory records after them, so with 8 cases record i is at index 8 + i.
    ASSERT_EQ(offsets.size(), 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        EXPECT_EQ(load_u32(archive, offsets[i]), cases[i].written) << "local header " << i;
        EXPECT_EQ(load_u32(archive, offsets[std::size(cases) + i]), cases[i].written) << "directory record " << i;
    }
}

TEST_F(ZipListfile, CopiedEntryKeepsItsCommentBesideAZip64Field)
{
    // a copy of an entry of more than 4 GiB: its directory record needs a ZIP64 field as well as the comment
    zip_backend::Writer writer;
    zip_backend::EntryHeader header;
    header.name = "copied.bin";
    header.method = 8;
    header.comment = "kept";
    header.centralExtra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
    const auto data = random_bytes(300);
    ASSERT_EQ(writer.openFile(path("a.zip")), zip_backend::Ok);
    ASSERT_EQ(writer.openArchive(), zip_backend::Ok);
    ASSERT_EQ(writer.openRawEntry(header), zip_backend::Ok);
    ASSERT_EQ(writer.writeEntry(data.data(), data.size()), zip_backend::Ok);
    // 5 GiB do not fit a 32-bit size, so the directory record needs the ZIP64 field, though the
    // file holds just 300 bytes. The raw entry makes this possible without writing gigabytes.
    ASSERT_EQ(writer.closeRawEntry(5 * GiB, 0x12345678), zip_backend::Ok);
    ASSERT_EQ(writer.closeArchive(), zip_backend::Ok);
    ASSERT_EQ(writer.closeFile(), zip_backend::Ok);

    zip_backend::Reader reader;
    ASSERT_EQ(reader.openFile(path("a.zip")), zip_backend::Ok);
    ASSERT_EQ(reader.openArchive(), zip_backend::Ok);
    zip_backend::RawEntry entry;
    ASSERT_EQ(reader.rawEntryInfo(0, entry), zip_backend::Ok);
    EXPECT_EQ(entry.header.comment, "kept");
    // The extra field must come back exactly as it was given: the ZIP64 field that the writer
    // added beside it is not part of what a copy passes on.
    EXPECT_EQ(entry.header.centralExtra, header.centralExtra);
    EXPECT_EQ(entry.uncompressedSize, 5 * GiB);
    EXPECT_EQ(entry.compressedSize, data.size());
    EXPECT_EQ(entry.crc, 0x12345678u);
}

// --- several GiB (label "large") -------------------------------------------------------------------

// An anonymous mapping of zero pages: GiBs to write from without using the memory.
struct ZeroPages
{
    // Private, read-only and without reserved swap space, so pages that are just read cost next to
    // nothing. A failed mapping is not reported here: the tests compare data with MAP_FAILED
    // before they use it.
    explicit ZeroPages(size_t size)
        : size(size),
          data(static_cast<uint8_t *>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)))
    {
    }
    // Needs the size of the mapping, which is why it is kept.
    ~ZeroPages() { munmap(data, size); }
    size_t size;
    uint8_t *data;
};

TEST_F(ZipListfile, LargeSingleWriteOfMoreThan4GiBIsSplit)
{
    // 16 bytes more than 32 bits can count. A length cut to 32 bits anywhere on the way would come
    // out as 16 and fail the sizes compared below.
    ZeroPages zeros(4 * GiB + 16);
    ASSERT_NE(zeros.data, MAP_FAILED);
    ZipCreator creator;
    creator.createArchive(path("big.zip"), OverwriteMode::DontOverwrite);
    auto handle = creator.createZIPEntry("zeros", 1);
    EXPECT_EQ(handle->write(zeros.data, zeros.size), zeros.size);
    EXPECT_EQ(creator.entryInfo().uncompressedBytesTotal, zeros.size);
    creator.closeCurrentEntry();
    creator.closeArchive();

    ZipReader reader;
    reader.openArchive(path("big.zip"));
    auto *in = reader.openEntry("zeros");
    EXPECT_EQ(reader.entryInfo().uncompressedSize, zeros.size);
    Bytes buf(64 * MiB);
    uint64_t total = 0;
    for (size_t n; (n = in->read(buf.data(), buf.size())) > 0;)
        total += n;   // the CRC check at the end covers the content
    EXPECT_EQ(total, zeros.size);
}

TEST_F(ZipListfile, LargeZip64EntryAndFollowingEntryBeyond4GiB)
{
    REQUIRE_TOOLS("unzip", "python3");
    // 1 MiB chunks of random bytes, numbered in their first 8 bytes: incompressible for LZ4, whose
    // matches reach back 64 KiB only
    const uint64_t chunks = 4 * 1024 + 512;
    // 4608 chunks of 1 MiB make 4.5 GiB. One chunk is reused with a new number each time, so the
    // test needs no more memory than that.
    auto chunk = random_bytes(MiB);
    // Changes the shared chunk and returns its address, so the result holds until the next call.
    // The same call later makes the chunk that the data read back is compared with.
    auto numbered = [&](uint64_t i) {
        std::memcpy(chunk.data(), &i, sizeof(i));
        return chunk.data();
    };
    auto zip = path("big.zip");
    {
        ZipCreator creator;
        creator.createArchive(zip, OverwriteMode::DontOverwrite);
        auto handle = creator.createLZ4Entry("run.vexllst");
        for (uint64_t i = 0; i < chunks; ++i)
            handle->write(numbered(i), MiB);
        creator.closeCurrentEntry();
        // The data is 4 GiB + 512 MiB and cannot be compressed. The bound is 12 MiB lower and yet
        // proves that the compressed size has left the 32-bit range.
        EXPECT_GT(creator.entryInfo().compressedBytesTotal, 4 * GiB + 500 * MiB);
        creator.createZIPEntry("after.txt")->write(text_bytes("after").data(), 5);
        creator.closeCurrentEntry();
        creator.closeArchive();
    }

    EXPECT_TRUE(stock_tools_accept(zip));
    auto unzip = run("unzip -tq " + quoted(zip));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    auto python = run("python3 " + ZipCheck + " test " + quoted(zip));
    ASSERT_EQ(python.status, 0) << python.output;
    std::istringstream lines(python.output);
    std::string name, skip;
    uint64_t fileSize = 0, offset = 0;
    // The same nine columns as in the test of the smaller archive: the sixth is the size and the
    // eighth the offset. The others are read into skip to get to the next line.
    lines >> name >> skip >> skip >> skip >> skip >> fileSize >> skip >> skip >> skip;
    EXPECT_EQ(name, "run.vexllst.lz4");
    EXPECT_GT(fileSize, 4 * GiB);
    lines >> name >> skip >> skip >> skip >> skip >> skip >> skip >> offset >> skip;
    EXPECT_EQ(name, "after.txt");
    // The second entry starts behind more than 4 GiB, so its offset needs the ZIP64 field even
    // though the entry itself has 5 bytes.
    EXPECT_GT(offset, 4 * GiB);

    ZipReader reader;
    reader.openArchive(zip);
    auto *in = reader.openEntry("run.vexllst.lz4");
    Bytes buf(MiB);
    uint64_t i = 0;
    for (size_t n; (n = in->read(buf.data(), buf.size())) > 0; ++i)
    {
        // Reads from an LZ4 entry fill the buffer until the end, so each read gives exactly one
        // chunk and i counts the chunks.
        ASSERT_EQ(n, MiB);
        ASSERT_EQ(std::memcmp(buf.data(), numbered(i), MiB), 0) << "chunk " << i;
    }
    EXPECT_EQ(i, chunks);
    reader.closeCurrentEntry();
    EXPECT_EQ(read_entry(reader, "after.txt", 4096), text_bytes("after"));
}

TEST_F(ZipListfile, LargeStoredEntryBeyond4GiBReadsBack)
{
    // the entry's offset is in the ZIP64 field of its directory record only
    ZeroPages zeros(4 * GiB + 16);
    ASSERT_NE(zeros.data, MAP_FAILED);
    auto data = random_bytes(3 * MiB);
    auto zip = path("big.zip");
    {
        ZipCreator creator;
        creator.createArchive(zip, OverwriteMode::DontOverwrite);
        // Level 0 keeps the zeros at their full length. Compressed they would take little room,
        // and the entry after them would not start beyond 4 GiB.
        creator.createZIPEntry("zeros", 0)->write(zeros.data, zeros.size);
        creator.closeCurrentEntry();
        creator.createLZ4Entry("run.vexllst")->write(data.data(), data.size());
        creator.closeCurrentEntry();
        creator.closeArchive();
    }
    // Finds the second entry through its 64-bit offset. An offset cut to 32 bits would lead into
    // the zeros near the start of the file.
    EXPECT_EQ(read_entry(zip, "run.vexllst.lz4"), data);
    EXPECT_TRUE(stock_tools_accept(zip));
}

} // namespace
