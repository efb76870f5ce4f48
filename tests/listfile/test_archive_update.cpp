// Tests of the archive update: the operations and their checks, the readouts' lock and links,
// progress and cancellation, entries copied as stored (checked with unzip and Python's zipfile), and
// injected failures of its writes, closes and rename, after each of which the old archive must be
// exactly as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "listfile/archive_update_internal.h"
#include "listfile/update_test_support.h"
#include "listfile/zip_creator_access.h"
#include "listfile/zip_test_support.h"
#include "tarvolk/vexl/archive_path.h"
#include "tarvolk/vexl/archive_update.h"

using namespace tarvolk::vexl::listfile;
using namespace zip_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace
{

// The level goes into the operation as given. Tests that leave it out get 0; the operations table
// passes 9 for one entry, and the fault tests pass 6.
AddOperation add(const std::string &name, const std::string &data, int level = 0)
{
    AddOperation op;
    op.filename = name;
    op.data = text_bytes(data);
    op.compression_level = level;
    return op;
}

// Takes no level, so the operation keeps whatever level UpdateOperation starts with.
// CopiesKeepEveryEntryAsStored expects an entry written this way to have method 8, which is
// deflate.
UpdateOperation update(const std::string &name, const std::string &data)
{
    UpdateOperation op;
    op.filename = name;
    op.data = text_bytes(data);
    return op;
}

// Inside this namespace the name hides the C library's remove(const char *), so remove("a") builds
// an operation here and deletes no file.
DeleteOperation remove(const std::string &name)
{
    DeleteOperation op;
    op.filename = name;
    return op;
}

// Opens a reader of its own for each call, so it lists the file the path names at that moment,
// which after an update is the renamed new one. The order counts: tests compare it with the order
// in which the update writes entries.
std::vector<std::string> entry_names(const fs::path &archive)
{
    ZipReader reader;
    reader.openArchive(archive);
    return reader.entryNameList();
}

uint64_t compressed_size(const fs::path &archive, const std::string &name)
{
    ZipReader reader;
    reader.openArchive(archive);
    // The entry has to be open before entryInfo() is asked, since that call takes no name and
    // reports on the open entry.
    reader.openEntry(name);
    return reader.entryInfo().compressedSize;
}

// Fixture for updates of one archive, a.zip, in the test's own folder. A test makes the archive,
// keeps its bytes, builds a config from operations and runs the update; expect_untouched() then
// compares the file with the kept bytes and looks for leftover temporary files.
class ArchiveUpdate: public TempDirTest
{
  protected:
    // Only names the path. The file exists once a test has written it, and MissingArchiveThrows
    // relies on it not being there.
    fs::path archive() const { return path("a.zip"); }

    // An archive of deflated entries, each holding its own name repeated.
    void make_archive(const std::vector<std::string> &names)
    {
        std::vector<Entry> entries;
        for (const auto &name : names)
            entries.push_back({name, ZipEntryInfo::ZIP, contents(name)});
        // Table tests call this for row after row at the same path and count on getting a fresh
        // archive each time, whatever the row before left there.
        write_archive(archive(), entries);
    }

    // Derives the data from the name alone, so an expected value can be computed again at any time
    // instead of being kept: "a" gives 200 bytes, "info " gives 1000.
    static Bytes contents(const std::string &name)
    {
        std::string text;
        for (int i = 0; i < 200; ++i)
            text += name;
        return text_bytes(text);
    }

    // What an entry holds after the operations: the data of the one that wrote it, or its old contents.
    static Bytes data_after(const std::vector<ZipOperation> &operations, const std::string &name)
    {
        // The first match is the only one, because an update with two operations on one name is
        // rejected. Deletions are not looked at: callers ask only for names that are still in the
        // archive afterwards.
        for (const auto &operation : operations)
        {
            if (const auto *a = std::get_if<AddOperation>(&operation); a && a->filename == name)
                return a->data;
            if (const auto *u = std::get_if<UpdateOperation>(&operation); u && u->filename == name)
                return u->data;
        }
        // No operation wrote this name, so the entry must be a copy of what make_archive() put
        // there.
        return contents(name);
    }

    // Callbacks and the free space factor keep their defaults; a test that needs others sets them
    // on the returned config before it runs the update.
    ZipUpdateConfig config(std::vector<ZipOperation> operations) const
    {
        ZipUpdateConfig c;
        c.archive_path = archive().string();
        c.operations = std::move(operations);
        return c;
    }

    std::vector<std::string> temp_files() const { return temp_files(dir_); }

    // Looks at one folder and not at the folders below it, so a test that spreads files over
    // several folders has to ask for each of them.
    static std::vector<std::string> temp_files(const fs::path &folder)
    {
        std::vector<std::string> out;
        // rfind() with start position 0 can match only at the very beginning, which makes this a
        // test for the prefix.
        for (const auto &file : fs::directory_iterator(folder))
            if (file.path().filename().string().rfind("vexl_zip_updater", 0) == 0)
                out.push_back(file.path().filename().string());
        return out;
    }

    // Expects a failed update that left the archive as it was and no temporary file behind.
    void expect_untouched(const ZipUpdateResult &result, const Bytes &original) const
    {
        // Asks did_succeed() and not the error code, because a failure carried by an exception
        // leaves the code at zero.
        EXPECT_FALSE(result.did_succeed());
        // Compared as a bool, so that a failure prints the update's message and not bytes of the
        // two archives.
        EXPECT_TRUE(read_file(archive()) == original) << "the archive changed after: " << result.message;
        EXPECT_THAT(temp_files(), ::testing::IsEmpty());
    }
};

// --- operations ----------------------------------------------------------------------------------

TEST_F(ArchiveUpdate, OperationsGiveTheirEntriesAndLog)
{
    struct Case
    {
        std::vector<std::string> entries;
        std::vector<ZipOperation> operations;
        std::vector<std::string> log;   // "copied x" stands for the copy line of x with its stored size
        // Names in directory order: the kept entries in their old order, then the added and
        // updated ones in the order of the operations.
        std::vector<std::string> after;
    };
    // An updated entry loses its place: a, b, c with an update of a becomes b, c, a. In the row
    // with three operations the kept a comes first, then z, b and y as the operations list them.
    // The last two rows cover an archive that ends up empty and one that starts empty.
    const std::vector<Case> cases = {
        {{"a", "b"}, {}, {"copied a", "copied b"}, {"a", "b"}},
        {{"a", "c"}, {remove("a"), add("b", "new b")},
         {"Deleted file 'a' from ZIP", "copied c", "Added file 'b' to ZIP"}, {"c", "b"}},
        {{"a", "b", "c"}, {update("a", "new a")}, {"copied b", "copied c", "Updated file 'a' in ZIP"}, {"b", "c", "a"}},
        {{"a", "b"}, {add("z", "new z", 9), update("b", "new b"), add("y", "")},
         {"copied a", "Added file 'z' to ZIP", "Updated file 'b' in ZIP", "Added file 'y' to ZIP"}, {"a", "z", "b", "y"}},
        {{"a"}, {remove("a")}, {"Deleted file 'a' from ZIP"}, {}},
        {{}, {add("a", "new a")}, {"Added file 'a' to ZIP"}, {"a"}},
    };
    for (const auto &c : cases)
    {
        make_archive(c.entries);
        ::chmod(archive().c_str(), 0640);
        // Turns the short "copied x" lines into the full log text. substr(7) skips the seven
        // characters of "copied ", and the size is looked up in the old archive, since a copy must
        // report the stored size the entry had there.
        std::vector<std::string> log;
        for (const auto &line : c.log)
            log.push_back(line.rfind("copied ", 0) == 0
                              ? fmt::format("Copied entry '{0}' to new ZIP ({1} bytes)", line.substr(7),
                                            compressed_size(archive(), line.substr(7)))
                              : line);
        auto original = read_file(archive());

        auto result = update_zip_archive(config(c.operations));
        ASSERT_TRUE(result.did_succeed()) << result.message;
        EXPECT_FALSE(result.was_cancelled());
        // Value 0 in the system category is what a default-constructed std::error_code holds, so
        // these two checks together say that a success leaves the code unset.
        EXPECT_EQ(result.error.value(), 0);
        EXPECT_EQ(result.error.category(), std::system_category());
        EXPECT_EQ(result.log, log);
        EXPECT_EQ(entry_names(archive()), c.after);
        EXPECT_THAT(temp_files(), ::testing::IsEmpty());
        // The file now at the path is a new one that a rename put there, so it has mode 0640 only
        // if the update carried the mode over from the old file.
        EXPECT_EQ(fs::status(archive()).permissions(), fs::perms(0640)) << "the archive keeps its mode";

        ZipReader reader;
        reader.openArchive(archive());
        for (const auto &name : c.after)
            EXPECT_EQ(read_entry(reader, name, 4096), data_after(c.operations, name)) << name;
    }
}

// Each row has to be refused by the checks made before anything is written, including rows whose
// first operations would be valid on their own, such as the deletion of b followed by two
// operations on a.
TEST_F(ArchiveUpdate, RejectedOperationsWriteNothing)
{
    struct Case
    {
        std::vector<ZipOperation> operations;
        std::errc error;
        std::string message;
    };
    // The archive holds a and b, which decides what exists in each row. In the last row 65546 is
    // 65536 + 10, so a 16-bit length field would hold 10 and the header would describe a ten-byte
    // name. The NUL name is built with an explicit length, because a plain literal would end at
    // the NUL.
    const std::vector<Case> cases = {
        {{add("a", "x")}, std::errc::file_exists, "AddOperation: file a already exists in ZIP"},
        {{update("x", "x")}, std::errc::no_such_file_or_directory, "UpdateOperation: file x does not exist in ZIP"},
        // the existence check comes before the duplicate check
        {{add("x", "x"), remove("x")}, std::errc::no_such_file_or_directory,
         "DeleteOperation: file x does not exist in ZIP"},
        {{update("a", "1"), update("a", "2")}, std::errc::invalid_argument, "Duplicate operation for file a in ZIP"},
        {{add("x", "1"), add("x", "2")}, std::errc::invalid_argument, "Duplicate operation for file x in ZIP"},
        {{remove("b"), update("a", "1"), remove("a")}, std::errc::invalid_argument,
         "Duplicate operation for file a in ZIP"},
        // written, the name would end at the NUL and repeat the entry a
        {{add(std::string("a\0b", 3), "x")}, std::errc::invalid_argument,
         "AddOperation: file name a\\0b holds a NUL character"},
        // written, its length would overflow the header's 16-bit field
        {{add(std::string(65546, 'x'), "x")}, std::errc::filename_too_long,
         "AddOperation: file name of 65546 bytes, more than the 65535 that fit"},
    };
    // One archive serves all rows. That works only because every row must leave it byte for byte
    // as it was, which expect_untouched() confirms before the next row runs.
    make_archive({"a", "b"});
    const auto original = read_file(archive());
    for (const auto &c : cases)
    {
        auto result = update_zip_archive(config(c.operations));
        EXPECT_EQ(result.error, c.error) << c.message;
        // Comparing with a std::errc also succeeds for a system_category code that maps to the
        // same condition, so the category is checked separately. Categories are single objects,
        // hence the comparison of addresses.
        EXPECT_EQ(&result.error.category(), &std::generic_category());
        EXPECT_EQ(result.error_message(), c.message);
        // These refusals are ordinary results: the code and the message carry them, and there is
        // no exception to rethrow.
        EXPECT_EQ(result.exception, nullptr);
        EXPECT_TRUE(result.log.empty());
        expect_untouched(result, original);
    }
}

TEST_F(ArchiveUpdate, EntriesThatAreNoLZ4FramesAreCopiedAsWell)
{
    // named like LZ4 entries, but empty or text: the update never decompresses them
    write_stored_archive(archive(), {{"empty.lz4", {}}, {"text.lz4", text_bytes("not a frame")}, {"b", Bytes(10, 7)}});
    auto result = update_zip_archive(config({add("c", "c")}));
    ASSERT_TRUE(result.did_succeed()) << result.message;
    // The three kept entries stay in their order and the added one follows them.
    EXPECT_EQ(entry_names(archive()), (std::vector<std::string>{"empty.lz4", "text.lz4", "b", "c"}));
    EXPECT_EQ(raw_entry(archive(), "empty.lz4"), Bytes{});
    EXPECT_EQ(raw_entry(archive(), "text.lz4"), text_bytes("not a frame"));
}

// Name and bytes of every entry, in directory order.
std::vector<std::pair<std::string, Bytes>> entries_by_position(const fs::path &archive)
{
    // Uses the backend reader because it opens entries by index. Opening by name, as ZipReader
    // does, could not tell two entries of the same name apart.
    zip_backend::Reader reader;
    EXPECT_EQ(reader.openFile(archive), 0);
    EXPECT_EQ(reader.openArchive(), 0);
    std::vector<std::pair<std::string, Bytes>> entries;
    for (uint64_t i = 0; i < reader.entryCount(); ++i)
    {
        zip_backend::EntryStat stat;
        EXPECT_EQ(reader.entryInfo(i, stat), 0);
        EXPECT_EQ(reader.openEntry(i), 0);
        // One byte more than the stated size, so that an entry yielding more than its record says
        // comes out too long and fails the comparison. It also keeps the buffer non-empty for an
        // entry of size 0.
        Bytes data(stat.uncompressedSize + 1);
        const auto n = reader.readEntry(data.data(), data.size());
        // A negative count is an error. It becomes empty data, which then differs from what the
        // test expects of a non-empty entry.
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        EXPECT_EQ(reader.closeEntry(), 0);
        entries.emplace_back(stat.name, data);
    }
    return entries;
}

TEST_F(ArchiveUpdate, EntriesOfOneNameKeepTheirOwnBytes)
{
    // copied by looking up the name, both x entries got the first one's bytes and the update succeeded
    const std::vector<std::pair<std::string, Bytes>> original = {
        {"x", text_bytes("first x")}, {"y", text_bytes("y")}, {"x", text_bytes("second x, longer")}};
    // Runs once without operations, where everything is copied, and once with an addition and a
    // deletion, where the entries after the deleted one move to another index.
    for (const auto &operations : {std::vector<ZipOperation>{}, std::vector<ZipOperation>{add("z", "z"), remove("y")}})
    {
        // Written again for each round, because the round before replaced the archive with its
        // result.
        write_stored_archive(archive(), original);
        auto result = update_zip_archive(config(operations));
        ASSERT_TRUE(result.did_succeed()) << result.message;
        auto expected = original;
        if (!operations.empty())
        {
            // Index 1 is y. Without it the two x entries stand next to each other in their old
            // order, and z, being written, comes last.
            expected.erase(expected.begin() + 1);
            expected.emplace_back("z", text_bytes("z"));
        }
        EXPECT_EQ(entries_by_position(archive()), expected);
    }
}

TEST_F(ArchiveUpdate, AnOperationOnANameTheArchiveHoldsTwiceWritesNothing)
{
    write_stored_archive(archive(), {{"x", text_bytes("1")}, {"y", text_bytes("y")}, {"x", text_bytes("2")}});
    const auto original = read_file(archive());
    const std::vector<std::pair<ZipOperation, std::string>> cases = {
        {update("x", "new"), "UpdateOperation: file x appears 2 times in ZIP, so which entry is meant is ambiguous"},
        {remove("x"), "DeleteOperation: file x appears 2 times in ZIP, so which entry is meant is ambiguous"},
    };
    for (const auto &[operation, message] : cases)
    {
        // The deletion of y is valid and comes first, so the unchanged archive shows that every
        // operation is checked before the first one is carried out.
        auto result = update_zip_archive(config({remove("y"), operation}));
        EXPECT_EQ(result.error, std::errc::invalid_argument);
        EXPECT_EQ(result.message, message);
        expect_untouched(result, original);
    }
}

TEST_F(ArchiveUpdate, MissingArchiveThrows)
{
    // A missing archive is reported by an exception that leaves the function, not by a
    // ZipUpdateResult, so a caller has to be ready for both.
    EXPECT_THROW(update_zip_archive(config({add("a", "a")})), fs::filesystem_error);
    EXPECT_THAT(temp_files(), ::testing::IsEmpty());
}

TEST_F(ArchiveUpdate, BrokenArchiveIsAnIoError)
{
    write_file(archive(), text_bytes("no archive at all"));
    auto result = update_zip_archive(config({add("a", "a")}));
    // The archive cannot even be opened here, and the failure is given as io_error without an
    // exception. A failure while an entry is copied is reported the other way round: error zero
    // and the exception set.
    EXPECT_EQ(result.error, std::errc::io_error);
    EXPECT_EQ(result.message,
              "Exception during ZIP update: mz_zip_reader_open: -103 (" + archive().string() + ": not a ZIP archive)");
    EXPECT_EQ(result.exception, nullptr);
    expect_untouched(result, text_bytes("no archive at all"));
}

// The reader recovers the entries of an archive cut short, but their stored bytes are not copied.
TEST_F(ArchiveUpdate, CutArchiveIsLeftAsItIs)
{
    make_archive({"a"});
    auto cut = read_file(archive());
    // An archive without a comment ends in a 22-byte end record. Cutting 10 bytes leaves 12 of it,
    // so the record is incomplete while the entry and its directory record before it are whole.
    cut.resize(cut.size() - 10);
    write_file(archive(), cut);
    auto result = update_zip_archive(config({add("b", "b")}));
    EXPECT_FALSE(result.did_succeed());
    // Only the start is compared, because the text goes on with the reason for the -103.
    EXPECT_THAT(result.message, ::testing::StartsWith("Failed to copy entry 'a': copy_zip_entry: -103"));
    expect_untouched(result, cut);
}

// --- free space ----------------------------------------------------------------------------------

TEST(ArchiveUpdateFreeSpace, SizeTimesFactorMustFit)
{
    using tarvolk::vexl::listfile::detail::check_free_space;
    // The arguments are the archive size, the space available and the factor: 1000 * 1.2 needs
    // 1200, and having exactly 1200 is enough.
    EXPECT_TRUE(check_free_space(1000, 1200, 1.2).did_succeed()) << "equal amounts pass";
    // One byte less than the 1200 needed is refused, which fixes the limit from the other side.
    auto tight = check_free_space(1000, 1199, 1.2);
    EXPECT_EQ(tight.error, std::errc::no_space_on_device);
    EXPECT_EQ(tight.message, "Not enough free space to update ZIP archive. Required: 1200 bytes, available: 1199 bytes");
    EXPECT_TRUE(check_free_space(uint64_t(1) << 40, 0, 0.0).did_succeed()) << "factor 0 needs nothing";
    // 3 * 1.5 is 4.5, and 4 bytes are too few. Rounding the product down to 4 would let this pass,
    // so the fraction has to survive both the comparison and the message.
    EXPECT_EQ(check_free_space(3, 4, 1.5).message,
              "Not enough free space to update ZIP archive. Required: 4.5 bytes, available: 4 bytes");
}

TEST_F(ArchiveUpdate, TooLittleFreeSpaceWritesNothing)
{
    make_archive({"a"});
    auto original = read_file(archive());
    auto c = config({add("b", "b")});
    // Times the size of even a small archive this is more than any disk has. It is also beyond the
    // range of a 64-bit integer, so the product must be compared as a floating-point number.
    c.free_space_factor = 1e30;
    auto result = update_zip_archive(c);
    EXPECT_EQ(result.error, std::errc::no_space_on_device);
    EXPECT_THAT(result.message, StartsWith("Not enough free space to update ZIP archive. Required: "));
    expect_untouched(result, original);
}

// --- the readouts' lock and links ----------------------------------------------------------------

namespace detail = tarvolk::vexl::listfile::detail;

// The update's file system with a step of the test's own just before the rename.
class BeforeRename: public detail::UpdateFileSystem
{
  public:
    // The step is stored as a std::function, which copies the callable; what a lambda captured by
    // reference is still shared with the test.
    explicit BeforeRename(std::function<void()> step)
        : step_(std::move(step))
    {
    }

    void rename(const std::string &from, const std::string &to) override
    {
        // Runs at the last moment at which the path still names the old archive: everything has
        // been written to the temporary one, and only the real rename below makes the update
        // visible.
        step_();
        UpdateFileSystem::rename(from, to);
    }

  private:
    std::function<void()> step_;
};

// Declared ahead because the two types need each other: a case's arrange function takes the
// fixture, and the fixture is parameterised by the case.
class FailedUpdate;

// What holds or changes the archive as an update runs, and how the update fails for it.
struct FailedUpdateCase
{
    // Shown when a case fails and also turned into the test's name, so it must stay distinct from
    // the others after every character that is not a letter or digit has become an underscore.
    const char *name;
    // Makes the archive at the path and what goes on with it; may set the update's progress callback
    // and what the path is to hold afterwards.
    std::function<void(FailedUpdate &, ZipUpdateConfig &)> arrange;
    std::errc error;       // errc{}: error zero, exception set
    std::string message;   // its start; {P}: the archive's path
    // True runs the update on LocklessFileSystem. Only then can an update start on an archive that
    // a run has already claimed, which is how the check before the rename is reached.
    bool lockless = false;
};

// GoogleTest finds this overload by the argument's type. Without it a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const FailedUpdateCase &c, std::ostream *out) { *out << c.name; }

// The arrange functions are plain lambdas outside the class, so the using declarations open the
// fixture members they need. What they set up is kept in the members below, because it has to last
// until the update has run and been checked.
class FailedUpdate: public ArchiveUpdate, public ::testing::WithParamInterface<FailedUpdateCase>
{
  public:
    using ArchiveUpdate::archive;
    using ArchiveUpdate::make_archive;
    using TempDirTest::path;

    // Kept in the fixture, since a creator local to the arrange function would be gone before the
    // update starts and nothing would hold the archive any more.
    std::optional<ZipCreator> run;   // a run's archive, written or about to replace the old one
    // Must stay open during the update for the same reason: it stands for the other update that
    // has the lock.
    detail::OwnedFd otherUpdate;     // the file as another update holds it
    std::optional<Bytes> held;       // what the path holds after the update: by default what it held before
    bool gone = false;               // the path names nothing after the update
};

// Every failure is one for did_succeed(): also those of error zero and an exception, which a test of
// error alone takes for success. The path afterwards holds what it held before the update (or what
// took its place meanwhile), and no temporary file is left.
TEST_P(FailedUpdate, IsNoSuccessAndLeavesThePathAsItWas)
{
    const auto &c = GetParam();
    auto update = config({add("b", "b")});
    // Has to run before the path is read below, as it is what creates the archive there. It gets
    // the config too, so that it can hook a step into the update's progress callback.
    c.arrange(*this, update);
    // A case that already knows the final contents has set them. The case without locks sets them
    // later, from inside the update, and so overwrites the bytes read here.
    if (!held)
        held = read_file(archive());
    LocklessFileSystem lockless;
    detail::UpdateFileSystem locking;
    const auto result = detail::update_zip_archive(update, c.lockless ? lockless : locking);
    EXPECT_FALSE(result.did_succeed());
    // errc{} in the table stands for failures that come with an exception: the code must then be
    // zero and the exception set. For every other case it is the reverse.
    if (c.error == std::errc{})
        EXPECT_FALSE(result.error) << result.error.message();
    else
        EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.exception != nullptr, c.error == std::errc{});
    auto message = c.message;
    // Replaces the three characters of the first {P}; no message of the table has a second one.
    if (const auto at = message.find("{P}"); at != std::string::npos)
        message.replace(at, 3, archive().string());
    EXPECT_THAT(result.message, StartsWith(message));
    // symlink_status() does not follow links, so even a dangling link left at the path would count
    // as existing.
    if (gone)
        EXPECT_FALSE(fs::exists(fs::symlink_status(archive())));
    else
        EXPECT_TRUE(read_file(archive()) == *held) << "the path's file changed";
    EXPECT_THAT(temp_files(), ::testing::IsEmpty());
}

