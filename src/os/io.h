// Whole-buffer reads and writes over the OS seam, for the files the system writes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "os/os.h"
#include "os/unique_fd.h"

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

// Reads up to count bytes at offset, going on after short reads: the bytes read, fewer
// than count only at an error or the end of the file.
inline size_t pread_up_to(int fd, void* dest, size_t count, uint64_t offset) {
    auto* bytes = static_cast<uint8_t*>(dest);
    size_t done = 0;
    while (done < count) {
        const uint64_t at = offset + done;
        if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) break;
        const ssize_t n = os::pread(fd, bytes + done, count - done, static_cast<off_t>(at));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Reads count bytes at offset; false at an error or the end of the file.
inline bool pread_all(int fd, void* dest, size_t count, uint64_t offset) {
    return pread_up_to(fd, dest, count, offset) == count;
}

// Reads up to size bytes from the start of a file: the bytes read, or -1 when it does not open.
inline ssize_t read_file_up_to(const char* path, void* dest, size_t size) {
    UniqueFd file(os::open(path, O_RDONLY));
    if (!file.valid()) return -1;
    return static_cast<ssize_t>(pread_up_to(file.get(), dest, size, 0));
}

inline bool exists(const char* path) {
    struct stat st;
    return os::stat(path, &st) == 0;
}

// A regular file, or a link to one: devices, pipes and folders are not files to read an image from.
inline bool is_regular_file(const char* path) {
    struct stat st;
    return os::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// What a file is replaced through: a temporary beside it, which a power cut may leave behind.
constexpr char kTemporarySuffix[] = ".new";
inline std::string temporary_of(const char* path) { return std::string(path) + kTemporarySuffix; }

// Bytes free for new data in the folder that holds path; 0 when that cannot be told.
inline uint64_t free_space_beside(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const std::string folder = slash == path ? "/" : slash ? std::string(path, slash) : ".";
    struct statvfs st;
    return os::statvfs(folder.c_str(), &st) == 0 ? uint64_t{st.f_bavail} * st.f_frsize : 0;
}

enum class Replaced { done, not_opened, not_written, refused };

// Writes a file whole or not at all: write_content(fd) writes the size bytes of the new content
// into a temporary beside the file, which is synced and renamed over the file once complete. On
// a failure the temporary is removed and the file stays as it was. Where the temporary does not
// fit (ENOSPC), the file is rewritten in place, as it would have been without the temporary, only
// when may_write_in_place() agrees and the new content fits in the old file's room and the free
// space; otherwise the file is left as it was (refused, errno ENOSPC). write_content is true
// when it wrote everything, leaving errno set otherwise; errno tells the caller why a replacement
// failed.
template <typename MayWriteInPlace, typename Write>
Replaced replace_file(const char* path, mode_t mode, uint64_t size, MayWriteInPlace may_write_in_place,
                      Write write_content) {
    const std::string temporary = temporary_of(path);
    int error = 0;
    bool opened = false;
    {
        UniqueFd file(os::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
        opened = file.valid();
        if (opened && write_content(file.get()) && os::fsync(file.get()) == 0) {
            file.reset();
            if (os::rename(temporary.c_str(), path) == 0) return Replaced::done;
        }
        error = errno;
    }
    os::unlink(temporary.c_str());
    if (error == ENOSPC) {
        struct stat st;
        const uint64_t old_size = os::stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        const uint64_t room = old_size + free_space_beside(path);
        if (room < size) {
            os::printf("WARNING: Not enough space for %s (%llu bytes, room for %llu). Left as it was\n", path,
                       static_cast<unsigned long long>(size), static_cast<unsigned long long>(room));
            errno = ENOSPC;
            return Replaced::refused;
        }
        // It says why when it refuses.
        const bool allowed = may_write_in_place();
        errno = ENOSPC;
        if (!allowed) return Replaced::refused;
        os::printf("WARNING: Not enough space for a new copy of %s. Writing it in place\n", path);
        UniqueFd file(os::open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
        if (!file.valid()) return Replaced::not_opened;
        if (write_content(file.get())) return Replaced::done;
        error = errno;
        opened = true;
    }
    errno = error;
    return opened ? Replaced::not_written : Replaced::not_opened;
}

}  // namespace os
