// Tests of the readout object: the listfile output of its factories, a failing initialisation, a
// timed run, the EndOfFile section of stop, the end of an object that never ran, archives that
// cannot be written (and what of them reached the file), archives that nothing was written into,
// archives that replace others only once a run has started, what an overwrite may replace, two
// readouts on one file, a readout and an archive update on one file, and a parser that a callback
// ended (over USB and Ethernet).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "core/bounded_wait.h"
#include "listfile/archive_update_internal.h"
#include "listfile/update_test_support.h"
#include "listfile/zip_test_support.h"
#include "readout/readout_access.h"
#include "readout/readout_worker_test_support.h"
#include "readout/init_fixture.h"
#include "readout/readout_run_support.h"
#include "tarvolk/vexl/archive_path.h"
#include "tarvolk/vexl/archive_update.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/readout.h"
#include "tarvolk/vexl/replay.h"
#include "tarvolk/vexl/zip_listfile.h"

using namespace readout_run;
using namespace vexl_test;

namespace
{

class ReadoutObject: public ::testing::Test
{
  protected:
    void SetUp() override { add_event_module(crate.model()); }

    VEXLReadout make(const ListfileParams &params)
    {
        return make_vexl_readout(crate.vexl(), config, params, EventLog::callbacks(), &live);
    }

    VEXLReadout make(std::shared_ptr<listfile::WriteHandle> handle)
    {
        return make_vexl_readout(crate.vexl(), config, handle, EventLog::callbacks(), &live);
    }

    // The archive goes to the stream instead of the file params name.
    VEXLReadout make(const ListfileParams &params, std::FILE *stream)
    {
        return detail::VEXLReadoutAccess::make(crate.vexl(), config, &params, {}, EventLog::callbacks(), &live,
                                               stream);
    }

    // A run of a few events, ended by stop(); between, when given, is called before the start, while
    // the run goes on and after the stop.
    void runOnce(VEXLReadout &readout, const std::function<void()> &between = {})
    {
        const auto check = [&] {
            if (between)
                between();
        };
        check();
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        check();
        ASSERT_EQ(crate.model().fireStack(1, 4), 4u);
        ASSERT_FALSE(readout.stop());
        check();
    }

    uint32_t daqMode()
    {
        uint32_t value = 1;
        EXPECT_FALSE(crate.vexl().readRegister(0x1300, value));
        return value;
    }

    ListfileParams params(const std::string &name)
    {
        ListfileParams p;
        p.archivePath = (dir / name).string();
        return p;
    }