// The rows go from archives that are already damaged or held when the update starts to archives
// that are changed while it runs. The first kind must be refused or fail early, the second must be
// noticed before the rename could overwrite someone else's file.
std::vector<FailedUpdateCase> failed_update_cases()
{
    using F = FailedUpdate;
    const std::string runHolds = "Cannot update ZIP archive {P}: a run is writing it, or is about to replace it";
    return {
        {"a cut archive",
         [](F &t, ZipUpdateConfig &) {
             t.make_archive({"a"});
             auto cut = read_file(t.archive());
             cut.resize(cut.size() - 10);
             write_file(t.archive(), cut);
         },
         std::errc{}, "Failed to copy entry 'a': copy_zip_entry: -103"},
        {"an archive a run writes",
         [](F &t, ZipUpdateConfig &) {
             // A run that has begun a new archive at the path. The entry is written to but never
             // closed, so the update meets an unfinished recording.
             t.run.emplace();
             detail::ZipCreatorAccess::createReadoutArchive(*t.run, t.archive(), OverwriteMode::DontOverwrite);
             auto handle = t.run->createZIPEntry("listfile.vexllst");
             const auto data = random_bytes(100000);
             handle->write(data.data(), data.size());
         },
         std::errc::device_or_resource_busy, runHolds},
        {"an archive a run is to replace",
         [](F &t, ZipUpdateConfig &) {
             // With Overwrite the run leaves the old archive at the path until it puts its own in
             // place. The update therefore finds a complete archive and must still refuse it.
             t.make_archive({"a"});
             t.run.emplace();
             detail::ZipCreatorAccess::createReadoutArchive(*t.run, t.archive(), OverwriteMode::Overwrite);
         },
         std::errc::device_or_resource_busy, runHolds},
        {"an archive another update holds",
         [](F &t, ZipUpdateConfig &) {
             t.make_archive({"a"});
             t.otherUpdate = detail::open_for_lock(t.archive());
             // An ASSERT inside a lambda returns only from the lambda. If the lock were not taken,
             // the test would go on and fail at the expected busy error.
             ASSERT_EQ(detail::lock_for_update(t.otherUpdate.get()), detail::Lock::Taken);
         },
         std::errc::device_or_resource_busy, "Cannot update ZIP archive {P}: another update is writing it"},
        {"an archive replaced during the update",
         [](F &t, ZipUpdateConfig &c) {
             t.make_archive({"a"});
             // Set here, before the update, so that the test does not take the old archive's bytes
             // as the expected contents.
             t.held = text_bytes("another file");
             during_update(c, [&t] {
                 // The new contents are written under another name and renamed over the path, so
                 // the path then names a different file. Writing to a.zip directly would have
                 // changed the same file in place.
                 write_file(t.path("other"), *t.held);
                 fs::rename(t.path("other"), t.archive());
             });
         },
         std::errc::file_exists,
         "ZIP archive {P} was replaced by another file while it was being updated; that file stays as it is"},
        {"an archive removed during the update",
         [](F &t, ZipUpdateConfig &c) {
             t.make_archive({"a"});
             // The path still exists when the test reads it before the update; this flag makes the
             // final check ask for its absence instead of comparing contents.
             t.gone = true;
             during_update(c, [&t] { fs::remove(t.archive()); });
         },
         std::errc::no_such_file_or_directory,
         "ZIP archive {P} is gone since the update read it: No such file or directory"},
        // without locks the run takes the path while the update copies: the check before the rename
        // keeps the run's recording
        {"an archive a run replaces during the update, without locks",
         [](F &t, ZipUpdateConfig &c) {
             t.make_archive({"a"});
             t.run.emplace();
             // The run claims the archive before the update starts. With locks that alone would be
             // refused, as in the case of the run that is to replace the archive.
             detail::ZipCreatorAccess::createReadoutArchive(*t.run, t.archive(), OverwriteMode::Overwrite);
             during_update(c, [&t] {
                 detail::ZipCreatorAccess::putInPlace(*t.run);
                 // Read right after the run's archive has taken the path, since these are the
                 // bytes that must survive the rest of the update.
                 t.held = read_file(t.archive());
             });
         },
         std::errc::file_exists, "ZIP archive {P} was replaced by another file while it was being updated", true},
    };
}

