#include "http/protocol/head_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "http/protocol/chars.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace http {

namespace {

// The reader below looks only at whole lines, those that end in a LF it knows to be there: every
// scanning loop stops at a LF, so none needs a bounds check. How far the lines are whole is
// found by searching backwards from the end of a window for the last LF in it; most heads end
// within the first window, and most buffers with a LF.
class WholeLines {
  public:
    WholeLines(const char* begin, const char* end) : whole_(begin), searched_(begin), end_(end) {}

    // Whether the line starting at `p` is whole; `p` is at most one past the last LF found.
    bool at(const char* p) {
        while (p == whole_) {
            if (searched_ == end_) return false;
            if (searched_ == whole_ && end_[-1] == '\n') {
                // A read that ends with a line, as most do, needs no search at all.
                whole_ = searched_ = end_;
                return true;
            }
            const char* from = searched_;
            const auto room = static_cast<std::size_t>(end_ - searched_);
            searched_ += std::min(room, window_);
            window_ *= 2;  // linear in all, however long the lines
            if (const char* lf = lastLineFeed(from, searched_)) whole_ = lf + 1;
        }
        return true;
    }
    // The bytes before it may be read.
    const char* end() const { return whole_; }

  private:
    static constexpr std::size_t kFirstWindow = 4096;

    static const char* lastLineFeed(const char* from, const char* to) {
#if defined(__GLIBC__)
        return static_cast<const char*>(::memrchr(from, '\n', static_cast<std::size_t>(to - from)));
#else
        while (to != from) {
            if (*--to == '\n') return to;
        }
        return nullptr;
#endif
    }

    const char* whole_;     // one past the last LF found
    const char* searched_;  // the bytes before it have been searched
    const char* end_;
    std::size_t window_ = kFirstWindow;
};

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool allOfClass(std::string_view s, ByteClass byteClass) {
    return std::all_of(s.begin(), s.end(), [byteClass](char c) { return hasClass(c, byteClass); });
}

// Line ends: LF, or CR LF. `p` is in a whole line, so a CR is followed by a byte.
bool isLineEnd(const char* p) {
    return *p == '\n' || (*p == '\r' && p[1] == '\n');
}

// The first SP or LF at or after `p`.
const char* spaceOrLineFeed(const char* p) {
    while (*p != ' ' && *p != '\n') ++p;
    return p;
}

#if defined(__SSE2__)
// Which of sixteen bytes are host bytes, a bit each: visible ASCII but for the thirteen that no
// host holds.
inline unsigned hostBytesOf(__m128i bytes) {
    const auto is = [](__m128i v, int byte) {
        return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(byte)));
    };
    const auto masked = [bytes](int bits) {
        return _mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(bits)));
    };
    // 0x21 to 0x7E: the offset from 0x21, unsigned, is at most 0x5D.
    const __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8(0x21));
    const __m128i visible = _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(0x5D)), offset);
    // '"' '#', '>' '?' and '|' '}' differ in bit 0; '\' '^' in bit 1; '@' '`' in bit 5.
    const __m128i pairs = masked(~1);
    __m128i excluded = _mm_or_si128(_mm_or_si128(is(pairs, '"'), is(pairs, '>')), is(pairs, '|'));
    excluded = _mm_or_si128(excluded, _mm_or_si128(is(masked(~2), '\\'), is(masked(~0x20), '@')));
    excluded = _mm_or_si128(
        excluded, _mm_or_si128(_mm_or_si128(is(bytes, '/'), is(bytes, '<')), is(bytes, '{')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(excluded, visible)));
}

// Which of sixteen bytes are letters, digits, '-', '.' or ':', of which nearly every Host value
// is made: fewer tests than hostBytesOf().
inline unsigned plainHostBytesOf(__m128i bytes) {
    const auto within = [](__m128i v, char from, int count) {
        const __m128i offset = _mm_sub_epi8(v, _mm_set1_epi8(from));
        return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(static_cast<char>(count - 1))),
                              offset);
    };
    // Setting bit 5 folds a letter to lower case, and no other byte onto one.
    const __m128i letter = within(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), 'a', 26);
    // '-', '.', '/', the digits and ':' stand side by side; '/' is no host byte.
    const __m128i slash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('/'));
    const __m128i digitOrMark = _mm_andnot_si128(slash, within(bytes, '-', ':' - '-' + 1));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, digitOrMark)));
}
#endif

