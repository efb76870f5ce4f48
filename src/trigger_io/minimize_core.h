// Quine-McCluskey reduction of a boolean function of six inputs to a cover of prime implicants.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvolk::vexl::trigger_io::detail
{

// An implicant: bit j of mask set means input j is free; value holds 0 at the free positions.
struct Term
{
    uint8_t value = 0;
    uint8_t mask = 0;

    bool covers(uint8_t minterm) const { return (minterm & ~mask) == value; }

    bool operator==(const Term &o) const { return value == o.value && mask == o.mask; }
    bool operator!=(const Term &o) const { return !(*this == o); }
    bool operator<(const Term &o) const { return value != o.value ? value < o.value : mask < o.mask; }
};

// Minterms and don't-cares are input combinations 0 to 63; a larger one throws std::invalid_argument.

// The prime implicants of the function that is 1 at the minterms and free at the don't-cares, pass
// by pass, each pass in ascending order.
std::vector<Term> prime_implicants(const std::vector<uint8_t> &minterms, const std::vector<uint8_t> &dontCares);

// A set of prime implicants that covers every minterm (essentials first, then reduced by row and
// column dominance, then chosen greedily). Don't-cares need no cover; a minterm also listed as
// don't-care still does. Duplicates are ignored.
std::vector<Term> minimize_core(const std::vector<uint8_t> &minterms, const std::vector<uint8_t> &dontCares);

} // namespace tarvolk::vexl::trigger_io::detail
