// vexl-info: connects to a controller chosen by the standard parameters, prints its hardware id and
// firmware revision, and lists the VME modules a bus scan finds.
#include <cstdio>
#include <exception>

#include <tarvolk/vexl.h>

#include "program.h"

namespace
{

// Runs one pass from the command line to a printed module list. main sets up the output, checks
// the options, builds and connects the controller, then prints its identity and hands it to
// list_modules, which scans the bus and looks up each id in module_name. A step that fails before
// the scan ends the program with its own exit status; from the scan on, the status is settled only
// after standard output has been flushed.
const char *const Usage = R"(usage: vexl-info [--vexl URL | --vexl-usb | --vexl-usb-index N | --vexl-usb-serial SERIAL | --vexl-eth HOST]
                 [--take-over]

Without a parameter the controller URL is taken from the environment variable VEXL_ADDRESS.
URLs: usb://  usb://@INDEX  usb://SERIAL  eth://HOST  udp://HOST  HOST

--take-over connects to a controller that is still in DAQ mode (refused as "VEXL is in use"
otherwise), e.g. after a killed readout, and switches DAQ mode off.

Log lines go to standard error. A listing that cannot be written to standard output ends the program
with status 1 after the bus scan.
)";

// Every base from 0x0000 to 0xFFFF is probed at the module's hardware id register.
constexpr uint16_t ProbeRegister = 0x6008;
constexpr uint8_t A32UserData = 0x09;
constexpr uint32_t MaxStackSize = 1000;

const char *module_name(uint32_t hardwareId)
{
    using Ids = tarvolk::vexl::vme_modules::HardwareIds;
    switch (hardwareId)
    {
    case Ids::QOVA_32: return "QOVA_32";
    case Ids::PREX_32: return "PREX_32";
    case Ids::KEMU_32: return "KEMU_32";
    case Ids::FUSK_16: return "FUSK_16";
    case Ids::NIRB_8: return "NIRB_8/NIRB_16";
    case Ids::FUSK_32: return "FUSK_32";
    case Ids::VEXL: return "VEXL";
    case Ids::BELQ_4: return "BELQ_4";
    case Ids::DUXO_v2: return "DUXO_v2";
    case Ids::FUSK_32_v2: return "FUSK_32_v2";
    default: return "unknown module";
    }
}

// A candidate whose ids cannot be read gets its own line and the loop goes on, so the result is 0
// even then; only an exception from the scan reaches main as a failure.
int list_modules(tarvolk::vexl::VEXL &vexl)
{
    using namespace tarvolk::vexl;
    const auto candidates = scanbus::scan_vme_bus_for_candidates(vexl, 0x0000, 0xFFFF, ProbeRegister, A32UserData,
                                                                 VMEDataWidth::D16, MaxStackSize);
    std::printf("VME modules found: %zu\n", candidates.size());
    for (uint32_t address: candidates)
    {
        scanbus::VMEModuleInfo info{};
        if (auto ec = scanbus::read_module_info(vexl, address, info))
        {
            // Prints the candidate's address rather than info.address, which the failed read may
            // not have filled in.
            std::printf("  0x%08x  could not read its ids: %s\n", address, ec.message().c_str());
            continue;
        }
        std::printf("  0x%08x  hardware id 0x%04x (%s), firmware revision 0x%04x\n", info.address, info.hardwareId,
                    module_name(info.hardwareId), info.firmwareRevision);
    }
    return 0;
}

} // namespace

int main(int, char *argv[])
{
    using namespace tarvolk::vexl;
    examples::prepare_output();
    argh::parser parser;
    // The test is whether a status is present, not its value: after --help the optional holds 0,
    // which still ends the program here.
    if (auto status = examples::parse_command_line(parser, argv, {"vexl-info", Usage, {}, {}}))
        return *status;

    auto vexl = make_vexl_from_standard_params(parser);
    if (int status = examples::connect_controller(vexl, "vexl-info", Usage, parser[examples::TakeOverFlag]))
        return status;

    std::printf("controller: %s\n", vexl.connectionInfo().c_str());
    std::printf("hardware id: 0x%04x\n", vexl.hardwareId());
    std::printf("firmware revision: 0x%04x\n", vexl.firmwareRevision());
    // Stays 1 when list_modules throws; a scan that returns replaces it with 0.
    int status = 1;
    try
    {
        status = list_modules(vexl);
    }
    catch (const std::exception &e)
    {
        std::fprintf(stderr, "vexl-info: bus scan failed: %s\n", e.what());
    }
    // The flush runs after a failed scan too, so the controller lines printed before it still go
    // out.
    return examples::flush_output("vexl-info") ? status : 1;
}