// GoogleTest accepts only letters, digits and underscores in a parameterised test's name, so "a
// cut archive" becomes a_cut_archive.
INSTANTIATE_TEST_SUITE_P(Cases, FailedUpdate, ::testing::ValuesIn(failed_update_cases()), [](const auto &info) {
    std::string name;
    // The cast matters because std::isalnum is undefined for a negative char.
    for (const char *c = info.param.name; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

// A run that would take the archive while an update goes on, up to the update's rename, is refused as
// busy in words that name the update: by the check a program makes first, by the factory's open with
// overwrite and without. Once the update is done the path is free again.
TEST_F(ArchiveUpdate, ARunIsRefusedUntilTheRenameInWordsNamingTheUpdate)
{
    make_archive({"a"});
    const auto name = archive().string();
    const auto busy = "output archive " + name + " is being updated by update_zip_archive";
    int refusals = 0;
    // Tries each way a run can ask for the path and expects a refusal from all of them. It is
    // called from within the update, so the path is held at that moment; the counter shows
    // afterwards that it really was called.
    const auto expectRefused = [&] {
        ++refusals;
        std::string why;
        EXPECT_EQ(check_archive_path(name, true, why), std::errc::device_or_resource_busy);
        EXPECT_EQ(why, busy);
        for (auto mode : {OverwriteMode::Overwrite, OverwriteMode::DontOverwrite})
        {
            // A new creator for each mode, so that the second attempt does not depend on the state
            // a refused one is left in.
            ZipCreator run;
            // With Overwrite the message is the busy text itself. Without it the existing file is
            // the first objection, and the update is named in parentheses.
            EXPECT_EQ(error_of([&] { detail::ZipCreatorAccess::createReadoutArchive(run, name, mode); }),
                      mode == OverwriteMode::Overwrite
                          ? busy
                          : "output archive file exists (" + name + ": it is being updated by update_zip_archive)");
        }
    };
    // The lambda is copied here and again for the progress callback, but it captures by reference,
    // so both copies count into the same variable.
    BeforeRename fileSystem(expectRefused);
    auto c = config({add("b", "b")});
    during_update(c, expectRefused);
    const auto result = detail::update_zip_archive(c, fileSystem);
    EXPECT_TRUE(result.did_succeed()) << result.message;
    // One call came from the progress callback while the update was working and one from just
    // before the rename. A smaller number would mean that one of the two moments was never tested.
    EXPECT_EQ(refusals, 2);
    EXPECT_EQ(entry_names(archive()), (std::vector<std::string>{"a", "b"}));
    std::string why;
    // A default error code means that the path may be taken, so the hold has ended by the time the
    // update returns.
    EXPECT_FALSE(check_archive_path(name, true, why)) << why;
    EXPECT_THAT(temp_files(), ::testing::IsEmpty());
}

// An update through a symbolic link, a relative one, or a chain of them across folders updates the
// file they lead to, writing its temporary archive beside that file; every link stays as it was.
TEST_F(ArchiveUpdate, AnUpdateThroughLinksUpdatesTheFileTheyName)
{
    struct Case
    {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links;   // in the case's folder: link, what it holds
    };
    // A relative target is resolved from the folder of the link that holds it. In the chain l.zip
    // leads to links/m.zip, whose ../data/a.zip starts from links and so names data/a.zip in the
    // case's folder.
    const Case cases[] = {
        {"an absolute link", {{"l.zip", "{F}/data/a.zip"}}},
        {"a relative link", {{"l.zip", "data/a.zip"}}},
        {"a chain across folders", {{"l.zip", "links/m.zip"}, {"links/m.zip", "../data/a.zip"}}},
    };
    int row = 0;
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own, named 0, 1 and 2, so that files of one case cannot
        // be counted in another.
        const auto folder = path(std::to_string(row++));
        fs::create_directories(folder / "data");
        fs::create_directories(folder / "links");
        const auto file = folder / "data" / "a.zip";
        write_archive(file, {{"a", ZipEntryInfo::ZIP, contents("a")}});
        // A copy, because {F} is filled in below. The filled-in targets are needed again at the
        // end, to compare with what the links still hold.
        auto links = c.links;
        for (auto &[link, to] : links)
        {
            if (const auto at = to.find("{F}"); at != std::string::npos)
                to.replace(at, 3, folder.string());
            // The target need not exist yet: in the chain l.zip is made before the links/m.zip it
            // points to.
            fs::create_symlink(to, folder / link);
        }
        std::vector<std::string> tempsBeside, tempsElsewhere;
        auto update = config({add("b", "b")});
        update.archive_path = (folder / "l.zip").string();
        // The temporary archive is gone once the update returns, so its place can only be seen
        // from inside. The finalizing event comes after the entries are written and before the
        // rename.
        update.progress_callback = [&](const ProgressEvent &event) {
            if (event.message != "Finalizing ZIP archive")
                return;
            tempsBeside = temp_files(folder / "data");
            for (const auto &other : {folder, folder / "links"})
                for (const auto &temp : temp_files(other))
                    tempsElsewhere.push_back(temp);
        };
        const auto result = update_zip_archive(update);
        ASSERT_TRUE(result.did_succeed()) << result.message;
        EXPECT_EQ(tempsBeside.size(), 1u);
        EXPECT_THAT(tempsElsewhere, ::testing::IsEmpty());
        EXPECT_EQ(entry_names(file), (std::vector<std::string>{"a", "b"}));
        for (const auto &[link, to] : links)
        {
            // A rename onto the link's own path would have replaced the link by a regular file,
            // leaving data/a.zip as it was. The link must still be one and hold the same text.
            ASSERT_TRUE(fs::is_symlink(folder / link)) << link;
            EXPECT_EQ(fs::read_symlink(folder / link), to);
        }
        for (const auto &sub : {folder, folder / "data", folder / "links"})
            EXPECT_THAT(temp_files(sub), ::testing::IsEmpty());
    }
}

// The link's folder may take new files, the folder of the file it names not (as nobody, on a thread
// of that file system user, since root may write anywhere): the update fails, saying so, and leaves the
// file and the link as they were.
TEST_F(ArchiveUpdate, AFolderOfTheLinkedFileThatTakesNoNewFileFailsTheUpdate)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changes its file system user: needs root";
    constexpr uid_t Nobody = 65534;
    fs::create_directory(path("data"));
    const auto file = path("data") / "a.zip";
    write_archive(file, {{"a", ZipEntryInfo::ZIP, contents("a")}});
    // Nobody may read the file, may create files in the folder of the link (0777) and may only
    // list and enter data (0755). The only thing missing is therefore the right to make the
    // temporary archive beside the real file.
    fs::permissions(file, fs::perms(0644));
    fs::permissions(dir_, fs::perms(0777));
    fs::permissions(path("data"), fs::perms(0755));
    fs::create_symlink("data/a.zip", path("l.zip"));
    const auto original = read_file(file);
    auto update = config({add("b", "b")});
    update.archive_path = path("l.zip").string();
    ZipUpdateResult result;
    bool asNobody = false;
    // On Linux setfsuid() affects the calling thread alone, so the checks after the join still run
    // as root.
    std::thread nobody([&] {
        ::setfsuid(Nobody);
        // setfsuid() reports no error, it returns the previous user. The second call therefore
        // tells whether the first took effect, and the update runs only if it did.
        asNobody = ::setfsuid(Nobody) == static_cast<int>(Nobody);
        if (asNobody)
            result = update_zip_archive(update);
    });
    // The join is what makes result and asNobody readable here, as the thread writes both without
    // a lock.
    nobody.join();
    ASSERT_TRUE(asNobody);
    EXPECT_FALSE(result.did_succeed());
    EXPECT_EQ(result.error, std::errc::permission_denied);
    EXPECT_EQ(result.exception, nullptr);
    // The message has to name the link the caller passed, the file it leads to and the folder that
    // refused the new file, since the folder at fault is not the one in the caller's path.
    EXPECT_EQ(result.message, "Cannot update ZIP archive " + update.archive_path + " (a link to " + file.string() +
                                  "): the updated archive is written beside it first, and no file can be made in " +
                                  path("data").string() + ": Permission denied (the archive stays as it was)");
    EXPECT_TRUE(read_file(file) == original);
    EXPECT_TRUE(fs::is_symlink(path("l.zip")));
    EXPECT_THAT(temp_files(path("data")), ::testing::IsEmpty());
    EXPECT_THAT(temp_files(), ::testing::IsEmpty());
}

// --- progress and cancellation -------------------------------------------------------------------

TEST_F(ArchiveUpdate, ProgressCoversChunksOperationsAndTheEnd)
{
    // 2.5 MiB, or 2621440 bytes, so that the copy takes two full chunks of 1 MiB and a half one.
    const size_t big = 5 * MiB / 2;
    write_stored_archive(archive(), {{"x", random_bytes(big)}, {"z", Bytes(100, 1)}});
    AddOperation y = add("y", std::string(1000, 'y'));
    // The event of this operation shows the description. The deletion of z has none and shows the
    // file name instead.
    y.description = "adding y";
    auto c = config({remove("z"), y});
    std::vector<ProgressEvent> events;
    c.progress_callback = [&](const ProgressEvent &e) { events.push_back(e); };
    auto result = update_zip_archive(c);
    ASSERT_TRUE(result.did_succeed()) << result.message;

    // The work expected is the bytes to copy plus the bytes to add, 2621440 + 1000. The 100 bytes
    // of z are not part of it, since a deleted entry is neither copied nor written.
    const size_t estimate = big + 1000;
    struct Expected
    {
        std::string message;
        double progress;
        std::optional<size_t> bytes;
        std::optional<size_t> total;
    };
    // Copy events count within their entry: 1 of 2.5 MiB is 0.4, then 0.8, then 1.0. Operation
    // events count over the whole update: after z it stands at 2621440 of 2622440, and the 1000
    // bytes of y complete it. The finalizing event has no byte counts.
    const std::vector<Expected> expected = {
        {"Copying entry 'x'", 0.4, MiB, big},
        {"Copying entry 'x'", 0.8, 2 * MiB, big},
        {"Copying entry 'x'", 1.0, big, big},
        {"z", double(big) / double(estimate), big, estimate},
        {"adding y", 1.0, estimate, estimate},
        {"Finalizing ZIP archive", 0.0, std::nullopt, std::nullopt},
    };
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(events[i].message, expected[i].message) << i;
        EXPECT_DOUBLE_EQ(events[i].progress, expected[i].progress) << i;
        EXPECT_EQ(events[i].bytes_processed, expected[i].bytes) << i;
        EXPECT_EQ(events[i].total_bytes, expected[i].total) << i;
    }
}

