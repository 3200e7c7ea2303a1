#pragma once

#include <string_view>

#include "http/protocol/router.h"

namespace http {

// The process-wide router that the server uses when it is given none; its diagnostics go to the
// line logger.
Router& defaultRouter();
inline void handleFunc(std::string_view pattern, Handler handler) {
    defaultRouter().handle(pattern, handler);
}

}  // namespace http