    EmuCrate crate{CrateLink::Usb};
    CrateConfig config = crate_config(ConnectionType::USB);
    EventLog live;
    ScratchDir dir;
};

// The recording replays events events and ends without an error.
::testing::AssertionResult replays(const std::filesystem::path &archive, size_t events)
{
    EventLog replayed;
    if (auto result = replay_archive(archive.string(), replayed); !result)
        return result << " (" << archive << ")";
    if (replayed.size() != events)
        return ::testing::AssertionFailure() << archive << " replays " << replayed.size() << " events";
    return ::testing::AssertionSuccess();
}

std::string first_entry(const std::string &archive)
{
    listfile::ZipReader reader;
    reader.openArchive(archive);
    return reader.firstListfileEntryName();
}

TEST_F(ReadoutObject, NamesTheListfileEntryByItsCompression)
{
    auto lz4 = params("lz4.zip");
    auto zip = params("zip.zip");
    zip.compression = ListfileParams::Compression::ZIP;
    {
        auto a = make(lz4);
        auto b = make(zip);
        runOnce(a);
        runOnce(b);
    }
    EXPECT_EQ(first_entry(lz4.archivePath), "listfile.vexllst.lz4");
    EXPECT_EQ(first_entry(zip.archivePath), "listfile.vexllst");
}

TEST_F(ReadoutObject, RefusesAnExistingArchiveUnlessToldToOverwrite)
{
    auto p = params("run.zip");
    std::ofstream(p.archivePath) << "old";
    try
    {
        make(p);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error &e)
    {
        EXPECT_THAT(e.what(), ::testing::StartsWith("output archive file exists"));
        EXPECT_EQ(e.what(), "output archive file exists (" + p.archivePath + ": overwriting it must be asked for)");
    }
    EXPECT_EQ(zip_test::read_file(p.archivePath), zip_test::text_bytes("old"));
    p.overwrite = true;
    {
        auto readout = make(p);
        runOnce(readout);
    }
    EXPECT_EQ(first_entry(p.archivePath), "listfile.vexllst.lz4");
}

// Of two readouts on one path that refuse to overwrite, the second is refused and the first's
// recording stays whole.
TEST_F(ReadoutObject, ASecondReadoutOnThePathOfAnotherIsRefused)
{
    auto p = params("run.zip");
    {
        auto first = make(p);
        EXPECT_THAT(zip_test::error_of([&] { make(p); }),
                    ::testing::StartsWith("output archive file exists (" + p.archivePath + ": "));
        runOnce(first);
    }
    EXPECT_TRUE(replays(p.archivePath, 4));
}

// An existing archive and a run with overwrite: until the run has started the old archive stays as it
// was, and a start that fails leaves it so, with nothing beside it.
TEST_F(ReadoutObject, OverwritingReplacesTheArchiveOnlyOnceARunHasStarted)
{
    auto p = params("run.zip");
    {
        auto first = make(p);
        runOnce(first);
    }
    const auto good = zip_test::read_file(p.archivePath);
    p.overwrite = true;
    const auto goodConfig = config;
    config.stacks.assign(16, config.stacks.front());
    {
        auto failing = make(p);
        const auto ec = failing.start(std::chrono::seconds(0));
        EXPECT_EQ(ec.message(), "number of stacks exceeded");
    }
    EXPECT_EQ(zip_test::read_file(p.archivePath), good);
    EXPECT_EQ(dir.names(), std::set<std::string>{"run.zip"});

    config = goodConfig;
    {
        auto readout = make(p);
        EXPECT_EQ(zip_test::read_file(p.archivePath), good) << "not before the start";
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        EXPECT_NE(zip_test::read_file(p.archivePath), good);
        EXPECT_EQ(dir.names(), std::set<std::string>{"run.zip"});
        ASSERT_EQ(crate.model().fireStack(1, 3), 3u);
        ASSERT_FALSE(readout.stop());
    }
    EXPECT_TRUE(replays(p.archivePath, 3)) << "the events of the new run only";
}

// What a path names, as the tests of the overwrite compare it.
std::string kind_of(const std::filesystem::path &path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return "nothing";
    if (S_ISLNK(info.st_mode))
        return "link to " + std::filesystem::read_symlink(path).string();
    if (S_ISCHR(info.st_mode))
        return "character device " + std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
    if (S_ISFIFO(info.st_mode))
        return "FIFO";
    if (S_ISSOCK(info.st_mode))
        return "socket";
    return S_ISDIR(info.st_mode) ? "folder" : "file";
}

// Everything in a folder, as paths relative to it (links are not followed).
std::set<std::string> tree(const std::filesystem::path &folder)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
        names.insert(entry.path().lexically_relative(folder).string());
    return names;
}

// A socket file at path; the socket itself is closed again.
void make_socket(const std::filesystem::path &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0) << std::strerror(errno);
    ::close(fd);
}

// What an overwriting readout finds at its path in a folder of its own ("{F}" in the texts stands
// for the folder), and what the folder holds after it has recorded, or been refused.
struct OverwriteCase
{
    const char *name;
    std::string path;                                        // of the archive, in the folder
    std::function<void(const std::filesystem::path &)> make; // what the path names before
    std::string refusal;                                     // the factory's message; empty: it records
    std::string after;                                       // what the path names afterwards (kind_of)
    std::string recording;                                   // the file that holds the recording, if any
    std::set<std::string> files;                             // the folder afterwards
    bool overwrite = true;
};

const std::string Old = "old";
const std::string Long251(251, 'a');
const std::string Long255 = std::string(253, 'b') + ".z";

void old_file(const std::filesystem::path &path) { std::ofstream(path) << Old; }

void make_link(const std::filesystem::path &path, const std::string &target)
{
    std::filesystem::create_symlink(target, path);
}

