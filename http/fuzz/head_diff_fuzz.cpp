// Runs the server's head parser and the parser it replaced (kept in the tests as an oracle) over
// the same bytes, and aborts where they differ: on where the head ends, on its error, or on the
// request, each view at the same place. The parser is also fed the input in two pieces, split
// where the first byte says (it stays part of the input), and its request must then be the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "http/protocol/head_parser.h"
#include "http/protocol/path.h"
#include "http/protocol/request.h"
#include "http/test/support/head_oracle.h"

namespace {

void check(bool condition, const char* rule) {
    if (condition) return;
    std::fprintf(stderr, "parsers differ: %s\n", rule);
    std::abort();
}

bool sameView(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || a.data() == b.data());
}

void compare(const http::Request& got, const http::Request& old) {
    check(sameView(got.method, old.method), "method");
    check(sameView(got.target, old.target), "target");
    check(sameView(got.path, old.path), "path");
    check(sameView(got.rawQuery, old.rawQuery), "raw query");
    check(got.versionMinor == old.versionMinor && got.http2Preface == old.http2Preface, "version");
    check(got.hasCloseToken == old.hasCloseToken && got.hasKeepAliveToken == old.hasKeepAliveToken,
          "Connection tokens");
    check(got.body == old.body && got.contentLength == old.contentLength, "body framing");
    check(got.expectsContinue == old.expectsContinue &&
              got.unsupportedExpect == old.unsupportedExpect,
          "Expect");
    check(got.closeAfterResponse == old.closeAfterResponse, "close after the response");
    // What the new parser adds follows from the fields both have.
    const http::Method kind = got.method == "GET"       ? http::Method::get
                              : got.method == "HEAD"    ? http::Method::head
                              : got.method == "OPTIONS" ? http::Method::options
                              : got.method == "CONNECT" ? http::Method::connect
                                                        : http::Method::other;
    check(got.methodKind == kind, "method kind");
    check(got.pathEscaped == (got.path.find('%') != std::string_view::npos), "escape noted");
    check(got.querySemicolon == (got.rawQuery.find(';') != std::string_view::npos),
          "semicolon noted");
    const bool routedAsIs =
        got.target == "*" || (kind == http::Method::connect && got.path.empty());
    check(routedAsIs || got.pathMayBeUnclean || http::isCleanPath(got.path), "clean path noted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    http::oracle::HeadScanner scanner;
    const auto oracleStatus = scanner.scan(input);
    http::HeadParser parser;
    const http::HeadParser::Status status = parser.parse(input);
    check(static_cast<int>(status) == static_cast<int>(oracleStatus), "status");

    const std::size_t split = (size + 1) * data[0] / 256;
    http::HeadParser inPieces;
    inPieces.parse(input.substr(0, split));
    check(inPieces.parse(input) == status, "status when split");
    if (status != http::HeadParser::Status::complete) return 0;

    check(parser.headSize() == scanner.headSize(), "head size");
    http::Request old;
    const http::HeadError oldError =
        http::oracle::parseHead(input.substr(0, scanner.headSize()), old);
    check(parser.error() == oldError, "error");
    check(inPieces.headSize() == parser.headSize() && inPieces.error() == oldError,
          "error when split");
    if (oldError != http::HeadError::none) return 0;
    compare(parser.request(), old);
    compare(inPieces.request(), old);
    return 0;
}
