// Tests of the controller factories: URL forms, standard parameter precedence with the environment
// fallback, crate configurations, parser logging, and the transports the handles get.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "controller/factory_choice.h"
#include "controller_fixture.h"
#include "log_capture.h"
#include "tarvolk/vexl/eth_transport.h"
#include "tarvolk/vexl/factory.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/usb_transport.h"
#include "udp_frontend.h"
#include "usb_fake.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using Choice = detail::ControllerChoice;
using Kind = Choice::Kind;

namespace
{

// A default-constructed choice stands for "no controller"; the tables below expect it wherever no
// transport may be selected.
const Choice None{};
const Choice UsbFirst{Kind::UsbFirst, 0, {}};
Choice usb_index(unsigned index) { return {Kind::UsbIndex, index, {}}; }
Choice usb_serial(const std::string &serial) { return {Kind::UsbSerial, 0, serial}; }
Choice eth_host(const std::string &host) { return {Kind::Eth, 0, host}; }

// Flattens all three fields into one string, so a single EXPECT_EQ covers the whole choice and a
// failure prints it readably. For example, usb_index(16) becomes "usb index 16 ''".
std::string describe(const Choice &c)
{
    // Indexed by the numeric value of Kind, so the names must stay in the order of its
    // enumerators. A new enumerator without an entry here would read past the end of the array.
    static const char *const names[] = {"none", "usb first", "usb index", "usb serial", "eth"};
    return std::string(names[static_cast<int>(c.kind)]) + " " + std::to_string(c.index) + " '" + c.text + "'";
}

// Sets or unsets "VEXL_ADDRESS" for its lifetime and restores the old state after.
class ScopedAddress
{
  public:
    // Copies the old value into a string before changing the variable, because the pointer from
    // getenv need not survive a later setenv or unsetenv.
    explicit ScopedAddress(const std::optional<std::string> &value)
    {
        if (const char *old = std::getenv(Name))
            old_ = old;
        set(value);
    }
    // If the variable was not set at construction, old_ is still empty and this removes the
    // variable again.
    ~ScopedAddress() { set(old_); }

  private:
    // An empty optional removes the variable, whereas an optional holding an empty string sets it
    // to an empty value. The environment belongs to the whole process, so a change is visible to
    // all code until it is restored.
    static void set(const std::optional<std::string> &value)
    {
        if (value)
            ::setenv(Name, value->c_str(), 1);
        else
            ::unsetenv(Name);
    }

    static constexpr const char *Name = "VEXL_ADDRESS";
    std::optional<std::string> old_;
};

// argv of a program called "prog" with these arguments, null-terminated.
struct Argv
{
    // Builds the pointer list only once the strings are complete. Changing strings afterwards
    // could leave the pointers dangling, and a copied Argv would still point into the strings of
    // the original.
    explicit Argv(std::vector<std::string> args)
        : strings(std::move(args))
    {
        strings.insert(strings.begin(), "prog");
        for (const auto &s: strings)
            pointers.push_back(s.c_str());
        // The parse functions below get this array without a count, so the null entry is the only
        // mark of its end.
        pointers.push_back(nullptr);
    }
    const char **get() { return pointers.data(); }

    std::vector<std::string> strings;
    std::vector<const char *> pointers;
};

TEST(VexlUrl, SplitsAtTheFirstSchemeSeparator)
{
    struct Case
    {
        const char *input;
        const char *scheme;
        const char *host;
    };
    const Case cases[] = {
        {"", "", ""},
        {"ab", "", "ab"},
        {"://", "", ""},
        {"eth://a://b", "eth", "a://b"},
        {"usb://", "usb", ""},
        {"usb://@0x10", "usb", "@0x10"},
        {"192.168.1.2", "", "192.168.1.2"},
        {"udp:/host", "", "udp:/host"},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.input);
        const auto url = vexl_parse_url(c.input);
        // The input must also be kept unchanged in url, whatever the split gives.
        EXPECT_EQ(url.url, c.input);
        EXPECT_EQ(url.scheme, c.scheme);
        EXPECT_EQ(url.host, c.host);
    }
    const auto null = vexl_parse_url(nullptr);
    EXPECT_TRUE(null.url.empty() && null.scheme.empty() && null.host.empty());
}

