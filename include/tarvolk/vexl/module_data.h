// The readout parser's data types: a view of 32-bit words and the data of one module within one event.
#pragma once

#include <cstdint>

namespace tarvolk::vexl::readout_parser
{

// A non-owning view of 32-bit words: the first word and the number of words.
struct DataBlock
{
    const uint32_t *data = nullptr;
    uint32_t size = 0;
};

// One module's data within one event. The words lie contiguous: prefix, then the dynamic part, then
// the suffix. hasDynamic tells whether the module's readout has a dynamic part at all (it is true even
// when this event's dynamic part is empty); when it is false, dynamicSize is not used.
// The words belong to the parser and stay valid only during the eventData call that hands them out.
struct ModuleData
{
    DataBlock data;
    uint32_t prefixSize = 0;
    uint32_t dynamicSize = 0;
    uint32_t suffixSize = 0;
    bool hasDynamic = false;
};

} // namespace tarvolk::vexl::readout_parser
