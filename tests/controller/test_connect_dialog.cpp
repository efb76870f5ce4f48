// Tests of the connect-time dialog against the in-process controller model and over scripted reads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "controller/connect_dialog_internal.h"
#include "controller_model.h"
#include "scripted_transport.h"
#include "tarvolk/vexl/connect_dialog.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/stack_encoding.h"

using namespace tarvolk::vexl;
using namespace std::chrono_literals;

namespace
{

using Words = std::vector<uint32_t>;

// The memcpy spares the byte buffer any need for word alignment. The division rounds down, so
// trailing bytes that fill no word are dropped: 10 bytes give 2 words.
Words words_of(const std::vector<uint8_t> &bytes)
{
    Words words(bytes.size() / sizeof(uint32_t));
    std::memcpy(words.data(), bytes.data(), words.size() * sizeof(uint32_t));
    return words;
}

// The command pipe of the controller model as a USB-like transport: a read waits up to 100 ms for
// output and then reports a time-out.
class ModelTransport: public VEXLBasicInterface
{
  public:
    explicit ModelTransport(test::ControllerModel &model)
        : model_(model)
    {
    }

    std::error_code connect() override { return {}; }
    std::error_code disconnect() override { return {}; }
    bool isConnected() const override { return true; }
    ConnectionType connectionType() const override { return ConnectionType::USB; }
    std::string connectionInfo() const override { return "controller model"; }
    std::error_code write(Pipe, const uint8_t *buffer, size_t size, size_t &bytesTransferred) override
    {
        model_.writeCommand(buffer, size);
        bytesTransferred = size;
        return {};
    }
    std::error_code read(Pipe pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred) override
    {
        // A time-out is reported just when nothing came at all. A read that got fewer bytes than
        // asked for succeeds, so the caller has to look at bytesTransferred.
        bytesTransferred = model_.readBytes(pipe, buffer, size, 100ms);
        return bytesTransferred ? std::error_code() : make_error_code(VEXLErrorCode::SocketReadTimeout);
    }
    void setDisableTriggersOnConnect(bool) override {}
    bool disableTriggersOnConnect() const override { return false; }

  private:
    test::ControllerModel &model_;
};

class DialogOnModel: public testing::Test
{
  protected:
    std::vector<test::CommandRequest> requests() const { return model.observations().requests; }
    // Word 0 of a request is the framing word and word 1 the reference command, whose low 16 bits
    // are the reference number: 0x01010005 gives 5. At least one request must have been sent, as
    // back() on an empty vector is undefined.
    uint16_t lastReference() const { return requests().back().words.at(1) & 0xFFFF; }

