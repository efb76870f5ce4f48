// Tests of module flash programming against the emulator's flash-capable module, of the answer
// checks, and of the boot command buffer.
#include <gtest/gtest.h>

#include "controller/flash_internal.h"
#include "controller_fixture.h"
#include "log_capture.h"
#include "tarvolk/vexl/flash.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using namespace std::chrono_literals;

namespace
{

// The tests add 0x6200 (enable register), 0x6202 (instruction input) and 0x6204 (output FIFO) to
// this base and compare the sums with the recorded VME addresses.
constexpr uint32_t FlashBase = 0x03000000;
const auto TimedOut = std::make_error_code(std::errc::timed_out);
const auto ProtocolError = std::make_error_code(std::errc::protocol_error);

// A clock that moves on by `step` every time it is read.
struct SteppingClock
{
    // A step of zero freezes time, so that only a read limit can end a loop.
    std::chrono::steady_clock::duration step;
    std::chrono::steady_clock::time_point now{};

    flp::detail::Clock clock()
    {
        // The step is added before the value is returned, so with a step of 1 s the readings are 1
        // s, 2 s, 3 s and so on. The lambda keeps a pointer to this object, which must therefore
        // outlive the clock it hands out.
        return [this] { return now += step; };
    }
};

class Flash: public ControllerTest
{
  protected:
    void SetUp() override
    {
        // The base set-up has to come first because the model and the connected controller are
        // used right after it. The observations are cleared last, so that the enabling write does
        // not show up in the cycles a test counts.
        ControllerTest::SetUp();
        model().addModule(VmeModule(FlashBase).enableFlashInterface());
        ASSERT_FALSE(flp::enable_flash_interface(vexl(), FlashBase));
        model().clearObservations();
    }

    // Runs fn on the module's flash interface under the model's lock.
    template <typename Fn> auto onFlash(Fn fn)
    {
        // The result is created before fn runs and assigned under the lock, so fn must return a
        // default-constructible value and cannot return void. This is why the helpers below return
        // 0.
        decltype(fn(std::declval<FlashInterface &>())) result{};
        model().withCrate([&](VmeCrate &crate) { result = fn(*crate.module(FlashBase)->flash()); });
        return result;
    }

    // Edits the configuration in place. A setting stays in force for the rest of the test, so a
    // later step that needs the old value has to set it back.
    void configure(const std::function<void(FlashConfig &)> &change)
    {
        onFlash([&](FlashInterface &f) {
            change(f.config());
            return 0;
        });
    }

    void preload(const std::vector<uint8_t> &bytes)
    {
        onFlash([&](FlashInterface &f) {
            f.preload(bytes);
            return 0;
        });
    }