TEST_F(ArchiveUpdate, CancellationAtEveryPollLeavesTheArchive)
{
    write_stored_archive(archive(), {{"x", random_bytes(5 * MiB / 2)}, {"y", Bytes(10, 1)}});
    const auto original = read_file(archive());
    // polls: after each of the 3 + 1 chunks copied, then before each of the 2 operations
    for (int cancelAt = 1;; ++cancelAt)
    {
        int polls = 0;
        auto c = config({add("a", "a"), add("b", "b")});
        // True at exactly one poll. The update must stop on that single answer, as a further poll
        // would get false.
        c.cancel_requested = [&] { return ++polls == cancelAt; };
        auto result = update_zip_archive(c);
        // Fewer polls than cancelAt means that the request never came and the update ran to its
        // end. It has then replaced the archive, so this has to be the last round.
        if (polls < cancelAt)
        {
            // Six polls exist, so the seventh round is the first without a cancellation. Another
            // number here means that the update polls more or less often than described above.
            EXPECT_EQ(cancelAt, 7) << "every poll was tried";
            EXPECT_TRUE(result.did_succeed()) << result.message;
            break;
        }
        EXPECT_TRUE(result.was_cancelled()) << cancelAt;
        EXPECT_EQ(result.error, std::errc::operation_canceled);
        EXPECT_EQ(result.message, "Operation was cancelled by user");
        EXPECT_EQ(result.exception, nullptr);
        expect_untouched(result, original);
    }
}

