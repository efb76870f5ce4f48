// Tests of path splitting, file existence, deletion, replacement and unique temporary names.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <system_error>

#include <filesystem>
#include <unistd.h>

#include "core/util_files.h"
#include "tarvolk/vexl/util_files.h"

using namespace tarvolk::vexl;
namespace fs = std::filesystem;

namespace
{

// Checks the path and file helpers, the splitting on plain strings and the rest on real files.
// Each FileHelpers test gets its own directory from SetUp, fills it through path and write, and
// inspects the outcome with read or std::filesystem before TearDown removes it. Failed operations
// are checked for their side effects too: the files they were given must still be there unchanged.
TEST(PathSplitting, BasenameAndDirname)
{
    // The split is at the last separator of either kind, which goes to neither part: "a\\b/c"
    // gives "a\\b" and "c". A root is therefore lost: "/file" has the same empty dirname as
    // "file.zip".
    const struct
    {
        std::string path, basename, dirname;
    } cases[] = {
        {"dir/sub/file.zip", "file.zip", "dir/sub"},
        {"file.zip", "file.zip", ""},
        {"C:\\data\\file.zip", "file.zip", "C:\\data"},
        {"dir/", "", "dir"},
        {"/file", "file", ""},
        {"//", "", "/"},
        {"/", "", ""},
        {"", "", ""},
        {"a\\b/c", "c", "a\\b"},
        {"run_part001.zip", "run_part001.zip", ""},
    };
    for (const auto &c: cases)
    {
        EXPECT_EQ(util::basename(c.path), c.basename) << c.path;
        EXPECT_EQ(util::dirname(c.path), c.dirname) << c.path;
    }
}

// A fresh directory per test, removed afterwards.
class FileHelpers: public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, which
        // holds the real directory name only after the call.
        std::string pattern = (fs::temp_directory_path() / "vexl-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        std::error_code ec;
        // With an error code argument a failed removal does not throw, so cleanup cannot fail a
        // test.
        fs::remove_all(dir_, ec);
    }

    // The name must be relative; an absolute one would replace dir_ in the join and lead out of
    // the test directory.
    std::string path(const std::string &name) const { return (dir_ / name).string(); }

    std::string write(const std::string &name, const std::string &content) const
    {
        // The temporary stream closes at the end of this statement, so the content is written
        // before the caller gets the path. A missing parent directory goes unreported.
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }

    // A file that cannot be opened reads as an empty string.
    static std::string read(const std::string &file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

TEST_F(FileHelpers, FileExistsForFilesAndDirectories)
{
    EXPECT_TRUE(util::file_exists(write("a.zip", "x")));
    EXPECT_TRUE(util::file_exists(dir_.string()));
    EXPECT_FALSE(util::file_exists(path("missing.zip")));
    EXPECT_FALSE(util::file_exists(""));

    fs::create_symlink(path("missing.zip"), path("dangling"));
    EXPECT_FALSE(util::file_exists(path("dangling"))) << "links are followed";
}

TEST_F(FileHelpers, DeleteFileRemovesFilesAndEmptyDirectoriesOnly)
{
    const auto file = write("a.zip", "x");
    EXPECT_TRUE(util::delete_file(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(util::delete_file(file));

    fs::create_directory(path("empty"));
    EXPECT_TRUE(util::delete_file(path("empty")));
    EXPECT_FALSE(fs::exists(path("empty")));

    fs::create_directory(path("full"));
    write("full/kept.zip", "y");
    EXPECT_FALSE(util::delete_file(path("full")));
    EXPECT_TRUE(fs::exists(path("full/kept.zip")));

    // A link to a directory is removed itself; the directory stays.
    fs::create_directory_symlink(path("full"), path("link"));
    EXPECT_TRUE(util::delete_file(path("link")));
    // symlink_status looks at the link itself; following it would also report a dangling link as
    // gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("link"))));
    EXPECT_TRUE(fs::exists(path("full/kept.zip")));
}

TEST_F(FileHelpers, RenameFileReplacesAnExistingTarget)
{
    const auto from = write("new.zip", "rewritten archive");
    const auto to = write("old.zip", "old archive");
    util::rename_file(from, to);
    EXPECT_EQ(read(to), "rewritten archive");
    EXPECT_FALSE(fs::exists(from));
}

TEST_F(FileHelpers, RenameFileMovesOntoANewName)
{
    const auto from = write("new.zip", "data");
    util::rename_file(from, path("moved.zip"));
    EXPECT_EQ(read(path("moved.zip")), "data");
    EXPECT_FALSE(fs::exists(from));
}

TEST_F(FileHelpers, RenameFileOfTwoLinksToOneFileLeavesOnlyTheTarget)
{
    const auto to = write("archive.zip", "data");
    fs::create_hard_link(to, path("link.zip"));
    // POSIX rename does nothing and reports success when both names link to one file, so the
    // source name has to be removed separately.
    util::rename_file(path("link.zip"), to);
    EXPECT_EQ(read(to), "data");
    EXPECT_FALSE(fs::exists(path("link.zip")));
}

TEST_F(FileHelpers, RenameFileFailuresCarryTheSystemError)
{
    // The message prefix depends on whether the target exists, even though the missing source is
    // the cause in both cases.
    const struct
    {
        bool targetExists;
        const char *message;
    } cases[] = {{false, "MoveFileExW failed: "}, {true, "ReplaceFileW failed: "}};
    // The system's own text is fetched at run time, so the check does not depend on its wording.
    const std::string reason = std::make_error_code(std::errc::no_such_file_or_directory).message();

    for (const auto &c: cases)
    {
        const auto to = c.targetExists ? write("target.zip", "kept") : path("target.zip");
        try
        {
            util::rename_file(path("missing.zip"), to);
            FAIL() << "no exception";
        }
        catch (const std::system_error &e)
        {
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
            EXPECT_EQ(e.what(), c.message + reason);
        }
        EXPECT_EQ(fs::exists(to), c.targetExists);
        if (c.targetExists)
        {
            EXPECT_EQ(read(to), "kept");
        }
    }
}

TEST_F(FileHelpers, RenameFileFailureIsARuntimeError)
{
    // std::system_error derives from std::runtime_error, so callers may catch either.
    EXPECT_THROW(util::rename_file(path("missing.zip"), path("x.zip")), std::runtime_error);
}

TEST_F(FileHelpers, MakeUniqueFilenameAvoidsExistingNames)
{
    const std::string prefix = path("tmp_");
    // The prefix is escaped so that characters such as '.' match only themselves. The suffix is a
    // number from 0 to 999999 without leading zeros: "42" matches, "042" does not.
    const std::regex form(std::regex_replace(prefix, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          "(0|[1-9][0-9]{0,5})");
    std::set<std::string> names;
    for (int i = 0; i < 300; ++i)
    {
        const auto name = make_unique_filename(prefix);
        EXPECT_TRUE(std::regex_match(name, form)) << name;
        EXPECT_FALSE(fs::exists(name)) << name;
        EXPECT_TRUE(names.insert(name).second) << "drawn again: " << name;
        // Creating the file makes the name taken; without this a later draw could rightly repeat
        // it. write joins dir_ again, hence the bare filename.
        write(fs::path(name).filename().string(), "");
    }
}

} // namespace
