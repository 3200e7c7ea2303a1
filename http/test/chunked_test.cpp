/*
 * Checks ChunkedDecoder against tables of bodies, each with the status, data byte count and
 * consumed byte count it must give. The helpers feed a body whole, in two parts or byte by byte
 * and reduce each run to an Outcome, so one expected value serves all three ways. Further tests
 * cover what a single table row cannot: end states and reset, raising the limit between calls, and
 * the bounds on drained data, extensions, lines and trailers. Those bounds are tried both at the
 * last accepted size and just past it.
 */
#include "http/protocol/chunked.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "http/test/exact_buffer.h"

namespace http {

// Lets GoogleTest print a status by name; it is found through argument-dependent lookup, so it
// must stay in the enum's own namespace. The table is indexed by the enumerator's value: its order
// must match the enum, and a new status needs a name here.
void PrintTo(ChunkedDecoder::Status status, std::ostream* os) {
    constexpr const char* kNames[] = {"needMore", "done", "limitReached", "malformed"};
    *os << kNames[static_cast<std::size_t>(status)];
}

}  // namespace http

namespace {

using namespace std::string_view_literals;
using http::ChunkedDecoder;
using Status = ChunkedDecoder::Status;

// No body here holds this many data bytes, so the limit never stops the decoder.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();  // the whole input

using http::testing::ExactBuffer;

// What one or more feeds led to. The data count runs on from the decoder's last reset, while
// `consumed` covers just the input given, so results of several feeds add up `consumed` but take
// the latest `dataBytes`.
struct Outcome {
    Status status;
    std::uint64_t dataBytes;
    std::size_t consumed;
};

// Uses EXPECT, not ASSERT, so that one failure still shows the other two values. Failures are
// reported at these lines; the callers' SCOPED_TRACE tells which case it was.
void expectOutcome(const Outcome& got, const Outcome& want) {
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.dataBytes, want.dataBytes);
    EXPECT_EQ(got.consumed, want.consumed);
}

// The decoder is the caller's, so its state carries over from one call to the next.
Outcome feedOnce(ChunkedDecoder& decoder, std::string_view input, std::uint64_t limit) {
    const ExactBuffer buffer(input);
    std::size_t consumed = 0;
    const Status status = decoder.feed(buffer.view(), consumed, limit);
    EXPECT_LE(consumed, input.size());
    return {status, decoder.dataBytes(), consumed};
}

// Feeds `input` in two parts, the second starting where the first call stopped consuming.
Outcome feedSplit(std::string_view input, std::size_t split, std::uint64_t limit) {
    ChunkedDecoder decoder;
    const Outcome first = feedOnce(decoder, input.substr(0, split), limit);
    // An end state in the first part is already the final outcome; feeding the rest would add
    // nothing.
    if (first.status != Status::needMore) return first;
    // needMore promises that the whole part was taken. Without that, the caller could not tell
    // unread bytes from a body that goes on.
    EXPECT_EQ(first.consumed, split);
    const Outcome second = feedOnce(decoder, input.substr(first.consumed), limit);
    // Only `consumed` is summed: the second data count already includes the first part's.
    return {second.status, second.dataBytes, first.consumed + second.consumed};
}

Outcome feedByteByByte(std::string_view input, std::uint64_t limit) {
    ChunkedDecoder decoder;
    // This is also the outcome for an empty body, for which the loop never runs.
    Outcome last{Status::needMore, 0, 0};
    std::size_t consumed = 0;
    while (consumed < input.size()) {
        last = feedOnce(decoder, input.substr(consumed, 1), limit);
        // An offending byte is not consumed, so the sum stops just before it, as in a single feed.
        // The loop advances because needMore means that the byte was taken.
        consumed += last.consumed;
        if (last.status != Status::needMore) break;
    }
    return {last.status, decoder.dataBytes(), consumed};
}

struct BodyCase {
    std::string_view name;
    std::string_view body;
    std::uint64_t limit;
    // Replaced by the real length in expected(), which spares the table from counting bytes for
    // bodies that are used up.
    Outcome want;  // consumed kAll: the whole body
};

