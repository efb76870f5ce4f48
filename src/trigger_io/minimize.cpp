// LUT minimiser: prime implicants by combining passes, then a cover from essentials, dominance and a greedy pick.
#include "tarvolk/vexl/trigger_io_minimize.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "trigger_io/minimize_core.h"

namespace tarvolk::vexl::trigger_io
{

namespace detail
{

namespace
{

constexpr unsigned Inputs = LUT::InputBits;
constexpr unsigned InputMask = (1u << Inputs) - 1;

// A set of minterms as a bit mask.
using Minterms = uint64_t;

// A set of terms, one bit per (value, mask) pair; walking it meets the terms in ascending order.
class TermSet
{
public:
    static constexpr size_t Size = size_t(1) << (2 * Inputs);

    static size_t index(const Term &t) { return (size_t(t.value) << Inputs) | t.mask; }
    static Term term(size_t index) { return {uint8_t(index >> Inputs), uint8_t(index & InputMask)}; }

    void set(const Term &t) { words_[index(t) / 64] |= uint64_t(1) << (index(t) % 64); }
    bool test(const Term &t) const { return words_[index(t) / 64] >> (index(t) % 64) & 1u; }
    bool empty() const
    {
        return std::all_of(words_.begin(), words_.end(), [](uint64_t w) { return w == 0; });
    }
    TermSet without(const TermSet &other) const
    {
        TermSet result;
        for (size_t i = 0; i < words_.size(); ++i)
            result.words_[i] = words_[i] & ~other.words_[i];
        return result;
    }

    template <typename F>
    void for_each(F &&f) const
    {
        for (size_t i = 0; i < words_.size(); ++i)
        {
            for (uint64_t w = words_[i]; w; w &= w - 1)
                f(term(i * 64 + unsigned(__builtin_ctzll(w))));
        }
    }

private:
    std::array<uint64_t, Size / 64> words_ = {};
};

Minterms to_set(const std::vector<uint8_t> &minterms)
{
    Minterms result = 0;
    for (const auto m: minterms)
    {
        if (m > InputMask)
            throw std::invalid_argument("minterm beyond six inputs");
        result |= Minterms(1) << m;
    }
    return result;
}

Minterms covered_by(const Term &t)
{
    Minterms result = 0;
    for (unsigned m = 0; m <= InputMask; ++m)
    {
        if (t.covers(uint8_t(m)))
            result |= Minterms(1) << m;
    }
    return result;
}

// One combining pass: two terms with the same free inputs whose values differ in exactly one bit
// combine into a term that frees that bit as well. Appends the terms that combine with none to
// primes and returns the combined terms.
TermSet combine_pass(const TermSet &terms, std::vector<Term> &primes)
{
    TermSet combined;
    TermSet next;
    terms.for_each(
        [&](const Term &a)
        {
            // Each pair is met once, from its member with the lower value.
            for (unsigned free = ~(a.mask | a.value) & InputMask; free; free &= free - 1)
            {
                const auto e = uint8_t(free & (~free + 1));
                const Term b{uint8_t(a.value | e), a.mask};
                if (!terms.test(b))
                    continue;
                combined.set(a);
                combined.set(b);
                next.set({a.value, uint8_t(a.mask | e)});
            }
        });
    terms.without(combined).for_each([&](const Term &t) { primes.push_back(t); });
    return next;
}

// The cover table: the remaining minterms, and the implicants that still take part (in ascending
// order) with the remaining minterms each covers.
class CoverTable
{
public:
    CoverTable(const std::vector<Term> &primes, Minterms required)
        : remaining_(required)
    {
        for (const auto &p: primes)
            columns_.push_back({p, covered_by(p), true});
        std::sort(columns_.begin(), columns_.end(),
                  [](const Column &a, const Column &b) { return a.term < b.term; });
    }

    bool empty() const { return remaining_ == 0; }

    // Takes every implicant that alone covers some remaining minterm.
    bool take_essentials(std::vector<Term> &result)
    {
        const size_t first = result.size();
        const Rows table = rows();
        for_each_remaining(
            [&](unsigned m)
            {
                if (const auto only = table.only_column(m))
                    result.push_back(columns_[*only].term);
            });
        if (result.size() == first)
            return false;
        std::sort(result.begin() + first, result.end());
        result.erase(std::unique(result.begin() + first, result.end()), result.end());
        for (size_t i = first; i < result.size(); ++i)
            remaining_ &= ~covered_by(result[i]);
        return true;
    }

    bool reduce_by_dominance()
    {
        const bool rows = remove_dominating_minterms();
        const bool columns = remove_dominated_implicants();
        return rows || columns;
    }

    // Takes the implicant that covers the most remaining minterms (the first of equals).
    void take_greedy(std::vector<Term> &result)
    {
        const Column *best = nullptr;
        int bestCount = 0;
        for (const auto &c: columns_)
        {
            const int count = takes_part(c) ? __builtin_popcountll(c.covers & remaining_) : 0;
            if (count > bestCount)
            {
                best = &c;
                bestCount = count;
            }
        }
        result.push_back(best->term);
        remaining_ &= ~best->covers;
    }

private:
    struct Column
    {
        Term term;
        Minterms covers;
        bool alive;
    };
    // For each minterm, the implicants taking part that cover it: one bit per column, rowWords words
    // per minterm.
    struct Rows
    {
        size_t rowWords;
        std::vector<uint64_t> bits;

