// The words the emulator sends for one triggered event, on each front end (in-process model, fake USB
// pipe link, UDP data pipe), checked against the test's own encoder of the event.
#include <gtest/gtest.h>

#include <memory>

#include "udp_frontend.h"
#include "udp_test_client.h"
#include "usb_model_link.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using namespace std::chrono_literals;

namespace
{

using Words = std::vector<uint32_t>;

// One module of the simulated crate. The same event settings go to the model and to the encoder,
// so both compute the same data.
struct ModuleSpec
{
    uint32_t base;
    ModuleEvents events;
    uint8_t amod; // block read modifier: 0x0B BLT, 0x20 2eSST
};

struct CrateCase
{
    const char *name;
    uint8_t crateId;
    std::vector<ModuleSpec> modules;
};

// The modules make events without a start command, because the setup buffer in this file sends
// none.
ModuleEvents fixed(uint16_t words)
{
    ModuleEvents events;
    events.words = words;
    events.startAtOnce = true;
    return events;
}

// The lengths vary from event to event but follow from the seed, so the encoder can reproduce them
// for event `n`.
ModuleEvents random_with_fillers(uint16_t words, uint32_t seed)
{
    ModuleEvents events = fixed(words);
    events.length = EventLength::Random;
    events.seed = seed;
    events.sstFillers = true;
    return events;
}

ModuleEvents zero()
{
    ModuleEvents events = fixed(0);
    events.length = EventLength::Zero;
    return events;
}

enum class Frontend
{
    InProcess,
    Usb,
    Udp,
};

constexpr uint32_t Marker = 0xC0FFEE;

// The readout stack: a marker, then per module a block read of its FIFO.
Words readout_stack(const CrateCase &crate)
{
    Words stack = {0xF3010000, 0xC2000000, Marker};
    // Adds two words per module, the read command with the modifier in bits 16 to 23 and the
    // address: modifier 0x0B gives 0x120B00FF.
    for (const auto &m: crate.modules)
        stack.insert(stack.end(), {0x120000FFu | uint32_t(m.amod) << 16, m.base});
    stack.push_back(0xF4000000);
    return stack;
}

Words setup_buffer(const CrateCase &crate)
{
    // Sets the crate id (0x1304), the trigger (0x1104) and the stack offset 0x400 (0x1204) of
    // stack 1. The stack words follow, and the DAQ mode write to 0x1300 comes last, so no trigger
    // can run a half-written stack.
    Words buffer = {0xF1000000, 0x01010001, 0x02041304, crate.crateId, 0x02041104, 0x74, 0x02041204, 0x400};
    const Words stack = readout_stack(crate);
    for (size_t i = 0; i < stack.size(); ++i)
        buffer.insert(buffer.end(), {0x02042400u + uint32_t(4 * i), stack[i]});
    buffer.insert(buffer.end(), {0x02041300, 0xF, 0xF2000000});
    return buffer;
}

// The test's own encoder: the stack frame of event `n` (no continuation needed for these sizes).
Words encode_event(const CrateCase &crate, uint64_t n)
{
    Words body = {Marker};
    for (const auto &m: crate.modules)
    {
        Words data = event_data(m.base, m.events, n);
        // Only 2eSST transfers get the two filler words. They are added before the block header is
        // made, so its length counts them.
        if (m.amod == 0x20 && m.events.sstFillers)
            data.insert(data.end(), {0xFFFFFFFF, 0xFFFFFFFF});
        body.push_back(0xF5200000 | uint32_t(data.size())); // each transfer ends with BERR
        body.insert(body.end(), data.begin(), data.end());
    }
    // Stack number 1 sits at bit 16, the low three bits of the crate id at bit 13 and the body
    // length below. Crate id 0xD is cut to 5 and adds 0xA000.
    Words frame = {0xF3010000 | uint32_t(crate.crateId & 7) << 13 | uint32_t(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Sets the crate up, fires two events and returns what the front end delivered for them.
Words run_two_events(const CrateCase &crate, Frontend frontend)
{
    // Each call builds a new model, so event numbers start at 0 for every front end and one
    // expected stream serves all three.
    auto model = std::make_shared<ControllerModel>();
    for (const auto &m: crate.modules)
        model->addModule(VmeModule(m.base).setEvents(m.events));
    // Declared after the model, so the client and then the front end are destroyed before the
    // local model pointer.
    std::optional<UdpFrontend> udp;
    std::optional<Client> client;
    if (frontend == Frontend::Udp)
    {
        udp.emplace(*model);
        EXPECT_FALSE(udp->start());
        client.emplace(udp->host(), 32769);
        // An empty command buffer is enough to make the client known. The wait below holds the
        // test until the front end has a destination for data, which must exist before the events
        // are fired.
        client->send({0xF1000000, 0xF2000000});
        EXPECT_TRUE(udp->waitFor([](const UdpFrontendStats &s) { return s.dataDestinationPort.has_value(); }, vexl_test::WaitLimit));
    }
    model->writeCommand(setup_buffer(crate));
    EXPECT_EQ(model->fireStack(1, 2), 2u);

    switch (frontend)
    {
    case Frontend::InProcess:
        return flatten(model->takeFrames(Pipe::Data));
    case Frontend::Usb:
    {
        UsbModelLink link(model);
        link.setDataCuts({5, 3}); // reads cut inside words
        std::vector<uint8_t> bytes;
        uint8_t buffer[64];
        // A read of zero bytes means the pipe is drained and ends the loop. No read returns more
        // than 5 bytes here, so the words can only be put together from the whole byte vector.
        while (size_t n = link.read(Pipe::Data, buffer, sizeof(buffer), 0ms))
            bytes.insert(bytes.end(), buffer, buffer + n);
        return to_words(bytes);
    }
    case Frontend::Udp:
        return client->receiveWords();
    }
    return {};
}

class FrontendReadout: public testing::TestWithParam<CrateCase> {};

TEST_P(FrontendReadout, SendsTheEncodedEventsOnEveryFrontend)
{
    const auto &crate = GetParam();
    Words stream = encode_event(crate, 0);
    const Words second = encode_event(crate, 1);
    stream.insert(stream.end(), second.begin(), second.end());

    EXPECT_EQ(run_two_events(crate, Frontend::InProcess), stream) << "in-process";
    EXPECT_EQ(run_two_events(crate, Frontend::Usb), stream) << "USB";
    // Both events are expected in a single datagram. It is the first one, so its packet number is
    // 0, and the second header word is 0 because a frame starts at payload word 0.
    Words datagram = {0x10000000 | uint32_t(crate.crateId & 7) << 13 | uint32_t(stream.size()), 0};
    datagram.insert(datagram.end(), stream.begin(), stream.end());
    EXPECT_EQ(run_two_events(crate, Frontend::Udp), datagram) << "UDP";
}

INSTANTIATE_TEST_SUITE_P(Table, FrontendReadout, testing::Values(
    CrateCase{"OneModule", 0, {{0x01000000, fixed(6), 0x0B}}},
    CrateCase{"TwoModulesWithFillers", 3,
        {{0x01000000, fixed(2), 0x0B}, {0x02000000, random_with_fillers(9, 3), 0x20}}},
    CrateCase{"EmptyEvents", 1, {{0x05000000, zero(), 0x0B}}},
    CrateCase{"CrateIdUsesLowBits", 0xD, {{0x01000000, fixed(1), 0x0B}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UsbLink, CutThenDisconnect)
{
    auto model = std::make_shared<ControllerModel>();
    model->injectFrames(Pipe::Data, {{0xF3000003, 1, 2, 3}});
    UsbModelLink link(model);
    // The frame is 16 bytes long; 6 bytes are its header and half of the next word. The connection
    // counts as lost only once a read has reached that limit.
    link.disconnectAfter(6);
    uint8_t buffer[64];
    EXPECT_FALSE(link.connectionLost());
    EXPECT_EQ(link.read(Pipe::Data, buffer, sizeof(buffer), 0ms), 6u) << "cut inside the frame's second word";
    EXPECT_TRUE(link.connectionLost());
}

} // namespace
