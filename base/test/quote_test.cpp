/*
 * Checks base::quote piece by piece and isPrintable at its boundaries. One parameterised suite
 * runs named cases for each rule of the quoted form. Loops then cover the whole range of scalar
 * values, the pairs of a lead byte from 0x80 on with a second byte, and sequences cut short. The
 * helpers utf8 and wellFormedStart state the encoding without using the decoder under test, so a
 * slip in the decoder shows up as a disagreement.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

#include "base/printable.h"

namespace {

using namespace std::string_literals;

// The UTF-8 bytes of a code point (no validity checks: the tests also build surrogates).
std::string utf8(char32_t c) {
    // The value picks the length: one byte below 0x80, two below 0x800, three below 0x10000,
    // otherwise four. The lead byte holds the top bits behind its length marker, and each later
    // byte holds six bits behind 0x80.
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9: 0xe9 >> 6 is 3, giving C3; the low six bits are 0x29, giving A9.
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        // U+20AC: the top four bits are 2, giving E2; the middle six are 0x02, giving 82; the low
        // six are 0x2c, giving AC. A surrogate takes this path as well, so U+D800 becomes ED A0
        // 80.
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        // U+1F600: the shift by 18 leaves 0, giving F0; then 0x1f, 0x18 and 0 give 9F 98 80.
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
    return out;
}

// Holds strings and not views, because many inputs are temporaries returned by utf8() and the
// table must own them. A std::string also carries the cases with a NUL inside.
struct QuoteCase {
    // Becomes part of the test's name through caseName, so it must be unique within its table and
    // use just letters, digits and underscores, as Google Test requires.
    std::string name;
    std::string input;
    std::string quoted;  // without the surrounding double quotes
};

// Google Test finds this overload by argument-dependent lookup and uses it to show the parameter;
// without it a failure would dump the struct's raw bytes.
void PrintTo(const QuoteCase& c, std::ostream* os) {
    *os << c.name;
}

// Each instantiation puts its own prefix before the suite name, as in Printable/Quote, which keeps
// these cases apart from the plain tests named Quote further down.
class Quote : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, WritesTheQuotedForm) {
    const QuoteCase& c = GetParam();
    // The outer double quotes are added here, so the tables list just what stands between them.
    EXPECT_EQ(base::quote(c.input), "\"" + c.quoted + "\"") << c.name;
}

// Replaces the default numeric suffix, so that a failure names its case, for example
// InvalidUtf8/Quote.WritesTheQuotedForm/LoneFF.
std::string caseName(const testing::TestParamInfo<QuoteCase>& info) {
    return info.param.name;
}

// Row 1: a byte at which no valid UTF-8 sequence begins.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, Quote,
    testing::Values(
        QuoteCase{"LoneFF", "\xff", "\\xff"}, QuoteCase{"LoneFE", "\xfe", "\\xfe"},
        QuoteCase{"LoneContinuation80", "\x80", "\\x80"},
        QuoteCase{"LoneContinuationBF", "\xbf", "\\xbf"},
        QuoteCase{"ContinuationsAfterAscii",
                  "a\x80\xbf"
                  "b",
                  "a\\x80\\xbfb"},
        QuoteCase{"ExtraContinuation", "\xc3\xa9\x80", "\xc3\xa9\\x80"},
        QuoteCase{"Overlong2ByteC0", "\xc0\xaf", "\\xc0\\xaf"},
        QuoteCase{"Overlong2ByteC1", "\xc1\xbf", "\\xc1\\xbf"},
        QuoteCase{"Overlong2ByteNul", "\xc0\x80", "\\xc0\\x80"},
        QuoteCase{"Overlong3Byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        QuoteCase{"Overlong3ByteU07FF", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
        QuoteCase{"Overlong4Byte", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
        QuoteCase{"Overlong4ByteUFFFF", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        QuoteCase{"SurrogateD800", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        QuoteCase{"SurrogateDBFF", "\xed\xaf\xbf", "\\xed\\xaf\\xbf"},
        QuoteCase{"SurrogateDC00", "\xed\xb0\x80", "\\xed\\xb0\\x80"},
        QuoteCase{"SurrogateDFFF", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
        QuoteCase{"SurrogatePair", "\xed\xa0\xbd\xed\xb8\x80", "\\xed\\xa0\\xbd\\xed\\xb8\\x80"},
        QuoteCase{"Above10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        QuoteCase{"LeadF5", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        QuoteCase{"LeadF7", "\xf7\xbf\xbf\xbf", "\\xf7\\xbf\\xbf\\xbf"},
        QuoteCase{"FiveByteForm", "\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
        QuoteCase{"SixByteForm", "\xfc\x84\x80\x80\x80\x80", "\\xfc\\x84\\x80\\x80\\x80\\x80"},
        QuoteCase{"Truncated2ByteAtEnd", "a\xc3", "a\\xc3"},
        QuoteCase{"Truncated3ByteAtEnd", "\xe2\x82", "\\xe2\\x82"},
        QuoteCase{"Truncated3ByteLeadOnly", "\xe2", "\\xe2"},
        QuoteCase{"Truncated4ByteAtEnd", "\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
        QuoteCase{"Truncated4ByteByAscii", "\xf0\x9f\x98x", "\\xf0\\x9f\\x98x"},
        QuoteCase{"CutShortThenValid", "\xe2\x82\xe2\x82\xac", "\\xe2\\x82\xe2\x82\xac"},
        QuoteCase{"BadSecondByteResumes", "\xe2(\xa1", "\\xe2(\\xa1"},
        QuoteCase{"BadThirdByteResumes", "\xe2\x82(", "\\xe2\\x82("},
        QuoteCase{"LeadThenQuote", "\xc3\"", "\\xc3\\\""},
        QuoteCase{"LeadThenTab", "\xc3\t", "\\xc3\\t"}),
    caseName);

// Rows 2 and 3: the double quote and the backslash.
INSTANTIATE_TEST_SUITE_P(QuoteAndBackslash, Quote,
                         testing::Values(QuoteCase{"DoubleQuote", "\"", "\\\""},
                                         QuoteCase{"FiveThenDoubleQuote", "5\"", "5\\\""},
                                         QuoteCase{"Backslash", "\\", "\\\\"},
                                         QuoteCase{"BackslashN", "\\n", "\\\\n"},
                                         QuoteCase{"SingleQuoteIsPrintable", "'", "'"}),
                         caseName);

// Row 4: printable characters are written as themselves.
INSTANTIATE_TEST_SUITE_P(
    Printable, Quote,
    testing::Values(QuoteCase{"Empty", "", ""}, QuoteCase{"Ascii", "12a", "12a"},
                    QuoteCase{"AllPrintableAscii",
                              " !#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
                              "abcdefghijklmnopqrstuvwxyz{|}~",
                              " !#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
                              "abcdefghijklmnopqrstuvwxyz{|}~"},
                    QuoteCase{"Space", " ", " "},
                    QuoteCase{"InvertedExclamationA1", utf8(0xa1), utf8(0xa1)},
                    QuoteCase{"EAcute", "\xc3\xa9", "\xc3\xa9"},
                    QuoteCase{"NkoTamanSign07FF", utf8(0x7ff), utf8(0x7ff)},
                    QuoteCase{"CombiningAcute0301", utf8(0x301), utf8(0x301)},  // Mn
                    QuoteCase{"FullWidthDigitFive", "\xef\xbc\x95", "\xef\xbc\x95"},
                    QuoteCase{"Euro", "\xe2\x82\xac", "\xe2\x82\xac"},
                    QuoteCase{"ReplacementCharFFFD", utf8(0xfffd), utf8(0xfffd)},
                    QuoteCase{"HangulD7FB", utf8(0xd7fb), utf8(0xd7fb)},
                    QuoteCase{"LinearB10000", utf8(0x10000), utf8(0x10000)},
                    QuoteCase{"GrinningFace1F600", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                    QuoteCase{"VariationSelectorE0100", utf8(0xe0100), utf8(0xe0100)},  // Mn
                    QuoteCase{"VariationSelectorE01EF", utf8(0xe01ef), utf8(0xe01ef)},
                    // Added in Unicode 13.0.
                    QuoteCase{"Teapot1FAD6_13_0", utf8(0x1fad6), utf8(0x1fad6)},
                    QuoteCase{"ThongSandal1FA74_13_0", utf8(0x1fa74), utf8(0x1fa74)},
                    QuoteCase{"SmilingFaceWithTear1F972_13_0", utf8(0x1f972), utf8(0x1f972)},
                    QuoteCase{"Cjk9FFC_13_0", utf8(0x9ffc), utf8(0x9ffc)},
                    QuoteCase{"CjkExtG30000_13_0", utf8(0x30000), utf8(0x30000)},
                    QuoteCase{"CjkExtG3134A_13_0", utf8(0x3134a), utf8(0x3134a)},
                    QuoteCase{"LegacyComputing1FB00_13_0", utf8(0x1fb00), utf8(0x1fb00)},
                    QuoteCase{"LegacyComputing1FBCA_13_0", utf8(0x1fbca), utf8(0x1fbca)},
                    QuoteCase{"SegmentedDigit1FBF9_13_0", utf8(0x1fbf9), utf8(0x1fbf9)},
                    QuoteCase{"ArabicPeh08BE_13_0", utf8(0x8be), utf8(0x8be)}),
    caseName);

// Row 5: the seven letter escapes.
INSTANTIATE_TEST_SUITE_P(
    LetterEscapes, Quote,
    testing::Values(QuoteCase{"Bell", "\a", "\\a"}, QuoteCase{"Backspace", "\b", "\\b"},
                    QuoteCase{"FormFeed", "\f", "\\f"}, QuoteCase{"LineFeed", "\n", "\\n"},
                    QuoteCase{"CarriageReturn", "\r", "\\r"}, QuoteCase{"Tab", "\t", "\\t"},
                    QuoteCase{"VerticalTab", "\v", "\\v"}, QuoteCase{"OneTabTwo", "1\t2", "1\\t2"},
                    QuoteCase{"AllSeven", "\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"}),
    caseName);

// Row 6: any other character below 0x20.
INSTANTIATE_TEST_SUITE_P(
    ControlBelow20, Quote,
    testing::Values(QuoteCase{"Nul", "\0"s, "\\x00"}, QuoteCase{"X01", "\x01", "\\x01"},
                    QuoteCase{"X06", "\x06", "\\x06"}, QuoteCase{"X0E", "\x0e", "\\x0e"},
                    QuoteCase{"Escape1B", "\x1b", "\\x1b"}, QuoteCase{"X1F", "\x1f", "\\x1f"},
                    QuoteCase{"NulBetween",
                              "1\0"
                              "2"s,
                              "1\\x002"}),
    caseName);

// Row 7: any other character below U+10000.
INSTANTIATE_TEST_SUITE_P(
    NotPrintableBmp, Quote,
    testing::Values(QuoteCase{"Delete7F", "\x7f", "\\u007f"},
                    QuoteCase{"C1Control80", utf8(0x80), "\\u0080"},
                    QuoteCase{"C1Control9F", utf8(0x9f), "\\u009f"},
                    QuoteCase{"NoBreakSpaceA0", utf8(0xa0), "\\u00a0"},
                    QuoteCase{"SoftHyphenAD", utf8(0xad), "\\u00ad"},
                    QuoteCase{"Unassigned0378", utf8(0x378), "\\u0378"},
                    QuoteCase{"ZeroWidthSpace200B", utf8(0x200b), "\\u200b"},
                    QuoteCase{"LineSeparator2028", utf8(0x2028), "\\u2028"},
                    QuoteCase{"ParagraphSeparator2029", utf8(0x2029), "\\u2029"},
                    QuoteCase{"IdeographicSpace3000", utf8(0x3000), "\\u3000"},
                    QuoteCase{"UnassignedD7FC", utf8(0xd7fc), "\\ud7fc"},
                    QuoteCase{"PrivateUseE000", utf8(0xe000), "\\ue000"},
                    QuoteCase{"PrivateUseF8FF", utf8(0xf8ff), "\\uf8ff"},
                    QuoteCase{"ByteOrderMarkFEFF", utf8(0xfeff), "\\ufeff"},
                    QuoteCase{"NoncharacterFFFE", utf8(0xfffe), "\\ufffe"},
                    QuoteCase{"NoncharacterFFFF", utf8(0xffff), "\\uffff"},
                    // Added after Unicode 13.0, so not printable here.
                    QuoteCase{"ArabicEndOfText061D_14_0", utf8(0x61d), "\\u061d"},
                    QuoteCase{"ArabicLetter0870_14_0", utf8(0x870), "\\u0870"},
                    QuoteCase{"Cjk9FFD_14_0", utf8(0x9ffd), "\\u9ffd"},
                    QuoteCase{"MedievalExclamation2E53_14_0", utf8(0x2e53), "\\u2e53"}),
    caseName);

// Row 8: any other character from U+10000 on.
INSTANTIATE_TEST_SUITE_P(
    NotPrintableAstral, Quote,
    testing::Values(QuoteCase{"Unassigned1000C", utf8(0x1000c), "\\U0001000c"},
                    QuoteCase{"LanguageTagE0001", utf8(0xe0001), "\\U000e0001"},
                    QuoteCase{"PrivateUseF0000", utf8(0xf0000), "\\U000f0000"},
                    QuoteCase{"Max10FFFF", "\xf4\x8f\xbf\xbf", "\\U0010ffff"},
                    QuoteCase{"AfterCjkExtG3134B", utf8(0x3134b), "\\U0003134b"},
                    QuoteCase{"AfterLegacyComputing1FBCB", utf8(0x1fbcb), "\\U0001fbcb"},
                    // Added after Unicode 13.0, so not printable here.
                    QuoteCase{"PouringLiquid1FAD7_14_0", utf8(0x1fad7), "\\U0001fad7"},
                    QuoteCase{"XRay1FA7B_14_0", utf8(0x1fa7b), "\\U0001fa7b"},
                    QuoteCase{"MeltingFace1FAE0_14_0", "\xf0\x9f\xab\xa0", "\\U0001fae0"}),
    caseName);

TEST(Quote, UsesLowercaseHexDigits) {
    // Three bytes that fail for three reasons: AB is a continuation byte with no lead, CD is a
    // lead followed by a byte that is no continuation, and EF is a lead at the end of the input.
    EXPECT_EQ(base::quote("\xab\xcd\xef"), "\"\\xab\\xcd\\xef\"");
    EXPECT_EQ(base::quote(utf8(0xfeff)), "\"\\ufeff\"");
    EXPECT_EQ(base::quote(utf8(0x10fffe)), "\"\\U0010fffe\"");
}

TEST(Quote, MixesPiecesLeftToRight) {
    // In order: a letter, the double quote, the backslash, a tab, DEL, the stray byte FF, U+00E9
    // kept as its two bytes, F3 A0 80 81 taken as the single character U+E0001, and a final
    // letter. A wrong step after any piece would shift the ones behind it.
    EXPECT_EQ(base::quote("a\"\\\t\x7f\xff\xc3\xa9\xf3\xa0\x80\x81z"),
              "\"a\\\"\\\\\\t\\u007f\\xff\xc3\xa9\\U000e0001z\"");
}

// Every well-formed encoding of every scalar value decodes as one piece: the quoted form is the
// character itself when printable, otherwise one escape, never a \x of a byte above 0x7f.
TEST(Quote, DecodesEveryScalarValue) {
    for (char32_t c = 0; c <= 0x10ffff; ++c) {
        // Surrogates are not scalar values. Their three-byte form is refused by the decoder and
        // comes out as three \xHH escapes, which fits none of the lengths below.
        if (c >= 0xd800 && c <= 0xdfff) continue;
        const std::string bytes = utf8(c);
        const std::string quoted = base::quote(bytes);
        // Asked before isPrintable, because both characters are punctuation and count as
        // printable, yet they are written with a backslash. The size of 4 is the two-character
        // escape plus the outer quotes.
        if (c == U'"' || c == U'\\') {
            ASSERT_EQ(quoted.size(), 4u);
        } else if (base::isPrintable(c)) {
            // An ASSERT ends the loop at the first mismatch, so one fault is not reported again
            // for a million code points. The cast is there because C++20 deletes the stream
            // operator for char32_t on a narrow stream; as an integer the value prints in
            // hexadecimal.
            ASSERT_EQ(quoted, "\"" + bytes + "\"") << std::hex << static_cast<std::uint32_t>(c);
        } else {
            // Index 0 is the opening quote, so the escape begins at index 1 and its letter stands
            // at index 2.
            ASSERT_EQ(quoted[1], '\\') << std::hex << static_cast<std::uint32_t>(c);
            const std::size_t expected = c < 0x20 && quoted[2] != 'x' ? 4u
                                         : c < 0x20                   ? 6u
                                         : c < 0x10000                ? 8u
                                                                      : 12u;
            ASSERT_EQ(quoted.size(), expected) << std::hex << static_cast<std::uint32_t>(c);
        }
    }
}

// The well-formed byte sequences of RFC 3629, section 4, restated as (lead, second byte) ranges.
bool wellFormedStart(std::uint8_t lead, std::uint8_t second) {
    const auto in = [](std::uint8_t b, int low, int high) { return b >= low && b <= high; };
    if (in(lead, 0xc2, 0xdf)) return in(second, 0x80, 0xbf);
    // A lower second byte would be an overlong form: E0 9F BF would spell U+07FF, which fits in
    // two bytes.
    if (lead == 0xe0) return in(second, 0xa0, 0xbf);
    // ED is left out of this span because its second byte has a tighter upper limit, tested next.
    if (in(lead, 0xe1, 0xec) || in(lead, 0xee, 0xef)) return in(second, 0x80, 0xbf);
    // From A0 on the sequence would spell a surrogate: ED A0 80 would be U+D800.
    if (lead == 0xed) return in(second, 0x80, 0x9f);
    // F0 8F BF BF would spell U+FFFF, which fits in three bytes, so the second byte starts at 90.
    if (lead == 0xf0) return in(second, 0x90, 0xbf);
    if (in(lead, 0xf1, 0xf3)) return in(second, 0x80, 0xbf);
    // F4 90 80 80 would spell U+110000, one past the last code point, so the second byte ends at
    // 8F.
    if (lead == 0xf4) return in(second, 0x80, 0x8f);
    // Leaves the leads 80 to C1 and F5 to FF, which begin no sequence with any second byte.
    return false;
}

// Every lead byte from 0x80 on with every second byte, completed by continuation bytes: the lead
// is escaped as \xHH exactly when the pair cannot begin a well-formed sequence.
TEST(Quote, AcceptsExactlyTheRfc3629Sequences) {
    for (int lead = 0x80; lead <= 0xff; ++lead) {
        // The second byte runs over all 256 values, ASCII included, so a lead followed by
        // something other than a continuation byte is tried too; that makes 128 times 256, or
        // 32768 pairs.
        for (int second = 0; second <= 0xff; ++second) {
            std::string bytes;
            bytes += static_cast<char>(lead);
            bytes += static_cast<char>(second);
            // A two-byte sequence leaves both of these over and a three-byte one leaves one. They
            // are then escaped behind the first piece, which the comparison below does not reach.
            bytes += "\x80\x80";  // enough continuation bytes for any length
            const std::string quoted = base::quote(bytes);
            // Four characters, as in \xc3, and the terminating NUL.
            char leadEscape[5];
            std::snprintf(leadEscape, sizeof leadEscape, "\\x%02x", lead);
            const bool leadEscaped = quoted.compare(1, 4, leadEscape) == 0;
            EXPECT_EQ(leadEscaped, !wellFormedStart(static_cast<std::uint8_t>(lead),
                                                    static_cast<std::uint8_t>(second)))
                << std::hex << lead << " " << second;
        }
    }
}

// A sequence cut short by the end of the input: every byte is escaped on its own.
TEST(Quote, EscapesEveryByteOfACutShortSequence) {
    // One character each of two and three bytes, and two of four bytes, the second being the last
    // code point, whose lead F4 has the narrowed second byte.
    const std::string full[] = {utf8(0xe9), utf8(0x20ac), utf8(0x1f600), utf8(0x10ffff)};
    for (const std::string& sequence : full) {
        // Stops one byte before the full length, since a complete sequence would decode. The four
        // strings give 1 + 2 + 3 + 3 = 9 prefixes.
        for (std::size_t length = 1; length < sequence.size(); ++length) {
            std::string expected = "\"";
            // Once the lead is refused, decoding resumes at the next byte, which is a continuation
            // byte without a lead and is refused in its turn. E2 82 therefore becomes \xe2\x82.
            for (std::size_t i = 0; i < length; ++i) {
                char escape[5];
                // The step through uint8_t drops the sign. Where char is signed, the byte E2 would
                // otherwise widen to ffffffe2, and the buffer would cut the text to \xff.
                std::snprintf(escape, sizeof escape, "\\x%02x",
                              static_cast<unsigned>(static_cast<std::uint8_t>(sequence[i])));
                expected += escape;
            }
            expected += "\"";
            EXPECT_EQ(base::quote(sequence.substr(0, length)), expected);
        }
    }
}

// Checks the table lookup directly, without the quoting around it, mostly with neighbours on the
// two sides of a boundary.
TEST(IsPrintable, FollowsUnicode13Boundaries) {
    struct Case {
        char32_t codePoint;
        bool printable;
    };
    // A pair such as 0x9ffc and 0x9ffd pins the end of a range, and 0x10000 after 0xfffe the start
    // of one. The space 0x20 counts as printable while the no-break space 0xa0 does not. The last
    // two values lie above U+10FFFF; for 0xffffffff the search runs off the end of the table, so
    // the last range has to turn it down.
    const Case cases[] = {
        {0x00, false},    {0x1f, false},     {0x20, true},      {0x7e, true},
        {0x7f, false},    {0x9f, false},     {0xa0, false},     {0xa1, true},
        {0xac, true},     {0xad, false},     {0xae, true},      {0x377, true},
        {0x378, false},   {0x61c, false},    {0x61d, false},    {0x61e, true},
        {0x8be, true},    {0x8c7, true},     {0x8c8, false},    {0x9ffc, true},
        {0x9ffd, false},  {0xd7ff, false},   {0xd800, false},   {0xdfff, false},
        {0xe000, false},  {0xf8ff, false},   {0xf900, true},    {0xfffd, true},
        {0xfffe, false},  {0x10000, true},   {0x1fa74, true},   {0x1fa75, false},
        {0x1fad6, true},  {0x1fad7, false},  {0x1fae0, false},  {0x1fb00, true},
        {0x1fbca, true},  {0x1fbcb, false},  {0x30000, true},   {0x3134a, true},
        {0x3134b, false}, {0xe0001, false},  {0xe0100, true},   {0xe01ef, true},
        {0xe01f0, false}, {0x10ffff, false}, {0x110000, false}, {0xffffffff, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::isPrintable(c.codePoint), c.printable)
            << std::hex << static_cast<std::uint32_t>(c.codePoint);
    }
}

}  // namespace