// The first byte at or after `p` that is not a host byte, within a whole line; the bytes before
// `readable` may be read. Where the vector instructions every x86-64 has are there, sixteen bytes
// are tested at a time, first for the plain bytes of a name or address and its port: the first
// byte that is none of them mostly ends the value, and only where it is a host byte all the same
// are the sixteen tested in full.
inline const char* skipHostBytes(const char* p, const char* readable) {
#if defined(__SSE2__)
    while (readable - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        unsigned host = plainHostBytesOf(bytes);
        if (host != 0xFFFF && hasClass(p[__builtin_ctz(~host)], kHostByte)) {
            host = hostBytesOf(bytes);
        }
        if (host != 0xFFFF) return p + __builtin_ctz(~host);
        p += 16;
    }
#else
    (void)readable;
#endif
    return skipClass<kHostByte>(p);
}

// Scans a path from `p` up to the first byte that does not go on with it: the '?' of a query, or
// a byte no target holds. Notes on the way what routing needs to know, and whether each '%'
// starts an escape of two hexadecimal digits.
inline const char* scanPath(const char* p, Request& out, bool& escapesValid) {
    // A path is made of short segments, each mostly a run of path bytes after a '/': the run is
    // skipped here byte by byte, which costs less than a call of the unrolled scan, and the
    // registers it would take from the request line's reader.
    for (;;) {
        if (*p == '/') {
            // The line's LF is still ahead, so there is a next byte to look at.
            if (p[1] == '/' || p[1] == '.') out.pathMayBeUnclean = true;
            ++p;
        } else if (hasClass(*p, kPathByte)) {
            do ++p;
            while (hasClass(*p, kPathByte));
        } else if (*p == '%') {
            out.pathEscaped = true;
            if (hexValue(p[1]) < 0 || hexValue(p[2]) < 0) escapesValid = false;
            ++p;
        } else {
            return p;
        }
    }
}

// Scans a query from `p` up to the first byte no target holds, noting any ';'.
const char* scanQuery(const char* p, Request& out) {
    for (;;) {
        p = skipClass<kQueryByte>(p);
        if (*p != ';') return p;
        out.querySemicolon = true;
        ++p;
    }
}

// authority-form, RFC 9112 §3.2.3: uri-host ":" port.
bool isAuthorityForm(std::string_view target) {
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) return false;
    const std::string_view port = target.substr(colon + 1);
    return allOfClass(target, kHostByte) &&
           std::all_of(port.begin(), port.end(), [](char c) { return isDigit(c); });
}

// For absolute-form, scheme "://" authority path-abempty ["?" query]: where the part after the
// authority begins. nullptr when `target` is not of that form.
const char* afterAuthority(std::string_view target) {
    if (!isAlpha(target.front())) return nullptr;
    const std::size_t colon = target.find(':');
    if (colon == std::string_view::npos) return nullptr;
    const std::string_view scheme = target.substr(0, colon);
    const bool schemeOk = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
    if (!schemeOk || target.substr(colon + 1, 2) != "//") return nullptr;
    const std::string_view rest = target.substr(colon + 3);
    return rest.data() + std::min(rest.find_first_of("/?"), rest.size());
}