std::vector<OverwriteCase> overwrite_cases()
{
    namespace fs = std::filesystem;
    return {
        {"a regular file", "run.zip", [](const fs::path &f) { old_file(f / "run.zip"); }, "", "file", "run.zip",
         {"run.zip"}},
        {"a link to a file", "run.zip",
         [](const fs::path &f) {
             old_file(f / "old.zip");
             make_link(f / "run.zip", "old.zip");
         },
         "", "link to old.zip", "old.zip", {"run.zip", "old.zip"}},
        {"a dangling link", "run.zip", [](const fs::path &f) { make_link(f / "run.zip", "new.zip"); }, "",
         "link to new.zip", "new.zip", {"run.zip", "new.zip"}},
        {"a link to a link in another folder", "run.zip",
         [](const fs::path &f) {
             fs::create_directory(f / "sub");
             old_file(f / "sub" / "old.zip");
             make_link(f / "sub" / "link", "old.zip");
             make_link(f / "run.zip", "sub/link");
         },
         "", "link to sub/link", "sub/old.zip", {"run.zip", "sub", "sub/link", "sub/old.zip"}},
        {"a FIFO", "run.zip", [](const fs::path &f) { ASSERT_EQ(::mkfifo((f / "run.zip").c_str(), 0644), 0); },
         "output archive {F}/run.zip is a FIFO, into which a ZIP archive cannot be written", "FIFO", "", {"run.zip"}},
        {"a link to a FIFO", "run.zip",
         [](const fs::path &f) {
             ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0644), 0);
             make_link(f / "run.zip", "pipe");
         },
         "output archive {F}/run.zip (a link to {F}/pipe) is a FIFO, into which a ZIP archive cannot be written",
         "link to pipe", "", {"run.zip", "pipe"}},
        {"a socket", "run.zip", [](const fs::path &f) { make_socket(f / "run.zip"); },
         "output archive {F}/run.zip is a socket, into which a ZIP archive cannot be written", "socket", "",
         {"run.zip"}},
        {"a character device", "null",
         [](const fs::path &f) { ASSERT_EQ(::mknod((f / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); }, "",
         "character device 1:3", "", {"null"}},
        {"a folder", "run.zip", [](const fs::path &f) { fs::create_directory(f / "run.zip"); },
         "mz_stream_open: -111 ({F}/run.zip: is a folder)", "folder", "", {"run.zip"}},
        {"a name of 251 bytes", Long251, [](const fs::path &f) { old_file(f / Long251); }, "", "file", Long251,
         {Long251}},
        {"a name of 255 bytes", Long255, [](const fs::path &f) { old_file(f / Long255); }, "", "file", Long255,
         {Long255}},
        {"a name of 255 bytes and no file", Long255, [](const fs::path &) {}, "", "file", Long255, {Long255}},
        {"a name of 255 bytes without overwrite", Long255, [](const fs::path &) {}, "", "file", Long255, {Long255},
         false},
    };
}

std::string in_folder(std::string text, const std::filesystem::path &folder)
{
    for (auto at = text.find("{F}"); at != std::string::npos; at = text.find("{F}", at))
        text.replace(at, 3, folder.string());
    return text;
}

// The case's name as a test's name: its words run together, each capitalised.
std::string test_name(const std::string &words)
{
    std::string name;
    bool capital = true;
    for (char c : words)
    {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u))
            name += capital ? static_cast<char>(std::toupper(u)) : c;
        capital = !std::isalnum(u);
    }
    return name;
}

void PrintTo(const OverwriteCase &c, std::ostream *out) { *out << c.name; }

class OverwriteTarget: public ReadoutObject, public ::testing::WithParamInterface<OverwriteCase>
{
};

// As root (a DAQ host often runs so): an overwriting readout replaces a regular file only, the one
// its links name; writes into a character device; refuses a FIFO, a socket and a folder, before
// anything is made; and leaves nothing beside the path. The check says what the factory says.
TEST_P(OverwriteTarget, IsARegularFileTheOneTheLinksNameOrADevice)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "makes a device node: needs root";
    const auto &c = GetParam();
    const auto folder = dir / "f";
    std::filesystem::create_directory(folder);
    ASSERT_NO_FATAL_FAILURE(c.make(folder));
    ListfileParams p;
    p.archivePath = (folder / c.path).string();
    p.overwrite = c.overwrite;
    const auto refusal = in_folder(c.refusal, folder);
    std::string why;
    EXPECT_EQ(static_cast<bool>(listfile::check_archive_path(p.archivePath, p.overwrite, why)), !refusal.empty());
    EXPECT_EQ(why, refusal);
    if (!refusal.empty())
    {
        EXPECT_EQ(zip_test::error_of([&] { make(p); }), refusal);
    }
    else
    {
        auto readout = make(p);
        runOnce(readout);
    }
    EXPECT_EQ(kind_of(folder / c.path), c.after);
    if (!c.recording.empty())
    {
        EXPECT_EQ(kind_of(folder / c.recording), "file");
        EXPECT_TRUE(replays(folder / c.recording, 4));
    }
    EXPECT_EQ(tree(folder), c.files);
}

INSTANTIATE_TEST_SUITE_P(Cases, OverwriteTarget, ::testing::ValuesIn(overwrite_cases()),
                         [](const auto &info) { return test_name(info.param.name); });

