// Owns a descriptor from os::open and closes it on every path out of its scope.
#pragma once

#include "os/os.h"

namespace os {

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) os::close(fd_);
    }

    int get() const { return fd_; }
    // Closes now, where the order of closing matters.
    void reset() {
        if (fd_ >= 0) os::close(fd_);
        fd_ = -1;
    }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

}  // namespace os
