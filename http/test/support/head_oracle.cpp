// The request-head scanner and parser as they were before the one-pass parser replaced them,
// kept as an oracle: the tests and the differential fuzzer check that the server's parser gives
// the same request or the same error on the same bytes.
#include "http/test/support/head_oracle.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace http::oracle {

namespace {

// The byte helpers of the time, copied so that the oracle stays what it was.
constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

constexpr bool isControl(char c) {
    // The cast keeps bytes from 0x80 up out of the control range; as a signed char they would be
    // negative and so count as below 0x20.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
}

constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char toLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The size test has to come first, because std::equal takes the length from `a` alone and
    // would read past a shorter `b`. Case is folded for ASCII letters only, with no locale
    // involved.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return toLower(x) == toLower(y);
           });
}

// Splits on commas and blanks alike and never hands out an empty token. For "close, keep-alive" it
// passes "close", drops the comma, meets the space at position 0 and drops it silently, then
// passes "keep-alive".
template <typename OnToken>
constexpr void forEachToken(std::string_view list, OnToken onToken) {
    while (!list.empty()) {
        const std::size_t end = std::min(list.find_first_of(", \t"), list.size());
        if (end != 0) onToken(list.substr(0, end));
        // Drops the token with its one separator. The last token has no separator, so end + 1
        // would exceed the size, and the minimum keeps remove_prefix within bounds.
        list.remove_prefix(std::min(end + 1, list.size()));
    }
}

// Built at compile time, so a lookup costs one index. The string_view leaves out the literal's
// terminating NUL, so byte 0 is not a token character.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                std::string_view::npos;
    }
    return table;
}();

bool isTokenChar(char c) {
    // A negative char would index before the table, hence the cast.
    return kTokenChars[static_cast<unsigned char>(c)];
}

bool isToken(std::string_view s) {
    // The empty test is needed because all_of is true for an empty range; an empty method or field
    // name must not pass as a token.
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// RFC 3986 host and port: unreserved, sub-delims, pct-encoded and the IP-literal brackets; by
// table, like the token characters.
constexpr std::array<bool, 256> kHostChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("-._~!$&'()*+,;=%:[]").find(static_cast<char>(c)) !=
                std::string_view::npos;
    }
    return table;
}();

bool isHostChar(char c) {
    return kHostChars[static_cast<unsigned char>(c)];
}

// A value made only of blanks comes back empty. CR is not a blank here, so a stray one stays in
// place for the control-character check.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Takes the next line off `rest`, without its LF and an optional CR before it. False when no LF
// is left: the head is cut short.
bool nextLine(std::string_view& rest, std::string_view& line) {
    // An empty view may hold a null data pointer, which must not reach memchr.
    if (rest.empty()) return false;
    const void* found = std::memchr(rest.data(), '\n', rest.size());
    if (found == nullptr) return false;
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - rest.data());
    line = rest.substr(0, lf);
    // Only one CR is dropped. A second one stays in the line, where a field value containing it is
    // refused as a control character.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest.remove_prefix(lf + 1);
    return true;
}

bool hasValidEscapes(std::string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') continue;
        // Both digits must lie inside the path: "%41" passes with i + 2 = 2 below size 3, while
        // "%4" fails with 2 against size 2.
        if (i + 2 >= path.size() || hexValue(path[i + 1]) < 0 || hexValue(path[i + 2]) < 0) {
            return false;
        }
        i += 2;
    }
    return true;
}

// authority-form, RFC 9112 §3.2.3: uri-host ":" port.
bool isAuthorityForm(std::string_view target) {
    // Searching from the right lets a bracketed IPv6 host keep its own colons: "[::1]:443" splits
    // at index 5, leaving "443" as the port. Host and port must both be non-empty.
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) return false;
    const std::string_view port = target.substr(colon + 1);
    return std::all_of(target.begin(), target.end(), isHostChar) &&
           std::all_of(port.begin(), port.end(), isDigit);
}

// For absolute-form, scheme "://" authority path-abempty ["?" query]: the part after the
// authority. False when `target` is not of that form.
bool afterAuthority(std::string_view target, std::string_view& pathAndQuery) {
    // Since the first byte must be a letter, the scheme can't be empty once a colon is found.
    // `target` must be non-empty for front().
    if (!isAlpha(target.front())) return false;
    const std::size_t colon = target.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view scheme = target.substr(0, colon);
    const bool schemeOk = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
    if (!schemeOk || target.substr(colon + 1, 2) != "//") return false;
    const std::string_view rest = target.substr(colon + 3);
    pathAndQuery = rest.substr(std::min(rest.find_first_of("/?"), rest.size()));
    return true;
}

