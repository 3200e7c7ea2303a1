// sum: adds the two decimal integers given as its first two arguments and prints
// "<numA> + <numB> = <result>", or one error line for the first argument that is not a signed
// 64-bit decimal integer (exit status 2). Everything goes to standard output.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "base/decimal.h"
#include "base/line_print.h"

int main(int argc, char** argv) {
    const std::span<char* const> argsWithProg(argv, static_cast<std::size_t>(argc));
    constexpr std::string_view usage = "usage: sum <integer> <integer>";

    // The first argument is converted before the second is looked for.
    if (argsWithProg.size() < 2) {
        base::printLine(usage);
        return 2;
    }
    const base::ParsedInt64 parsedA = base::parseInt64(argsWithProg[1]);
    if (parsedA.error) {
        base::printLine(base::errorLineText(*parsedA.error));
        return 2;
    }
    const std::int64_t numA = parsedA.value;

    if (argsWithProg.size() < 3) {
        base::printLine(usage);
        return 2;
    }
    const base::ParsedInt64 parsedB = base::parseInt64(argsWithProg[2]);
    if (parsedB.error) {
        base::printLine(base::errorLineText(*parsedB.error));
        return 2;
    }
    const std::int64_t numB = parsedB.value;

    // Two's-complement addition without an overflow test: unsigned arithmetic wraps modulo
    // 2^64, and the conversion back to int64 is exact modulo 2^64 (C++20).
    const auto result = static_cast<std::int64_t>(static_cast<std::uint64_t>(numA) +
                                                  static_cast<std::uint64_t>(numB));

    // "%d + %d = %d": at most 20 characters a value ("-9223372036854775808") and 6 between.
    char line[3 * 20 + 6];
    char* end = line;
    const std::int64_t values[] = {numA, numB, result};
    const std::string_view separators[] = {" + ", " = ", ""};
    for (std::size_t i = 0; i < 3; ++i) {
        end = std::to_chars(end, std::end(line), values[i]).ptr;
        end = std::copy(separators[i].begin(), separators[i].end(), end);
    }
    base::printLine(std::string_view(line, static_cast<std::size_t>(end - line)));
    return 0;
}