TEST(VexlUrl, FormsSelectTheController)
{
    struct Case
    {
        const char *url;
        Choice expected;
    };
    // A missing scheme means Ethernet, and schemes are case-sensitive. An empty host selects
    // nothing for eth and udp but the first device for usb. After "@" the index follows C number
    // prefixes, so "010" is 8 and "0x10" is 16; parsing stops at the first other character, so
    // "12ab" gives 12, and no digits give 0.
    const Case cases[] = {
        {"", None},
        {"vexl-07", eth_host("vexl-07")},
        {"10.0.0.2", eth_host("10.0.0.2")},
        {"eth://vexl-07", eth_host("vexl-07")},
        {"udp://10.0.0.2", eth_host("10.0.0.2")},
        {"eth://", None},
        {"udp://", None},
        {"usb://", UsbFirst},
        {"usb://@1", usb_index(1)},
        {"usb://@0x10", usb_index(16)},
        {"usb://@010", usb_index(8)},
        {"usb://@12ab", usb_index(12)},
        {"usb://@", usb_index(0)},
        {"usb://VX1234", usb_serial("VX1234")},
        {"USB://", None},
        {"ETH://vexl-07", None},
        {"tcp://vexl-07", None},
        {"://", None},
        {nullptr, None},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.url ? c.url : "(null)");
        EXPECT_EQ(describe(detail::choose_from_url(c.url)), describe(c.expected));
    }
}

TEST(StandardParams, NamesAndRegistration)
{
    EXPECT_EQ(get_vexl_standard_params(),
              (std::vector<std::string>{"--vexl", "--vexl-usb-index", "--vexl-usb-serial", "--vexl-eth"}));
    // Equal addresses show that both calls return a reference to the same list.
    EXPECT_EQ(&get_vexl_standard_params(), &get_vexl_standard_params());

    // Registered names take the next argument as their value; others become flags.
    Argv argv({"--vexl", "usb://", "--vexl-eth=h", "--vexl-usb", "--other", "file.yaml"});
    // "--vexl-eth=h" carries its value in the same argument. "--other" is not registered, so it
    // does not swallow "file.yaml", which stays positional behind the program name.
    const auto parser = detail::parse_standard_params(argv.get());
    EXPECT_EQ(parser.params(), (std::map<std::string, std::string>{{"vexl", "usb://"}, {"vexl-eth", "h"}}));
    EXPECT_EQ(parser.flags(), (std::multiset<std::string>{"vexl-usb", "other"}));
    EXPECT_EQ(parser.pos_args(), (std::vector<std::string>{"prog", "file.yaml"}));
}

TEST(StandardParams, PrecedenceWithTheEnvironmentAsFallback)
{
    struct Case
    {
        std::vector<std::string> args;
        std::optional<std::string> address; // "VEXL_ADDRESS"
        Choice expected;
    };
    // The order of precedence is --vexl, --vexl-usb, index, serial, eth, then the environment. The
    // flag thus beats an index given with it: "--vexl-usb --vexl-usb-index 3" selects the first
    // device, not device 3.
    const std::vector<Case> cases = {
        {{"--vexl", "usb://@2"}, {}, usb_index(2)},
        {{"--vexl=eth://vexl-07"}, {}, eth_host("vexl-07")},
        {{"--vexl", "eth://vexl-07", "--vexl-usb"}, {}, eth_host("vexl-07")},
        {{"--vexl-usb", "--vexl-usb-index", "3"}, {}, UsbFirst},
        {{"--vexl-usb-index", "3", "--vexl-usb-serial", "VX1"}, {}, usb_index(3)},
        {{"--vexl-usb-serial", "VX1", "--vexl-eth", "vexl-07"}, {}, usb_serial("VX1")},
        {{"--vexl-eth", "vexl-07"}, {}, eth_host("vexl-07")},
        // A value that does not read counts as absent.
        {{"--vexl-usb-index", "abc", "--vexl-usb-serial", "VX1"}, {}, usb_serial("VX1")},
        {{"--vexl-usb-index", "abc", "--vexl-eth", "vexl-07"}, {}, eth_host("vexl-07")},
        {{"--vexl-usb-index", "abc"}, "usb://@1", usb_index(1)},
        {{"--vexl="}, "eth://vexl-08", eth_host("vexl-08")},
        {{"--vexl"}, "eth://vexl-08", eth_host("vexl-08")},
        // A URL that selects nothing still decides.
        {{"--vexl", "tcp://x"}, "usb://@1", None},
        // Parameters win over the environment.
        {{"--vexl-eth", "vexl-07"}, "usb://@1", eth_host("vexl-07")},
        {{}, "usb://@1", usb_index(1)},
        {{}, "vexl-09", eth_host("vexl-09")},
        {{}, {}, None},
        {{"config.yaml", "--verbose"}, {}, None},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " VEXL_ADDRESS=" + c.address.value_or("(unset)"));
        // Needed for the rows without an address too: it removes a value inherited from the shell,
        // which would otherwise decide the rows that expect None.
        ScopedAddress address(c.address);
        Argv argv(c.args);
        EXPECT_EQ(describe(detail::choose_from_standard_params(detail::parse_standard_params(argv.get()))),
                  describe(c.expected));
    }
}