    std::vector<VmeCycle> cycles() { return model().observations().vmeCycles; }
    // Counts reads of the output FIFO since the last clearObservations(), including those that
    // found it empty. Writes and accesses to other registers are left out.
    size_t fifoReads()
    {
        size_t n = 0;
        for (const auto &c: cycles())
            n += !c.write && c.address == FlashBase + 0x6204;
        return n;
    }
};

TEST_P(Flash, EnableAndDisableWriteTheEnableRegister)
{
    ASSERT_FALSE(flp::disable_flash_interface(vexl(), FlashBase));
    EXPECT_FALSE(onFlash([](FlashInterface &f) { return f.enabled(); }));
    ASSERT_FALSE(flp::enable_flash_interface(vexl(), FlashBase));
    EXPECT_TRUE(onFlash([](FlashInterface &f) { return f.enabled(); }));

    const auto seen = cycles();
    // Only the disable and the second enable are seen here: first a write of 0, then a write of 1,
    // both to the same register.
    ASSERT_EQ(seen.size(), 2u);
    for (size_t i = 0; i < seen.size(); ++i)
    {
        EXPECT_TRUE(seen[i].write);
        EXPECT_EQ(seen[i].address, FlashBase + 0x6200);
        EXPECT_EQ(seen[i].value, i == 0 ? 0u : 1u);
        EXPECT_EQ(seen[i].amod, A32);
        EXPECT_EQ(seen[i].width, uint8_t(VmeWidth::D16));
    }

    // VME errors come back unchanged.
    EXPECT_EQ(flp::enable_flash_interface(vexl(), EmptyBase), make_error_code(VEXLErrorCode::NoVMEResponse));
}

TEST_P(Flash, WriteInstructionWritesTheBytesInOrder)
{
    // An empty instruction succeeds without touching the bus.
    ASSERT_FALSE(flp::write_instruction(vexl(), FlashBase, {}));
    EXPECT_TRUE(cycles().empty());

    ASSERT_FALSE(flp::write_instruction(vexl(), FlashBase, {0x00, 0x30}));
    EXPECT_EQ(onFlash([](FlashInterface &f) { return f.receivedBytes(); }), (std::vector<uint8_t>{0x00, 0x30}));
    for (const auto &c: cycles())
        EXPECT_EQ(c.address, FlashBase + 0x6202);
}

TEST_P(Flash, ClearOutputFifoReadsUntilEmpty)
{
    preload({0x11, 0x22, 0x33});
    ASSERT_FALSE(flp::clear_output_fifo(vexl(), FlashBase));
    // Three reads fetch the preloaded bytes and a fourth finds the FIFO empty, which ends the
    // loop.
    EXPECT_EQ(fifoReads(), 4u);

    // The empty bit ends it at once, whatever the low bits say.
    configure([](FlashConfig &c) { c.emptyLowBits = 0xFF; });
    // Without this the four reads from above would be added to the next count.
    model().clearObservations();
    ASSERT_FALSE(flp::clear_output_fifo(vexl(), FlashBase));
    EXPECT_EQ(fifoReads(), 1u);
}

TEST_P(Flash, ClearOutputFifoGivesUpAfter1024ReadsOrTheTimeLimit)
{
    configure([](FlashConfig &c) { c.stuck = true; });

    // Time stands still, so the time limit cannot be reached and the loop has to stop at its read
    // limit.
    SteppingClock still{0s};
    EXPECT_EQ(flp::detail::clear_output_fifo(vexl(), FlashBase, still.clock()), ProtocolError);
    EXPECT_EQ(fifoReads(), 1024u);

    // One second per clock reading: the third discarded byte is read 3 s after the start.
    model().clearObservations();
    // The limit lies above 2 s and at or below 3 s, as two discarded bytes are still accepted and
    // the third ends the call.
    SteppingClock slow{1s};
    EXPECT_EQ(flp::detail::clear_output_fifo(vexl(), FlashBase, slow.clock()), TimedOut);
    EXPECT_EQ(fifoReads(), 3u);
}

TEST_P(Flash, ReadResponseWaitsForTheFirstByteThenReadsUntilEmpty)
{
    // The answer becomes readable only after some empty reads, which separates waiting for the
    // first byte from reading up to the end.
    configure([](FlashConfig &c) { c.answerDelayReads = 5; });
    ASSERT_FALSE(flp::write_instruction(vexl(), FlashBase, {0x30}));
    model().clearObservations();

    std::vector<uint8_t> dest{0xAB};
    ASSERT_FALSE(flp::read_response(vexl(), FlashBase, dest));
    // Appended, not replaced; but a byte already in dest ends the wait at the first empty read.
    EXPECT_EQ(dest, (std::vector<uint8_t>{0xAB}));
    EXPECT_EQ(fifoReads(), 1u);

    // With dest empty again, an empty read no longer ends the call, so it waits out the rest of
    // the delay and then collects the whole answer.
    dest.clear();
    ASSERT_FALSE(flp::read_response(vexl(), FlashBase, dest));
    // The answer is the mirrored instruction 0x30, the area index 0x00, the marker 0xFF and the
    // status 0x01.
    EXPECT_EQ(dest, (std::vector<uint8_t>{0x30, 0x00, 0xFF, 0x01}));
}

TEST_P(Flash, ReadResponseTimesOut)
{
    std::vector<uint8_t> dest;
    SteppingClock slow{1s};
    // Nothing was written to the module, so no answer comes and each read finds the FIFO empty
    // until the clock passes the limit.
    EXPECT_EQ(flp::detail::read_response(vexl(), FlashBase, dest, slow.clock()), TimedOut);
    EXPECT_TRUE(dest.empty());
    EXPECT_EQ(fifoReads(), 3u);

    // A FIFO that never runs empty has no read limit, only the time limit.
    configure([](FlashConfig &c) { c.stuck = true; });
    SteppingClock fast{10ms};
    EXPECT_EQ(flp::detail::read_response(vexl(), FlashBase, dest, fast.clock()), TimedOut);
    // 250 bytes at 10 ms per clock reading make 2500 ms, the time limit. The bytes read before the
    // time-out stay in dest, which was still empty when this call began.
    EXPECT_EQ(dest.size(), 250u);
}

TEST_P(Flash, ReadResponseTimesOutOnTheSteadyClock)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> dest;
    EXPECT_EQ(flp::read_response(vexl(), FlashBase, dest), TimedOut);
    // This run waits in real time. Only the lower bound is checked, so a slow machine cannot make
    // it fail.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_TRUE(dest.empty());
}

