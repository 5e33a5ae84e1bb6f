/*
 * Models NOR flash partitions on plain files for the simulator's /dev/mtd-<role> calls. Each entry
 * point looks up the partition's size and erase size from the board, checks bounds and any
 * injected fault from board settings, then works on the backing file. Reads show 0xFF past the
 * file's end. Erases set the file's existing bytes to 0xFF and add one to a per-block 4-byte
 * little-endian counter in .sim/wear-<role>. Writes AND the new data into the current contents,
 * and pass power points so a cut can land before a block or partway through a write.
 */
#include "sim/flash_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hw/mtd_abi.h"
#include "sim/power.h"
#include "sim/runtime.h"

namespace sim::flash {

namespace {

// Starts as the role with size and erase size 0, which board.partition overwrites with what the
// board knows; with size 0, pread returns 0 and a non-empty pwrite fails with ENOSPC.
PartitionSpec spec_of(const Board& board, const std::string& role) {
    PartitionSpec spec{role, 0, 0};
    board.partition(role, &spec);
    return spec;
}

// True when the configured fault for this operation lies in [offset, offset + count).
bool faulted(const Board& board, const PartitionSpec& spec, const char* op, uint64_t offset, uint64_t count) {
    uint32_t block;
    // A missing or unparsable setting means no fault. Example: erase size 4096, offset 6000, count
    // 4000 gives first 1 and last 9999/4096 = 2, so a fault set on block 1 or 2 hits.
    if (!parse_size(board.get("fault.mtd-" + spec.role + "." + op), &block) || count == 0) return false;
    uint64_t first = offset / spec.erase_size;
    uint64_t last = (offset + count - 1) / spec.erase_size;
    return block >= first && block <= last;
}

// Reads the partition as flash shows it: erased past the file's end.
bool read_flash(int fd, uint8_t* buf, size_t count, off_t offset) {
    // Filling first means that when pread reaches end of file (n == 0), the rest of the buffer
    // already reads as erased.
    std::memset(buf, 0xFF, count);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, buf + done, count - done, offset + done);
        if (n < 0) return false;
        if (n == 0) break;
        done += n;
    }
    return true;
}

bool write_all(int fd, const uint8_t* buf, size_t count, off_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd, buf + done, count - done, offset + done);
        // A zero-byte write counts as a failure, so the loop cannot spin forever.
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

std::string wear_path(const Board& board, const std::string& role) { return board.root() + "/.sim/wear-" + role; }

