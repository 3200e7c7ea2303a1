/*
 * Finds the handler for a request's path and gives the answers that need none: a redirect to the
 * clean path, 404, and the replies to a "*" target. handle() keeps two tables in step, patterns_
 * sorted by length and subtrees_ for patterns ending in "/". respondOther() settles "*" first,
 * then decodes the path, redirects if it is not clean, and otherwise passes it to dispatch().
 */
#include "http/protocol/router.h"

#include <algorithm>

#include "http/protocol/chars.h"
#include "http/protocol/path.h"

namespace http {

namespace {

constexpr std::string_view kSemicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the "
    "query may be stripped when parsed; see https://url.spec.whatwg.org/#urlencoded-parsing";

// Per-thread buffers for one request's path forms, reused so that routing allocates nothing once
// warmed up.
struct Scratch {
    std::string decoded;
    std::string cleaned;
    std::string location;
    std::string body;
};

// Bytes of 0x80 and above as "%" and two lower-case hexadecimal digits; the rest as they are.
void appendHighEscaped(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        // Where char is signed, byte 0xC3 would be negative and pass as below 0x80; as unsigned it
        // is 195 and becomes "%c3".
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 15]};
            out.append(escape, 3);
        }
    }
}

// The text lands inside a double-quoted href, where a bare quotation mark would end the attribute.
void appendHtmlEscaped(std::string_view text, std::string& out) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            case '"':
                out.append("&#34;");
                break;
            case '\'':
                out.append("&#39;");
                break;
            default:
                out.push_back(c);
                break;
        }
    }
}

// Expects the caller to have filled s.cleaned. "/a//b" with the query "x=1" gives the Location
// "/a/b?x=1". A "?" that was decoded from "%3F" is escaped again, so it stays part of the path.
void redirect(ResponseWriter& w, const Request& r, Scratch& s) {
    s.location.clear();
    appendPathEscaped(s.cleaned, s.location);
    const bool get = r.methodKind == Method::get;
    // Built before the query joins s.location, or the link would hold the query twice.
    if (get) {
        // The link shows the query as received; only the header needs its high bytes escaped.
        s.body.assign("<a href=\"");
        appendHtmlEscaped(s.location, s.body);
        if (!r.rawQuery.empty()) {
            s.body.push_back('?');
            appendHtmlEscaped(r.rawQuery, s.body);
        }
        s.body.append("\">Moved Permanently</a>.\n\n");
    }
    if (!r.rawQuery.empty()) {
        s.location.push_back('?');
        appendHighEscaped(r.rawQuery, s.location);
    }
    w.header().set("Location", s.location);
    // HEAD gets the Content-Type that GET has, but no body; other methods get neither.
    if (get || r.methodKind == Method::head)
        w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(301);
    if (get) w.write(s.body);
}

// OPTIONS "*": an empty 200. A body longer than the part read first closes the connection.
void optionsAnswer(ResponseWriter& w, bool bodyLeftOver) {
    // No status is written here, so the writer's finish() supplies the 200; with the length set,
    // it adds none of its own.
    w.header().set("Content-Length", "0");
    if (bodyLeftOver) w.header().set("Connection", "close");
}

// The order of the pattern table: by length, then byte by byte, so that a lookup compares the
// bytes of patterns of the path's length only.
bool shorterOrBefore(std::string_view a, std::string_view b) {
    // Puts "/b" before "/aa", which plain byte order would not.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

void Router::notFound(ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(404);
    w.write("404 page not found\n");
}

Router::Router(LineSink warn) : warn_(warn) {}

void Router::handle(std::string_view pattern, Handler handler) {
    const auto at = std::lower_bound(
        patterns_.begin(), patterns_.end(), pattern,
        [](const Route& route, std::string_view p) { return shorterOrBefore(route.pattern, p); });
    // Registering a pattern again only swaps its handler, in both tables, as subtrees_ holds
    // copies. No entry moves, so firstOfLength_ still holds.
    if (at != patterns_.end() && at->pattern == pattern) {
        at->handler = handler;
        for (Route& route : subtrees_) {
            if (route.pattern == pattern) route.handler = handler;
        }
        return;
    }
    // Inserting can move the entries in memory, so the pointers in firstOfLength_ are all made
    // anew below.
    patterns_.insert(at, Route{std::string(pattern), handler});
    // Where each length's patterns begin.
    firstOfLength_.assign(patterns_.back().pattern.size() + 2, nullptr);
    // Patterns of length n lie from entry n up to entry n + 1, hence the size of longest + 2. For
    // "/", "/a", "/b", "/abc" the six entries point at indexes 0, 0, 1, 3, 3, 4; length 3 is an
    // empty range.
    for (std::size_t length = 0, i = 0; length < firstOfLength_.size(); ++length) {
        while (i < patterns_.size() && patterns_[i].pattern.size() < length) ++i;
        firstOfLength_[length] = patterns_.data() + i;
    }
    if (pattern.ends_with('/')) {
        // Inserting before the first shorter pattern keeps subtrees_ longest first, as
        // findSubtree() needs.
        const auto longer = std::find_if(subtrees_.begin(), subtrees_.end(), [&](const Route& r) {
            return r.pattern.size() < pattern.size();
        });
        subtrees_.insert(longer, Route{std::string(pattern), handler});
    }
}

// The first hit is the longest match: with "/a/" and "/" registered, "/a/b" goes to "/a/", while
// "/a" falls to "/".
Handler Router::findSubtree(std::string_view path) const {
    for (const Route& route : subtrees_) {
        if (path.starts_with(route.pattern)) return route.handler;
    }
    return nullptr;
}

void Router::dispatch(ResponseWriter& w, const Request& r, std::string_view path) const {
    if (const Handler handler = find(path)) {
        handler(w, r);
    } else {
        notFound(w);
    }
}

void Router::respondOther(ResponseWriter& w, const Request& r) const {
    if (isOptionsStar(r)) {
        optionsAnswer(w, false);
        return;
    }
    if (r.target == "*") {
        if (r.atLeastHttp11()) w.header().set("Connection", "close");
        w.writeHeader(400);
        return;
    }
    thread_local Scratch scratch;
    std::string_view decoded = r.path;
    // Decoding comes before the test for a clean path, so "/a/%2e%2e/b" is seen as "/a/../b" and
    // redirected to "/b".
    if (r.pathEscaped) {
        percentDecode(r.path, scratch.decoded);
        decoded = scratch.decoded;
    }
    // CONNECT is never redirected; its path is looked up as it stands.
    if (r.methodKind != Method::connect && !isCleanPath(decoded)) {
        cleanPath(decoded, scratch.cleaned);
        redirect(w, r, scratch);
        return;
    }
    dispatch(w, r, decoded);
}

void Router::serveAfterBody(ResponseWriter& w, bool bodyLeftOver) const {
    optionsAnswer(w, bodyLeftOver);
}

void Router::warnSemicolon() const {
    warn_(kSemicolonWarning);
}

}  // namespace http
