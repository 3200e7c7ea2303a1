#pragma once

#include <string>
#include <string_view>

namespace http {

// Replaces `out` with `path` percent-decoded. A "%" not followed by two hexadecimal digits is
// kept as it is.
void percentDecode(std::string_view path, std::string& out);

// Replaces `out` with the rooted, lexically clean form of `path`: one slash for each run of
// slashes, no "." elements, each ".." removed with the element before it (at the root it just
// goes), and the trailing slash kept when there was one. The result is never empty.
void cleanPath(std::string_view path, std::string& out);
// Whether cleanPath() would give `path` back as it is; cheaper than comparing with its result.
bool isCleanPath(std::string_view path);

// Appends `path` with every byte that is not a letter, a digit or one of - . _ ~ $ & + , / : ; = @
// written as "%" and two upper-case hexadecimal digits.
void appendPathEscaped(std::string_view path, std::string& out);

}  // namespace http