TEST_P(Flash, NopAndAreaIndexAgainstTheModule)
{
    configure([](FlashConfig &c) { c.areaIndex = 2; });
    uint8_t status = 0;
    ASSERT_FALSE(flp::nop(vexl(), FlashBase, &status));
    EXPECT_EQ(status, 0x01);
    // The status output is optional: a null pointer is accepted and the answer is still checked.
    ASSERT_FALSE(flp::nop(vexl(), FlashBase, nullptr));

    // The start value differs from the expected index, so an output that was never written would
    // be noticed.
    uint8_t area = 0xEE;
    ASSERT_FALSE(flp::read_area_index(vexl(), FlashBase, area));
    EXPECT_EQ(area, 2);

    // The additional byte in front moves the area index from the second to the third place of the
    // answer, yet the same index must come out.
    configure([](FlashConfig &c) { c.extraLeadingByte = true; });
    area = 0xEE;
    ASSERT_FALSE(flp::read_area_index(vexl(), FlashBase, area));
    EXPECT_EQ(area, 2);
    // Two nop calls sent 0x00 and two area reads sent 0x30. The list covers the whole test because
    // receivedBytes() is kept by the flash interface, apart from the recorded observations.
    EXPECT_EQ(onFlash([](FlashInterface &f) { return f.receivedBytes(); }),
              (std::vector<uint8_t>{0x00, 0x00, 0x30, 0x30}));
}

TEST_P(Flash, FailedAnswersAreProtocolErrors)
{
    LogCapture log({"vexl_flp"}, spdlog::level::warn);

    configure([](FlashConfig &c) { c.status = 0x00; });
    // A failed call must leave the caller's variable alone, so it starts with a value that the
    // module does not send.
    uint8_t status = 0x77;
    EXPECT_EQ(flp::nop(vexl(), FlashBase, &status), ProtocolError);
    EXPECT_EQ(status, 0x77);
    EXPECT_EQ(log.count("instruction failed (status bit 0 not set): 0x00"), 1u);

    // Without its first byte the area answer has 3 bytes: refused before the check, which logs nothing.
    configure([](FlashConfig &c) {
        // The failing status set above would otherwise still apply, and the short answer would not
        // be the only reason for the error.
        c.status = 0x01;
        c.omitFirstByte = true;
    });
    uint8_t area = 0xEE;
    EXPECT_EQ(flp::read_area_index(vexl(), FlashBase, area), ProtocolError);
    EXPECT_EQ(area, 0xEE);
    // The one message is the warning from the nop above, so the refused area answer added none.
    EXPECT_EQ(log.messages().size(), 1u);
}

// One row of the table below. The message is null exactly when the answer is accepted.
struct CheckCase
{
    std::vector<uint8_t> request;
    std::vector<uint8_t> response;
    bool accepted;
    const char *message; // warning logged when refused
};

TEST(FlashCheckResponse, AcceptsMirroredAnswersWithAGoodStatusTail)
{
    // An answer is judged from both ends: its last two bytes must be 0xFF and a status with bit 0
    // set, and the request must be mirrored before them. One additional byte in front or a missing
    // first byte is tolerated, so for the four-byte request five, six and seven bytes all pass
    // while three are too short.
    const std::vector<CheckCase> cases = {
        {{0x30}, {0x30, 0x02, 0xFF, 0x01}, true, nullptr},
        {{0x30}, {0x00, 0x30, 0x02, 0xFF, 0x01}, true, nullptr},
        {{0x30}, {0x30, 0x02, 0xFF, 0x00}, false, "instruction failed (status bit 0 not set): 0x00"},
        {{0x30}, {0x30, 0x02, 0xFE, 0x01}, false, "invalid response code start 0xfe (expected 0xff)"},
        {{0x00}, {0xFF, 0x01}, true, nullptr},
        {{0x00}, {0x01}, false, "response too short (len=1) for request (len=1)"},
        // A one-byte instruction is mirrored by anything: only the status tail counts.
        {{0x30}, {0x99, 0x42, 0xFF, 0x01}, true, nullptr},
        {{0x70, 0x5A, 0xC3, 0x01}, {0x70, 0x5A, 0xC3, 0x01, 0xFF, 0x01}, true, nullptr},
        {{0x70, 0x5A, 0xC3, 0x01}, {0x00, 0x70, 0x5A, 0xC3, 0x01, 0xFF, 0x01}, true, nullptr},
        {{0x70, 0x5A, 0xC3, 0x01}, {0x5A, 0xC3, 0x01, 0xFF, 0x01}, true, nullptr},
        {{0x70, 0x5A, 0xC3, 0x01},
         {0x70, 0x11, 0xC3, 0x01, 0xFF, 0x01},
         false,
         "response does not mirror the request: request=0x70, 0x5a, 0xc3, 0x01, response=0x70, 0x11, 0xc3, 0x01, "
         "0xff, 0x01"},
        {{0x70, 0x5A, 0xC3, 0x01}, {0x70, 0x5A, 0xFF}, false, "response too short (len=3) for request (len=4)"},
        {{}, {0xFF, 0x01}, true, nullptr},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.response));
        // A new capture for each row keeps the message count below from including warnings of
        // earlier rows.
        LogCapture log({"vexl_flp"}, spdlog::level::warn);
        EXPECT_EQ(flp::check_response(c.request, c.response), c.accepted);
        const auto logged = log.messages();
        if (c.message)
        {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].text, std::string("check_response: ") + c.message);
        }
        else
            EXPECT_TRUE(logged.empty());
    }
}

