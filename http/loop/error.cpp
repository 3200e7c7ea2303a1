/*
 * Builds the Error for a failed system call from its name and strerror's text, keeping the errno
 * value as code.
 */
#include "http/loop/error.h"

#include <cstring>

namespace http {

std::string systemErrorText(int error) {
    std::string text = std::strerror(error);
    // Compares against ASCII only, so the locale plays no part; any other first character stays as
    // it is.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

Error systemError(const char* call, int error) {
    return Error(std::string(call) + ": " + systemErrorText(error), error);
}

}  // namespace http