// `target` is non-empty.
bool parseTarget(std::string_view target, Request& out) {
    // Refuses space, control characters and DEL in every target form before anything is stored.
    // Bytes from 0x80 up pass.
    const bool bytesOk = std::none_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x21 || u == 0x7F;
    });
    if (!bytesOk) return false;
    out.target = target;
    // Must be handled before the other forms: '*' is neither a slash nor a letter, so the HTTP/2
    // preface line "PRI * HTTP/2.0" would otherwise be refused.
    if (target == "*") {
        out.path = target;
        return true;
    }
    std::string_view pathAndQuery;
    if (target.front() == '/') {
        pathAndQuery = target;
    } else if (out.method == "CONNECT") {
        return isAuthorityForm(target);  // no path
    } else if (!afterAuthority(target, pathAndQuery)) {
        return false;
    }
    const std::size_t question = pathAndQuery.find('?');
    out.path = pathAndQuery.substr(0, question);
    if (question != std::string_view::npos) out.rawQuery = pathAndQuery.substr(question + 1);
    // Only the path's escapes are checked; the query is stored as received.
    return hasValidEscapes(out.path);
}

HeadError parseRequestLine(std::string_view line, Request& out) {
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return HeadError::badRequest;
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed. "GET /a HTTP/1.1" has them at 3 and 6, so the target is the
    // 2 bytes from 4 and the version starts at 7.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return HeadError::badRequest;
    }
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (method.empty() || target.empty()) return HeadError::badRequest;

    // The size test comes first, so the fixed indexes 5 to 7 are within the view.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) ||
        version[6] != '.' || !isDigit(version[7])) {
        return HeadError::badRequest;
    }
    // Well-formed versions with another major number end here, before the method is checked, so a
    // bad method with "HTTP/2.0" reports unsupportedVersion. The one exception is the exact HTTP/2
    // preface line, which goes on to be parsed as a request.
    if (version[5] != '1') {
        if (line != "PRI * HTTP/2.0") return HeadError::unsupportedVersion;
        out.http2Preface = true;
    }
    out.versionMinor = version[7] - '0';

    if (!isToken(method)) return HeadError::badRequest;
    // Must be set before parseTarget, which reads out.method to recognise CONNECT.
    out.method = method;
    return parseTarget(target, out) ? HeadError::none : HeadError::badRequest;
}

// What the header lines say about framing and the connection, gathered before it is judged.
struct FieldFacts {
    int transferEncodings = 0;
    bool transferEncodingChunked = false;  // of the last Transfer-Encoding line
    bool hasContentLength = false;
    // Sticky: once a Content-Length line is malformed or disagrees with an earlier one, no later
    // line clears it.
    bool badContentLength = false;
    std::uint64_t contentLength = 0;
    int hosts = 0;
    // A view into the head being parsed, taken from the last Host line; its characters are judged
    // only when there was exactly one.
    std::string_view host;
    bool expectSeen = false;
    bool expectContinue = false;
};

// 1*DIGIT within int64, as Content-Length is kept in one.
bool parseContentLength(std::string_view text, std::uint64_t& value) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (text.empty()) return false;
    value = 0;
    for (const char c : text) {
        if (!isDigit(c)) return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value never passes the int64 maximum. With
        // 922337203685477580 so far, a 7 is accepted and gives exactly that maximum, while an 8
        // lowers the bound to ...579 and is refused.
        if (value > (kMax - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// Records facts without returning an error, so a bad Content-Length surfaces only in judgeFields,
// after all lines have been read. Names that match no branch are ignored.
void noteField(std::string_view name, std::string_view value, FieldFacts& facts, Request& out) {
    if (equalsIgnoreCase(name, "transfer-encoding")) {
        ++facts.transferEncodings;
        // The whole value must be "chunked": "gzip, chunked" sets this to false and is refused
        // later for HTTP/1.1.
        facts.transferEncodingChunked = equalsIgnoreCase(value, "chunked");
    } else if (equalsIgnoreCase(name, "content-length")) {
        std::uint64_t length = 0;
        // Repeated Content-Length lines are accepted when they give the same number, as "5" and
        // "5" do; "5" and "6" mark the length bad.
        if (!parseContentLength(value, length) ||
            (facts.hasContentLength && length != facts.contentLength)) {
            facts.badContentLength = true;
        }
        facts.hasContentLength = true;
        facts.contentLength = length;
    } else if (equalsIgnoreCase(name, "host")) {
        ++facts.hosts;
        facts.host = value;
    } else if (equalsIgnoreCase(name, "connection")) {
        forEachToken(value, [&out](std::string_view token) {
            if (equalsIgnoreCase(token, "close")) out.hasCloseToken = true;
            if (equalsIgnoreCase(token, "keep-alive")) out.hasKeepAliveToken = true;
        });
    } else if (equalsIgnoreCase(name, "expect")) {
        // An Expect line with an empty value counts as absent, so it doesn't lead to
        // unsupportedExpect.
        if (!value.empty()) facts.expectSeen = true;
        forEachToken(value, [&facts](std::string_view token) {
            if (equalsIgnoreCase(token, "100-continue")) facts.expectContinue = true;
        });
    }
}

// `line` must be non-empty, as front() is read at once; parseHead stops at the empty line before
// calling this.
HeadError parseFieldLine(std::string_view line, FieldFacts& facts, Request& out) {
    if (isBlank(line.front())) return HeadError::badRequest;  // obs-fold, RFC 9112 §5.2
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeadError::badRequest;
    const std::string_view name = line.substr(0, colon);
    // The name is not trimmed, so "Host : a" fails here because of the space before the colon, as
    // does a line that starts with a colon.
    if (!isToken(name)) return HeadError::invalidHeaderName;
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), isControl)) return HeadError::invalidHeaderValue;
    noteField(name, value, facts, out);
    return HeadError::none;
}