        const uint64_t *row(unsigned m) const { return bits.data() + m * rowWords; }

        // The column of the one implicant that covers m, if there is exactly one.
        std::optional<size_t> only_column(unsigned m) const
        {
            std::optional<size_t> result;
            const uint64_t *r = row(m);
            for (size_t i = 0; i < rowWords; ++i)
            {
                if (!r[i])
                    continue;
                if (result || (r[i] & (r[i] - 1)))
                    return std::nullopt;
                result = i * 64 + unsigned(__builtin_ctzll(r[i]));
            }
            return result;
        }

        bool is_subset(unsigned inner, unsigned outer) const
        {
            const uint64_t *a = row(inner);
            const uint64_t *b = row(outer);
            for (size_t i = 0; i < rowWords; ++i)
            {
                if (a[i] & ~b[i])
                    return false;
            }
            return true;
        }
    };

    bool takes_part(const Column &c) const { return c.alive && (c.covers & remaining_) != 0; }

    template <typename F>
    void for_each_remaining(F &&f) const
    {
        for (Minterms r = remaining_; r; r &= r - 1)
            f(unsigned(__builtin_ctzll(r)));
    }

    Rows rows() const
    {
        Rows result{(columns_.size() + 63) / 64, {}};
        result.bits.assign((InputMask + 1) * result.rowWords, 0);
        for (size_t i = 0; i < columns_.size(); ++i)
        {
            if (!columns_[i].alive)
                continue;
            for (Minterms r = columns_[i].covers & remaining_; r; r &= r - 1)
                result.bits[unsigned(__builtin_ctzll(r)) * result.rowWords + i / 64] |= uint64_t(1) << (i % 64);
        }
        return result;
    }

    // For each remaining minterm a, removes the first other minterm b covered by every implicant
    // that covers a: covering a covers b. A removed minterm takes no further part, so of two equal
    // rows one stays.
    bool remove_dominating_minterms()
    {
        const Rows table = rows();
        bool changed = false;
        for_each_remaining(
            [&](unsigned a)
            {
                if (!(remaining_ >> a & 1u))
                    return;
                for (Minterms others = remaining_ & ~(Minterms(1) << a); others; others &= others - 1)
                {
                    const auto b = unsigned(__builtin_ctzll(others));
                    if (table.is_subset(a, b))
                    {
                        remaining_ &= ~(Minterms(1) << b);
                        changed = true;
                        return;
                    }
                }
            });
        return changed;
    }

    // For each implicant x, removes the first other implicant y whose remaining minterms x covers
    // too. A removed implicant takes no further part, so of two equal columns one stays.
    bool remove_dominated_implicants()
    {
        for (auto &c: columns_)
            c.alive = takes_part(c);
        bool changed = false;
        for (auto &x: columns_)
        {
            if (!x.alive)
                continue;
            const Minterms xs = x.covers & remaining_;
            for (auto &y: columns_)
            {
                if (&y != &x && y.alive && ((y.covers & remaining_) & ~xs) == 0)
                {
                    y.alive = false;
                    changed = true;
                    break;
                }
            }
        }
        return changed;
    }

    Minterms remaining_;
    std::vector<Column> columns_;
};

} // namespace

std::vector<Term> prime_implicants(const std::vector<uint8_t> &minterms, const std::vector<uint8_t> &dontCares)
{
    const Minterms start = to_set(minterms) | to_set(dontCares);
    TermSet terms;
    for (unsigned m = 0; m <= InputMask; ++m)
    {
        if (start >> m & 1u)
            terms.set({uint8_t(m), 0});
    }

    std::vector<Term> primes;
    while (!terms.empty())
        terms = combine_pass(terms, primes);
    return primes;
}

std::vector<Term> minimize_core(const std::vector<uint8_t> &minterms, const std::vector<uint8_t> &dontCares)
{
    const Minterms required = to_set(minterms);
    if (required == 0)
        return {};
    if ((required & (required - 1)) == 0)
        return {{uint8_t(__builtin_ctzll(required)), 0}};

    CoverTable table(prime_implicants(minterms, dontCares), required);
    std::vector<Term> result;
    while (!table.empty())
    {
        bool changed = table.take_essentials(result);
        changed = table.reduce_by_dominance() || changed;
        if (!changed && !table.empty())
            table.take_greedy(result);
    }
    return result;
}

} // namespace detail

std::bitset<LUT::InputBits> minimize(const LUT::Contents &function)
{
    std::vector<uint8_t> minterms;
    for (uint8_t i = 0; i < LUT::InputCombinations; ++i)
    {
        if (function.test(i))
            minterms.push_back(i);
    }
    unsigned used = 0;
    for (const auto &term: detail::minimize_core(minterms, {}))
        used |= ~term.mask & detail::InputMask;
    return used;
}

std::bitset<LUT::InputBits> minimize(const LUT &lut)
{
    std::bitset<LUT::InputBits> used;
    for (size_t output = LUT::OutputBits; output-- > 0;)
        used |= minimize(lut.lutContents[output]);
    return used;
}

} // namespace tarvolk::vexl::trigger_io
