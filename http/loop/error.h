#pragma once

#include <string>
#include <utility>
#include <variant>

namespace http {

// An error as a value: the text is what the server logs, e.g.
// "listen tcp :8080: bind: address already in use".
class Error {
  public:
    explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code) {}
    const std::string& text() const { return text_; }
    // The errno value of a failed system call, or 0.
    int code() const { return code_; }

  private:
    std::string text_;
    int code_;
};

// The system's text for an errno value, with its first letter in lower case as errors read
// when they are embedded in a longer message ("bind: address already in use").
std::string systemErrorText(int error);

// "<call>: <system text>" for a failed system call, e.g. "epoll_wait: bad file descriptor".
[[nodiscard]] Error systemError(const char* call, int error);

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : value_(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(value_); }
    T& value() { return std::get<T>(value_); }
    const Error& error() const { return std::get<Error>(value_); }

  private:
    std::variant<T, Error> value_;
};

}  // namespace http