template <typename Word>
Word load(const char* p) {
    Word word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Whether `bytes` are `literal`; with the size known here, compared inline.
template <std::size_t N>
bool sameBytes(std::string_view bytes, const char (&literal)[N]) {
    return bytes.size() == N - 1 && std::memcmp(bytes.data(), literal, N - 1) == 0;
}

Method methodKindOf(std::string_view method) {
    switch (method.size()) {
        case 3:
            return method[0] == 'G' && method[1] == 'E' && method[2] == 'T' ? Method::get
                                                                            : Method::other;
        case 4:
            return sameBytes(method, "HEAD") ? Method::head : Method::other;
        case 7:
            if (sameBytes(method, "OPTIONS")) return Method::options;
            return sameBytes(method, "CONNECT") ? Method::connect : Method::other;
        default:
            return Method::other;
    }
}

// The target of a request line that is not in origin form ("*", authority or absolute form),
// whose bytes are valid: its path and query.
bool readOtherTarget(std::string_view target, Request& out) {
    if (target == "*") {
        out.path = target;
        return true;
    }
    if (out.methodKind == Method::connect) return isAuthorityForm(target);  // no path
    const char* path = afterAuthority(target);
    if (path == nullptr) return false;
    bool escapesValid = true;
    const char* pathEnd = scanPath(path, out, escapesValid);
    out.path = {path, static_cast<std::size_t>(pathEnd - path)};
    if (out.path.empty()) out.pathMayBeUnclean = true;  // routed as "/"
    if (*pathEnd == '?') {
        const char* queryEnd = scanQuery(pathEnd + 1, out);
        out.rawQuery = {pathEnd + 1, static_cast<std::size_t>(queryEnd - pathEnd - 1)};
    }
    return escapesValid;
}

// Reads the request line at `at`, a whole line, and on success moves `at` to the next line;
// the bytes before `readable` may be read. The errors come in this order: the line's shape (three
// parts split by single spaces) and the version's syntax, then a version other than 1.x, then the
// method and the target.
HeadError readRequestLine(const char*& at, const char* readable, Request& out) {
    const char* p = at;
    const char* const method = p;
    // The method of most requests is recognised by one word; any other is scanned.
    const bool get = readable - p > 4 && load<std::uint32_t>(p) == load<std::uint32_t>("GET ");
    // A byte that the method or the target must not hold, or an escape that is none, is the
    // error once the version is found good: noted as it is seen, told after.
    bool bytesValid = true;
    if (get) {
        p += 3;
    } else {
        p = skipClass<kTokenByte>(p);
        if (*p != ' ') {
            bytesValid = false;
            p = spaceOrLineFeed(p);
        }
        if (*p != ' ' || p == method) return HeadError::badRequest;
    }
    out.method = {method, static_cast<std::size_t>(p - method)};

    const char* const target = ++p;
    const char* query = nullptr;
    if (*p == '/') {
        p = scanPath(p, out, bytesValid);
        if (*p == '?') {
            query = p + 1;
            p = scanQuery(query, out);
        }
    } else {
        p = skipClass<kTargetByte>(p);
        if (p == target && *p == ' ') return HeadError::badRequest;  // no target
    }
    if (*p != ' ') {
        bytesValid = false;
        p = spaceOrLineFeed(p);
        if (*p != ' ') return HeadError::badRequest;
    }
    out.target = {target, static_cast<std::size_t>(p - target)};

    const char* const v = p + 1;
    if (readable - v >= 10 && load<std::uint16_t>(v + 8) == load<std::uint16_t>("\r\n") &&
        (load<std::uint64_t>(v) == load<std::uint64_t>("HTTP/1.1") ||
         load<std::uint64_t>(v) == load<std::uint64_t>("HTTP/1.0"))) {
        // The version almost every request line ends with, compared a word at a time.
        out.versionMinor = v[7] - '0';
        p = v + 9;
    } else {
        // "HTTP/" DIGIT "." DIGIT and the line end. Each byte is looked at only if those before
        // it were not the LF, so nothing past the line is read.
        if (!(v[0] == 'H' && v[1] == 'T' && v[2] == 'T' && v[3] == 'P' && v[4] == '/' &&
              isDigit(v[5]) && v[6] == '.' && isDigit(v[7]))) {
            return HeadError::badRequest;
        }
        p = v + 8;
        if (*p == '\r') ++p;
        if (*p != '\n') return HeadError::badRequest;
        if (v[5] != '1') {
            if (!sameBytes(out.method, "PRI") || !sameBytes(out.target, "*") || v[5] != '2' ||
                v[7] != '0') {
                return HeadError::unsupportedVersion;
            }
            out.http2Preface = true;
        }
        out.versionMinor = v[7] - '0';
    }

    if (!bytesValid) return HeadError::badRequest;
    out.methodKind = get ? Method::get : methodKindOf(out.method);
    if (*target == '/') {
        const char* pathEnd = query != nullptr ? query - 1 : out.target.data() + out.target.size();
        out.path = {target, static_cast<std::size_t>(pathEnd - target)};
        if (query != nullptr) {
            out.rawQuery = {query, static_cast<std::size_t>(v - 1 - query)};
        }
    } else if (!readOtherTarget(out.target, out)) {
        return HeadError::badRequest;
    }
    at = p + 1;
    return HeadError::none;
}

// What the field lines say about framing and the connection, gathered before it is judged.
struct FieldFacts {
    bool framingOrExpect = false;  // a Transfer-Encoding, Content-Length or Expect line
    int transferEncodings = 0;
    bool transferEncodingChunked = false;  // of the last Transfer-Encoding line
    bool hasContentLength = false;
    bool badContentLength = false;
    std::uint64_t contentLength = 0;
    int hosts = 0;
    bool hostValid = true;  // of the last Host line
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
        if (value > (kMax - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// The fields the server reads, told apart by the length of the name first.
enum class FieldName : std::uint8_t {
    other,
    host,
    expect,
    connection,
    contentLength,
    transferEncoding
};

// Whether the token at `p` equals `lower`, a lower-case name of letters and '-' of its size, in
// any letter case: a word at a time, the last word overlapping the one before it. Setting bit 5
// of each byte folds a letter to lower case and maps no other token byte onto a letter or '-'.
template <std::size_t N>
bool foldedEquals(const char* p, const char (&lower)[N]) {
    constexpr std::size_t size = N - 1;
    if constexpr (size < 8) {
        static_assert(size >= 4);
        constexpr auto kFold = std::uint32_t{0x20202020};
        return (load<std::uint32_t>(p) | kFold) == load<std::uint32_t>(lower) &&
               (load<std::uint32_t>(p + size - 4) | kFold) == load<std::uint32_t>(lower + size - 4);
    } else {
        constexpr auto kFold = std::uint64_t{0x2020202020202020};
        for (std::size_t i = 0; i + 8 < size; i += 8) {
            if ((load<std::uint64_t>(p + i) | kFold) != load<std::uint64_t>(lower + i))
                return false;
        }
        return (load<std::uint64_t>(p + size - 8) | kFold) == load<std::uint64_t>(lower + size - 8);
    }
}

FieldName fieldNameOf(const char* name, std::size_t size) {
    switch (size) {
        case 4:
            return foldedEquals(name, "host") ? FieldName::host : FieldName::other;
        case 6:
            return foldedEquals(name, "expect") ? FieldName::expect : FieldName::other;
        case 10:
            return foldedEquals(name, "connection") ? FieldName::connection : FieldName::other;
        case 14:
            return foldedEquals(name, "content-length") ? FieldName::contentLength
                                                        : FieldName::other;
        case 17:
            return foldedEquals(name, "transfer-encoding") ? FieldName::transferEncoding
                                                           : FieldName::other;
        default:
            return FieldName::other;
    }
}

void noteField(FieldName name, std::string_view value, FieldFacts& facts, Request& out) {
    switch (name) {
        case FieldName::host:
            ++facts.hosts;  // hostValid is noted while the value is read
            return;
        case FieldName::expect:
            facts.framingOrExpect = true;
            if (!value.empty()) facts.expectSeen = true;
            forEachToken(value, [&facts](std::string_view token) {
                if (equalsIgnoreCase(token, "100-continue")) facts.expectContinue = true;
            });
            return;
        case FieldName::connection:
            forEachToken(value, [&out](std::string_view token) {
                if (equalsIgnoreCase(token, "close")) out.hasCloseToken = true;
                if (equalsIgnoreCase(token, "keep-alive")) out.hasKeepAliveToken = true;
            });
            return;
        case FieldName::contentLength: {
            facts.framingOrExpect = true;
            std::uint64_t length = 0;
            if (!parseContentLength(value, length) ||
                (facts.hasContentLength && length != facts.contentLength)) {
                facts.badContentLength = true;
            }
            facts.hasContentLength = true;
            facts.contentLength = length;
            return;
        }
        case FieldName::transferEncoding:
            facts.framingOrExpect = true;
            ++facts.transferEncodings;
            facts.transferEncodingChunked = equalsIgnoreCase(value, "chunked");
            return;
        case FieldName::other:
            return;
    }
}

// Reads the field line at `at`, a whole line that is not empty, and on success moves `at` to the
// next line; the bytes before `readable` may be read.
HeadError readFieldLine(const char*& at, const char* readable, FieldFacts& facts, Request& out) {
    const char* p = at;
    FieldName known;
    if (readable - p > 4 && p[4] == ':' && foldedEquals(p, "host")) {
        // The one field nearly every request has, recognised by one word.
        known = FieldName::host;
        p += 4;
    } else {
        if (isBlank(*p)) return HeadError::badRequest;  // obs-fold, RFC 9112 §5.2
        const char* const name = p;
        p = skipClass<kTokenByte>(p);
        if (*p != ':' || p == name) {
            // No token before a colon: a line without a colon is malformed, any other names
            // badly.
            while (*p != ':' && *p != '\n') ++p;
            return *p == ':' ? HeadError::invalidHeaderName : HeadError::badRequest;
        }
        known = fieldNameOf(name, static_cast<std::size_t>(p - name));
    }
    ++p;
    // Mostly one space stands before the value.
    if (*p == ' ') ++p;
    if (hasClass(*p, kBlankByte)) p = skipClass<kBlankByte>(p);
    const char* const value = p;
    // A Host value is read as far as it holds host bytes first, which mostly is all of it.
    if (known == FieldName::host) p = skipHostBytes(p, readable);
    const char* const hostBytesEnd = p;
    // A value is mostly over where its host bytes end or, being empty, where it begins: at the CR.
    if (*p != '\r' && hasClass(*p, kValueByte)) p = skipClass<kValueByte>(p);
    const char* valueEnd = p;
    if (*p == '\r') ++p;
    if (*p != '\n') return HeadError::invalidHeaderValue;  // a control byte, a stray CR among them
    while (valueEnd != value && hasClass(valueEnd[-1], kBlankByte)) --valueEnd;
    if (known != FieldName::other) {
        if (known == FieldName::host) facts.hostValid = hostBytesEnd >= valueEnd;
        noteField(known, {value, static_cast<std::size_t>(valueEnd - value)}, facts, out);
    }
    at = p + 1;
    return HeadError::none;
}

HeadError judgeFields(const FieldFacts& facts, Request& out) {
    // The usual head, one valid Host and nothing about framing, needs nothing changed.
    if (!facts.framingOrExpect && facts.hosts == 1 && facts.hostValid && !out.http2Preface) {
        return HeadError::none;
    }
    // HTTP/1.0 has no transfer codings, so its Transfer-Encoding is ignored.
    const bool chunked = out.atLeastHttp11() && facts.transferEncodings > 0;
    if (chunked && (facts.transferEncodings > 1 || !facts.transferEncodingChunked)) {
        return HeadError::unsupportedTransferEncoding;
    }
    if (facts.badContentLength) return HeadError::badRequest;
    if (facts.hosts > 1) return HeadError::badRequest;
    if (facts.hosts == 0 && out.atLeastHttp11() && out.methodKind != Method::connect &&
        !out.http2Preface) {
        return HeadError::missingHost;
    }
    if (facts.hosts == 1 && !facts.hostValid) return HeadError::malformedHost;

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

HeadParser::Status HeadParser::parse(std::string_view buffered) {
    Request& out = request_;
    if (delimiting_) {
        const Status status = delimit(buffered);
        if (status != Status::complete) return status;
        // All of it is here now: it is read like a head that came whole, and ends where found.
        delimiting_ = false;
        buffered = buffered.substr(0, headSize_);
        out = Request{};
    }
    const std::size_t end = std::min(buffered.size(), limit_);
    const char* const begin = buffered.data();
    WholeLines whole(begin, begin + end);
    const auto incomplete = [&](const char* lineStart, bool requestLineSeen) {
        delimiting_ = true;
        requestLineSeen_ = requestLineSeen;
        lineStart_ = static_cast<std::size_t>(lineStart - begin);
        scanned_ = end;  // no LF after the line start
        return end == limit_ ? Status::tooLarge : Status::incomplete;
    };

    const char* p = begin;
    // Empty lines before the request line are skipped (RFC 9112 §2.2).
    for (;;) {
        if (!whole.at(p)) return incomplete(p, false);
        if (!isLineEnd(p)) break;
        p += *p == '\n' ? 1 : 2;
    }
    const char* line = p;
    HeadError error = readRequestLine(p, whole.end(), out);
    FieldFacts facts;
    while (error == HeadError::none) {
        line = p;
        if (!whole.at(p)) return incomplete(p, true);
        if (isLineEnd(p)) {
            headSize_ = static_cast<std::size_t>(p - begin) + (*p == '\n' ? 1 : 2);
            error_ = judgeFields(facts, out);
            return Status::complete;
        }
        error = readFieldLine(p, whole.end(), facts, out);
    }
    // The first error is the answer, once the head has ended.
    error_ = error;
    requestLineSeen_ = true;
    lineStart_ = scanned_ = static_cast<std::size_t>(line - begin);
    const Status status = delimit(buffered);
    if (status != Status::complete) delimiting_ = true;
    return status;
}

HeadParser::Status HeadParser::delimit(std::string_view buffered) {
    // Bytes past the limit are never looked at: a head must end within it.
    const std::size_t end = std::min(buffered.size(), limit_);
    while (scanned_ < end) {
        const void* found = std::memchr(buffered.data() + scanned_, '\n', end - scanned_);
        if (found == nullptr) {
            scanned_ = end;
            break;
        }
        const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - buffered.data());
        std::size_t lineLength = lf - lineStart_;
        if (lineLength > 0 && buffered[lf - 1] == '\r') --lineLength;
        scanned_ = lineStart_ = lf + 1;
        if (lineLength != 0) {
            requestLineSeen_ = true;
        } else if (requestLineSeen_) {
            headSize_ = scanned_;
            return Status::complete;
        }  // else an empty line before the request line, skipped
    }
    return end == limit_ ? Status::tooLarge : Status::incomplete;
}

std::string_view headErrorAnswer(HeadError error) {
    switch (error) {
        case HeadError::none:
            return {};
        case HeadError::tooLarge:
            return "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   "431 Request Header Fields Too Large";
        case HeadError::badRequest:
            return "HTTP/1.1 400 Bad Request\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   "400 Bad Request";
        case HeadError::unsupportedVersion:
            return "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   "505 HTTP Version Not Supported: unsupported protocol version";
        case HeadError::missingHost:
            return "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   "400 Bad Request: missing required Host header";
        case HeadError::malformedHost:
            return "HTTP/1.1 400 Bad Request: malformed Host header\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   "400 Bad Request: malformed Host header";
        case HeadError::invalidHeaderName:
            return "HTTP/1.1 400 Bad Request: invalid header name\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   "400 Bad Request: invalid header name";
        case HeadError::invalidHeaderValue:
            return "HTTP/1.1 400 Bad Request: invalid header value\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   "400 Bad Request: invalid header value";
        case HeadError::unsupportedTransferEncoding:
            return "HTTP/1.1 501 Not Implemented\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   "Unsupported transfer encoding";
    }
    return {};
}

}  // namespace http