TEST_F(ArchiveUpdate, ThrowingCallbackFailsTheStepItInterrupts)
{
    make_archive({"a"});
    const auto original = read_file(archive());
    auto c = config({add("b", "b")});
    c.progress_callback = [](const ProgressEvent &e) {
        if (e.message == "Copying entry 'a'")
            throw std::runtime_error("no display");
    };
    auto result = update_zip_archive(c);
    // Thrown while an entry is copied, the exception is kept in the result, the message names the
    // entry, and the error code stays zero.
    EXPECT_EQ(result.message, "Failed to copy entry 'a': no display");
    EXPECT_NE(result.exception, nullptr);
    EXPECT_FALSE(result.error);
    expect_untouched(result, original);

    c.progress_callback = [](const ProgressEvent &e) {
        // The operation on b has no description, so its event carries the file name.
        if (e.message == "b")
            throw std::runtime_error("no display");
    };
    result = update_zip_archive(c);
    // Thrown outside the copy of an entry, the same exception is reported as io_error with a
    // general message. The archive is still the one made at the start, because the first update
    // failed too.
    EXPECT_EQ(result.error, std::errc::io_error);
    EXPECT_EQ(result.message, "Exception during ZIP update: no display");
    expect_untouched(result, original);
}

// --- entries as stored (outside checks) ----------------------------------------------------------

nlohmann::json python_entries(const fs::path &archive)
{
    auto python = run("python3 " + ZipCheck + " entries " + zip_test::quoted(archive));
    EXPECT_EQ(python.status, 0) << python.output;
    // parse() would throw on the output of a failed script. An empty array instead lets the
    // caller's check of the entry count fail in the usual way.
    return python.status == 0 ? nlohmann::json::parse(python.output) : nlohmann::json::array();
}

