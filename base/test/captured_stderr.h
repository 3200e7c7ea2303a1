#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace base::testing {

// Captures standard error in a temporary file for the lifetime of the object.
class CapturedStderr {
  public:
    CapturedStderr() {
        char path[] = "/tmp/captured-stderr-XXXXXX";
        fd_ = ::mkstemp(path);
        path_ = path;
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    ~CapturedStderr() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // All written so far.
    std::string text() const {
        std::ifstream file(path_);
        std::stringstream all;
        all << file.rdbuf();
        return all.str();
    }

  private:
    int fd_;
    int saved_;
    std::string path_;
};

}  // namespace base::testing
