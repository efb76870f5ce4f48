// Tests of the readout object: the listfile output of its factories, a failing initialisation, a
// timed run, the EndOfFile section of stop and the end of an object that never ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/bounded_wait.h"
#include "readout/init_fixture.h"
#include "readout/readout_run_support.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/readout.h"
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
        EXPECT_STREQ(e.what(), "output archive file exists");
    }
    p.overwrite = true;
    make(p);
    EXPECT_EQ(first_entry(p.archivePath), "listfile.vexllst.lz4");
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

TEST_F(ReadoutObject, AnObjectThatNeverRanEndsItsParserAtOnce)
{
    auto readout = std::make_unique<VEXLReadout>(make(nullptr));
    auto destroyed = std::async(std::launch::async, [&] { readout.reset(); });
    await(destroyed);
}

} // namespace
