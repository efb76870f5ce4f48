// Tests of the built-in default trigger I/O setup: its stored script, and the setup read from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "setup_fields.h"
#include "tarvolk/vexl/trigger_io_default_setup.h"
#include "tarvolk/vexl/trigger_io_queries.h"
#include "tarvolk/vexl/trigger_io_scripts.h"
#include "trigger_io/default_setup_script.h"

using namespace tarvolk::vexl::trigger_io;

namespace
{

// Held as a string so that the tests can search it, look at its last character and append to it.
const std::string Builtin(default_setup_script());

TEST(DefaultSetupScript, IsAVmeScriptOfUnitBlocksAndMetaData)
{
    std::vector<std::string> lines;
    std::istringstream in(Builtin);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // getline() also returns a last line without a line feed, so 1005 lines mean 1004 line feeds.
    EXPECT_EQ(lines.size(), 1005u);
    EXPECT_EQ(lines.front(), std::string(62, '#'));
    EXPECT_EQ(lines[21], "setbase 0xffff0000");
    EXPECT_EQ(lines.back(), "meta_block_end");
    EXPECT_NE(Builtin.back(), '\n');
    EXPECT_EQ(Builtin.find('\r'), std::string::npos);
    // These counts match whole lines, so a change of indentation or of a trailing comment in the
    // script fails them too.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "vexl_stack_begin"), 77);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  0x0334      8    # width [ns]"), 3);
    // Offset 0x82 is the latch input of a counter, and there are eight counters.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  0x0382     21    # connect input1 to '<not connected>'"), 8);
}

TEST(DefaultSetupScript, WritersGiveItBackWithALineFeed)
{
    // The writer ends its text with a line feed and the stored script doesn't. Together the two
    // checks tie the script to the default constructor: changing a default means changing both.
    EXPECT_EQ(generate_trigger_io_vmescript(load_default_trigger_io()), Builtin + "\n");
    EXPECT_EQ(generate_trigger_io_vmescript(TriggerIO()), Builtin + "\n");
}

TEST(DefaultSetup, AgreesWithADefaultConstructedSetup)
{
    const auto loaded = load_default_trigger_io();
    const TriggerIO constructed;
    // Names aren't compared field by field because the loaded setup has empty LUT default names,
    // as the next test shows.
    EXPECT_EQ(trigger_io_test::unit_settings(loaded), trigger_io_test::unit_settings(constructed));

    // Every query answer, over addresses inside and around the network.
    auto source = [](const TriggerIO &io, const UnitAddress &a)
    {
        // Turns an exception into text, so two setups agree when both throw with the same message.
        try
        {
            const auto s = get_connection_unit_address(io, a);
            return fmt::format("({}, {}, {})", s[0], s[1], s[2]);
        }
        catch (const std::out_of_range &e)
        {
            return std::string("throws ") + e.what();
        }
    };
    // Level 4, units from 34 on and high subunits lie outside the network, so the answers to bad
    // addresses are compared as well.
    for (unsigned level = 0; level <= 4; ++level)
    {
        for (unsigned unit = 0; unit <= 40; ++unit)
        {
            for (unsigned subunit = 0; subunit <= 7; ++subunit)
            {
                const UnitAddress a = {level, unit, subunit};
                SCOPED_TRACE(fmt::format("({}, {}, {})", level, unit, subunit));
                EXPECT_EQ(get_connection_value(loaded, a), get_connection_value(constructed, a));
                EXPECT_EQ(source(loaded, a), source(constructed, a));
                EXPECT_EQ(lookup_name(loaded, a), lookup_name(constructed, a));
            }
        }
    }
}

TEST(DefaultSetup, HasNoDefaultLUTOutputNames)
{
    auto io = load_default_trigger_io();
    EXPECT_EQ(lookup_name(io, {2, 2, 1}), "L2.LUT2.OUT1");
    EXPECT_EQ(lookup_default_name(io, {2, 2, 1}), "");
    EXPECT_EQ(lookup_default_name(io, {1, 0, 0}), "");
    EXPECT_EQ(lookup_default_name(io, {3, 33, 0}), "<not connected>");
    // Resetting copies the default names, which are empty for the LUTs of a loaded setup, so their
    // names become empty while level 0 gets its built-in ones back.
    reset_names(io);
    EXPECT_EQ(lookup_name(io, {1, 6, 2}), "");
    EXPECT_EQ(lookup_name(io, {0, 14, 0}), "sysclk");
}

} // namespace
