// Truth tables of six inputs that exercise the LUT minimiser, and the brute-force input-usage check.
#pragma once

#include <bitset>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace trigger_io_test
{

using Function = std::bitset<64>;

struct CorpusCase
{
    std::string name;
    Function function;
};

// Bit j set iff flipping input j changes the function's value for some input combination.
inline std::bitset<6> support(const Function &f)
{
    std::bitset<6> result;
    for (unsigned j = 0; j < 6; ++j)
    {
        for (unsigned i = 0; i < 64 && !result.test(j); ++i)
        {
            if (f.test(i) != f.test(i ^ (1u << j)))
                result.set(j);
        }
    }
    return result;
}

template <typename Predicate>
Function make_function(Predicate &&predicate)
{
    Function f;
    for (unsigned i = 0; i < 64; ++i)
        f.set(i, predicate(i));
    return f;
}

inline unsigned bits_at(unsigned combination, const std::vector<unsigned> &positions)
{
    unsigned result = 0;
    for (size_t k = 0; k < positions.size(); ++k)
        result |= ((combination >> positions[k]) & 1u) << k;
    return result;
}

// Function g of three inputs (bit k of g: value for the combination k of the inputs) placed at the
// given positions of the six inputs.
inline Function place_function3(unsigned g, const std::vector<unsigned> &positions)
{
    return make_function([&](unsigned i) { return (g >> bits_at(i, positions)) & 1u; });
}

// 1 when the inputs at the positions are not all equal: a function whose cover table has no
// essential implicant.
inline Function not_all_equal(const std::vector<unsigned> &positions)
{
    const unsigned all = (1u << positions.size()) - 1;
    return make_function(
        [&](unsigned i)
        {
            const unsigned b = bits_at(i, positions);
            return b != 0 && b != all;
        });
}

inline Function parity6()
{
    return make_function([](unsigned i) { return std::bitset<6>(i).count() % 2 == 1; });
}

inline Function at_least(unsigned ones)
{
    return make_function([=](unsigned i) { return std::bitset<6>(i).count() >= ones; });
}

// The structured cases, then the given number of random tables (fixed seed).
inline std::vector<CorpusCase> minimizer_corpus(size_t randomCount)
{
    std::vector<CorpusCase> corpus = {
        {"zero", Function()},
        {"ones", ~Function()},
        {"single_minterm", Function().set(37)},
        {"parity6", parity6()},
        {"not_parity6", ~parity6()},
        {"nae3", not_all_equal({0, 1, 2})},
        {"nae3_high", not_all_equal({3, 4, 5})},
        {"nae4", not_all_equal({0, 2, 3, 5})},
        {"nae6", not_all_equal({0, 1, 2, 3, 4, 5})},
        {"nae3_and_nae3", not_all_equal({0, 1, 2}) & not_all_equal({3, 4, 5})},
        {"nae3_or_nae3", not_all_equal({0, 1, 2}) | not_all_equal({3, 4, 5})},
        {"nae3_xor_in5", not_all_equal({0, 1, 2}) ^ make_function([](unsigned i) { return (i >> 5) & 1u; })},
        {"at_least3of6", at_least(3)},
        {"at_least4of6", at_least(4)},
        {"exactly3of6", make_function([](unsigned i) { return std::bitset<6>(i).count() == 3; })},
    };
    std::mt19937_64 rng(20261216);
    for (size_t n = 0; n < randomCount; ++n)
        corpus.push_back({"random" + std::to_string(n), Function(rng())});
    // Sparse and dense random tables: few or many ones.
    for (size_t n = 0; n < randomCount / 4; ++n)
    {
        const uint64_t a = rng(), b = rng();
        corpus.push_back({"sparse" + std::to_string(n), Function(a & b & rng())});
        corpus.push_back({"dense" + std::to_string(n), Function(a | b | rng())});
    }
    return corpus;
}

} // namespace trigger_io_test