TEST(FlashBootBuffer, WordForWord)
{
    // Stack words are stored by pairs of a write command and its value, at addresses rising by 4
    // from 0x2004. Each flash byte takes three stack words: the VME write command, the address
    // 0x03006202 and the byte. The offset 4 written to 0x1200 is 0x2004 less the start of stack
    // memory at 0x2000.
    const std::vector<uint32_t> expected = {
        0xF1000000, 0x0101B007,                                       // buffer start, reference word
        0x02042004, 0xF3000000,                                       // stack start, output to the command pipe
        0x02042008, 0xC2000000, 0x0204200C, 0xB007B007,               // marker
        0x02042010, 0x23090001, 0x02042014, 0x03006202, 0x02042018, 0x00000070, // boot code
        0x0204201C, 0x23090001, 0x02042020, 0x03006202, 0x02042024, 0x0000005A, // confirmation, low byte
        0x02042028, 0x23090001, 0x0204202C, 0x03006202, 0x02042030, 0x000000C3, // confirmation, high byte
        0x02042034, 0x23090001, 0x02042038, 0x03006202, 0x0204203C, 0x00000002, // area
        0x02042040, 0xF4000000,                                       // stack end
        0x02041200, 0x00000004,                                       // stack 0 offset
        0x02041100, 0x00000100,                                       // stack 0 trigger: start now
        0xF2000000,
    };
    // The two confirmation bytes are written out above as 0x5A and 0xC3, so a changed constant
    // stops the build here instead of failing as a long word list.
    static_assert(flp::BootConfirmationCode == 0xC35A);
    EXPECT_EQ(flp::make_boot_command_buffer(FlashBase, 2, 0xB007, 0xB007B007), expected);
}

TEST_P(Flash, BootInstructionReachesTheModuleThroughTheImmediateStack)
{
    const auto requests = ctl->requestCount();
    // Area 4 is refused before a request is sent, while 3 is accepted below.
    EXPECT_EQ(flp::send_boot_instruction(vexl(), FlashBase, 4), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(ctl->requestCount(), requests);

    ASSERT_FALSE(flp::send_boot_instruction(vexl(), FlashBase, 3));
    // The call does not wait for the stack to run, so the observations may be read only once the
    // model has recorded an execution.
    ASSERT_TRUE(model().waitFor([](const Observations &o) { return !o.executions.empty(); }, vexl_test::WaitLimit));

    const auto obs = model().observations();
    ASSERT_EQ(obs.requests.size(), 1u);
    EXPECT_EQ(obs.requests[0].words, flp::make_boot_command_buffer(FlashBase, 3, 0xB007, 0xB007B007));
    EXPECT_EQ(obs.executions[0].run.marker, 0xB007B007u);
    // The module sees the boot code, the low and the high confirmation byte and then the area, in
    // the order of the buffer.
    EXPECT_EQ(onFlash([](FlashInterface &f) { return f.receivedBytes(); }),
              (std::vector<uint8_t>{0x70, 0x5A, 0xC3, 0x03}));
    EXPECT_EQ(onFlash([](FlashInterface &f) { return f.bootConfirmation(); }), flp::BootConfirmationCode);
    EXPECT_EQ(onFlash([](FlashInterface &f) { return f.bootArea(); }), std::optional<uint8_t>(3));

    // The unawaited answers do not spoil the next transaction.
    uint32_t value = 0;
    EXPECT_FALSE(vexl().vmeRead(ModuleBase + 0x6008, value, A32, VMEDataWidth::D16));
    uint8_t area = 0;
    // Reading the area index expects only its own answer in the FIFO, so bytes left by the boot
    // instruction are discarded first.
    ASSERT_FALSE(flp::clear_output_fifo(vexl(), FlashBase));
    ASSERT_FALSE(flp::read_area_index(vexl(), FlashBase, area));
    EXPECT_EQ(area, 3);
}

// The TEST_P bodies above run only through an instantiation such as this one.
TARVOLK_VEXL_BOTH_TRANSPORTS(Flash);

} // namespace