void count_erase(const Board& board, const std::string& role, uint32_t block) {
    // Read-modify-write of this block's counter; if the wear file cannot be opened, the erase
    // still goes ahead uncounted.
    uint32_t count = erase_count(board, role, block) + 1;
    int fd = ::open(wear_path(board, role).c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return;
    uint8_t bytes[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                        static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
    write_all(fd, bytes, 4, static_cast<off_t>(block) * 4);
    ::close(fd);
}

// A write past the file's end: the gap reads as erased, as the flash does, not as the zeros of a hole.
bool fill_erased_to(int fd, off_t offset) {
    // Example: a 100-byte file written at offset 4096 first gets 3996 bytes of 0xFF appended.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) return false;
    if (size >= offset) return true;
    const std::vector<uint8_t> ones(static_cast<size_t>(offset - size), 0xFF);
    return write_all(fd, ones.data(), ones.size(), size);
}

bool in_partition(const PartitionSpec& spec, uint64_t offset, uint64_t count) {
    // Compared this way so that offset + count cannot overflow. Example: size 65536, offset 65000,
    // count 600 fails because 600 > 536.
    return offset <= spec.size && count <= spec.size - offset;
}

}  // namespace

// Only the exact value "1" makes the open fail.
bool open_fails(const Board& board, const std::string& role) { return board.get("fault.mtd-" + role + ".open") == "1"; }

uint32_t erase_count(const Board& board, const std::string& role, uint32_t block) {
    int fd = ::open(wear_path(board, role).c_str(), O_RDONLY);
    if (fd < 0) return 0;
    uint8_t bytes[4] = {};
    ssize_t n = ::pread(fd, bytes, 4, static_cast<off_t>(block) * 4);
    ::close(fd);
    // A short read, from a missing wear file or a block never counted, gives 0. The top byte is
    // cast so the 24-bit shift stays unsigned.
    if (n != 4) return 0;
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

int ioctl(const Board& board, const std::string& role, int fd, unsigned long request, void* arg) {
    const PartitionSpec spec = spec_of(board, role);
    if (request == mtd::MEMGETINFO) {
        auto* info = static_cast<mtd::mtd_info_user*>(arg);
        *info = {};
        info->type = 3;       // MTD_NORFLASH
        info->flags = 0xC00;  // MTD_WRITEABLE | MTD_BIT_WRITEABLE
        info->size = spec.size;
        info->erasesize = spec.erase_size;
        info->writesize = 1;
        return 0;
    }
    if (request == mtd::MEMERASE) {
        const auto* erase = static_cast<const mtd::erase_info_user*>(arg);
        // The kernel erases whole blocks only.
        if (spec.erase_size == 0 || erase->start % spec.erase_size != 0 || erase->length % spec.erase_size != 0 ||
            !in_partition(spec, erase->start, erase->length)) {
            errno = EINVAL;
            return -1;
        }
        // A power point comes before each block. A cut or an injected fault at block N leaves the
        // earlier blocks erased and counted.
        for (uint32_t at = erase->start; at < erase->start + erase->length; at += spec.erase_size) {
            const uint32_t block = at / spec.erase_size;
            power::point(board, "erase " + role + " block " + std::to_string(block));
            if (faulted(board, spec, "erase", at, spec.erase_size)) {
                log_event("flash", "erase " + role + " block " + std::to_string(block) + " failed (injected)");
                errno = EIO;
                return -1;
            }
            // Only what the file holds needs setting: past its end the flash reads erased anyway.
            off_t file_size = ::lseek(fd, 0, SEEK_END);
            if (static_cast<int64_t>(file_size) > at) {
                // A file that ends inside the block gets only its own bytes set. Example: file
                // size 5000 and block at 4096 gives 904 bytes.
                size_t n = std::min<int64_t>(spec.erase_size, file_size - at);
                std::vector<uint8_t> ones(n, 0xFF);
                if (!write_all(fd, ones.data(), n, at)) return -1;
            }
            // Counted only after the block's bytes are set.
            count_erase(board, role, block);
            log_event("flash", "erase " + role + " block " + std::to_string(block));
        }
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

ssize_t pread(const Board& board, const std::string& role, int fd, void* buf, size_t count, off_t offset) {
    const PartitionSpec spec = spec_of(board, role);
    // Reads at or past the end return 0 like end of file, and longer reads are clipped. Example:
    // size 65536, offset 65000, count 1000 reads 536.
    if (offset < 0 || static_cast<uint64_t>(offset) >= spec.size) return 0;
    count = std::min<uint64_t>(count, spec.size - offset);
    if (faulted(board, spec, "read", offset, count)) {
        errno = EIO;
        return -1;
    }
    return read_flash(fd, static_cast<uint8_t*>(buf), count, offset) ? static_cast<ssize_t>(count) : -1;
}

ssize_t pwrite(const Board& board, const std::string& role, int fd, const void* buf, size_t count, off_t offset) {
    const PartitionSpec spec = spec_of(board, role);
    // Unlike a read, a write must fit whole, or nothing is written.
    if (offset < 0 || !in_partition(spec, offset, count)) {
        errno = ENOSPC;
        return -1;
    }
    char detail[96];
    std::snprintf(detail, sizeof detail, "write %s 0x%llx+%zu", role.c_str(), static_cast<unsigned long long>(offset),
                  count);
    // NOR flash: programming can only clear bits, so a missing erase shows.
    std::vector<uint8_t> cells(count);
    // Reads the current cells, then pads the file with 0xFF up to offset, so a gap never reads
    // back as zeros.
    if (!read_flash(fd, cells.data(), count, offset) || !fill_erased_to(fd, offset)) return -1;
    const auto* src = static_cast<const uint8_t*>(buf);
    // Example: a cell holding 0x0F written with 0xF3 becomes 0x03, because bits that were not
    // erased stay cleared.
    for (size_t i = 0; i < count; ++i) cells[i] &= src[i];
    // If power is cut during the write, the callback stores only the first `landed` bytes, leaving
    // a partial write. An injected fault is checked after this, so the written range keeps its old
    // bytes.
    power::write_point(board, detail, count, [&](size_t landed) { write_all(fd, cells.data(), landed, offset); });
    if (faulted(board, spec, "write", offset, count)) {
        log_event("flash", std::string(detail) + " failed (injected)");
        errno = EIO;
        return -1;
    }
    if (!write_all(fd, cells.data(), count, offset)) return -1;
    log_event("flash", detail);
    return static_cast<ssize_t>(count);
}

}  // namespace sim::flash