    // The order of these members matters: the transport keeps a reference to the model and the
    // dialog is built on the transport's address, so the used object has to be constructed first
    // and destroyed last.
    test::ControllerModel model;
    ModelTransport transport{model};
    VEXLDialog_internal dialog{&transport};
};

TEST_F(DialogOnModel, ReadsAndWritesRegistersWithConsecutiveReferences)
{
    uint32_t value = 0;
    ASSERT_FALSE(dialog.readRegister(0x6008, value));
    EXPECT_EQ(value, 0x5008u);
    const uint16_t first = lastReference();

    ASSERT_FALSE(dialog.writeRegister(0x4504, 0x1234));
    EXPECT_EQ(model.registerValue(0x4504), 0x1234u);
    EXPECT_EQ(lastReference(), static_cast<uint16_t>(first + 1));
    // A register write is answered by four words: the 0xF1 header and the mirrored reference,
    // write command and value.
    EXPECT_EQ(dialog.getResponseBuffer().size(), 4u);
}

TEST_F(DialogOnModel, SingleVmeAccesses)
{
    model.addModule(test::VmeModule(0x02000000).setRegister(0x10, 0xDEAD5678).addBusErrorRange(0x100, 0x1FF));
    uint32_t value = 0;

    ASSERT_FALSE(dialog.vmeRead(0x02000010, value, 0x09, VMEDataWidth::D32));
    EXPECT_EQ(value, 0xDEAD5678u);
    ASSERT_FALSE(dialog.vmeRead(0x02000010, value, 0x09, VMEDataWidth::D16));
    EXPECT_EQ(value, 0x5678u) << "a D16 read is masked to 16 bits";

    ASSERT_FALSE(dialog.vmeWrite(0x02000020, 0xABCD, 0x09, VMEDataWidth::D16));
    model.withCrate([](test::VmeCrate &crate) { EXPECT_EQ(crate.module(0x02000000)->registerValue(0x20), 0xABCDu); });

    // The stack holds the VME command alone: the result is the 0xF3 header and the value.
    const auto response = dialog.getResponseBuffer();
    // The last transaction was a write, which returns no value, so the header stands alone here.
    ASSERT_EQ(response.size(), 1u);
    EXPECT_EQ(response[0] >> 24, 0xF3u);

    EXPECT_EQ(dialog.vmeRead(0x03000000, value, 0x09, VMEDataWidth::D32), VEXLErrorCode::NoVMEResponse);
    EXPECT_EQ(dialog.vmeWrite(0x03000000, 1, 0x09, VMEDataWidth::D32), VEXLErrorCode::NoVMEResponse);
    // Only time-out and syntax error flags fail; a bus error alone is a success.
    EXPECT_FALSE(dialog.vmeRead(0x02000100, value, 0x09, VMEDataWidth::D32));
}

TEST_F(DialogOnModel, BlockReadsCheckTheModifierBeforeTakingAReference)
{
    model.addModule(test::VmeModule(0x04000000).setMemory(0x0, {1, 2, 3, 4}));
    Words dest;

    ASSERT_FALSE(dialog.vmeBlockRead(0x04000000, 0x0B, 4, dest));
    const uint16_t reference = lastReference();
    ASSERT_GE(dest.size(), 5u);
    EXPECT_EQ(dest[0] >> 24, 0xF3u);
    const size_t executions = model.observations().executions.size();

    EXPECT_EQ(dialog.vmeBlockRead(0x04000000, 0x09, 4, dest), VEXLErrorCode::NonBlockAddressMode);
    EXPECT_EQ(model.observations().executions.size(), executions);

    ASSERT_FALSE(dialog.vmeMBLTSwapped(0x04000000, 2, dest));
    // The swapped read sends three requests, and the first of them is the third from the end. Its
    // reference directly follows the last one of the first block read; had the refused call taken
    // a number, it would be reference + 2.
    EXPECT_EQ(requests().at(requests().size() - 3).words.at(1) & 0xFFFF, static_cast<uint16_t>(reference + 1))
        << "the refused block read took no reference";
}

TEST_F(DialogOnModel, StackResultsSplitIntoContinuationFramesAreJoined)
{
    auto knobs = model.knobs();
    knobs.maxStackFrameWords = 3;
    model.setKnobs(knobs);
    model.addModule(test::VmeModule(0x04000000).pushFifo(0x0, {1, 2, 3, 4, 5, 6, 7}));

    Words dest;
    ASSERT_FALSE(dialog.vmeBlockRead(0x04000000, 0x0B, 7, dest));
    // The frames with their headers, one after the other; only the last lacks the continue flag.
    size_t pos = 0;
    Words data;
    // pos stands on a frame header at the top of each pass and moves on by the header plus its
    // body: a header at 0 with length 3 puts the next one at 4. A wrong length would make the loop
    // read a data word as a header.
    while (pos < dest.size())
    {
        const auto info = frame_info_from_header(dest[pos]);
        EXPECT_EQ(info.type, pos == 0 ? 0xF3 : 0xF9);
        const bool last = pos + 1 + info.len >= dest.size();
        EXPECT_EQ(bool(info.flags & frame_flags::Continue), !last);
        data.insert(data.end(), dest.begin() + pos + 1, dest.begin() + pos + 1 + info.len);
        pos += 1 + info.len;
    }
    EXPECT_EQ(pos, dest.size());
    // A single frame would give exactly one header more than the data, so a larger difference
    // proves that the response was split.
    EXPECT_GT(dest.size(), data.size() + 1);
    // The joined frame bodies: the block read in 0xF5 frames, cut where the stack frames are cut, and
    // the FIFO's words in them.
    Words blockWords;
    // The block frames are walked the same way inside the joined bodies. The low 13 bits of a 0xF5
    // header are its length, so length 2 at index 0 leads to the next header at index 3.
    for (size_t at = 0; at < data.size(); at += 1 + (data[at] & 0x1FFF))
    {
        ASSERT_EQ(data[at] >> 24, 0xF5u);
        const bool last = at + 1 + (data[at] & 0x1FFF) >= data.size();
        EXPECT_EQ(bool(frame_info_from_header(data[at]).flags & frame_flags::Continue), !last);
        blockWords.insert(blockWords.end(), data.begin() + at + 1, data.begin() + at + 1 + (data[at] & 0x1FFF));
    }
    EXPECT_EQ(blockWords, (Words{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(DialogOnModel, StackErrorNotificationsAreCountedAndSkipped)
{
    model.injectStackError(3, 7, frame_flags::BusError);
    model.injectStackError(3, 7, frame_flags::BusError);
    uint32_t value = 0;
    ASSERT_FALSE(dialog.readRegister(0x6008, value));
    EXPECT_EQ(value, 0x5008u);

    const auto counters = dialog.getStackErrorCounters();
    // Errors are kept per stack under a key of stack line and flags. The two equal notifications
    // therefore raise one entry to 2 instead of making two entries.
    EXPECT_EQ(counters.stackErrors[3].at(ErrorInfo{7, frame_flags::BusError}), 2u);
    dialog.clearStackErrorCounters();
    EXPECT_TRUE(dialog.getStackErrorCounters().stackErrors[3].empty());
}

// A stack of `words` one-word custom commands.
std::vector<StackCommand> custom_stack(size_t words)
{
    StackCommand cmd;
    cmd.type = StackCommand::CommandType::Custom;
    // One custom command carries all the values, and they go into the stack as they stand, so the
    // stack grows by exactly `words` words.
    cmd.customValues.resize(words, 0xC0FFEE00);
    return {cmd};
}

TEST_F(DialogOnModel, UploadsTheLargestStackThatFitsInParts)
{
    constexpr size_t StackWords = 2046; // with its start and end words it fills the stack memory
    Words stackResponse;
    ASSERT_FALSE(dialog.uploadStack(1, 0, custom_stack(StackWords), stackResponse));

    const auto memory = model.stackMemory(0, StackWords + 2);
    EXPECT_EQ(memory.front() >> 24, 0xF3u);
    EXPECT_EQ(memory[1], 0xC0FFEE00u);
    EXPECT_EQ(memory[StackWords], 0xC0FFEE00u);
    EXPECT_EQ(memory.back() >> 24, 0xF4u);
    for (const auto &request : requests())
        EXPECT_LE(request.words.size(), 2048u);
    // With a write command and a value per stack word, 2048 words need 4096 request words before
    // any framing. Two requests of at most 2048 words cannot hold them, so the upload takes three.
    EXPECT_EQ(requests().size(), 3u);
}

TEST_F(DialogOnModel, RefusesAStackWhoseEndWordFallsOutsideTheStackMemory)
{
    Words response;
    // The start and end words count towards the 2048 words of stack memory. At offset 0, 2047 + 2
    // is one word too many. Offset 0x1000 is in bytes and skips 1024 words, so 1023 + 2 more make
    // 2049, while the 1022 used further down end at exactly 2048.
    EXPECT_EQ(dialog.uploadStack(1, 0, custom_stack(2047), response), VEXLErrorCode::StackMemoryExceeded);
    EXPECT_EQ(dialog.uploadStack(1, 0x1000, custom_stack(1023), response), VEXLErrorCode::StackMemoryExceeded);
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(dialog.uploadStack(1, 0x1000, custom_stack(1022), response));
}

TEST_F(DialogOnModel, RunsAnUploadedStackFromItsOffset)
{
    model.addModule(test::VmeModule(0x02000000).setRegister(0x10, 77));
    Words response;
    ASSERT_FALSE(dialog.uploadStack(0, 0x100, StackCommandBuilder().addVMERead(0x02000010, 0x09, VMEDataWidth::D32),
        response));
    ASSERT_FALSE(dialog.execImmediateStack(0x100, response));
    EXPECT_EQ(response, (Words{0xF3000001, 77}));
    EXPECT_EQ(model.registerValue(0x1200), 0x100u);
}

TEST_F(DialogOnModel, SyntaxErrorFlagFailsTheStack)
{
    model.addModule(test::VmeModule(0x02000000));
    uint32_t value = 0;
    EXPECT_EQ(dialog.vmeRead(0x02000000, value, 0x01, VMEDataWidth::D32), VEXLErrorCode::StackSyntaxError);
}

// ---- framing and retry rules over scripted reads ----

// Answers every request with its mirror: the request words between the framing words behind an 0xF1
// header, with `readValue` after each read of a register.
class MirroringTransport: public test::ScriptedUsbTransport
{
  public:
    std::error_code write(Pipe pipe, const uint8_t *buffer, size_t size, size_t &bytesTransferred) override
    {
        // The base class takes the write first, so it is recorded even when `answer` is empty.
        // With no answer queued, the following read times out, which the retry test uses.
        auto ec = ScriptedUsbTransport::write(pipe, buffer, size, bytesTransferred);
        if (answer)
            queueWords(answer(words_of(std::vector<uint8_t>(buffer, buffer + size))));
        return ec;
    }

    std::function<Words(const Words &request)> answer = [](const Words &request) { return mirror(request); };

    static Words mirror(const Words &request, uint32_t readValue = 0)
    {
        Words body;
        // The bounds leave out the first and last request word, the framing. Writing the test as i
        // + 1 < size keeps an empty request from underflowing; it gives a bare header.
        for (size_t i = 1; i + 1 < request.size(); ++i)
        {
            body.push_back(request[i]);
            // 0x0102 in the upper half marks a register read. {0xF1000000, 0x01010005, 0x01026008,
            // 0xF2000000} becomes 0xF1000003, 0x01010005, 0x01026008 and readValue.
            if (request[i] >> 16 == 0x0102)
                body.push_back(readValue);
        }
        body.insert(body.begin(), 0xF1000000 | static_cast<uint32_t>(body.size()));
        return body;
    }
};

class DialogScripted: public testing::Test
{
  protected:
    size_t writes() const { return transport.writes().size(); }

    MirroringTransport transport;
    VEXLDialog_internal dialog{&transport};
};

TEST_F(DialogScripted, RegisterReadTakesWordThreeOfAtLeastFourAndWriteNeedsExactlyFour)
{
    uint32_t value = 0;
    transport.answer = [](const Words &request)
    {
        // The plain mirror of one register write, or of one read with its value, is four words.
        // One more is added and the header length raised with it, so the frame stays well formed:
        // the read still takes 0x11 from word 3, while the write refuses five words.
        auto words = MirroringTransport::mirror(request, 0x11);
        words.push_back(0x22);
        ++words[0];
        return words;
    };
    ASSERT_FALSE(dialog.readRegister(0x1234, value));
    EXPECT_EQ(value, 0x11u);
    EXPECT_EQ(dialog.writeRegister(0x1234, 1), VEXLErrorCode::UnexpectedResponseSize);

    transport.answer = [](const Words &request) { return Words{0xF1000002, request[1], request[2]}; };
    value = 99;
    EXPECT_EQ(dialog.readRegister(0x1234, value), VEXLErrorCode::UnexpectedResponseSize);
    EXPECT_EQ(value, 99u);
}

TEST_F(DialogScripted, RetriesOnlyTimeoutsAndSendsTheSameBufferEachTime)
{
    transport.answer = nullptr;
    Words dest;
    const auto request = make_command_buffer(SuperCommandBuilder().addReferenceWord(5).addReadLocal(0x6008));
    EXPECT_EQ(dialog.superTransaction(request, dest), ErrorType::Timeout);
    // The constant is the total number of sends, the first one included.
    ASSERT_EQ(writes(), VEXLDialog_internal::MirrorMaxRetries);
    for (const auto &written : transport.writes())
        EXPECT_EQ(words_of(written), request);
}

TEST_F(DialogScripted, MirrorMismatchEndsTheTransactionAtOnce)
{
    transport.answer = [](const Words &request)
    {
        auto words = MirroringTransport::mirror(request);
        // Flipping the lowest bit turns reference 5 into 4. Type and length stay right, so the
        // mirror comparison is what fails.
        words[1] ^= 1;
        return words;
    };
    Words dest;
    EXPECT_EQ(dialog.superTransaction(SuperCommandBuilder().addReferenceWord(5).addWriteLocal(0x10, 1), dest),
        VEXLErrorCode::MirrorDataMismatch);
    EXPECT_EQ(writes(), 1u);
}

TEST_F(DialogScripted, WrongResponseTypeIsUnexpected)
{
    // 0xF3 is a frame type the reader knows, so the read itself succeeds and the transaction then
    // refuses it for not being 0xF1.
    transport.answer = [](const Words &) { return Words{0xF3000000}; };
    Words dest;
    EXPECT_EQ(dialog.superTransaction(SuperCommandBuilder().addReferenceWord(5), dest),
        VEXLErrorCode::UnexpectedBufferHeader);
    EXPECT_EQ(writes(), 1u);
}

TEST_F(DialogScripted, OversizedBufferIsRefusedWithoutIo)
{
    Words dest;
    EXPECT_EQ(dialog.superTransaction(Words(2049, 0x01010000), dest), VEXLErrorCode::MirrorMaxWordsExceeded);
    EXPECT_EQ(writes(), 0u);
}

TEST_F(DialogScripted, UnknownFrameHeaderEndsTheReadWithThatWord)
{
    for (uint32_t header : {0xF4000002u, 0xF6000000u, 0xF8000000u, 0xFC000000u, 0x12345678u})
    {
        transport.queueWords({header});
        Words dest = {7, 7, 7};
        EXPECT_EQ(dialog.readKnownBuffer(dest), VEXLErrorCode::InvalidBufferHeader);
        EXPECT_EQ(dest, Words{header});
    }
}

TEST_F(DialogScripted, NoResynchronisationAfterAnUnknownHeader)
{
    // The length in 0xF4000002 is not followed. The first call consumes that one word, so the
    // second starts at the next word, which here happens to be a valid header.
    transport.queueWords({0xF4000002, 0xF1000001, 5});
    Words dest;
    EXPECT_EQ(dialog.readKnownBuffer(dest), VEXLErrorCode::InvalidBufferHeader);
    ASSERT_FALSE(dialog.readKnownBuffer(dest));
    EXPECT_EQ(dest, (Words{0xF1000001, 5}));
}

TEST_F(DialogScripted, ShortFrameKeepsTheWordsThatArrived)
{
    // The header announces three words but two are queued. The partial frame stays in dest next to
    // the error, so the caller can still inspect it.
    transport.queueWords({0xF3000003, 1, 2});
    Words dest;
    EXPECT_EQ(dialog.readKnownBuffer(dest), VEXLErrorCode::ShortRead);
    EXPECT_EQ(dest, (Words{0xF3000003, 1, 2}));
}

TEST(CheckMirror, ComparesThePositionsBetweenTheFramingWords)
{
    using VC = VEXLErrorCode;
    struct Case
    {
        Words request, response;
        std::error_code result;
    };
    // For a four-word request, positions 1 and 2 are compared, so the response needs at least
    // three words. A longer one passes, since the answer to a read carries a value beyond the
    // mirrored words.
    const Case cases[] = {
        {{}, {1}, VC::MirrorEmptyRequest},
        {{1}, {}, VC::MirrorEmptyResponse},
        {{0xF1000000}, {0xF1000000}, {}}, // a one-word request compares nothing
        {{0xF1000000, 1, 2, 0xF2000000}, {0xF1000002, 1}, VC::MirrorResponseTooShort},
        {{0xF1000000, 1, 2, 0xF2000000}, {0xF1000002, 1, 2}, {}},
        {{0xF1000000, 1, 2, 0xF2000000}, {0xF1000003, 1, 2, 99}, {}},
        {{0xF1000000, 1, 2, 0xF2000000}, {0xF1000002, 1, 3}, VC::MirrorDataMismatch},
        {{0xF1000000, 1, 2, 0xF2000000}, {0xABCDEF00, 1, 2}, {}}, // word 0 is not compared
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_mirror(c.request, c.response), c.result)
            << testing::PrintToString(c.request) << " / " << testing::PrintToString(c.response);
}

} // namespace
