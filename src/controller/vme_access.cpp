// VME single and block access through the controller's immediate stack, the jumbo frame switch
// and the Ethernet data stream redirection.
#include <optional>

#include <fmt/format.h>

#include "controller/controller_private.h"
#include "controller/transactions.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl
{

namespace
{

// Turns VME reads, writes and block reads into command stacks and runs each one as a stack
// transaction. Under the command lock, an operation takes a stack reference, puts it into the
// stack as a write marker, passes the same reference to stackTransactionImpl and then derives an
// error code from the frame flags in the first response word. The block read overloads are first
// reduced to one BlockRead request, which block_read executes. The jumbo frame switch uses
// register access instead, and the data stream redirection writes straight to the data pipe under
// the data lock.
constexpr size_t SingleReadResponseWords = 3;
// Both counts are exact. A read response has one word more than a write response, and vmeRead
// takes the value from that last word, index 2.
constexpr size_t SingleWriteResponseWords = 2;

// The error flags of a stack response's first word.
std::error_code error_from_header(uint32_t header)
{
    return vme_error_from_frame_flags(frame_info_from_header(header).flags);
}

// Dumps a single-cycle response and checks its length and frame flags.
std::error_code check_single_response(const std::vector<uint32_t> &response, size_t expectedWords,
                                      const char *dumpHeader)
{
    // Logged before the checks, so that a response of the wrong length still shows up in the
    // trace.
    log_buffer(get_logger("vexl"), spdlog::level::trace, response, dumpHeader);
    // Must come before any indexing: response[0] below and response[2] in vmeRead rely on it, and
    // an empty response ends here.
    if (response.size() != expectedWords)
        return VEXLErrorCode::UnexpectedResponseSize;
    return error_from_header(response[0]);
}

// One member of the block read family.
struct BlockRead
{
    // Used as the prefix of log messages. The pointer is not owned; callers in this file pass
    // string literals.
    const char *name;
    uint32_t address;
    // No modifier means a 2eSST transfer at rate.
    std::optional<uint8_t> amod;
    // Read only when amod is empty; amod_block_read fills it with a default value.
    Blk2eSSTRate rate;
    uint16_t maxTransfers;
    bool fifo;
    bool swapped;
    // May be true only when amod is set, because block_read then dereferences amod without a
    // further test.
    bool checkAmod;
};

// The two tests on swapped come first, so the last two branches deal with unswapped reads only.
// For example, swapped=true without amod fails the first test and takes the second branch, which
// passes the rate.
void add_block_read(StackCommandBuilder &stack, const BlockRead &req)
{
    if (req.swapped && req.amod)
        stack.addVMEBlockReadSwapped(req.address, *req.amod, req.maxTransfers, req.fifo);
    else if (req.swapped)
        stack.addVMEBlockReadSwapped(req.address, req.rate, req.maxTransfers, req.fifo);
    else if (req.amod)
        stack.addVMEBlockRead(req.address, *req.amod, req.maxTransfers, req.fifo);
    else
        stack.addVMEBlockRead(req.address, req.rate, req.maxTransfers, req.fifo);
}

// Dest is a vector or a span of words. The transaction fills it, and the header word is then read
// from the same object.
template <typename Dest>
std::error_code block_read(VEXL::Private &p, const BlockRead &req, Dest &dest)
{
    return p.withCmdLock([&]() -> std::error_code {
        // Rejected before a stack reference is taken or dest is touched. The order of the operands
        // matters: checkAmod guards the dereference of amod, which is empty for 2eSST requests.
        if (req.checkAmod && !vme_amods::is_block_mode(*req.amod))
            return VEXLErrorCode::NonBlockAddressMode;

        auto logger = get_logger("vexl");
        // Taken under the command lock. The marker and the transaction below must use this same
        // value.
        const uint32_t stackRef = p.takeStackReference();
        const auto amodText = req.amod ? fmt::format("0x{:02X}", *req.amod) : std::string("2eSST");
        logger->debug("{}(): address=0x{:08X}, amod={}, maxTransfers={}, fifo={}, stackRef=0x{:08X}", req.name,
                      req.address, amodText, req.maxTransfers, req.fifo, stackRef);

        StackCommandBuilder stack;
        stack.addWriteMarker(stackRef);
        add_block_read(stack, req);
        if (auto ec = stackTransactionImpl(p.transactionContext, stackRef, stack, dest))
            return ec;

        log_buffer(logger, spdlog::level::trace, dest, fmt::format("{}(): stackResponse", req.name));
        // An empty dest has no header word to look at, so it gives no error and dest[0] is not
        // evaluated.
        return dest.empty() ? std::error_code{} : error_from_header(dest[0]);
    });
}

// Ties the block mode check to the unswapped form: swapped=false sets checkAmod, swapped=true
// clears it.
BlockRead amod_block_read(const char *name, uint32_t address, uint8_t amod, uint16_t maxTransfers, bool fifo,
                          bool swapped)
{
    return {name, address, amod, Blk2eSSTRate{}, maxTransfers, fifo, swapped, !swapped};
}

// The empty modifier is what makes add_block_read choose the overloads that take a rate.
BlockRead sst_block_read(const char *name, uint32_t address, Blk2eSSTRate rate, uint16_t maxTransfers, bool fifo,
                         bool swapped)
{
    return {name, address, std::nullopt, rate, maxTransfers, fifo, swapped, false};
}

} // namespace

// A failed transaction sets value to 0. A response with a wrong length or error flags leaves value
// as the caller had it.
std::error_code VEXL::vmeRead(uint32_t address, uint32_t &value, uint8_t amod, VMEDataWidth dataWidth)
{
    auto &p = priv();
    return p.withCmdLock([&] {
        const uint32_t stackRef = p.takeStackReference();
        get_logger("vexl")->debug("vmeRead(addr=0x{:04x}, amod=0x{:02x}): stackRef=0x{:08x}", address, amod, stackRef);

        StackCommandBuilder stack;
        stack.addWriteMarker(stackRef);
        stack.addVMERead(address, amod, dataWidth, false, true);
        std::vector<uint32_t> response;

        auto ec = stackTransactionImpl(p.transactionContext, stackRef, stack, response);
        // The second branch assigns ec inside its condition, so the result of the response check
        // is also what gets returned. D16 reads keep the low half of the word: 0xABCD1234 becomes
        // 0x1234.
        if (ec)
            value = 0;
        else if (!(ec = check_single_response(response, SingleReadResponseWords, "vmeRead(): stackResponse")))
            value = dataWidth == VMEDataWidth::D16 ? response[2] & 0xFFFFu : response[2];
        return ec;
    });
}

std::error_code VEXL::vmeWrite(uint32_t address, uint32_t value, uint8_t amod, VMEDataWidth dataWidth)
{
    auto &p = priv();
    return p.withCmdLock([&] {
        const uint32_t stackRef = p.takeStackReference();
        get_logger("vexl")->debug("vmeWrite(addr=0x{:04x}, value=0x{:08x}, amod=0x{:02x}): stackRef=0x{:08x}", address,
                                  value, amod, stackRef);

        StackCommandBuilder stack;
        stack.addWriteMarker(stackRef);
        stack.addVMEWrite(address, value, amod, dataWidth);
        std::vector<uint32_t> response;

        if (auto ec = stackTransactionImpl(p.transactionContext, stackRef, stack, response))
            return ec;
        return check_single_response(response, SingleWriteResponseWords, "vmeWrite(): stackResponse");
    });
}

std::error_code VEXL::vmeBlockRead(uint32_t address, uint8_t amod, uint16_t maxTransfers,
                                   std::vector<uint32_t> &dest, bool fifo)
{
    return block_read(priv(), amod_block_read("vmeBlockRead", address, amod, maxTransfers, fifo, false), dest);
}

std::error_code VEXL::vmeBlockRead(uint32_t address, uint8_t amod, uint16_t maxTransfers, util::span<uint32_t> &dest,
                                   bool fifo)
{
    return block_read(priv(), amod_block_read("vmeBlockRead", address, amod, maxTransfers, fifo, false), dest);
}

std::error_code VEXL::vmeBlockRead(uint32_t address, const Blk2eSSTRate &rate, uint16_t maxTransfers,
                                   std::vector<uint32_t> &dest, bool fifo)
{
    return block_read(priv(), sst_block_read("vmeBlockRead", address, rate, maxTransfers, fifo, false), dest);
}

std::error_code VEXL::vmeBlockReadSwapped(uint32_t address, uint8_t amod, uint16_t maxTransfers,
                                          std::vector<uint32_t> &dest, bool fifo)
{
    return block_read(priv(), amod_block_read("vmeBlockReadSwapped", address, amod, maxTransfers, fifo, true), dest);
}

std::error_code VEXL::vmeBlockReadSwapped(uint32_t address, uint8_t amod, uint16_t maxTransfers,
                                          util::span<uint32_t> &dest, bool fifo)
{
    return block_read(priv(), amod_block_read("vmeBlockReadSwapped", address, amod, maxTransfers, fifo, true), dest);
}

std::error_code VEXL::vmeBlockReadSwapped(uint32_t address, const Blk2eSSTRate &rate, uint16_t maxTransfers,
                                          std::vector<uint32_t> &dest, bool fifo)
{
    return block_read(priv(), sst_block_read("vmeBlockReadSwapped", address, rate, maxTransfers, fifo, true), dest);
}

std::error_code VEXL::enableJumboFrames(bool enable)
{
    if (!isConnected())
        return VEXLErrorCode::IsDisconnected;
    return writeRegister(registers::JumboFrames, enable ? 1 : 0);
}

// The flag means something only when the error code is empty. Any non-zero register value counts
// as enabled.
std::pair<bool, std::error_code> VEXL::jumboFramesEnabled()
{
    if (!isConnected())
        return {false, VEXLErrorCode::IsDisconnected};
    uint32_t value = 0;
    const auto ec = readRegister(registers::JumboFrames, value);
    return {value != 0, ec};
}

// Connections other than ETH return success without sending anything.
std::error_code redirect_eth_data_stream(VEXL &vexl)
{
    auto impl = vexl.getImpl();
    if (impl->connectionType() != ConnectionType::ETH)
        return {};

    // An empty command buffer sent from the data socket.
    static constexpr uint32_t EmptyCommandBuffer[] = {0xF1000000, 0xF2000000};
    // The data lock, not the command lock, because the write goes out on the data pipe.
    std::lock_guard<FairTicketLock> guard(vexl.getLocks().dataLock);
    size_t bytesTransferred = 0;
    return impl->write(Pipe::Data, reinterpret_cast<const uint8_t *>(EmptyCommandBuffer), sizeof(EmptyCommandBuffer),
                       bytesTransferred);
}

} // namespace tarvolk::vexl
