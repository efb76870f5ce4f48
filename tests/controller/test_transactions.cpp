// Tests of register access, super and stack transactions (retries, time-outs, classification of
// lost answers) and stack upload, against the emulator.
#include <future>

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "log_capture.h"
#include "request_words.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using namespace std::chrono_literals;

namespace
{

// Returns a copy of the words, or an empty list if nothing was sent, so that a test fails in its
// comparison rather than by calling back() on an empty vector.
std::vector<uint32_t> last_request(const ControllerModel &model)
{
    const auto obs = model.observations();
    return obs.requests.empty() ? std::vector<uint32_t>{} : obs.requests.back().words;
}

// Adds nothing to the fixture; a suite of its own lets these tests be instantiated for both
// transports.
class Transactions: public ControllerTest
{
};

TEST_P(Transactions, RegisterReadAndWriteWords)
{
    model().setRegister(0x1234, 0xCAFE);
    uint32_t value = 0;
    // The request has a start word, the reference word with 4 in its low half, the read command
    // with the register address in its low half, and an end word.
    ASSERT_FALSE(vexl().readRegister(0x1234, value));
    EXPECT_EQ(value, 0xCAFEu);
    // The connect sequence took references 1 to 3.
    EXPECT_EQ(last_request(model()), (std::vector<uint32_t>{0xF1000000, 0x01010004, 0x01021234, 0xF2000000}));

    // Reads and writes draw from the same reference counter, so this request carries 5.
    ASSERT_FALSE(vexl().writeRegister(0x1300, 1));
    EXPECT_EQ(last_request(model()),
              (std::vector<uint32_t>{0xF1000000, 0x01010005, 0x02041300, 0x00000001, 0xF2000000}));
    EXPECT_EQ(model().registerValue(0x1300), 1u);
}

TEST_P(Transactions, RegisterAnswerOfUnexpectedSizeIsNotRetried)
{
    const auto requests = ctl->requestCount();
    // The answer arrives with a length that does not fit the request. This is a final error,
    // unlike a missing answer, which is retried in the tests further down.
    model().addFault({ResponseKind::SuperResponse, FaultAction::SetBodyLength, 4});
    uint32_t value = 0x5555;
    EXPECT_EQ(vexl().readRegister(0x6008, value), make_error_code(VEXLErrorCode::UnexpectedResponseSize));
    EXPECT_EQ(value, 0x5555u);

    model().addFault({ResponseKind::SuperResponse, FaultAction::SetBodyLength, 2});
    EXPECT_EQ(vexl().writeRegister(0x1300, 0), make_error_code(VEXLErrorCode::UnexpectedResponseSize));
    // Two calls made two requests, so neither was repeated.
    EXPECT_EQ(ctl->requestCount(), requests + 2);
    EXPECT_EQ(counters().superTransactionRetries, 0u);
    EXPECT_TRUE(vexl().isConnected());
}

TEST_P(Transactions, StackUploadIsSplitByTransportKind)
{
    // Every word carries its index, so a lost, doubled or swapped word would show in the memory
    // image at the end.
    std::vector<uint32_t> stack(1000);
    for (size_t i = 0; i < stack.size(); ++i)
        stack[i] = 0xC6000000 | static_cast<uint32_t>(i);
    const auto before = model().observations().requests.size();
    constexpr uint16_t Offset = 0x100;

    ASSERT_FALSE(vexl().uploadStack(1, Offset, stack));

    const auto obs = model().observations();
    // The start word travels in the first part and the end word in the last, on top of the data
    // words. USB splits 1000 words into 768 and 232, the other transport into five parts of 180
    // and one of 100.
    const std::vector<size_t> expectedParts = GetParam() == TransportKind::Usb
        ? std::vector<size_t>{1 + 768, 232 + 1}
        : std::vector<size_t>{1 + 180, 180, 180, 180, 180, 100 + 1};
    ASSERT_EQ(obs.requests.size() - before, expectedParts.size());

    // The address runs on from part to part. Starting it anew for each part would miss a gap or an
    // overlap at the borders.
    uint16_t address = 0x2000 + Offset;
    for (size_t part = 0; part < expectedParts.size(); ++part)
    {
        const auto writes = write_locals(obs.requests[before + part].words);
        ASSERT_EQ(writes.size(), expectedParts[part]) << "part " << part + 1;
        for (const auto &write: writes)
        {
            EXPECT_EQ(write.first, address);
            address += 4;
        }
    }

    // The output pipe given to uploadStack, here 1, appears in the start word: 0xF3010000, against
    // 0xF3000000 for pipe 0.
    std::vector<uint32_t> image{0xF3010000};
    image.insert(image.end(), stack.begin(), stack.end());
    image.push_back(0xF4000000);
    EXPECT_EQ(model().stackMemory(Offset, image.size()), image);
}

TEST_P(Transactions, StackEncoderErrorPropagatesAndTheControllerStaysUsable)
{
    StackCommandBuilder withDelay;
    // A software delay can be held by the builder but has no encoding in a stack, so the
    // transaction throws instead of returning an error code.
    withDelay.addWriteMarker(0x1234).addSoftwareDelay(std::chrono::milliseconds(5));
    std::vector<uint32_t> dest;
    try
    {
        vexl().stackTransaction(withDelay, dest);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error &e)
    {
        EXPECT_STREQ(e.what(), "unsupported stack buffer command: SoftwareDelay");
    }

    // A default-constructed command cannot be encoded either, and the upload overload for command
    // lists reports it in the same way.
    std::vector<StackCommand> invalid(1);
    EXPECT_THROW(vexl().uploadStack(0, 0x100, invalid), std::runtime_error);

    // An ordinary read has to work after both exceptions, which shows that neither left the
    // controller locked or waiting.
    uint32_t value = 0;
    EXPECT_FALSE(vexl().vmeRead(ModuleBase + 0x6008, value, A32, VMEDataWidth::D16));
    EXPECT_TRUE(vexl().isConnected());
}

TEST_P(Transactions, ConsistencyCheckOnlyWarns)
{
    // The local reference hides the member function of the same name, hence the explicit this.
    // Clearing it drops the messages from connecting.
    auto &log = this->log();
    log.clear();
    auto knobs = model().knobs();
    // The model no longer updates the status register after a run, so it still reads 0 when it is
    // compared with reference 1 of the first stack transaction.
    knobs.updateExecStatus = false;
    model().setKnobs(knobs);
    vexl().setAlwaysCheckStackExecStatus(true);
    EXPECT_TRUE(vexl().alwaysCheckStackExecStatus());

    uint32_t value = 0;
    // The data arrived intact, so the failed comparison yields a warning and the read still
    // succeeds.
    EXPECT_FALSE(vexl().vmeRead(ModuleBase + 0x6008, value, A32, VMEDataWidth::D16));
    EXPECT_EQ(log.count("stackTransaction: consistency check failed: stackRef=0x00000001, attempt=0: "
                        "stack_exec_status1 (0x00000000) does NOT match stackRef (0x00000001)",
                        spdlog::level::warn),
              1u);
}

TEST_P(Transactions, WrongMarkerIsRetriedWithoutAStatusCheck)
{
    model().withCrate([](VmeCrate &crate) { crate.module(ModuleBase)->setRegister(0x20, 0x4321); });
    // The result arrives but carries the wrong marker, so the transaction cannot take it as its
    // own answer.
    model().addFault({ResponseKind::StackResult, FaultAction::WrongReference});
    const auto before = model().observations().requests.size();

    uint32_t value = 0;
    ASSERT_FALSE(vexl().vmeRead(ModuleBase + 0x20, value, A32, VMEDataWidth::D32));
    EXPECT_EQ(value, 0x4321u);

    const auto obs = model().observations();
    EXPECT_EQ(immediate_stack_uploads(obs), 2u);
    // Each of the two attempts makes two requests, one for the upload and one for the execution. A
    // status check would have added to them.
    EXPECT_EQ(obs.requests.size() - before, 4u);
    // The status registers are consulted when no answer comes. Here one came, so neither of the
    // two lost counters moves.
    EXPECT_EQ(count_requests(obs, [](const auto &w) { return reads_register(w, 0x1404); }), 0u);
    const auto c = counters();
    EXPECT_EQ(c.stackRefMismatches, 1u);
    EXPECT_EQ(c.stackTransactionRetries, 1u);
    EXPECT_EQ(c.stackExecResponsesLost + c.stackExecRequestsLost, 0u);
}

TARVOLK_VEXL_BOTH_TRANSPORTS(Transactions);

// Cases where the transport does not matter and time-outs make each run long.
class UsbTransactions: public ControllerTest
{
};

// The offset counts from the start of stack memory at register address 0x2000. The last field is
// the number of requests the upload may send, also when it fails.
struct UploadBoundsCase
{
    uint16_t offset;
    size_t words;
    VEXLErrorCode result;
    size_t requests;
};

TEST_P(UsbTransactions, UploadStaysInsideStackMemory)
{
    // In 16 bits 0x2000 + 0xE000 would become 0 and 0x2000 + 0xFFFC would become 0x1FFC, both
    // below stack memory, so the bounds must be checked with wider numbers. In the last row 0x3000
    // leaves room for 1024 words: the first part of 769 fits, the remaining 1232 do not.
    const UploadBoundsCase cases[] = {
        // The end word would go to 0x4000: nothing of the part is sent.
        {0x1FF8, 1, VEXLErrorCode::StackMemoryExceeded, 0},
        // Start word at 0x3FF4, the word at 0x3FF8, end word at 0x3FFC.
        {0x1FF4, 1, VEXLErrorCode::Ok, 1},
        // Offsets that would wrap the 16-bit register address.
        {0xE000, 1, VEXLErrorCode::StackMemoryExceeded, 0},
        {0xFFFC, 1, VEXLErrorCode::StackMemoryExceeded, 0},
        {0x0000, 0, VEXLErrorCode::Ok, 0},
        // The first part fits and stays; the second runs out.
        {0x1000, 2000, VEXLErrorCode::StackMemoryExceeded, 1},
    };
    // Connecting writes registers outside stack memory, so the address check below begins after
    // those writes.
    const size_t connectWrites = model().observations().registerWrites.size();
    for (const auto &c: cases)
    {
        SCOPED_TRACE(::testing::Message() << "offset=0x" << std::hex << c.offset << " words=" << std::dec << c.words);
        const auto before = ctl->requestCount();
        EXPECT_EQ(vexl().uploadStack(0, c.offset, std::vector<uint32_t>(c.words, 0xC6000000)), expected_code(c.result));
        EXPECT_EQ(ctl->requestCount() - before, c.requests);
    }
    // The later rows do not reach this address, so the upload that just fits can still be read
    // back here.
    EXPECT_EQ(model().stackMemory(0x1FF4, 3), (std::vector<uint32_t>{0xF3000000, 0xC6000000, 0xF4000000}));
    EXPECT_EQ(model().stackMemory(0x1000, 2), (std::vector<uint32_t>{0xF3000000, 0xC6000000}));
    const auto writes = model().observations().registerWrites;
    for (size_t i = connectWrites; i < writes.size(); ++i)
    {
        // Checks the single writes too, because a wrapped address would land in another register
        // without any error being returned.
        EXPECT_GE(writes[i].address, 0x2000u);
        EXPECT_LT(writes[i].address, 0x4000u);
    }
}

TEST_P(UsbTransactions, CommandBuffersOver8192BytesAreNeverSent)
{
    // The number of pairs is rounded down, so the buffers have odd lengths: 2049 gives 1023 pairs
    // and 1 + 2046 + 2 = 2049 words, while 2048 gives 1022 pairs and 2047 words.
    auto builder_of = [](size_t words) {
        // Reference word, then write pairs; the framing adds two words.
        SuperCommandBuilder b;
        b.addReferenceWord(0x4242);
        for (size_t i = 0; i < (words - 3) / 2; ++i)
            b.addWriteLocal(0x1304, 0);
        return b;
    };
    const auto oversize = builder_of(2049);
    ASSERT_EQ(make_command_buffer(oversize).size(), 2049u);
    const auto before = ctl->requestCount();
    std::vector<uint32_t> dest;
    EXPECT_EQ(vexl().superTransaction(oversize, dest), make_error_code(VEXLErrorCode::MirrorMaxWordsExceeded));
    EXPECT_EQ(ctl->requestCount(), before);
    // The connect sequence accounts for three transactions. The refused one is counted as well,
    // although nothing was sent.
    EXPECT_EQ(counters().superTransactions, 4u);

    const auto largest = builder_of(2048);
    // 8192 bytes are 2048 words, so 2047 is the largest buffer this builder can make within the
    // limit.
    ASSERT_EQ(make_command_buffer(largest).size(), 2047u);
    EXPECT_FALSE(vexl().superTransaction(largest, dest));
    EXPECT_EQ(ctl->requestCount(), before + 1);
}

TEST_P(UsbTransactions, SuperAnswerDroppedOnceSucceedsOnTheSecondAttempt)
{
    auto &log = this->log();
    log.clear();
    // Without further fields the fault is used up by one answer, so the second attempt gets
    // through.
    model().addFault({ResponseKind::SuperResponse, FaultAction::Drop});
    const auto before = counters();
    uint32_t value = 0;

    ASSERT_FALSE(vexl().readRegister(0x6008, value));
    EXPECT_EQ(value, 0x5008u);

    const auto obs = model().observations();
    ASSERT_GE(obs.requests.size(), 2u);
    // The retry sends the same words with the same reference; it does not build a new request.
    EXPECT_EQ(obs.requests[obs.requests.size() - 1].words, obs.requests[obs.requests.size() - 2].words);
    // However many attempts it takes, a call counts as one transaction, and the repeats are
    // counted apart.
    EXPECT_EQ(counters().superTransactions, before.superTransactions + 1);
    EXPECT_EQ(counters().superTransactionRetries, before.superTransactionRetries + 1);
    EXPECT_EQ(log.count("superTransaction super future not ready -> SuperCommandTimeout (ref=0x0004, timed_out after",
                        spdlog::level::warn),
              1u);
    // The time-out message numbers attempts from 0, while the two messages checked next number
    // them from 1.
    EXPECT_EQ(log.count("(attempt 0/3)"), 1u);
    EXPECT_EQ(log.count("superTransaction failed on attempt 1 with error: VEXL Super Command Timeout"), 1u);
    EXPECT_EQ(log.count("superTransaction succeeded on attempt 2"), 1u);
}

TEST_P(UsbTransactions, SuperAnswerAlwaysDroppedTimesOutAfterThreeIdenticalWrites)
{
    // The last field of 0 keeps the fault in force for every attempt, where the short form used
    // above ends after one.
    model().addFault({ResponseKind::SuperResponse, FaultAction::Drop, 0, 0, 0, 0});
    const auto before = ctl->requestCount();
    uint32_t value = 0x77;

    EXPECT_EQ(vexl().readRegister(0x6008, value), make_error_code(VEXLErrorCode::SuperCommandTimeout));
    EXPECT_EQ(value, 0x77u);
    const auto obs = model().observations();
    ASSERT_EQ(obs.requests.size() - before, 3u);
    EXPECT_EQ(obs.requests[before].words, obs.requests[before + 1].words);
    EXPECT_EQ(obs.requests[before].words, obs.requests[before + 2].words);
    // Two repeats were sent, yet the counter stays at 0: repeats are added once a transaction
    // succeeds, as in the test above, and this one never does.
    EXPECT_EQ(counters().superTransactionRetries, 0u);
    // A time-out is no connection error.
    EXPECT_TRUE(vexl().isConnected());
}

TEST_P(UsbTransactions, LateSuperAnswerFailsTheNextRequestOnceAndIsOtherwiseDropped)
{
    // A's first answer is held back past its time-out; A succeeds on attempt 2.
    model().addFault({ResponseKind::SuperResponse, FaultAction::Hold});
    uint32_t a = 0;
    ASSERT_FALSE(vexl().readRegister(0x6008, a));
    EXPECT_EQ(a, 0x5008u);
    ASSERT_EQ(model().heldCount(), 1u);

    // B's answer is held too; both are released while B waits: A's late answer fails B's first
    // attempt, B's own answer then finds nothing pending and is dropped, B's retry succeeds.
    model().addFault({ResponseKind::SuperResponse, FaultAction::Hold});
    const auto requests = ctl->requestCount();
    uint32_t b = 0;
    // The read blocks until its answer arrives, so it runs in a second thread while this one
    // releases the held answers.
    auto readB = std::async(std::launch::async, [&] { return vexl().readRegister(0x600E, b); });
    // The answers may be released only when B's request is out. Any earlier, A's late answer would
    // find nothing pending and B's first attempt would not fail.
    ASSERT_TRUE(model().waitFor([&](const Observations &obs) { return obs.requests.size() > requests; }, Bounded));
    EXPECT_EQ(model().releaseHeld(), 2u);

    ASSERT_EQ(readB.wait_for(Bounded), std::future_status::ready);
    EXPECT_FALSE(readB.get());
    EXPECT_EQ(b, 0x48u);
    const auto c = counters();
    // Only A's late answer counts as a mismatch, since B's dropped answer met no pending request
    // to be compared with.
    EXPECT_EQ(c.superRefMismatches, 1u);
    // One retry belongs to A, whose first answer was held back, and one to B.
    EXPECT_EQ(c.superTransactionRetries, 2u);
    EXPECT_EQ(ctl->requestCount(), requests + 2);
    EXPECT_TRUE(vexl().isConnected());
}

TEST_P(UsbTransactions, LostExecuteRequestIsReuploadedOnEachAttemptAndMarksTheControllerDisconnected)
{
    auto &log = this->log();
    log.clear();
    // A filter returning true swallows the write. The upload still arrives, but the write to
    // trigger register 0x1100 does not, so the stack is stored and never runs.
    transport().setWriteFilter([](const std::vector<uint32_t> &words) { return writes_register(words, 0x1100); });
    uint32_t value = 0x99;

    EXPECT_EQ(vexl().vmeRead(ModuleBase + 0x6008, value, A32, VMEDataWidth::D16),
              make_error_code(VEXLErrorCode::StackExecRequestLost));
    // vmeRead sets its output to 0 on this failure, whereas readRegister leaves the caller's value
    // as it was.
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(vexl().isConnected());

    const auto obs = model().observations();
    // An attempt begins again with the upload rather than repeating only the lost execute request.
    EXPECT_EQ(immediate_stack_uploads(obs), 3u);
    EXPECT_TRUE(obs.executions.empty());
    const auto c = counters();
    // All three attempts are counted as lost, but only the second and third are retries.
    EXPECT_EQ(c.stackExecRequestsLost, 3u);
    EXPECT_EQ(c.stackTransactionRetries, 2u);
    EXPECT_EQ(log.count("does NOT match stackRef => StackExecRequestLost, retrying"), 3u);
    // The final message gives the number of attempts made, 3, which is one more than the last
    // zero-based attempt number.
    EXPECT_EQ(log.count("stackTransaction: stackRef=0x00000001, attempt=3: returning 'StackExecRequestLost'",
                        spdlog::level::warn),
              1u);

    // The transport is still open, so only a disconnect makes the handle connectable again.
    transport().setWriteFilter(nullptr);
    EXPECT_EQ(vexl().connect(), make_error_code(VEXLErrorCode::IsConnected));
    ASSERT_FALSE(vexl().disconnect());
    ASSERT_FALSE(vexl().connect());
    EXPECT_FALSE(vexl().vmeRead(ModuleBase + 0x6008, value, A32, VMEDataWidth::D16));
}

TEST_P(UsbTransactions, StatusAnswerOfUnexpectedSizeEndsTheTransaction)
{
    // The lost result is what makes the controller read the status registers at all.
    model().addFault({ResponseKind::StackResult, FaultAction::Drop});
    // Upload and execute answers pass; the status read's answer comes with five words.
    model().addFault({ResponseKind::SuperResponse, FaultAction::SetBodyLength, 4, 0, 2});
    uint32_t value = 0;

    EXPECT_EQ(vexl().vmeRead(ModuleBase + 0x6008, value, A32, VMEDataWidth::D16),
              make_error_code(VEXLErrorCode::ShortSuperFrame));
    // The error of the status read is returned as it is. There is no second upload, and register
    // 0x8000 is not read any more.
    const auto obs = model().observations();
    EXPECT_EQ(immediate_stack_uploads(obs), 1u);
    EXPECT_EQ(count_requests(obs, [](const auto &w) { return reads_register(w, 0x8000); }), 0u);
    EXPECT_EQ(counters().stackTransactionRetries, 0u);
}

TEST_P(UsbTransactions, StackAnswerAlwaysLostAfterTheStackRanGives49)
{
    auto &log = this->log();
    log.clear();
    // The fault stays active, so the result is lost on each attempt although the stack has run.
    model().addFault({ResponseKind::StackResult, FaultAction::Drop, 0, 0, 0, 0});
    uint32_t value = 0;

    EXPECT_EQ(vexl().vmeRead(ModuleBase + 0x6008, value, A32, VMEDataWidth::D16),
              make_error_code(VEXLErrorCode::StackExecResponseLost));
    // Like a lost execute request, a result that stays lost through all attempts ends the
    // connection state, unlike a time-out of a register access.
    EXPECT_FALSE(vexl().isConnected());
    const auto c = counters();
    EXPECT_EQ(c.stackExecResponsesLost, 3u);
    EXPECT_EQ(c.stackTransactionRetries, 2u);
    // The stack really ran three times. A retry repeats its bus accesses, which matters for stacks
    // whose writes or reads change the module.
    EXPECT_EQ(model().observations().executions.size(), 3u);
    // The command pipe fill register read 0x1000 (idle) every time: nothing logged.
    EXPECT_EQ(log.count("cmd_pipe_full register value"), 0u);
}

// Runs the slow tests for one transport only, with the parameter given directly.
INSTANTIATE_TEST_SUITE_P(Emu, UsbTransactions, ::testing::Values(TransportKind::Usb), transport_name);

// A stack whose answer is lost once, after the controller ran it: the status registers tell the
// attempt's result by the flags of the run, and the transaction succeeds on its retry.
struct LostAnswerCase
{
    const char *name;
    uint32_t address;
    uint8_t amod;
    // What the first attempt is classified as. It shows up in the log only, because the retry
    // succeeds.
    VEXLErrorCode attemptResult;
};

// Not derived from ControllerTest, since each case builds its own controller with a changed model
// configuration.
class LostStackAnswer: public ::testing::TestWithParam<LostAnswerCase>
{
};

TEST_P(LostStackAnswer, IsClassifiedByTheStatusRegisters)
{
    const auto &row = GetParam();
    LogCapture log({"vexl_apiv2"});
    ModelConfig config;
    // An idle fill level of 0x1000 logs nothing, as the test above shows. With 0 the register
    // value is reported, and the message is checked below.
    config.cmdPipeFull = 0;
    EmuController ctl(TransportKind::Usb, config);
    VmeModule module(ModuleBase);
    // Covers offset 0x180 of the bus error row and leaves 0x10 of the other rows usable.
    module.addBusErrorRange(0x100, 0x1FF);
    ctl.model->addModule(module);
    ASSERT_FALSE(ctl.vexl.connect());
    ctl.model->addFault({ResponseKind::StackResult, FaultAction::Drop});

    StackCommandBuilder stack;
    // The marker at the start of the stack is the reference by which the transaction knows its
    // answer and under which it logs.
    stack.addWriteMarker(0xABCD0001).addVMEWrite(row.address, 0x11, row.amod, VMEDataWidth::D16);
    std::vector<uint32_t> dest;
    // No error is returned in any row, although the second attempt runs the same stack and meets
    // the same bus condition. The caller of stackTransaction has to look at the frame flags in
    // dest for that.
    EXPECT_FALSE(ctl.vexl.stackTransaction(stack, dest));
    // The frame header and the marker; a VME write adds no data word.
    ASSERT_EQ(dest.size(), 2u);
    EXPECT_EQ(dest[1], 0xABCD0001u);

    const auto message = make_error_code(row.attemptResult).message();
    EXPECT_EQ(log.count("stackTransaction: stackRef=0xabcd0001, attempt=0: stack_exec_status1 matches stackRef, "
                        "frame flags from stack_exec_status0: "),
              1u);
    // The flags held in the status register decide the code for the lost answer: a time-out, bus
    // error or syntax error is named as such, and a run without flags becomes
    // StackExecResponseLost.
    EXPECT_EQ(log.count("returning " + message), 1u);
    EXPECT_EQ(log.count("stackTransaction: begin transaction, stackRef=0xabcd0001, attempt=1 (zero-based)"), 1u);
    EXPECT_EQ(log.count("stackTransaction: stackRef=0xabcd0001, attempt=0 -> cmd_pipe_full register value = 0x0000"),
              1u);
    // The retry is attempt 1 and gets its answer, so it returns once and needs no status check.
    EXPECT_EQ(log.count("stackTransaction: stackRef=0xabcd0001, attempt=1: returning", spdlog::level::debug), 1u);

    const auto c = ctl.vexl.getCmdPipeCounters();
    EXPECT_EQ(c.stackExecResponsesLost, 1u);
    EXPECT_EQ(c.stackTransactionRetries, 1u);
    EXPECT_EQ(c.stackTransactions, 1u);
    // Each attempt ran the stack: the write reached the bus twice.
    EXPECT_EQ(ctl.model->observations().vmeCycles.size(), 2u);
    EXPECT_TRUE(ctl.vexl.isConnected());
}

// Each row provokes one outcome: a plain write, an address with no module, an address in the bus
// error range, and an address modifier the stack cannot use.
const LostAnswerCase LostAnswerCases[] = {
    {"NoFlags", ModuleBase + 0x10, A32, VEXLErrorCode::StackExecResponseLost},
    {"Timeout", EmptyBase, A32, VEXLErrorCode::NoVMEResponse},
    {"BusError", ModuleBase + 0x180, A32, VEXLErrorCode::VMEBusError},
    {"SyntaxError", ModuleBase + 0x10, 0x01, VEXLErrorCode::StackSyntaxError},
};

// The row names become part of the test names, so they must be unique and consist of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Emu, LostStackAnswer, ::testing::ValuesIn(LostAnswerCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
