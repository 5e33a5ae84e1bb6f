// Whole-buffer reads and writes over the OS seam, for the files the system writes.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "os/os.h"

namespace os {

// Writes all count bytes, going on after short writes; false at the first error.
inline bool write_all(int fd, const void* data, size_t count) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (count > 0) {
        const ssize_t n = os::write(fd, bytes, count);
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Reads count bytes at offset, going on after short reads; false at an error or the end of the file.
inline bool pread_all(int fd, void* dest, size_t count, uint64_t offset) {
    auto* bytes = static_cast<uint8_t*>(dest);
    while (count > 0) {
        const ssize_t n = os::pread(fd, bytes, count, static_cast<off_t>(offset));
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

inline bool exists(const char* path) {
    struct stat st;
    return os::stat(path, &st) == 0;
}

}  // namespace os
