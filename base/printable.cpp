#include "base/printable.h"

#include <algorithm>
#include <iterator>

namespace base {

namespace {

// A run of printable code points, both ends included.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Sorted by `first`, disjoint, and never touching (adjacent runs are merged).
constexpr CodePointRange kPrintableRanges[] = {
#include "base/printable_ranges.inc"
};

constexpr bool isSortedAndDisjoint() {
    for (std::size_t i = 0; i < std::size(kPrintableRanges); ++i) {
        if (kPrintableRanges[i].first > kPrintableRanges[i].last) return false;
        if (i > 0 && kPrintableRanges[i - 1].last + 1 >= kPrintableRanges[i].first) return false;
    }
    return true;
}
static_assert(isSortedAndDisjoint(), "printable_ranges.inc must be sorted, disjoint and merged");

}  // namespace

bool isPrintable(char32_t codePoint) {
    // The first range that starts after the code point; the one before it is the only candidate.
    const auto after = std::upper_bound(
        std::begin(kPrintableRanges), std::end(kPrintableRanges), codePoint,
        [](char32_t value, const CodePointRange& range) { return value < range.first; });
    if (after == std::begin(kPrintableRanges)) return false;
    return codePoint <= std::prev(after)->last;
}

}  // namespace base