TEST(CrateConfigFactory, ConnectionSettingsSelectTheController)
{
    struct Case
    {
        ConnectionType type;
        int32_t usbIndex;
        const char *usbSerial;
        const char *ethHost;
        Choice expected;
    };
    // The connection type decides first, so ETH ignores a serial and USB ignores a host. Within
    // USB an index of 0 or more beats the serial, and -1 means no index: index 0 with "VX1"
    // selects device 0.
    const Case cases[] = {
        {ConnectionType::ETH, 0, "VX1", "vexl-07", eth_host("vexl-07")},
        {ConnectionType::USB, -1, "", "vexl-07", UsbFirst},
        {ConnectionType::USB, 0, "VX1", "", usb_index(0)},
        {ConnectionType::USB, 5, "", "", usb_index(5)},
        {ConnectionType::USB, -1, "VX1", "", usb_serial("VX1")},
    };
    for (const auto &c: cases)
    {
        CrateConfig config;
        config.connectionType = c.type;
        config.usbIndex = c.usbIndex;
        config.usbSerial = c.usbSerial;
        config.ethHost = c.ethHost;
        EXPECT_EQ(describe(detail::choose_from_crate_config(config)), describe(c.expected));
    }

    CrateConfig unknown;
    // The cast produces a value for which the factory has no transport, which must end in an
    // exception and not in an invalid handle.
    unknown.connectionType = static_cast<ConnectionType>(7);
    // Caught by hand because the message is checked as well as the type.
    try
    {
        make_vexl(unknown);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error &e)
    {
        EXPECT_STREQ(e.what(), "unknown CrateConfig::connectionType");
    }
}

TEST(Factories, HandlesGetTheChosenTransportUnconnected)
{
    // An empty URL or an unknown scheme gives an invalid handle and no exception, so callers have
    // to test isValid().
    EXPECT_FALSE(make_vexl("").isValid());
    EXPECT_FALSE(make_vexl("ftp://x").isValid());

    for (auto vexl: {make_vexl("eth://vexl-07"), make_vexl_eth("vexl-07"), make_vexl("vexl-07")})
    {
        ASSERT_TRUE(vexl.isValid());
        auto *impl = dynamic_cast<eth::Impl *>(vexl.getImpl());
        // ASSERT rather than EXPECT, as the next line dereferences the pointer.
        ASSERT_NE(impl, nullptr);
        EXPECT_EQ(impl->getHost(), "vexl-07");
        // The factories only build the transport; opening it takes a separate connect, so the host
        // named here need not exist.
        EXPECT_FALSE(vexl.isConnected());
        EXPECT_EQ(vexl.connectionType(), ConnectionType::ETH);
    }
    for (auto vexl: {make_vexl("usb://"), make_vexl("usb://@1"), make_vexl("usb://VX1"), make_vexl_usb()})
    {
        ASSERT_TRUE(vexl.isValid());
        EXPECT_NE(dynamic_cast<usb::Impl *>(vexl.getImpl()), nullptr);
        EXPECT_FALSE(vexl.isConnected());
    }
}

TEST(Factories, LogParserInfo)
{
    Argv argv({"--vexl-eth", "vexl-07", "--vexl=usb://", "--dry-run", "--quiet", "a.yaml"});
    const auto parser = detail::parse_standard_params(argv.get());
    auto logger = get_logger("factory_test");
    LogCapture log({"factory_test"}, spdlog::level::info);
    log_parser_info(parser, "test", logger, spdlog::level::info);

    std::vector<std::string> lines;
    for (const auto &m: log.messages())
        lines.push_back(m.text);
    // Parameters and flags come out sorted, since the parser keeps them in a map and a multiset:
    // "vexl" precedes "vexl-eth" although it was given second. Positional arguments keep their
    // command line order.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "argh-parse test parameter: vexl=usb://",
                         "argh-parse test parameter: vexl-eth=vexl-07",
                         "argh-parse test flags: dry-run, quiet",
                         "argh-parse test pos args: prog, a.yaml",
                     }));

    // Only the parameter lines when there are no flags and no positional arguments.
    argh::parser bare;
    // Has to come before parse; otherwise "--vexl" would be read as a flag and "x" as a positional
    // argument.
    add_vexl_standard_params(bare);
    // There is no program name here, because it would count as a positional argument and add a
    // line to the log.
    const char *args[] = {"--vexl", "x", nullptr};
    bare.parse(2, args);
    LogCapture trace({""}, spdlog::level::trace);
    trace_log_parser_info(bare, "bare");
    ASSERT_EQ(trace.messages().size(), 1u);
    EXPECT_EQ(trace.messages()[0].text, "argh-parse bare parameter: vexl=x");
    EXPECT_EQ(trace.messages()[0].level, spdlog::level::trace);
}