// A file that may be written in a folder that may not: its replacement cannot be made beside it, so
// the run is refused, saying why, and the old archive stays. Root may write anywhere: the factory
// runs on a thread whose file system user is nobody.
TEST_F(ReadoutObject, AFileInAFolderThatAllowsNoNewFileIsNotOverwritten)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changes its file system user: needs root";
    constexpr uid_t Nobody = 65534;
    auto p = params("run.zip");
    p.overwrite = true;
    old_file(p.archivePath);
    std::filesystem::permissions(p.archivePath, std::filesystem::perms(0666));
    std::filesystem::permissions(dir / "", std::filesystem::perms(0755));
    struct Seen
    {
        bool canMakeFiles = true;
        std::error_code check;
        std::string why, refusal;
    } seen;
    std::thread nobody([&] {
        ::setfsuid(Nobody);
        if (::setfsuid(Nobody) != static_cast<int>(Nobody))
            return;
        const int probe = ::open((dir / "probe").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        seen.canMakeFiles = probe >= 0;
        if (probe >= 0)
            ::close(probe);
        seen.check = listfile::check_archive_path(p.archivePath, true, seen.why);
        seen.refusal = zip_test::error_of([&] { make(p); });
    });
    nobody.join();
    ASSERT_FALSE(seen.canMakeFiles) << "nobody could make a file in the folder";
    const auto message = "output archive " + p.archivePath + " cannot be overwritten: its replacement is written "
                         "beside it first, and no file can be made in " + (dir / "").parent_path().string() +
                         ": Permission denied (the old archive stays)";
    EXPECT_EQ(seen.refusal, message);
    EXPECT_EQ(seen.check, std::errc::permission_denied);
    EXPECT_EQ(seen.why, message);
    EXPECT_EQ(zip_test::read_file(p.archivePath), zip_test::text_bytes(Old));
    EXPECT_EQ(dir.names(), std::set<std::string>{"run.zip"});
}