TEST_F(ArchiveUpdate, CopiesKeepEveryEntryAsStored)
{
    REQUIRE_TOOLS("unzip", "zip", "python3");
    // a listfile archive, an entry added by Info-ZIP (with extra fields) and one written with a data
    // descriptor by Python
    auto listfile = random_bytes(3 * MiB);
    // Random data, which LZ4 cannot shrink, is followed by 1 MiB of one byte, which it can, so the
    // recording has both kinds of content.
    listfile.insert(listfile.end(), MiB, 0x11);
    auto notes = text_bytes(std::string(5000, 'n'));
    write_archive(archive(), {{"run.vexllst", ZipEntryInfo::LZ4, listfile}, {"notes.txt", ZipEntryInfo::ZIP, notes}});
    write_file(path("info.txt"), contents("info "));
    write_file(path("dd.txt"), contents("descriptor "));
    ASSERT_EQ(run("cd " + zip_test::quoted(dir_) + " && zip -q -g a.zip info.txt").status, 0);
    const std::string dd = "d\u00e9scriptor.txt";   // a UTF-8 name, marked as such by Python
    ASSERT_EQ(run("python3 " + ZipCheck + " append " + zip_test::quoted(archive()) + " deflated-descriptor " + dd + " " +
                  zip_test::quoted(path("dd.txt")))
                  .status,
              0);
    const auto before = python_entries(archive());
    ASSERT_EQ(before.size(), 4u);
    // 0x0800 marks a UTF-8 name and 0x0008 a data descriptor. Both must really be set before the
    // update, otherwise the comparisons further down would prove nothing; the same goes for the
    // extra fields of info.txt.
    ASSERT_EQ(before[3]["flag_bits"].get<int>() & 0x0808, 0x0808) << dd << " has a data descriptor and a UTF-8 name";
    ASSERT_NE(before[2]["extra"].get<std::string>(), "") << "info.txt has extra fields";

    auto result = update_zip_archive(config({add("added.txt", "added", 6), update("notes.txt", "new notes")}));
    ASSERT_TRUE(result.did_succeed()) << result.message;

    auto unzip = run("unzip -tq " + zip_test::quoted(archive()));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_TRUE(stock_tools_accept(archive()));
    const auto after = python_entries(archive());
    ASSERT_EQ(after.size(), 5u);
    std::vector<std::string> names;
    for (const auto &entry : after)
        names.push_back(entry["name"]);
    EXPECT_THAT(names, ElementsAre("run.vexllst.lz4", "info.txt", dd, "added.txt", "notes.txt"));

    // Pairs of the index before and the index after. notes.txt was at index 1 and is rewritten at
    // the end, so info.txt moves from 2 to 1 and the UTF-8 entry from 3 to 2.
    const std::vector<std::pair<size_t, size_t>> kept = {{0, 0}, {2, 1}, {3, 2}};
    for (auto [old, now] : kept)
    {
        SCOPED_TRACE(before[old]["name"].get<std::string>());
        for (auto field : {"name", "method", "crc", "file_size", "compress_size", "date_time", "external_attr",
                           "create_system", "extra", "local_extra_fields", "comment", "sha256"})
            EXPECT_EQ(after[now][field], before[old][field]) << field;
        // Bit 0x08 is the one flag a copy may lose. The UTF-8 bit has to match the old entry, or
        // readers would decode the name differently.
        EXPECT_EQ(after[now]["flag_bits"].get<int>() & 0x08, 0) << "no data descriptor in the copy";
        EXPECT_EQ(after[now]["flag_bits"].get<int>() & 0x0800, before[old]["flag_bits"].get<int>() & 0x0800);
    }
    // Method 8 is deflate: the replaced notes.txt is written anew, not copied.
    EXPECT_EQ(after[4]["method"], 8);
    EXPECT_EQ(read_entry(archive(), "run.vexllst.lz4"), listfile);
    EXPECT_EQ(read_entry(archive(), dd), contents("descriptor "));
    EXPECT_EQ(read_entry(archive(), "notes.txt"), text_bytes("new notes"));
}

// The archive comment in hex, as Python's zipfile reads it.
std::string python_comment(const fs::path &archive)
{
    auto python = run("python3 " + ZipCheck + " comment " + zip_test::quoted(archive));
    EXPECT_EQ(python.status, 0) << python.output;
    // Keeps the first line only. Without a newline find() gives npos, and substr() then returns
    // the whole output.
    return python.output.substr(0, python.output.find('\n'));
}

std::string hex_of(const std::string &bytes)
{
    std::string hex;
    // The loop variable is unsigned so that a byte such as 0xfe prints as "fe" and not as a
    // negative number; the width of two keeps 0x01 as "01".
    for (unsigned char c : bytes)
        hex += fmt::format("{:02x}", c);
    return hex;
}

// The archive comment in hex, as the file holds it: the bytes after the end record whose comment length
// reaches to the end of the file.
std::string stored_comment(const fs::path &archive)
{
    const auto bytes = read_file(archive);
    // Starts 22 bytes before the end, the size of an end record without a comment, and goes
    // backwards. min() keeps the subtraction from wrapping for a shorter file. After index 0 the
    // decrement wraps to the largest size_t, which ends the loop.
    for (size_t at = bytes.size() - std::min<size_t>(bytes.size(), 22); at < bytes.size(); --at)
    {
        // The signature alone could also occur inside a comment, so the 16-bit length at offset
        // 20, low byte first, must reach exactly to the end of the file. With a comment of 25
        // bytes the record is found 47 bytes before the end.
        if (at + 22 <= bytes.size() && load_u32(bytes, at) == 0x06054b50 && at + 22 + (bytes[at + 20] | bytes[at + 21] << 8) == bytes.size())
            return hex_of(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at) + 22, bytes.end()));
    }
    // An empty string is also the answer for an archive without a comment, so the missing record
    // is recorded as a failure of its own.
    ADD_FAILURE() << "no end record in " << archive;
    return {};
}

// A comment in hex as a failure shows it: its length and start.
std::string shown(const std::string &hex) { return fmt::format("{} bytes: {}...", hex.size() / 2, hex.substr(0, 64)); }

// Whichever tool set the archive comment, an update keeps it byte for byte, and so do later updates;
// Python's zipfile reads the comment of the last one.
TEST_F(ArchiveUpdate, UpdatesKeepTheArchiveCommentByteForByte)
{
    REQUIRE_TOOLS("zip", "python3");
    // The length is given because the text holds a NUL, at which a plain literal would end. Line
    // ends, control bytes and bytes that are not UTF-8 are in it to catch any treatment of the
    // comment as text.
    const std::string binary("run 42\r\nbeam off\n\0\x01\xfe\xff end", 25);
    // The largest length the 16-bit comment length field can hold.
    const std::string longest(65535, 'c');
    const struct
    {
        const char *maker;
        std::function<void()> comment;      // gives the archive of entries a and b its comment
        // zip -z decides itself how it stores the lines it reads, so for that maker only a
        // non-empty comment is required, and the update must then keep whatever is there.
        std::optional<std::string> expected;   // the comment in hex; none: what the tool wrote, not empty
    } makers[] = {
        {"Python's zipfile",
         [&] { ASSERT_EQ(run("python3 " + ZipCheck + " comment " + quoted(archive()) + " " + hex_of(binary)).status, 0); },
         hex_of(binary)},
        {"zip -z", [&] { ASSERT_EQ(run("printf 'line 1\\nline 2\\n' | zip -q -z " + quoted(archive())).status, 0); },
         std::nullopt},
        {"the project's ZIP writer",
         [&] { write_stored_archive(archive(), {{"a", contents("a")}, {"b", contents("b")}}, binary); },
         hex_of(binary)},
        {"the project's ZIP writer, the longest comment",
         [&] { write_stored_archive(archive(), {{"a", contents("a")}, {"b", contents("b")}}, longest); },
         hex_of(longest)},
        {"none", [] {}, ""},
    };
    const struct
    {
        const char *name;
        std::vector<ZipOperation> operations;
        std::vector<std::string> after;
    } updates[] = {
        {"no operation", {}, {"a", "b"}},
        {"an added entry", {add("c", "new c", 6)}, {"a", "b", "c"}},
        {"a replaced entry", {update("a", "new a")}, {"b", "a"}},
    };
    for (const auto &maker : makers)
    {
        SCOPED_TRACE(fmt::format("comment by {}", maker.maker));
        make_archive({"a", "b"});
        maker.comment();
        // Kept so that each update below starts from the same commented archive and not from the
        // result of the one before.
        const auto commented = read_file(archive());
        const auto before = stored_comment(archive());
        if (maker.expected)
            EXPECT_TRUE(before == *maker.expected) << shown(before);
        else
            EXPECT_NE(before, "");
        for (const auto &u : updates)
        {
            SCOPED_TRACE(u.name);
            write_file(archive(), commented);
            auto result = update_zip_archive(config(u.operations));
            ASSERT_TRUE(result.did_succeed()) << result.message;
            const auto after = stored_comment(archive());
            // Compared as a bool and printed through shown(), because the longest comment is
            // 131070 hex digits.
            EXPECT_TRUE(after == before) << shown(after) << " after " << shown(before);
            EXPECT_EQ(entry_names(archive()), u.after);
            for (const auto &name : u.after)
                EXPECT_EQ(read_entry(archive(), name), data_after(u.operations, name)) << name;
        }
        SCOPED_TRACE("an update of an updated archive");
        // Works on the result of the last row, which holds b and a, so the comment has now passed
        // through two updates in a row. Removing b leaves a.
        ASSERT_TRUE(update_zip_archive(config({remove("b")})).did_succeed());
        EXPECT_TRUE(stored_comment(archive()) == before);
        EXPECT_TRUE(python_comment(archive()) == before);
    }
}

TEST_F(ArchiveUpdate, EntriesThatCannotBeCopiedFailTheUpdate)
{
    REQUIRE_TOOLS("zip", "python3");
    write_file(path("secret.txt"), contents("secret "));
    // The first command adds an encrypted entry, the second one compressed with bzip2. Both go to
    // the same archive path, which is made anew before each command runs.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"secret.txt", "cd " + zip_test::quoted(dir_) + " && zip -q -P password a.zip secret.txt"},
        {"b.txt", "python3 " + ZipCheck + " append " + zip_test::quoted(archive()) + " bzip2 b.txt " +
                      zip_test::quoted(path("secret.txt"))},
    };
    for (const auto &[name, command] : cases)
    {
        make_archive({"a"});
        ASSERT_EQ(run(command).status, 0) << command;
        const auto original = read_file(archive());
        auto result = update_zip_archive(config({add("c", "c")}));
        EXPECT_EQ(result.message, "Failed to copy entry '" + name +
                                      "': copy_zip_entry: -109 (the entry is encrypted or compressed by a method "
                                      "other than store and deflate)");
        // Entry a comes first and was copied before the failure, so the log of a failed update
        // still shows how far it got. The size can be read afterwards because the old archive is
        // still in place.
        EXPECT_EQ(result.log, (std::vector<std::string>{fmt::format("Copied entry 'a' to new ZIP ({} bytes)",
                                                                    compressed_size(archive(), "a"))}));
        expect_untouched(result, original);
    }
}

