// The controller handle: its shared state, connecting and disconnecting, settings, counters and
// the locked register, transaction and upload operations.
#include "controller/controller_private.h"

#include <stdexcept>

#include "controller/cmd_pipe_reader.h"
#include "controller/transactions.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl
{

namespace
{

// Operates a controller through a handle whose copies share one state object, which owns the
// transport, the reader thread, the locks and the cached identity. Connecting opens the transport,
// starts the reader, then reads the hardware id and firmware revision, on which later choices such
// as the stack count rest. Register, transaction and upload calls run a free function under the
// command lock, and a connection error among their results clears the shared connected flag. Where
// both locks are needed, the command lock is taken before the data lock.
constexpr uint32_t FirstFirmwareWith16Stacks = 0x37;
constexpr uint32_t FirstFirmwareWithPacketLimit = 0x48;

// Hardware ids with the firmware revision recommended for them.
struct FirmwareRecommendation
{
    uint16_t hardwareId;
    uint16_t firmwareRevision;
};

constexpr FirmwareRecommendation FirmwareRecommendations[] = {
    {0x5008, 0x39},
};

void warn_on_old_firmware(spdlog::logger &logger, uint32_t hardwareId, uint32_t firmwareRevision)
{
    // Only the low 16 bits take part in the comparison, so a register value of 0x15008 matches the
    // table entry 0x5008.
    const uint16_t hw = hardwareId & 0xFFFFu;
    const uint16_t fw = firmwareRevision & 0xFFFFu;
    for (const auto &rec: FirmwareRecommendations)
    {
        // For hardware 0x5008, revision 0x38 warns and 0x39 does not. Ids without a table entry
        // pass silently, and a warning does not make connect() fail.
        if (rec.hardwareId == hw && fw < rec.firmwareRevision)
        {
            logger.warn("WARNING: Firmware FW{:04x} is recommended for this module (hardwareId={:04x}), but found FW{:04x}!",
                        rec.firmwareRevision, hw, fw);
            logger.warn("WARNING: Please update the firmware to the recommended version. The controller maker's web "
                        "site has the firmware and the details.");
        }
    }
}

} // namespace

// Members are initialised in the order the struct declares them, so impl must stay declared before
// readerContext and readerContext before transactionContext, because each takes a pointer to the
// one before.
VEXL::Private::Private(std::unique_ptr<VEXLBasicInterface> transport)
    : impl(std::move(transport))
    , readerContext(impl.get())
    , transactionContext(&readerContext)
{
}

VEXL::Private::~Private()
{
    // Destroying a std::thread that is still joinable ends the process, so the join has to happen
    // before the members go.
    stopReader();
}

void VEXL::Private::startReader()
{
    if (readerThread.joinable())
        return;
    // stopReader() leaves quit at true, so it must be cleared before a new thread receives the
    // context.
    readerContext.quit = false;
    *readerContext.stackErrorCounters.access() = StackErrorCounters{};
    *readerContext.cmdPipeCounters.access() = CmdPipeCounters{};
    // std::thread copies its arguments; std::ref makes the reader work on this very context, the
    // one whose quit flag and counters the other methods use.
    readerThread = std::thread(cmd_pipe_reader, std::ref(readerContext));
}

void VEXL::Private::stopReader()
{
    // Joining a thread that was never started or is already joined would throw, so this check lets
    // connect(), disconnect() and the destructor call in without knowing the reader's state.
    if (!readerThread.joinable())
        return;
    readerContext.quit = true;
    readerThread.join();
}

std::error_code VEXL::Private::noteResult(const std::error_code &ec)
{
    // Other errors leave the flag alone, and success does not set it: it becomes true only from
    // the transport's own answer in connect() or disconnect().
    if (ec == ErrorType::ConnectionError)
        connected = false;
    return ec;
}

VEXL::VEXL() = default;

VEXL::VEXL(std::unique_ptr<VEXLBasicInterface> &&impl)
    : d(std::make_shared<Private>(std::move(impl)))
{
    get_logger("vexl")->trace("{}", __PRETTY_FUNCTION__);
}

// Copies share one Private through the shared pointer, so connecting through one handle shows in
// all of them, and the last one to go runs ~Private(). A moved-from handle is empty.
VEXL::VEXL(const VEXL &other) = default;
VEXL &VEXL::operator=(const VEXL &other) = default;
VEXL::VEXL(VEXL &&other) noexcept = default;
VEXL &VEXL::operator=(VEXL &&other) noexcept = default;
VEXL::~VEXL() = default;

VEXL::Private &VEXL::priv() const
{
    // Default-constructed and moved-from handles end up here, so their use throws instead of
    // dereferencing null.
    if (!d)
        throw std::logic_error("VEXL: operation on an empty controller handle");
    return *d;
}

std::error_code VEXL::connect()
{
    auto &p = priv();
    auto logger = get_logger("vexl");
    std::lock_guard<FairTicketLock> cmdGuard(p.locks.cmdLock);
    std::lock_guard<FairTicketLock> dataGuard(p.locks.dataLock);

    p.connected = p.impl->isConnected();
    if (p.connected)
        return VEXLErrorCode::IsConnected;

    // A reader left over from a session whose transport has since closed is joined here; otherwise
    // startReader() would find it joinable and return without resetting the counters.
    p.stopReader();
    auto ec = p.impl->connect();
    p.connected = p.impl->isConnected();
    if (ec)
    {
        logger->error("VEXL::connect(): {}", ec.message());
        return ec;
    }

    p.startReader();

    // The register bodies do not take the command lock, which is held here.
    auto fail = [&](const char *what, const std::error_code &error) {
        logger->error("error {} register: {}", what, error.message());
        p.connected = false;
        p.stopReader();
        return error;
    };

    uint32_t hardwareId = 0;
    uint32_t firmwareRevision = 0;
    logger->debug("reading hardware_id register");
    if ((ec = vexl::readRegister(p.transactionContext, registers::HardwareId, hardwareId)))
        return fail("reading hardware_id", ec);
    logger->debug("reading firmware_revision register");
    if ((ec = vexl::readRegister(p.transactionContext, registers::FirmwareRevision, firmwareRevision)))
        return fail("reading firmware_revision", ec);

    // Stored only once both reads have succeeded, so a failure in the second read does not pair a
    // new hardware id with an old revision.
    p.hardwareId = hardwareId;
    p.firmwareRevision = firmwareRevision;
    warn_on_old_firmware(*logger, hardwareId, firmwareRevision);

    // Revision 0x47 skips the write and 0x48 performs it, since older firmware is below the limit
    // for this register.
    if (p.resetPacketAllowanceOnConnect && firmwareRevision >= FirstFirmwareWithPacketLimit)
    {
        logger->debug("resetting udp_packet_limit register");
        if ((ec = vexl::writeRegister(p.transactionContext, registers::UdpPacketLimit, 0)))
            return fail("resetting udp_packet_limit", ec);
    }

    logger->info("Connected to VEXL ({}, firmware=FW{:04x})", p.impl->connectionInfo(), firmwareRevision);
    return {};
}

std::error_code VEXL::disconnect()
{
    auto &p = priv();
    std::lock_guard<FairTicketLock> cmdGuard(p.locks.cmdLock);
    std::lock_guard<FairTicketLock> dataGuard(p.locks.dataLock);

    // A transport that is already closed counts as success. A reader still joinable at that point
    // is joined by a later connect() or by the destructor.
    if (!p.impl->isConnected())
        return {};

    // Fetched while the transport is still open, because both log messages are written after the
    // disconnect.
    const auto info = p.impl->connectionInfo();
    // The reader works on the transport, so it is joined before the transport is closed underneath
    // it.
    p.stopReader();
    const auto ec = p.impl->disconnect();
    p.connected = p.impl->isConnected();

    auto logger = get_logger("vexl");
    if (ec)
        logger->error("Error disconnecting from VEXL ({}): {}", info, ec.message());
    else
        logger->info("Disconnected from VEXL ({})", info);
    return ec;
}

// Returns the stored flag without asking the transport, so a lost link shows only after a call has
// reported a connection error.
bool VEXL::isConnected() const { return priv().connected; }
ConnectionType VEXL::connectionType() const { return priv().impl->connectionType(); }
std::string VEXL::connectionInfo() const { return priv().impl->connectionInfo(); }
// Zero until a connect() has read the registers; disconnecting keeps the last values.
uint32_t VEXL::hardwareId() const { return priv().hardwareId; }
uint32_t VEXL::firmwareRevision() const { return priv().firmwareRevision; }

uint32_t VEXL::getStackCount() const
{
    // Revision 0x36 gives 8 and 0x37 gives 16. Before the first successful connect the revision is
    // 0, which gives 8.
    return firmwareRevision() >= FirstFirmwareWith16Stacks ? 16 : 8;
}

uint32_t VEXL::getReadoutStackCount() const { return getStackCount() - 1; }

// The setting lives in the transport, so both locks are held to keep it from changing while
// connect() is running.
void VEXL::setDisableTriggersOnConnect(bool disableTriggers)
{
    auto &p = priv();
    std::lock_guard<FairTicketLock> cmdGuard(p.locks.cmdLock);
    std::lock_guard<FairTicketLock> dataGuard(p.locks.dataLock);
    p.impl->setDisableTriggersOnConnect(disableTriggers);
}

bool VEXL::disableTriggersOnConnect() const
{
    auto &p = priv();
    std::lock_guard<FairTicketLock> cmdGuard(p.locks.cmdLock);
    std::lock_guard<FairTicketLock> dataGuard(p.locks.dataLock);
    return p.impl->disableTriggersOnConnect();
}

// Read only inside connect(), so a change on an open connection waits for the next one.
void VEXL::setResetPacketAllowanceOnConnect(bool doReset) { priv().resetPacketAllowanceOnConnect = doReset; }
bool VEXL::resetPacketAllowanceOnConnect() const { return priv().resetPacketAllowanceOnConnect; }

void VEXL::setAlwaysCheckStackExecStatus(bool doCheck)
{
    priv().transactionContext.alwaysCheckStackExecStatus = doCheck;
}

bool VEXL::alwaysCheckStackExecStatus() const { return priv().transactionContext.alwaysCheckStackExecStatus; }

CmdPipeCounters VEXL::getCmdPipeCounters() const { return priv().readerContext.cmdPipeCounters.copy(); }
StackErrorCounters VEXL::getStackErrorCounters() const { return priv().readerContext.stackErrorCounters.copy(); }

void VEXL::resetStackErrorCounters()
{
    *priv().readerContext.stackErrorCounters.access() = StackErrorCounters{};
}

// Ownership stays with the shared state: the pointer is good only while some handle still refers
// to it.
VEXLBasicInterface *VEXL::getImpl() { return priv().impl.get(); }
Locks &VEXL::getLocks() { return priv().locks; }

std::error_code VEXL::readRegister(uint16_t address, uint32_t &value)
{
    auto &p = priv();
    // The namespace qualifier is required, as the unqualified name would find this member function
    // instead of the free one.
    return p.withCmdLock([&] { return vexl::readRegister(p.transactionContext, address, value); });
}

std::error_code VEXL::writeRegister(uint16_t address, uint32_t value)
{
    auto &p = priv();
    return p.withCmdLock([&] { return vexl::writeRegister(p.transactionContext, address, value); });
}

std::error_code VEXL::superTransaction(const SuperCommandBuilder &superBuilder, std::vector<uint32_t> &dest)
{
    auto &p = priv();
    // The emptiness test must come first, since the second test indexes element 0. A rejected
    // builder returns before the lock is taken and sends nothing.
    if (superBuilder.empty() || superBuilder[0].type != super_commands::SuperCommandType::ReferenceWord)
        return VEXLErrorCode::SuperFormatError;

    // Keeps the low 16 bits, so 0x12345 becomes 0x2345; the stack variant below passes its marker
    // on at full width.
    const uint16_t reference = superBuilder[0].value & 0xFFFFu;
    return p.withCmdLock([&] {
        return superTransactionImpl(p.transactionContext, reference, make_command_buffer(superBuilder), dest);
    });
}

std::error_code VEXL::stackTransaction(const StackCommandBuilder &stackBuilder, std::vector<uint32_t> &dest)
{
    auto &p = priv();
    const auto commands = stackBuilder.getCommands();
    // The stack must open with a marker, because its value serves as the reference handed to the
    // transaction.
    if (commands.empty() || commands.front().type != StackCommand::CommandType::WriteMarker)
        return VEXLErrorCode::StackFormatError;

    const uint32_t reference = commands.front().value;
    return p.withCmdLock([&] { return stackTransactionImpl(p.transactionContext, reference, stackBuilder, dest); });
}

std::error_code VEXL::uploadStack(uint8_t stackOutputPipe, uint16_t stackMemoryOffset,
                                  const std::vector<uint32_t> &stackContents)
{
    auto &p = priv();
    return p.withCmdLock(
        [&] { return vexl::uploadStack(p.transactionContext, stackOutputPipe, stackMemoryOffset, stackContents); });
}

std::error_code VEXL::uploadStack(uint8_t stackOutputPipe, uint16_t stackMemoryOffset,
                                  const std::vector<StackCommand> &commands)
{
    auto &p = priv();
    return p.withCmdLock([&] {
        return vexl::uploadStack(p.transactionContext, stackOutputPipe, stackMemoryOffset, make_stack_buffer(commands));
    });
}

std::error_code VEXL::uploadStack(uint8_t stackOutputPipe, uint16_t stackMemoryOffset, const StackCommandBuilder &stack)
{
    // Takes no lock itself; the overload it calls does, so the lock is acquired once.
    return uploadStack(stackOutputPipe, stackMemoryOffset, stack.getCommands());
}

} // namespace tarvolk::vexl
