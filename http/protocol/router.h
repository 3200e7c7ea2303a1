#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/chars.h"
#include "http/protocol/limits.h"
#include "http/protocol/request.h"
#include "http/protocol/response_writer.h"

namespace http {

using Handler = void (*)(ResponseWriter& w, const Request& r);
using LineSink = void (*)(std::string_view text);

// The route table: a pattern ending in "/" matches its whole subtree, any other pattern only
// itself. Besides the handlers it gives the built-in answers: "*" targets, the clean-up redirect
// and not found. Filled before serving starts and only read afterwards, so serving needs no lock.
class Router {
  public:
    // Diagnostics (the query-semicolon warning) go to `warn`.
    explicit Router(LineSink warn);
    // The table points into itself.
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Registers `handler` for `pattern`, which begins with "/". Registering a pattern again
    // replaces its handler.
    void handle(std::string_view pattern, Handler handler);
    // How much of the request's body must be read before it is answered: 0 for every request
    // but OPTIONS "*" with a body, whose built-in answer reads up to limits.optionsBodyBytes.
    std::uint64_t bodyToReadFirst(const Request& r, const Limits& limits) const {
        return r.body != BodyKind::none && isOptionsStar(r) ? limits.optionsBodyBytes : 0;
    }
    // Answers a request that needs none of its body read first through `w`.
    void serve(ResponseWriter& w, const Request& r) const {
        // The usual path has no escapes and is clean already, as the parser saw: it is routed as
        // it stands.
        if (!r.pathEscaped && !r.pathMayBeUnclean && r.target != "*") {
            if (const Handler handler = find(r.path)) {
                handler(w, r);
            } else {
                notFound(w);
            }
        } else {
            respondOther(w, r);
        }
        if (r.querySemicolon) warnSemicolon();
    }
    // Answers a request whose body was read first, once that read is over; `bodyLeftOver`: the
    // body is longer than what was read.
    void serveAfterBody(ResponseWriter& w, bool bodyLeftOver) const;

  private:
    static bool isOptionsStar(const Request& r) {
        return r.methodKind == Method::options && r.target == "*";
    }

    struct Route {
        std::string pattern;
        Handler handler;
    };

    // Answers a request whose path needs decoding or cleaning, or whose target is "*".
    void respondOther(ResponseWriter& w, const Request& r) const;
    void dispatch(ResponseWriter& w, const Request& r, std::string_view path) const;
    // The handler for a decoded path, or nullptr.
    Handler find(std::string_view path) const {
        // Only a pattern of the path's own length can equal it.
        if (path.size() + 1 < firstOfLength_.size()) {
            const Route* const end = firstOfLength_[path.size() + 1];
            for (const Route* route = firstOfLength_[path.size()]; route != end; ++route) {
                if (bytesEqual(route->pattern, path)) return route->handler;
            }
        }
        return findSubtree(path);
    }
    Handler findSubtree(std::string_view path) const;
    static void notFound(ResponseWriter& w);
    void warnSemicolon() const;

    std::vector<Route> patterns_;  // every pattern, by length and then in byte order
    // [firstOfLength_[n], firstOfLength_[n + 1]) are the patterns of length n, up to the longest;
    // set again whenever a pattern is added.
    std::vector<const Route*> firstOfLength_;
    std::vector<Route> subtrees_;  // the subtree patterns, longest first
    LineSink warn_;
};

}  // namespace http