// A kept entry whose local header, data descriptor or place disagrees with its directory record is never
// copied: the update fails before it writes the entry, and the old archive stays as it was.
TEST_F(ArchiveUpdate, DamagedEntriesFailTheUpdate)
{
    REQUIRE_TOOLS("python3");
    for (const auto &damaged : damaged_recordings(dir_))
    {
        SCOPED_TRACE(damaged.what);
        // The update works on a copy at the fixture's path, where expect_untouched() looks.
        fs::copy_file(damaged.path, archive(), fs::copy_options::overwrite_existing);
        const auto original = read_file(archive());
        auto result = update_zip_archive(config({add("added.txt", "added")}));
        EXPECT_EQ(result.message, fmt::format("Failed to copy entry '{}': copy_zip_entry: -103 ({})", damaged.entry,
                                              damaged.problem));
        // The error code is zero here, so a caller that tests only the code would miss this
        // failure; did_succeed() does not.
        EXPECT_FALSE(result.error);
        EXPECT_NE(result.exception, nullptr);
        EXPECT_TRUE(result.log.empty()) << "the listfile entry comes first";
        expect_untouched(result, original);
    }
}

// The stored bytes of an LZ4 recording are its data: a copy checks them against the CRC, also where
// both headers agree on sizes that cut the data short.
TEST_F(ArchiveUpdate, StoredDataThatDoNotMatchTheirCrcFailTheUpdate)
{
    write_recording(archive(), ZipEntryInfo::LZ4);
    const auto good = read_file(archive());
    const auto places = entry_places(good);
    auto flipped = good;
    // Flips one bit well inside the first entry's data and leaves all headers alone, so that only
    // the CRC can reveal the damage.
    flipped[places[0].data + 5000] ^= 0x20;
    auto shortened = good;
    // The entry is stored, so both sizes must be equal for the headers to look consistent. Both
    // become 1000, which leaves the CRC over the shortened data as the only thing that is wrong.
    set_field(shortened, 0, Field::CompressedSize, 1000, true);
    set_field(shortened, 0, Field::UncompressedSize, 1000, true);
    for (const auto &damaged : {flipped, shortened})
    {
        write_file(archive(), damaged);
        // Deleting notes.txt leaves the recording as the entry to copy, so the failure must come
        // from there.
        auto result = update_zip_archive(config({remove("notes.txt")}));
        EXPECT_EQ(result.message, "Failed to copy entry 'run.vexllst.lz4': copy_zip_entry: -105 (the data does not "
                                  "match its CRC: it is damaged)");
        expect_untouched(result, damaged);
    }
    // The counterpart: the same update of the undamaged bytes succeeds, so the two failures above
    // come from the damage and not from the operation.
    write_file(archive(), good);
    auto result = update_zip_archive(config({remove("notes.txt")}));
    ASSERT_TRUE(result.did_succeed()) << result.message;
    EXPECT_EQ(read_entry(archive(), "run.vexllst.lz4"), recording_data());
}

// A kept entry's extra field must leave room for the ZIP64 field its copy gets: one that does not is
// refused before anything is written.
TEST_F(ArchiveUpdate, KeptEntryWhoseExtraFieldLeavesNoRoomWritesNothing)
{
    make_archive({"a"});
    // an extra field of 65520 bytes, in the local header and the directory record
    ASSERT_EQ(run("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'a'); "
                  "i = zipfile.ZipInfo('big-extra.txt'); i.extra = bytes.fromhex('feca ecff') + bytes(65516); "
                  "z.writestr(i, b'data'); z.close()\" " +
                  zip_test::quoted(archive()))
                  .status,
              0);
    const auto original = read_file(archive());
    auto result = update_zip_archive(config({add("c", "c")}));
    EXPECT_EQ(result.error, std::errc::value_too_large);
    // The extra field is a 4-byte header plus 65516 bytes, 65520 in all. A ZIP64 field with two
    // 8-byte sizes takes 4 + 16 = 20 bytes, and 65535 - 20 leaves 65515, so this entry is 5 bytes
    // over.
    EXPECT_EQ(result.message,
              "Entry 'big-extra.txt' cannot be copied: local extra field of 65520 bytes, more than the 65515 that fit");
    // An empty log shows that the refusal comes before the first copy: entry a stands before this
    // one and could have been copied.
    EXPECT_TRUE(result.log.empty());
    expect_untouched(result, original);

    // deleted, it is not copied
    result = update_zip_archive(config({remove("big-extra.txt")}));
    // The limit applies to copies alone, so the same archive can be updated once the entry that is
    // too large goes away.
    ASSERT_TRUE(result.did_succeed()) << result.message;
    EXPECT_EQ(entry_names(archive()), std::vector<std::string>{"a"});
}

// Kept entries are copied with their DOS date and time as stored, never through local time, where an
// hour that a daylight-saving change skips or repeats would move them, and a date that is no date (0)
// would become garbage.
TEST_F(ArchiveUpdate, CopiesKeepTheirStoredDosDateAndTime)
{
    // Packs the date into the upper and the time into the lower 16 bits. For 2023-03-26 02:30 the
    // date is 43 << 9 | 3 << 5 | 26 = 0x567A and the time 2 << 11 | 30 << 5 = 0x13C0. The lowest
    // five bits count seconds in steps of two and stay 0.
    auto dos = [](uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute) {
        return ((year - 1980) << 9 | month << 5 | day) << 16 | (hour << 11 | minute << 5);
    };
    // The last two rows are the ends of the range: 1980 is year 0, and 2107 is year 127, the most
    // that seven bits hold. The 29 there stands for 58 seconds.
    const std::vector<uint32_t> times = {
        dos(2023, 3, 26, 2, 30),     // skipped in Berlin
        dos(2023, 10, 29, 2, 30),    // there twice in Berlin
        0,
        dos(1980, 1, 1, 0, 0),
        dos(2107, 12, 31, 23, 58) | 29,
    };
    make_archive({"a", "b", "c", "d", "e"});
    auto bytes = read_file(archive());
    const auto offsets = dos_time_offsets(bytes);
    // Each entry has its time twice, in the local header and in the directory record. The offsets
    // list all local headers first and then all directory records.
    ASSERT_EQ(offsets.size(), 2 * times.size());
    // With five entries, indices 0 to 4 are the local headers and 5 to 9 the directory records, so
    // the remainder gives both places of an entry the same value.
    for (size_t i = 0; i < offsets.size(); ++i)
        std::memcpy(bytes.data() + offsets[i], &times[i % times.size()], 4);
    write_file(archive(), bytes);

    // Set only after the values are in the archive, so that the update itself runs in a zone where
    // a conversion through local time would alter the first two.
    ScopedTimeZone berlin("Europe/Berlin");
    auto result = update_zip_archive(config({add("f", "f")}));
    ASSERT_TRUE(result.did_succeed()) << result.message;
    const auto after = read_file(archive());
    const auto copied = dos_time_offsets(after);
    ASSERT_EQ(copied.size(), 2 * (times.size() + 1));
    for (size_t i = 0; i < times.size(); ++i)
    {
        EXPECT_EQ(load_u32(after, copied[i]), times[i]) << "local header of entry " << i;
        // The added f makes six entries. Their local headers take indices 0 to 5, so the directory
        // record of entry i is at 6 + i.
        EXPECT_EQ(load_u32(after, copied[times.size() + 1 + i]), times[i]) << "directory record of entry " << i;
    }
    EXPECT_TRUE(stock_tools_accept(archive()));
}

// --- injected failures ---------------------------------------------------------------------------

// A file system whose n-th call of one kind fails, as the system would (errno set).
class FaultyFileSystem: public tarvolk::vexl::listfile::detail::UpdateFileSystem
{
  public:
    // The overrides below share one fault. Calls of the other kinds go through to the real file
    // system, so each test breaks a single step of an otherwise ordinary update.
    FaultyFileSystem(Fault::Call call, int n)
        : fault_(call, n)
    {
    }

    // False after an update means that it made fewer than n calls of the kind, which is how the
    // loops know that they have tried them all.
    bool triggered() const { return fault_.triggered(); }

    // Writes, seeks and the closing of the stream happen inside the stream returned here, so the
    // same fault is handed on to it.
    std::FILE *openStream(int fd) override { return failing_stream(fault_, fd); }

