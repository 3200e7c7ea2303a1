// The bodies the program's handlers write, by route and method: what the wire tests expect, and
// what the in-process session tests' stand-in handlers write.

#pragma once

#include <string_view>

namespace testing_support {

inline constexpr std::string_view kApiGet = R"({"message": "GET method requested"})";
inline constexpr std::string_view kApiPost = R"({"message": "POST method requested"})";
inline constexpr std::string_view kApiOther = R"({"message": "Can't find method requested"})";
inline constexpr std::string_view kTodoGet = R"({"message": "GET method for todo requested"})";
inline constexpr std::string_view kTodoPost = R"({"message": "POST method for todo requested"})";
inline constexpr std::string_view kTodoOther = R"({"message": "Can't find todo method requested"})";

}  // namespace testing_support
