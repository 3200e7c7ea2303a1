#pragma once

#include <string_view>

namespace http {

// The registered reason phrase of `status`, or an empty view for a code without one (the status
// line then ends after the code and its space).
std::string_view reasonPhrase(int status);

}  // namespace http
