#pragma once

#include <cstring>
#include <memory>
#include <string_view>

namespace http::testing {

// The bytes placed at the very end of a heap block of their exact size, so that ASan reports any
// read past the input.
class ExactBuffer {
  public:
    explicit ExactBuffer(std::string_view bytes)
        : data_(std::make_unique<char[]>(bytes.size())), size_(bytes.size()) {
        if (size_ != 0) std::memcpy(data_.get(), bytes.data(), size_);
    }
    std::string_view view() const { return {data_.get(), size_}; }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
};

}  // namespace http::testing
