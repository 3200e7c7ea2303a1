#pragma once

#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

using Handler = void (*)(ResponseWriter& w, const Request& r);

// The route table: a pattern ending in "/" matches its whole subtree, any other pattern only
// itself. Besides the handlers it gives the built-in answers: "*" targets, the clean-up redirect
// and not found.
class Router {
public:
    void handle(std::string_view pattern, Handler handler);
    // Answers one request through `w` (everything except OPTIONS "*", which the connection serves
    // itself because it reads the body).
    void serve(ResponseWriter& w, const Request& r) const;
};

// The process-wide router that the server uses when it is given none.
Router& defaultRouter();
inline void handleFunc(std::string_view pattern, Handler handler) {
    defaultRouter().handle(pattern, handler);
}

}  // namespace http