// USB handles over the fake driver: which device a connect opens. The list starts with a device that
// is no controller, so the first controller has index 1.
class UsbFactories: public UsbFakeTest
{
  protected:
    void SetUp() override
    {
        UsbFakeTest::SetUp();
        // The position in this list is the index used by the tests: "FT0" is 0, "VX1" is 1, "VX2"
        // is 2 and "VX3" is 3. Devices that are no controllers count too.
        driver->setDevices({otherDevice("FT0"), controller("VX1"), controller("VX2"), controller("VX3")});
    }

    // Serial of the device the handle's transport opened, or the connect error's message.
    static std::string openedSerial(VEXL vexl)
    {
        auto *impl = dynamic_cast<usb::Impl *>(vexl.getImpl());
        if (!impl)
            return "not usb";
        // An error code converts to true on failure. Every failure maps to the same text, so the
        // tests see that opening failed but not why.
        if (auto ec = impl->connect())
            return "error";
        // Copied while the device is still open, so the string stays usable after the disconnect.
        const auto serial = impl->getDeviceInfo().serial;
        impl->disconnect();
        return serial;
    }
};

TEST_F(UsbFactories, TransportsOpenTheChosenDevice)
{
    // Without an index or serial the search passes over "FT0" and takes the first controller.
    EXPECT_EQ(openedSerial(make_vexl_usb()), "VX1");
    EXPECT_EQ(openedSerial(make_vexl_usb(0u)), "error"); // index 0 is no controller
    // The unsigned argument selects the overload for an index, the std::string below the one for a
    // serial.
    EXPECT_EQ(openedSerial(make_vexl_usb(2u)), "VX2");
    EXPECT_EQ(openedSerial(make_vexl_usb(std::string("VX3"))), "VX3");
    EXPECT_EQ(openedSerial(make_vexl("usb://")), "VX1");
    EXPECT_EQ(openedSerial(make_vexl("usb://@3")), "VX3");
    EXPECT_EQ(openedSerial(make_vexl("usb://VX2")), "VX2");

    CrateConfig config;
    // Only the serial is set, so this also relies on the defaults of CrateConfig selecting USB
    // without an index.
    config.usbSerial = "VX3";
    EXPECT_EQ(openedSerial(make_vexl(config)), "VX3");
    // The serial is still "VX3", but the index now takes precedence and opens "VX2".
    config.usbIndex = 2;
    EXPECT_EQ(openedSerial(make_vexl(config)), "VX2");

    {
        Argv argv({"--vexl-usb-serial", "VX2"});
        EXPECT_EQ(openedSerial(make_vexl_from_standard_params(argv.get())), "VX2");
    }
    {
        // Must stay in scope until the factory has run, because the address is read during that
        // call. The arguments hold just the program name, so the environment decides.
        ScopedAddress address(std::string("usb://@1"));
        Argv argv({});
        EXPECT_EQ(openedSerial(make_vexl_from_standard_params(argv.get())), "VX1");
    }
}

TEST_F(UsbFactories, HandleFromParametersConnects)
{
    Argv argv({"--vexl", "usb://VX2"});
    auto vexl = make_vexl_from_standard_params(argv.get());
    // Connects through the handle itself, unlike openedSerial(), which calls the transport
    // directly. A false result means success.
    ASSERT_FALSE(vexl.connect());
    EXPECT_EQ(vexl.hardwareId(), 0x5008u);
    EXPECT_NE(vexl.connectionInfo().find("VX2"), std::string::npos);
    EXPECT_FALSE(vexl.disconnect());
}

TEST(EthFactories, HandleFromParametersConnectsToTheEmulator)
{
    ControllerModel model;
    UdpFrontend frontend(model, {});
    ASSERT_FALSE(frontend.start());

    // The URL is built from the host the running frontend reports, so the frontend is started
    // first.
    Argv argv({"--vexl", "eth://" + frontend.host()});
    auto vexl = make_vexl_from_standard_params(argv.get());
    // Goes through the retrying helper instead of a single connect; the register values below are
    // read only once it has succeeded.
    ASSERT_FALSE(connect_retrying(vexl));
    EXPECT_EQ(vexl.hardwareId(), 0x5008u);
    EXPECT_EQ(vexl.firmwareRevision(), 0x48u);
    EXPECT_FALSE(vexl.disconnect());
}

} // namespace