    int fsync(int fd) override { return fault_.fails(Fault::Fsync) ? -1 : UpdateFileSystem::fsync(fd); }

    int close(int fd) override
    {
        // The descriptor is really closed before a failure is reported, so the many rounds of a
        // test do not use up descriptors.
        UpdateFileSystem::close(fd);
        return fault_.fails(Fault::Close) ? -1 : 0;
    }

    void rename(const std::string &from, const std::string &to) override
    {
        // Fails before the real rename is made, so the path still names the old archive and the
        // temporary file is left for the update to remove.
        if (fault_.fails(Fault::Rename))
            throw std::system_error(errno, std::generic_category(), "rename");
        UpdateFileSystem::rename(from, to);
    }

  private:
    Fault fault_;
};

class ArchiveUpdateFaults: public ArchiveUpdate
{
  protected:
    // A listfile entry and two others; the update copies, replaces, adds and deletes.
    void make_fault_archive()
    {
        // 300000 random bytes do not shrink under LZ4, so copying this entry takes a good number
        // of the writes that the tests make fail one by one.
        write_archive(archive(), {{"run.vexllst", ZipEntryInfo::LZ4, random_bytes(300000)},
                                  {"notes.txt", ZipEntryInfo::ZIP, contents("notes ")},
                                  {"old.txt", ZipEntryInfo::ZIP, contents("old ")}});
    }

    ZipUpdateResult update_with(FaultyFileSystem &fileSystem)
    {
        return tarvolk::vexl::listfile::detail::update_zip_archive(
            config({update("notes.txt", "new notes"), add("added.txt", "added", 6), remove("old.txt")}), fileSystem);
    }

    // The order follows from the operations in update_with(): the kept recording first, then the
    // replaced notes.txt, then added.txt; old.txt is gone.
    void expect_updated() const
    {
        EXPECT_EQ(entry_names(archive()), (std::vector<std::string>{"run.vexllst.lz4", "notes.txt", "added.txt"}));
        EXPECT_EQ(read_entry(archive(), "notes.txt"), text_bytes("new notes"));
        EXPECT_THAT(temp_files(), ::testing::IsEmpty());
    }
};

TEST_F(ArchiveUpdateFaults, EveryFailingWriteOrSeekLeavesTheArchive)
{
    for (auto call : {Fault::Write, Fault::Seek})
    {
        // Made once for each kind of call. All rounds but the last fail and must leave this
        // archive as it was, so each of them starts from the same bytes.
        make_fault_archive();
        const auto original = read_file(archive());
        int n = 1;
        for (;; ++n)
        {
            FaultyFileSystem fileSystem(call, n);
            auto result = update_with(fileSystem);
            // The update finished without reaching its n-th call, so every call of this kind has
            // failed once in an earlier round. This last, undisturbed update has to succeed.
            if (!fileSystem.triggered())
            {
                EXPECT_TRUE(result.did_succeed()) << result.message;
                break;
            }
            SCOPED_TRACE(::testing::Message() << "call kind " << call << ", failing call " << n);
            // Which step the failing call hits depends on n, so any step's message will do, but
            // the failure must be put down to one of them.
            EXPECT_THAT(result.message, ::testing::AnyOf(StartsWith("Failed to copy entry 'run.vexllst.lz4': "),
                                                         StartsWith("Failed to update file 'notes.txt': "),
                                                         StartsWith("Failed to add file 'added.txt': "),
                                                         StartsWith("Failed to close archive: "),
                                                         StartsWith("Exception during ZIP update: ")));
            expect_untouched(result, original);
            // Ends the test if the fault keeps triggering for ever, for instance because failed
            // calls are repeated.
            ASSERT_LT(n, 1000);
        }
        // Guards against a test that passes without testing much: if writes or seeks stopped going
        // through the stream, the loop would end at once.
        EXPECT_GT(n, 10) << "the update makes many calls of kind " << call;
        expect_updated();
    }
}

TEST_F(ArchiveUpdateFaults, CopyReportsAFailureInEveryStep)
{
    namespace detail = tarvolk::vexl::listfile::detail;
    make_fault_archive();
    ZipReader reader;
    reader.openArchive(archive());
    const auto size = compressed_size(archive(), "run.vexllst.lz4");
    const auto names = reader.entryNameList();
    // copy_zip_entry() takes the position in the directory and not the name, so the position is
    // looked up in the list of names first.
    const uint64_t index = std::find(names.begin(), names.end(), "run.vexllst.lz4") - names.begin();
    for (auto call : {Fault::Write, Fault::Seek})
    {
        for (int n = 1;; ++n)
        {
            FaultyFileSystem fileSystem(call, n);
            // Truncates the file of the round before, so every copy starts with an empty archive.
            const int fd = ::open(path("copy.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ZipCreator creator;
            detail::ZipCreatorAccess::createArchive(creator, fileSystem.openStream(fd), "copy.zip");
            ::close(fd);
            // The two empty arguments leave out the callbacks, so neither progress nor
            // cancellation plays a part here.
            auto copy = detail::copy_zip_entry(reader.getRawReaderHandle(), creator.getRawWriterHandle(), index, {}, {});
            if (!fileSystem.triggered())
            {
                EXPECT_EQ(copy.status, 0);
                EXPECT_EQ(copy.bytes, size);
                break;
            }
            // the header written when the entry is closed counts as much as the data
            EXPECT_NE(copy.status, 0) << "call kind " << call << ", failing call " << n;
            // An injected failure must not be taken for a cancellation, since the caller reports
            // the two differently.
            EXPECT_NE(copy.status, detail::CopyCancelled);
            ASSERT_LT(n, 1000);
        }
    }

    ZipCreator creator;
    creator.createArchive(path("copy.zip"), OverwriteMode::Overwrite);
    // names.size() is one past the last valid index. It has to come back as a parameter error with
    // nothing copied.
    auto missing = detail::copy_zip_entry(reader.getRawReaderHandle(), creator.getRawWriterHandle(), names.size(), {}, {});
    EXPECT_EQ(missing.status, zip_backend::ParamError);
    EXPECT_EQ(missing.bytes, 0u);
}

TEST_F(ArchiveUpdateFaults, FailingClosesAndRenameLeaveTheArchive)
{
    make_fault_archive();
    const auto original = read_file(archive());
    // In the order in which an update gets to them: closing the stream, syncing and closing the
    // descriptor, and then the rename. A failure at any of these comes after all entries were
    // written, yet the old archive must still be in place.
    const std::vector<std::pair<Fault::Call, std::string>> cases = {
        {Fault::StreamClose, "Failed to close archive: mz_stream_close: -112"},
        {Fault::Fsync, "Failed to close archive: fsync: Input/output error"},
        {Fault::Close, "Failed to close archive: close: Input/output error"},
        {Fault::Rename, "Failed to rename '{}' to " + archive().string() + ": rename: Input/output error"},
    };
    for (const auto &[call, message] : cases)
    {
        // The first call of each kind is the one that fails. For fsync that is the sync of the
        // archive itself, before the rename.
        FaultyFileSystem fileSystem(call, 1);
        auto result = update_with(fileSystem);
        ASSERT_TRUE(fileSystem.triggered());
        if (call == Fault::Rename)
        {
            // The name of the temporary archive differs from run to run, so only its folder and
            // prefix are compared, and the rest of the message is looked for separately.
            EXPECT_THAT(result.message, StartsWith("Failed to rename '" + dir_.string() + "/vexl_zip_updater"));
            EXPECT_THAT(result.message, HasSubstr("' to " + archive().string() + ": rename: Input/output error"));
        }
        else if (call == Fault::StreamClose)
        {
            // the temporary archive's path and the system's reason follow the step
            EXPECT_THAT(result.message, StartsWith(message + " (" + dir_.string() + "/vexl_zip_updater"));
            EXPECT_THAT(result.message, ::testing::EndsWith(": Input/output error)"));
        }
        else
        {
            EXPECT_EQ(result.message, message);
        }
        // All four failures are carried by an exception with the error code at zero, like a
        // failure while an entry is copied.
        EXPECT_NE(result.exception, nullptr);
        EXPECT_FALSE(result.error);
        expect_untouched(result, original);
    }
}

TEST_F(ArchiveUpdateFaults, FailingDirectorySyncAfterTheRenameIsOnlyAWarning)
{
    make_fault_archive();
    FaultyFileSystem fileSystem(Fault::Fsync, 2);   // the first fsync is the archive's own
    auto result = update_with(fileSystem);
    // Makes sure that there was a second fsync to fail. Without this check the test would also
    // pass if the folder were never synced.
    EXPECT_TRUE(fileSystem.triggered());
    // By now the rename has put the new archive in place. Reporting a failure would tell the
    // caller that the old archive is still there, so the update counts as done.
    EXPECT_TRUE(result.did_succeed()) << result.message;
    expect_updated();
}

} // namespace