// The order of the checks decides which error is reported when several apply: transfer coding,
// then Content-Length, then the Host count, then the Host characters.
HeadError judgeFields(const FieldFacts& facts, Request& out) {
    // HTTP/1.0 has no transfer codings, so its Transfer-Encoding is ignored.
    const bool chunked = out.atLeastHttp11() && facts.transferEncodings > 0;
    if (chunked && (facts.transferEncodings > 1 || !facts.transferEncodingChunked)) {
        return HeadError::unsupportedTransferEncoding;
    }
    if (facts.badContentLength) return HeadError::badRequest;
    if (facts.hosts > 1) return HeadError::badRequest;
    if (facts.hosts == 0 && out.atLeastHttp11() && out.method != "CONNECT" && !out.http2Preface) {
        return HeadError::missingHost;
    }
    // An empty Host value passes, as all_of is true for an empty range.
    if (facts.hosts == 1 && !std::all_of(facts.host.begin(), facts.host.end(), isHostChar)) {
        return HeadError::malformedHost;
    }

    if (out.http2Preface) {
        // This server does not speak HTTP/2: the preface gets one answer, then the connection ends.
        out.closeAfterResponse = true;
    } else if (chunked) {
        out.body = BodyKind::chunked;
        // Both framings present: chunked wins, and the connection is not trusted further
        // (RFC 9112 §6.3, request smuggling).
        if (facts.hasContentLength) out.closeAfterResponse = true;
    } else if (facts.contentLength > 0) {
        out.body = BodyKind::length;
        out.contentLength = facts.contentLength;
    }

    out.expectsContinue = facts.expectContinue;
    out.unsupportedExpect = facts.expectSeen && !facts.expectContinue;
    return HeadError::none;
}

}  // namespace

// Resumable: the offsets kept between calls count from the start of `buffered`, so each call must
// pass the same bytes again with any new ones appended. Earlier bytes are not searched twice.
HeadScanner::Status HeadScanner::scan(std::string_view buffered) {
    // Zero can stand for "not found yet" because a complete head contains at least a request line.
    // Once set, further calls return at once.
    if (headSize_ != 0) return Status::complete;
    // Bytes past the limit are never looked at: a head must end within it.
    const std::size_t end = std::min(buffered.size(), limit_);
    while (scanned_ < end) {
        const void* found = std::memchr(buffered.data() + scanned_, '\n', end - scanned_);
        if (found == nullptr) {
            // lineStart_ stays behind on purpose. If one read ends between the CR and LF of the
            // final empty line, the next call still measures the line from its CR and finds it
            // empty.
            scanned_ = end;
            break;
        }
        const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - buffered.data());
        std::size_t lineLength = lf - lineStart_;
        // The length test ensures that the byte before the LF belongs to this line and not to the
        // previous one, and that it exists at all.
        if (lineLength > 0 && buffered[lf - 1] == '\r') --lineLength;
        scanned_ = lineStart_ = lf + 1;
        if (lineLength != 0) {
            requestLineSeen_ = true;
        } else if (requestLineSeen_) {
            // The size counts from the start of the buffer, so it includes any skipped empty lines
            // and the closing empty line.
            headSize_ = scanned_;
            return Status::complete;
        }  // else an empty line before the request line, skipped (RFC 9112 §2.2)
    }
    // Reaching the limit without the closing empty line is final, even when the buffer holds
    // exactly limit_ bytes.
    return end == limit_ ? Status::tooLarge : Status::incomplete;
}

HeadError parseHead(std::string_view head, Request& out) {
    // Clears what an earlier parse left behind. After an error `out` may be partly filled, so its
    // fields count only when none is returned.
    out = Request{};
    std::string_view rest = head;
    std::string_view line;
    // Skips leading empty lines just as HeadScanner::scan does, so a head it accepted starts
    // parsing at the same request line.
    do {
        if (!nextLine(rest, line)) return HeadError::badRequest;
    } while (line.empty());
    if (const HeadError error = parseRequestLine(line, out); error != HeadError::none) {
        return error;
    }

    FieldFacts facts;
    for (;;) {
        // The closing empty line must be part of `head`; running out of lines before it is a
        // badRequest. Bytes after it are not read.
        if (!nextLine(rest, line)) return HeadError::badRequest;
        if (line.empty()) break;
        if (const HeadError error = parseFieldLine(line, facts, out); error != HeadError::none) {
            return error;
        }
    }
    return judgeFields(facts, out);
}

}  // namespace http::oracle