// Each row is run whole, at every split and byte by byte, so a new row needs no test of its own. A
// malformed row's count is the index of the refused byte: in "0x5" the "0" is a valid digit and
// the "x" at index 1 is not. For the size 2^63, fifteen digits still fit and the sixteenth is
// refused, giving 15. With a limit of 3, "5\r\nhello" stops after 3 bytes of size line and 3 of
// data, giving 6.
const BodyCase kBodies[] = {
    // Complete bodies.
    {"last chunk only", "0\r\n\r\n", kNoLimit, {Status::done, 0, kAll}},
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", kNoLimit, {Status::done, 5, kAll}},
    {"several chunks",
     "3\r\nabc\r\n4\r\ndefg\r\n1\r\nh\r\n0\r\n\r\n",
     kNoLimit,
     {Status::done, 8, kAll}},
    {"hex digits in either case",
     "a\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n",
     kNoLimit,
     {Status::done, 21, kAll}},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", kNoLimit, {Status::done, 5, kAll}},
    {"leading zeros do not overflow",
     "00000000000000000000000000000001\r\nx\r\n0\r\n\r\n",
     kNoLimit,
     {Status::done, 1, kAll}},
    {"data holding line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", kNoLimit, {Status::done, 4, kAll}},
    {"extensions are skipped",
     "5;name=value\r\nhello\r\n0;last\r\n\r\n",
     kNoLimit,
     {Status::done, 5, kAll}},
    {"blanks before an extension",
     "5 \t; a=\"q;x\"\r\nhello\r\n0\r\n\r\n",
     kNoLimit,
     {Status::done, 5, kAll}},
    {"blanks before the line end",
     "5  \r\nhello\r\n0\t\r\n\r\n",
     kNoLimit,
     {Status::done, 5, kAll}},
    {"trailer fields are skipped",
     "0\r\nX-Sum: 1\r\nY:\t2\xFF\r\n\r\n",
     kNoLimit,
     {Status::done, 0, kAll}},
    // Trailer field lines end as head lines do; the framing around them does not.
    {"trailer fields with bare LF",
     "1\r\nz\r\n0\r\nX: 1\nY: 2\n\r\n",
     kNoLimit,
     {Status::done, 1, kAll}},
    {"the bytes after the body are left",
     "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
     kNoLimit,
     {Status::done, 5, 15}},

    // Cut short.
    {"nothing yet", "", kNoLimit, {Status::needMore, 0, 0}},
    {"size line cut", "5", kNoLimit, {Status::needMore, 0, kAll}},
    {"size line cut after CR", "5\r", kNoLimit, {Status::needMore, 0, kAll}},
    {"extension cut", "5;a=b", kNoLimit, {Status::needMore, 0, kAll}},
    {"data cut", "5\r\nhel", kNoLimit, {Status::needMore, 3, kAll}},
    {"data line end cut", "5\r\nhello\r", kNoLimit, {Status::needMore, 5, kAll}},
    {"trailer cut", "0\r\nX: 1", kNoLimit, {Status::needMore, 0, kAll}},
    {"final line cut after CR", "0\r\n\r", kNoLimit, {Status::needMore, 0, kAll}},
    {"largest chunk size", "7fffffffffffffff\r\nabc", kNoLimit, {Status::needMore, 3, kAll}},

    // Broken framing: consumed stops before the offending byte.
    {"no size", "\r\n", kNoLimit, {Status::malformed, 0, 0}},
    {"blank before the size", " 5\r\n", kNoLimit, {Status::malformed, 0, 0}},
    {"not hex", "g\r\n", kNoLimit, {Status::malformed, 0, 0}},
    {"sign", "+5\r\n", kNoLimit, {Status::malformed, 0, 0}},
    {"0x prefix", "0x5\r\n", kNoLimit, {Status::malformed, 0, 1}},
    {"blank inside the size", "5 6\r\nhello!\r\n0\r\n\r\n", kNoLimit, {Status::malformed, 0, 2}},
    {"CR without LF on the size line", "5\rhello", kNoLimit, {Status::malformed, 0, 2}},
    {"control byte in an extension", "5;a\x01\r\nhello", kNoLimit, {Status::malformed, 0, 3}},
    {"size of 2^63", "8000000000000000\r\n", kNoLimit, {Status::malformed, 0, 15}},
    {"size past uint64", "10000000000000000\r\n", kNoLimit, {Status::malformed, 0, 16}},
    {"no line end after data", "5\r\nhelloX\r\n0\r\n\r\n", kNoLimit, {Status::malformed, 5, 8}},
    {"CR without LF after data", "5\r\nhello\rX\n0\r\n\r\n", kNoLimit, {Status::malformed, 5, 9}},
    // The framing's line ends are CRLF: a bare LF is no line end there.
    {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", kNoLimit, {Status::malformed, 0, 1}},
    {"bare LF after an extension",
     "5;a=b\nhello\r\n0\r\n\r\n",
     kNoLimit,
     {Status::malformed, 0, 5}},
    {"bare LF after blanks", "5 \nhello\r\n0\r\n\r\n", kNoLimit, {Status::malformed, 0, 2}},
    {"bare LF after data", "a\r\n0123456789\n0\r\n\r\n", kNoLimit, {Status::malformed, 10, 13}},
    {"bare LF after the last chunk's size", "0\n\r\n", kNoLimit, {Status::malformed, 0, 1}},
    {"bare LF after the last chunk's extension", "0;x\n\r\n", kNoLimit, {Status::malformed, 0, 3}},
    {"bare LF ending the body", "0\r\n\n", kNoLimit, {Status::malformed, 0, 3}},
    {"bare LF ending the body after a trailer",
     "0\r\nX: 1\r\n\nGET / HTTP/1.1\r\n\r\n",
     kNoLimit,
     {Status::malformed, 0, 9}},
    {"bare LF line ends", "5\nhello\n0\n\n", kNoLimit, {Status::malformed, 0, 1}},
    {"mixed line ends", "5\r\nhello\n0\n\r\n", kNoLimit, {Status::malformed, 5, 8}},
    {"trailer after a bare LF size line",
     "1\r\nz\r\n0\nX: 1\n\n",
     kNoLimit,
     {Status::malformed, 1, 7}},
    {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", kNoLimit, {Status::malformed, 3, 6}},
    {"control byte in a trailer", "0\r\nX: \x01\r\n\r\n", kNoLimit, {Status::malformed, 0, 6}},
    {"DEL opening a trailer", "0\r\n\x7F: 1\r\n\r\n", kNoLimit, {Status::malformed, 0, 3}},
    {"bare CR in a trailer", "0\r\nX: a\rb\r\n\r\n", kNoLimit, {Status::malformed, 0, 8}},
    {"CR without LF ending the trailers", "0\r\n\rX", kNoLimit, {Status::malformed, 0, 4}},
    // A trailer line must be a field line: a token, then a colon.
    {"request line as a trailer",
     "0\r\nGET /x HTTP/1.1\r\n\r\n",
     kNoLimit,
     {Status::malformed, 0, 6}},
    {"trailer without a name", "0\r\n: v\r\n\r\n", kNoLimit, {Status::malformed, 0, 3}},
    {"blank inside a trailer name", "0\r\nX Y: v\r\n\r\n", kNoLimit, {Status::malformed, 0, 4}},
    {"trailer without a colon", "0\r\nXY\r\n\r\n", kNoLimit, {Status::malformed, 0, 5}},

    // The data limit stops right after the byte that reaches it.
    {"limit inside a chunk", "5\r\nhello\r\n0\r\n\r\n", 3, {Status::limitReached, 3, 6}},
    {"limit at the end of the data", "5\r\nhello\r\n0\r\n\r\n", 5, {Status::limitReached, 5, 8}},
    {"limit past the data", "5\r\nhello\r\n0\r\n\r\n", 6, {Status::done, 5, kAll}},
    {"limit at a chunk boundary",
     "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
     3,
     {Status::limitReached, 3, 6}},
    {"limit of zero", "5\r\nhello\r\n0\r\n\r\n", 0, {Status::limitReached, 0, 0}},
    {"limit before broken framing", "5\r\nhelloX", 5, {Status::limitReached, 5, 8}},
};

Outcome expected(const BodyCase& c) {
    Outcome want = c.want;
    if (want.consumed == kAll) want.consumed = c.body.size();
    return want;
}

TEST(ChunkedDecoder, DecodesEachBody) {
    for (const BodyCase& c : kBodies) {
        SCOPED_TRACE(c.name);
        ChunkedDecoder decoder;
        expectOutcome(feedOnce(decoder, c.body, c.limit), expected(c));
    }
}

TEST(ChunkedDecoder, GivesTheSameOutcomeWhateverTheSplit) {
    for (const BodyCase& c : kBodies) {
        SCOPED_TRACE(c.name);
        const Outcome want = expected(c);
        // Includes both ends, 0 and the full size, where one of the two parts is empty.
        for (std::size_t split = 0; split <= c.body.size(); ++split) {
            SCOPED_TRACE(testing::Message() << "split at " << split);
            expectOutcome(feedSplit(c.body, split, c.limit), want);
        }
        SCOPED_TRACE("byte by byte");
        expectOutcome(feedByteByByte(c.body, c.limit), want);
    }
}

TEST(ChunkedDecoder, StaysInItsEndStateUntilReset) {
    ChunkedDecoder decoder;
    expectOutcome(feedOnce(decoder, "2\r\nab\r\n0\r\n\r\n", kNoLimit), {Status::done, 2, 12});
    // After the end, even a well-formed chunk is left untouched: nothing is consumed and the count
    // stays at 2.
    expectOutcome(feedOnce(decoder, "1\r\nc\r\n", kNoLimit), {Status::done, 2, 0});

    decoder.reset();
    expectOutcome(feedOnce(decoder, "1\r\ncX", kNoLimit), {Status::malformed, 1, 4});
    // These bytes would be valid after "1\r\nc", but the "X" has already settled the outcome, so
    // they cannot repair it.
    expectOutcome(feedOnce(decoder, "\r\n0\r\n\r\n", kNoLimit), {Status::malformed, 1, 0});

    decoder.reset();
    // A count of 0 shows that reset() clears the data total as well as the state.
    expectOutcome(feedOnce(decoder, "0\r\n\r\n", kNoLimit), {Status::done, 0, 5});
}

// limitReached, unlike the other end states, is left again once the limit is higher. The limit is
// compared with the total since the reset, not with the bytes of one call.
TEST(ChunkedDecoder, GoesOnWhenTheLimitIsRaised) {
    const std::string_view body = "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
    ChunkedDecoder decoder;
    // Takes the 3 bytes of the size line and "ab", 5 in all; the next call starts at "c".
    expectOutcome(feedOnce(decoder, body, 2), {Status::limitReached, 2, 5});
    // The total already equals the limit, so not a byte is taken.
    expectOutcome(feedOnce(decoder, body.substr(5), 2), {Status::limitReached, 2, 0});
    // Two more data bytes are allowed: "c", its line end, the next size line and "d" make 1 + 2 +
    // 3 + 1 = 7, and 5 + 7 gives the offset 12 used next.
    expectOutcome(feedOnce(decoder, body.substr(5), 4), {Status::limitReached, 4, 7});
    expectOutcome(feedOnce(decoder, body.substr(12), kNoLimit), {Status::done, 6, 9});
}

// A body of `total` data bytes in chunks of at most `chunk` bytes.
std::string chunkedBody(std::size_t total, std::size_t chunk) {
    std::string body;
    char size[32];
    // `chunk` must be above 0, or the loop would not end. For 10 bytes in chunks of 4 the sizes
    // are 4, 4 and 2; a total of 0 gives the last chunk alone.
    for (std::size_t left = total; left > 0;) {
        const std::size_t n = left < chunk ? left : chunk;
        // The size line is hexadecimal without a prefix: 1,000 is written as "3e8".
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        body += size;
        body.append(n, 'd');
        body += "\r\n";
        left -= n;
    }
    return body + "0\r\n\r\n";
}

// The server drains at most 262,144 unread body bytes: it feeds with a limit one above that.
TEST(ChunkedDecoder, DrainLimitBoundary) {
    constexpr std::uint64_t kDrainLimit = 262'145;
    // The sizes put the limit in different places. With 262,146 each body is a single chunk. With
    // 4,096 the drained body fills exactly 64 chunks, so the byte that reaches the limit opens a
    // 65th. With 1,000 it falls inside the last, shorter chunk.
    for (const std::size_t chunk : {std::size_t{262'146}, std::size_t{4'096}, std::size_t{1'000}}) {
        SCOPED_TRACE(testing::Message() << "chunks of " << chunk);

        const std::string drained = chunkedBody(262'144, chunk);
        ChunkedDecoder fits;
        // One byte below the limit, so the decoder reads on through the final empty line.
        expectOutcome(feedOnce(fits, drained, kDrainLimit),
                      {Status::done, 262'144, drained.size()});

        // The first total reaches the limit with its very last data byte and still must report
        // limitReached, not done; the second has one data byte left over.
        for (const std::size_t total : {std::size_t{262'145}, std::size_t{262'146}}) {
            const std::string tooLong = chunkedBody(total, chunk);
            ChunkedDecoder stops;
            const Outcome got = feedOnce(stops, tooLong, kDrainLimit);
            EXPECT_EQ(got.status, Status::limitReached);
            EXPECT_EQ(got.dataBytes, kDrainLimit);
            // The last byte it consumed is that data byte.
            ChunkedDecoder oneShort;
            // Feeding one byte less leaves the count one short of the limit, which proves that the
            // decoder stopped right at the data byte and took no line end after it.
            expectOutcome(feedOnce(oneShort, tooLong.substr(0, got.consumed - 1), kDrainLimit),
                          {Status::needMore, kDrainLimit - 1, got.consumed - 1});
            // The stopped decoder then finishes from that offset with the limit lifted, and its
            // count covers the whole body.
            expectOutcome(feedOnce(stops, std::string_view(tooLong).substr(got.consumed), kNoLimit),
                          {Status::done, total, tooLong.size() - got.consumed});
        }
    }
}

// Extensions are bounded over the whole body, each line being within its own bound: here 10 bytes
// (what follows the size on a line, blanks included).
TEST(ChunkedDecoder, BoundsAllExtensionsTogether) {
    // The first body uses 5 bytes for ";abcd" and 5 for " ;efg", exactly 10, and is accepted to
    // its end at 27. The second spends 10 on its two data chunks as well, so the ";" after the
    // last chunk's size is the eleventh and is refused at index 23.
    const http::Limits limits{.chunkExtensionBytes = 10};
    const Outcome atBound{Status::done, 2, 27};
    const Outcome pastBound{Status::malformed, 2, 23};
    for (const auto& [body, want] :
         {std::pair{"1;abcd\r\nx\r\n1 ;efg\r\ny\r\n0\r\n\r\n"sv, atBound},
          std::pair{"1;abcd\r\nx\r\n1;efgh\r\ny\r\n0;\r\n\r\n"sv, pastBound}}) {
        SCOPED_TRACE(body);
        ChunkedDecoder decoder(limits);
        expectOutcome(feedOnce(decoder, body, kNoLimit), want);
        decoder.reset();  // keeps the bounds
        // The second run must match the first, so reset() has to clear the extension bytes counted
        // so far; otherwise the first body would fail at its first ";".
        expectOutcome(feedOnce(decoder, body, kNoLimit), want);
    }
}

// Unlike BodyCase it owns its body, because these are built at run time and a view would outlive
// the temporary string.
struct LengthCase {
    std::string_view name;
    std::string body;
    Outcome want;
};

// Line and trailer-section bounds, each just at and just past the bound.
TEST(ChunkedDecoder, BoundsLinesAndTrailers) {
    // A line is counted without its line end: "5;" and 4,094 more bytes make 4,096. The trailer
    // section is counted with all its line ends and the final empty line.
    constexpr std::size_t kLine = 4'096;
    constexpr std::size_t kTrailers = 65'536;
    const std::string tail = "\r\nhello\r\n0\r\n\r\n";

    // A trailer section of `size` bytes, through its final empty line.
    const auto trailers = [](std::size_t size) {
        std::string section;
        // The 2 bytes held back are for the final empty line.
        while (size - section.size() > 2) {
            const std::size_t room = size - section.size() - 2;
            // Lines stay at 4,000 bytes or fewer, below the line bound, so that only the section
            // bound can be hit. For 65,536 there are 16 lines of 4,002 bytes with their ends, then
            // one of 1,502, and the closing 2. The last line needs room for at least 4 bytes, "X:"
            // and its line end.
            const std::size_t line = room > 4'002 ? 4'000 : room - 2;
            section += "X:" + std::string(line - 2, 't') + "\r\n";
        }
        return section + "\r\n";
    };

    // In the rows past a bound, the consumed count ends right at the bound and the next byte is
    // refused. The trailer rows add 3 for the "0\r\n" in front. In the oversized section the
    // refused byte is the very last one, the LF of the final empty line.
    const LengthCase cases[] = {
        {"extension at the bound",
         "5;" + std::string(kLine - 2, 'x') + tail,
         {Status::done, 5, kAll}},
        {"extension past the bound",
         "5;" + std::string(kLine - 1, 'x') + tail,
         {Status::malformed, 0, kLine}},
        {"leading zeros at the bound",
         std::string(kLine - 1, '0') + "5" + tail,
         {Status::done, 5, kAll}},
        {"leading zeros past the bound",
         std::string(kLine, '0') + "5" + tail,
         {Status::malformed, 0, kLine}},
        {"trailer line at the bound",
         "0\r\nX:" + std::string(kLine - 2, 't') + "\r\n\r\n",
         {Status::done, 0, kAll}},
        {"trailer line past the bound",
         "0\r\nX:" + std::string(kLine - 1, 't') + "\r\n\r\n",
         {Status::malformed, 0, 3 + kLine}},
        {"trailer section at the bound", "0\r\n" + trailers(kTrailers), {Status::done, 0, kAll}},
        {"trailer section past the bound",
         "0\r\n" + trailers(kTrailers + 1),
         {Status::malformed, 0, 3 + kTrailers}},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome want = c.want;
        if (want.consumed == kAll) want.consumed = c.body.size();
        ChunkedDecoder decoder;
        expectOutcome(feedOnce(decoder, c.body, kNoLimit), want);
    }
}

}  // namespace