// Two overwriting readouts on one path (new, or an old archive): the second is refused at once, while
// the first waits for its run, while it records, and while it has still to complete its archive; the
// file is free again once the first is gone. Neither a readout that refuses to overwrite gets in.
class ReadoutsOnOneFile: public ReadoutObject, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ReadoutsOnOneFile, TheSecondIsRefusedWhileTheFirstWritesIt)
{
    const bool oldArchive = GetParam();
    auto p = params("run.zip");
    if (oldArchive)
        old_file(p.archivePath);
    p.overwrite = true;
    const auto busy = "output archive " + p.archivePath + " is being written by another run";
    auto plain = p;
    plain.overwrite = false;
    const auto refusedAll = [&] {
        EXPECT_EQ(zip_test::error_of([&] { make(p); }), busy);
        EXPECT_EQ(zip_test::error_of([&] { make(plain); }),
                  "output archive file exists (" + p.archivePath + ": it is being written by another run)");
        std::string why;
        EXPECT_EQ(listfile::check_archive_path(p.archivePath, true, why), std::errc::device_or_resource_busy);
        EXPECT_EQ(why, busy);
    };
    {
        auto first = make(p);
        runOnce(first, refusedAll);
    }
    EXPECT_EQ(dir.names(), std::set<std::string>{"run.zip"});
    EXPECT_TRUE(replays(p.archivePath, 4));
    {
        auto next = make(p);   // never started: the recording stays
    }
    EXPECT_TRUE(replays(p.archivePath, 4));
    EXPECT_EQ(dir.names(), std::set<std::string>{"run.zip"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadoutsOnOneFile, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "ReplacingAnOldArchive" : "ANewFile"; });

// An overwriting readout and an update of the archive it replaces. While the readout holds the file
// (made and about to replace it, recording into its own, done but not yet gone) the update is
// refused and writes nothing; once the readout is gone the update adds to the recording. Where the
// file system has no locks the update's rename may come first: the run's start then fails, and the
// update's archive stays. Never do both succeed.
TEST_F(ReadoutObject, AnUpdateAndAnOverwritingRunOnOneArchiveNeverBothSucceed)
{
    auto p = params("run.zip");
    p.overwrite = true;
    zip_test::write_archive(p.archivePath, {{"old.txt", listfile::ZipEntryInfo::ZIP, zip_test::text_bytes("old")}});
    auto update = zip_test::adding_update(p.archivePath, "added.txt");
    const auto refused = [&] {
        const auto result = listfile::update_zip_archive(update);
        EXPECT_EQ(result.error, std::errc::device_or_resource_busy);
        EXPECT_EQ(result.message,
                  "Cannot update ZIP archive " + p.archivePath + ": a run is writing it, or is about to replace it");
    };
    {
        auto readout = make(p);
        runOnce(readout, refused);
    }
    EXPECT_EQ(dir.names(), std::set<std::string>{"run.zip"});
    const auto later = listfile::update_zip_archive(update);
    ASSERT_TRUE(later.did_succeed()) << later.message;
    EXPECT_EQ(zip_test::archive_entries(p.archivePath),
              (std::vector<std::string>{"listfile.vexllst.lz4", "added.txt"}));
    EXPECT_TRUE(replays(p.archivePath, 4));

    {
        auto readout = make(p);
        zip_test::LocklessFileSystem lockless;
        update = zip_test::adding_update(p.archivePath, "unlocked.txt");
        const auto first = listfile::detail::update_zip_archive(update, lockless);
        ASSERT_TRUE(first.did_succeed()) << first.message;
        EXPECT_TRUE(readout.start(std::chrono::seconds(0))) << "the run started over the update's archive";
    }
    EXPECT_EQ(zip_test::archive_entries(p.archivePath),
              (std::vector<std::string>{"listfile.vexllst.lz4", "added.txt", "unlocked.txt"}));
    EXPECT_TRUE(replays(p.archivePath, 4));
    EXPECT_EQ(dir.names(), std::set<std::string>{"run.zip"});
}

// Once the run has started the archive takes the place of the file it replaces, unless another file
// has taken that place since the readout was made: then the run is stopped and fails, the other file
// stays, and nothing is left beside it. A file that was deleted meanwhile leaves its place free.
TEST_F(ReadoutObject, AnArchiveReplacesOnlyTheFileThePathNamedWhenTheReadoutWasMade)
{
    auto p = params("run.zip");
    p.overwrite = true;
    old_file(p.archivePath);
    {
        auto readout = make(p);
        zip_test::write_file(dir / "other", zip_test::text_bytes("other"));
        std::filesystem::rename(dir / "other", p.archivePath);
        EXPECT_EQ(readout.start(std::chrono::seconds(0)), std::errc::file_exists);
        EXPECT_EQ(readout.workerState(), ReadoutWorker::State::Idle);
        EXPECT_EQ(daqMode(), 0u);
    }
    EXPECT_EQ(zip_test::read_file(p.archivePath), zip_test::text_bytes("other"));
    EXPECT_EQ(dir.names(), std::set<std::string>{"run.zip"});
    {
        auto readout = make(p);
        std::filesystem::remove(p.archivePath);
        runOnce(readout);
    }
    EXPECT_EQ(dir.names(), std::set<std::string>{"run.zip"});
    EXPECT_TRUE(replays(p.archivePath, 4));
}

TEST_F(ReadoutObject, WithoutAListfileTheParserStillGetsTheData)
{
    auto p = params("none.zip");
    p.writeListfile = false;
    auto readout = make(p);
    ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
    ASSERT_EQ(crate.model().fireStack(1, 4), 4u);
    ASSERT_TRUE(eventually([&] { return live.size() == 4; }));
    ASSERT_FALSE(readout.stop());
    EXPECT_FALSE(std::filesystem::exists(p.archivePath));
}

TEST_F(ReadoutObject, AFailingInitialisationWritesNothingAndStaysIdle)
{
    auto handle = std::make_shared<listfile::BufferedWriteHandle>();
    auto readout = make(handle);
    ASSERT_FALSE(crate.vexl().disconnect());
    const auto ec = readout.start(std::chrono::seconds(0));
    EXPECT_EQ(ec, ErrorType::ConnectionError);
    EXPECT_EQ(readout.getInitResults().ec, ec);
    EXPECT_EQ(readout.workerState(), ReadoutWorker::State::Idle);
    EXPECT_TRUE(handle->getBuffer().empty());
}

TEST_F(ReadoutObject, ARunEndedByItsTimeLimitHasItsTimeticksAndNoEndOfFile)
{
    auto handle = std::make_shared<listfile::BufferedWriteHandle>();
    auto readout = make(handle);
    ASSERT_FALSE(readout.start(std::chrono::seconds(2)));
    ASSERT_TRUE(eventually([&] { return readout.finished(); }));
    EXPECT_EQ(readout.stop(), make_error_code(ReadoutWorkerError::ReadoutNotRunning));
    auto sections = split_listfile(handle->getBuffer(), ConnectionType::USB).sections;
    sections.erase(std::remove(sections.begin(), sections.end(), system_event::subtype::VEXLStackErrors),
                   sections.end());
    // A tick for every whole second of the run: at least the one at 1 s, before the limit ends it.
    ASSERT_GE(sections.size(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(sections.begin(), sections.begin() + 3),
              (std::vector<uint8_t>{system_event::subtype::EndianMarker, system_event::subtype::VEXLCrateConfig,
                                    system_event::subtype::BeginRun}));
    EXPECT_TRUE(std::all_of(sections.begin() + 3, sections.end() - 1,
                            [](uint8_t s) { return s == system_event::subtype::UnixTimetick; }));
    EXPECT_EQ(sections.back(), system_event::subtype::EndRun);
}

TEST_F(ReadoutObject, StopEndsTheListfileWithAHeaderOnlyEndOfFile)
{
    config.crateId = 3;
    auto handle = std::make_shared<listfile::BufferedWriteHandle>();
    auto readout = make(handle);
    ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
    ASSERT_FALSE(readout.stop());
    const auto bytes = handle->getBuffer();
    ASSERT_GE(bytes.size(), 4u);
    uint32_t last;
    std::memcpy(&last, bytes.data() + bytes.size() - 4, 4);
    EXPECT_EQ(last, 0xFA0EE000u | (3u << 20));
}

TEST_F(ReadoutObject, TheRunsEndClosesTheListfileEntryAndALaterRunWritesNothingIntoIt)
{
    auto p = params("run.zip");
    {
        auto readout = make(p);
        runOnce(readout);
        const auto afterFirst = std::filesystem::file_size(p.archivePath);
        runOnce(readout);
        EXPECT_EQ(std::filesystem::file_size(p.archivePath), afterFirst);
        EXPECT_FALSE(readout.workerCounters().eptr);
    }
    const auto contents = split_listfile(read_entry(p.archivePath, "listfile.vexllst.lz4"), ConnectionType::USB);
    const auto &sections = contents.sections;
    EXPECT_EQ(std::count(sections.begin(), sections.end(), system_event::subtype::EndianMarker), 1);
    EXPECT_EQ(std::count(sections.begin(), sections.end(), system_event::subtype::EndOfFile), 1);
    EXPECT_EQ(sections.back(), system_event::subtype::EndOfFile);
}

TEST_F(ReadoutObject, AnArchiveThatFailsWhenTheRunEndsGivesTheRunsErrorOnce)
{
    LogCapture workerLog{{"readout_worker"}};
    for (const auto &fault: zip_test::WriteFaults)
    {
        SCOPED_TRACE(fault.name);
        workerLog.clear();
        auto p = params(std::string(fault.name) + ".zip");
        // Room for the entry's header: the data of a short run reach the file when the entry closes.
        zip_test::WriteLimit limit(100, fault.error);
        auto readout = make(p, zip_test::limited_stream(limit, p.archivePath));
        // a clock that stands still: the timed flush never puts the data into the file during the run
        listfile::detail::ZipCreatorAccess::setClock(detail::VEXLReadoutAccess::zipCreator(readout),
                                                     [] { return std::chrono::steady_clock::time_point{}; });
        const size_t before = live.size();
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        ASSERT_EQ(crate.model().fireStack(1, 20), 20u);
        ASSERT_TRUE(eventually([&] { return live.size() >= before + 20; }));
        EXPECT_FALSE(readout.stop());   // what disabling the triggers gave
        EXPECT_EQ(readout.workerState(), ReadoutWorker::State::Idle);
        EXPECT_EQ(daqMode(), 0u);
        EXPECT_TRUE(limit.reached());
        const auto error = worker_test::what(readout.workerCounters().eptr);
        EXPECT_EQ(error.rfind("mz_zip_writer_entry_", 0), 0u) << error;
        EXPECT_EQ(workerLog.count(error, spdlog::level::err), 1u);
        EXPECT_LE(std::filesystem::file_size(p.archivePath), 100u);
    }
}

TEST_F(ReadoutObject, AnArchiveThatFailsDuringTheRunEndsTheRunWithTheError)
{
    // Deflate at level 0 passes the data on in pieces of 64 KiB: the writer meets the fault.
    const size_t events = 4000;
    for (const auto &fault: zip_test::WriteFaults)
    {
        SCOPED_TRACE(fault.name);
        auto p = params(std::string(fault.name) + ".zip");
        p.compression = ListfileParams::Compression::ZIP;
        zip_test::WriteLimit limit(4096, fault.error);
        auto readout = make(p, zip_test::limited_stream(limit, p.archivePath));
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        ASSERT_EQ(crate.model().fireStack(1, events), events);
        ASSERT_TRUE(eventually([&] { return readout.workerState() == ReadoutWorker::State::Idle; }));
        EXPECT_EQ(readout.stop(), make_error_code(ReadoutWorkerError::ReadoutNotRunning));
        EXPECT_EQ(daqMode(), 0u);
        const auto reason = fault.error ? std::error_code(fault.error, std::generic_category()).message()
                                        : std::string("writing the file failed");
        const auto error = worker_test::what(readout.workerCounters().eptr);
        EXPECT_THAT(error, ::testing::StartsWith("mz_zip_writer_entry_write: -116"));
        EXPECT_EQ(error, "mz_zip_writer_entry_write: -116 (" + p.archivePath + ": " + reason + ")");
        EXPECT_LE(std::filesystem::file_size(p.archivePath), 4096u);
    }
}

// What reached the file before a write failed is a recording of its own: the replay gives the events
// of those bytes, in order, and then the cut.
TEST_F(ReadoutObject, AnArchiveCutByAFailedWriteReplaysTheEventsThatReachedTheFile)
{
    const size_t events = 8000;
    auto p = params("cut.zip");
    p.compression = ListfileParams::Compression::ZIP;
    zip_test::WriteLimit limit(160 * 1024, ENOSPC);
    {
        auto readout = make(p, zip_test::limited_stream(limit, p.archivePath));
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        ASSERT_EQ(crate.model().fireStack(1, events), events);
        ASSERT_TRUE(eventually([&] { return readout.workerState() == ReadoutWorker::State::Idle; }));
        ASSERT_TRUE(readout.workerCounters().eptr);
    }
    EventLog replayed;
    auto replay = make_vexl_replay(p.archivePath, EventLog::callbacks(), &replayed);
    ASSERT_FALSE(replay.start());
    ASSERT_TRUE(eventually([&] { return replay.finished(); }));
    EXPECT_TRUE(replay.workerCounters().eptr);
    std::lock_guard<std::mutex> guard(live.mutex);
    EXPECT_GT(replayed.events.size(), events / 4);
    ASSERT_LE(replayed.events.size(), live.events.size());
    EXPECT_TRUE(std::equal(replayed.events.begin(), replayed.events.end(), live.events.begin()));
}

// A readout that never got as far as writing into its archive, and whether the archive goes again.
struct UnusedArchiveCase
{
    const char *name;
    bool existedBefore;   // the archive was to replace a file (overwrite)
    bool start;           // start() is called, and fails in the initialisation (16 stacks)
    bool removed;         // the path names no file afterwards (else the file that was there before)
};

const UnusedArchiveCase UnusedArchiveCases[] = {
    {"NeverStarted", false, false, true},
    {"InitialisationFailed", false, true, true},
    {"ReplacingAFileAndNeverStarted", true, false, false},
    {"ReplacingAFileAndInitialisationFailed", true, true, false},
};

class UnusedArchive: public ReadoutObject, public ::testing::WithParamInterface<UnusedArchiveCase>
{
};

TEST_P(UnusedArchive, IsRemovedOnlyWhenTheReadoutMadeTheFile)
{
    const auto &c = GetParam();
    auto p = params("run.zip");
    p.overwrite = c.existedBefore;
    if (c.existedBefore)
        std::ofstream(p.archivePath) << "old";
    config.stacks.assign(16, config.stacks.front());
    {
        auto readout = make(p);
        ASSERT_TRUE(std::filesystem::exists(p.archivePath));
        if (c.start)
        {
            const auto ec = readout.start(std::chrono::seconds(0));
            EXPECT_EQ(ec, VEXLErrorCode::StackCountExceeded);
            EXPECT_EQ(ec.message(), "number of stacks exceeded");
        }
    }
    EXPECT_EQ(std::filesystem::exists(p.archivePath), !c.removed);
    EXPECT_EQ(dir.names(), c.removed ? std::set<std::string>{} : std::set<std::string>{"run.zip"});
    if (c.existedBefore)
    {
        EXPECT_EQ(zip_test::read_file(p.archivePath), zip_test::text_bytes("old"));
    }
    // The next run into the same path is not refused.
    p.overwrite = false;
    if (c.removed)
    {
        EXPECT_NO_THROW(make(p));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusedArchive, ::testing::ValuesIn(UnusedArchiveCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A parser callback that throws, or one left empty, and the exception that ends the parser with it.
struct ParserFaultCase
{
    const char *name;
    readout_parser::ReadoutParserCallbacks (*callbacks)();
    const std::type_info &type;
    std::string what;
    std::optional<size_t> delivered; // events the callback took before
};

// The application's own exception type.
struct CallbackFailure: std::runtime_error
{
    using std::runtime_error::runtime_error;
};

constexpr size_t ThrowingEvent = 50;

readout_parser::ReadoutParserCallbacks throwing_event_callback()
{
    auto callbacks = EventLog::callbacks();
    callbacks.eventData = [handOn = callbacks.eventData](void *context, int crate, int eventIndex,
                                                         const readout_parser::ModuleData *modules, unsigned count) {
        if (static_cast<EventLog *>(context)->size() == ThrowingEvent - 1)
            throw CallbackFailure("the application's callback failed");
        handOn(context, crate, eventIndex, modules, count);
    };
    return callbacks;
}

readout_parser::ReadoutParserCallbacks empty_system_event_callback()
{
    auto callbacks = EventLog::callbacks();
    callbacks.systemEvent = nullptr;
    return callbacks;
}

const ParserFaultCase ParserFaultCases[] = {
    {"ThrowingEventCallback", throwing_event_callback, typeid(CallbackFailure), "the application's callback failed",
        ThrowingEvent - 1},
    {"EmptySystemEventCallback", empty_system_event_callback, typeid(std::bad_function_call),
        std::bad_function_call().what(), std::nullopt},
};

// The dynamic type of the exception.
std::string type_of(std::exception_ptr eptr)
{
    try
    {
        std::rethrow_exception(eptr);
    }
    catch (const std::exception &e)
    {
        return typeid(e).name();
    }
    catch (...)
    {
        return "(not a std::exception)";
    }
}

// Over USB, and over Ethernet against the emulator behind its UDP front end.
class ParserFault: public ::testing::TestWithParam<std::tuple<ParserFaultCase, CrateLink>>
{
  protected:
    void SetUp() override { add_event_module(crate.model()); }

    const ParserFaultCase &fault() const { return std::get<0>(GetParam()); }

    EmuCrate crate{std::get<1>(GetParam())};
    CrateConfig config =
        crate_config(std::get<1>(GetParam()) == CrateLink::Usb ? ConnectionType::USB : ConnectionType::ETH);
    EventLog live;
    ScratchDir dir;
};

// The readout is finished for its owner once the parser has ended, long before the end of its run, and says
// why with the exception as it was thrown; the run goes on recording until it is stopped.
TEST_P(ParserFault, EndsTheParserWithItsExceptionWhileTheRunGoesOnRecording)
{
    const auto &c = fault();
    constexpr size_t Fired = ThrowingEvent + 10;
    ListfileParams params;
    params.archivePath = (dir / "run.zip").string();
    auto owned =
        std::make_unique<VEXLReadout>(make_vexl_readout(crate.vexl(), config, params, c.callbacks(), &live));
    auto &readout = *owned;
    EXPECT_FALSE(readout.parserException());
    ASSERT_FALSE(readout.start(std::chrono::seconds(60)));
    ASSERT_EQ(crate.model().fireStack(1, Fired), Fired);
    ASSERT_TRUE(eventually([&] { return readout.parserException() != nullptr; }));
    EXPECT_EQ(type_of(readout.parserException()), c.type.name());
    EXPECT_EQ(worker_test::what(readout.parserException()), c.what);
    EXPECT_TRUE(readout.finished());
    EXPECT_EQ(readout.workerState(), ReadoutWorker::State::Running); // its 60 s are far from over
    const size_t delivered = live.size();
    if (c.delivered)
    {
        EXPECT_EQ(delivered, *c.delivered);
    }

    ASSERT_EQ(crate.model().fireStack(1, 4), 4u);
    ASSERT_TRUE(eventually([&] { return readout.workerCounters().stackHits[1] == Fired + 4; }));
    EXPECT_TRUE(readout.finished());
    ASSERT_FALSE(readout.stop());
    EXPECT_EQ(live.size(), delivered);
    EXPECT_EQ(readout.parserCounters().parserExceptions, 1u);
    EXPECT_EQ(worker_test::what(readout.parserException()), c.what);
    owned.reset(); // completes the archive
    EXPECT_TRUE(replays(params.archivePath, Fired + 4));
}

INSTANTIATE_TEST_SUITE_P(Cases, ParserFault,
                         ::testing::Combine(::testing::ValuesIn(ParserFaultCases),
                                            ::testing::Values(CrateLink::Usb, CrateLink::Udp)),
                         [](const auto &info) {
                             const auto link = std::get<1>(info.param) == CrateLink::Usb ? "Usb" : "Udp";
                             return std::string(std::get<0>(info.param).name) + link;
                         });

TEST_F(ReadoutObject, AnObjectThatNeverRanEndsItsParserAtOnce)
{
    auto readout = std::make_unique<VEXLReadout>(make(nullptr));
    auto destroyed = std::async(std::launch::async, [&] { readout.reset(); });
    await(destroyed);
}

} // namespace
