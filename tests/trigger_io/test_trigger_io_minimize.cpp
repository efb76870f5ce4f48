// Tests of the LUT minimiser: worked examples, input usage against brute force, and the prime covers of the core.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "minimize_corpus.h"
#include "tarvolk/vexl/trigger_io_minimize.h"
#include "trigger_io/minimize_core.h"

using namespace tarvolk::vexl::trigger_io;
using detail::Term;
using trigger_io_test::Function;

namespace
{

std::vector<uint8_t> ones_of(const Function &f)
{
    std::vector<uint8_t> result;
    for (uint8_t i = 0; i < 64; ++i)
        if (f.test(i))
            result.push_back(i);
    return result;
}

Function input(unsigned j)
{
    return trigger_io_test::make_function([=](unsigned i) { return (i >> j) & 1u; });
}

TEST(Minimize, WorkedExamples)
{
    const Function odd = input(0);
    const struct
    {
        const char *name;
        Function function;
        unsigned used;
    } cases[] = {
        {"all zero", Function(), 0},
        {"all ones", ~Function(), 0},
        {"one minterm", Function().set(0), 0x3F},
        {"another minterm", Function().set(42), 0x3F},
        {"input 0", odd, 0x01},
        {"input 3 and not input 5", input(3) & ~input(5), 0x28},
        {"input 1 xor input 4", input(1) ^ input(4), 0x12},
        {"inputs 0-2 not all equal", trigger_io_test::not_all_equal({0, 1, 2}), 0x07},
        {"parity of all six", trigger_io_test::parity6(), 0x3F},
    };
    for (const auto &c: cases)
        EXPECT_EQ(minimize(c.function).to_ulong(), c.used) << c.name;
}

TEST(Minimize, CoreResultsOfTheExamples)
{
    EXPECT_EQ(detail::minimize_core(ones_of(~Function()), {}), (std::vector<Term>{{0, 0x3F}}));
    EXPECT_TRUE(detail::minimize_core({}, {5, 6}).empty());
    EXPECT_EQ(detail::minimize_core({9}, {8}), (std::vector<Term>{{9, 0}})) << "a lone minterm is returned as is";

    // x1 xor x4: two prime implicants, both essential.
    const auto xorOnes = ones_of(input(1) ^ input(4));
    EXPECT_EQ(detail::prime_implicants(xorOnes, {}).size(), 2u);
    const auto xorCover = detail::minimize_core(xorOnes, {});
    EXPECT_EQ(std::set<Term>(xorCover.begin(), xorCover.end()), (std::set<Term>{{0x02, 0x2D}, {0x10, 0x2D}}));

    // Parity: no two minterms combine, every one is an essential prime.
    EXPECT_EQ(detail::minimize_core(ones_of(trigger_io_test::parity6()), {}).size(), 32u);
}

// Six prime implicants, each minterm covered by two, none essential: only the greedy pick ends it.
TEST(Minimize, CyclicFunctionNeedsTheGreedyStep)
{
    const auto ones = ones_of(trigger_io_test::not_all_equal({0, 1, 2}));
    const auto primes = detail::prime_implicants(ones, {});
    ASSERT_EQ(primes.size(), 6u);
    for (const auto m: ones)
        EXPECT_EQ(std::count_if(primes.begin(), primes.end(), [&](const Term &t) { return t.covers(m); }), 2);
    const auto cover = detail::minimize_core(ones, {});
    EXPECT_EQ(cover.size(), 3u);
}

TEST(Minimize, LutIsTheUnionOfItsOutputs)
{
    LUT lut;
    lut.lutContents[0] = input(2);
    lut.lutContents[2] = input(5);
    EXPECT_EQ(minimize(lut).to_ulong(), 0x24u);

    LUT constant;
    constant.lutContents[0] = ~Function();
    constant.lutContents[2] = ~Function();
    EXPECT_EQ(minimize(constant).to_ulong(), 0u);

    LUT middle;
    middle.lutContents[1] = input(1) & input(3);
    EXPECT_EQ(minimize(middle).to_ulong(), 0x0Au);
}

// The result is exactly the set of inputs the function depends on, whichever cover was chosen.
TEST(MinimizeOracle, EveryFunctionOfThreeInputsAtSeveralPositions)
{
    const std::vector<std::vector<unsigned>> placements = {{0, 1, 2}, {3, 4, 5}, {5, 3, 1}, {4, 0, 2}, {2, 5, 0}};
    for (const auto &positions: placements)
    {
        for (unsigned g = 0; g < 256; ++g)
        {
            const auto f = trigger_io_test::place_function3(g, positions);
            ASSERT_EQ(minimize(f), trigger_io_test::support(f))
                << "function " << g << " at " << positions[0] << positions[1] << positions[2];
        }
    }
}

TEST(MinimizeOracle, CorpusOfRandomAndStructuredTables)
{
    for (const auto &c: trigger_io_test::minimizer_corpus(1000))
        ASSERT_EQ(minimize(c.function), trigger_io_test::support(c.function)) << c.name << " " << c.function;
}

// Brute force over all 729 terms of six inputs: the implicants of the function given as
// the set of combinations where it may be 1, and among them the prime ones.
std::set<Term> brute_force_primes(const std::bitset<64> &allowed)
{
    auto isImplicant = [&](const Term &t)
    {
        for (unsigned m = 0; m < 64; ++m)
            if (t.covers(static_cast<uint8_t>(m)) && !allowed.test(m))
                return false;
        return true;
    };
    std::set<Term> primes;
    for (unsigned mask = 0; mask < 64; ++mask)
    {
        for (unsigned value = 0; value < 64; ++value)
        {
            const Term t{static_cast<uint8_t>(value), static_cast<uint8_t>(mask)};
            if ((value & mask) || !isImplicant(t))
                continue;
            bool prime = true;
            for (unsigned j = 0; j < 6 && prime; ++j)
            {
                const unsigned bit = 1u << j;
                if (!(mask & bit))
                    prime = !isImplicant({static_cast<uint8_t>(value & ~bit), static_cast<uint8_t>(mask | bit)});
            }
            if (prime)
                primes.insert(t);
        }
    }
    return primes;
}

// With don't-cares: the passes find exactly the prime implicants of minterms plus don't-cares, and
// the core's cover consists of primes and covers every minterm.
TEST(MinimizeCore, CoversArePrimeAndCompleteWithDontCares)
{
    std::mt19937_64 rng(7);
    for (int n = 0; n < 300; ++n)
    {
        const Function dontCare(rng() & rng());
        // Every fourth case lists some minterms among the don't-cares too: they still need a cover.
        const Function ones = n % 4 == 0 ? Function(rng()) : Function(rng()) & ~dontCare;
        const auto minterms = ones_of(ones);
        const auto dontCares = ones_of(dontCare);
        const auto expectedPrimes = brute_force_primes(ones | dontCare);

        const auto primes = detail::prime_implicants(minterms, dontCares);
        ASSERT_EQ(std::set<Term>(primes.begin(), primes.end()), expectedPrimes) << "case " << n;
        ASSERT_EQ(std::set<Term>(primes.begin(), primes.end()).size(), primes.size()) << "case " << n;

        const auto cover = detail::minimize_core(minterms, dontCares);
        for (const auto &t: cover)
            EXPECT_TRUE(minterms.size() == 1 || expectedPrimes.count(t)) << "case " << n;
        for (const auto m: minterms)
            EXPECT_TRUE(std::any_of(cover.begin(), cover.end(), [&](const Term &t) { return t.covers(m); }))
                << "case " << n << " minterm " << int(m);
    }
}

TEST(MinimizeCore, CoversOfTheCorpusArePrimeAndComplete)
{
    for (const auto &c: trigger_io_test::minimizer_corpus(300))
    {
        const auto minterms = ones_of(c.function);
        const auto cover = detail::minimize_core(minterms, {});
        const auto primes = brute_force_primes(c.function);
        for (const auto &t: cover)
            EXPECT_TRUE(primes.count(t)) << c.name;
        for (const auto m: minterms)
            EXPECT_TRUE(std::any_of(cover.begin(), cover.end(), [&](const Term &t) { return t.covers(m); }))
                << c.name;
    }
}

// Duplicate minterms, and minterms that are also don't-cares, change nothing.
TEST(MinimizeCore, DuplicatesInTheInputLists)
{
    const std::vector<uint8_t> minterms = {1, 3, 3, 5, 7};
    const auto plain = detail::minimize_core({1, 3, 5, 7}, {});
    EXPECT_EQ(detail::minimize_core(minterms, {}), plain);
    EXPECT_EQ(detail::minimize_core(minterms, {1, 3, 5, 7}), plain);
    EXPECT_EQ(plain, (std::vector<Term>{{1, 0x06}}));
}

} // namespace
