#include "hw/flash.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <new>

#include "console/progress.h"
#include "hw/mtd_abi.h"
#include "os/os.h"

namespace {

struct PartitionEntry {
    const char* path;
    int flags;
};

// Table order is the open order; only the rescue partition is written without O_SYNC.
constexpr PartitionEntry kPartitions[kFlashPartitionCount] = {
    {"/dev/mtd-uboot", O_RDWR | O_SYNC},      {"/dev/mtd-ubootenv", O_RDWR | O_SYNC},
    {"/dev/mtd-devicetree", O_RDWR | O_SYNC}, {"/dev/mtd-kernel", O_RDWR | O_SYNC},
    {"/dev/mtd-rfs", O_RDWR | O_SYNC},        {"/dev/mtd-rescue", O_RDWR},
};

int partition_fds[kFlashPartitionCount] = {-1, -1, -1, -1, -1, -1};

constexpr uint32_t kWritePiece = 1024;
// Flash writes have always shown their percentage one column further right than file writes.
constexpr int kProgressBlanks = 5;

int mtd_erase_block(int fd, uint32_t start, uint32_t length) {
    mtd::erase_info_user erase{start, length};
    return os::ioctl(fd, mtd::MEMERASE, &erase) >= 0 ? 1 : 0;
}

int mtd_read_run(int fd, void* dest, uint32_t count, uint32_t offset) {
    return os::pread(fd, dest, count, offset) >= 0 ? 1 : 0;
}

int mtd_write_run(int fd, const void* src, uint32_t count, uint32_t offset) {
    return os::pwrite(fd, src, count, offset) >= 0 ? 1 : 0;
}

// What an erase block needs so that it holds the wanted bytes.
enum class Change { none, program, erase };

Change change_needed(const uint8_t* held, const uint8_t* wanted, uint32_t count) {
    Change change = Change::none;
    for (uint32_t k = 0; k < count; ++k) {
        if (held[k] == wanted[k]) continue;
        if ((held[k] & wanted[k]) != wanted[k]) return Change::erase;  // NOR programming only clears bits
        change = Change::program;
    }
    return change;
}

bool blank(const uint8_t* bytes, uint32_t count) {
    return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0xFF; });
}

// The steps of a write print their own failure.
bool read_block(int fd, uint32_t at, uint32_t erase, uint8_t* dest) {
    if (mtd_read_run(fd, dest, erase, at)) return true;
    os::printf("Flash Write mtd read failed.\n\n");
    return false;
}

bool erase_block(int fd, uint32_t at, uint32_t erase) {
    if (mtd_erase_block(fd, at, erase)) return true;
    os::printf("Flash Write mtd erase failed.\n\n");
    return false;
}

// Programs the whole block in pieces. With first_piece_last the piece at the block's start
// goes last: until then no record header begins there.
bool program_block(int fd, uint32_t at, uint32_t erase, const uint8_t* wanted, bool first_piece_last) {
    const uint32_t pieces = erase / kWritePiece;
    for (uint32_t i = 0; i < pieces; ++i) {
        const uint32_t k = (first_piece_last ? (i + 1) % pieces : i) * kWritePiece;
        if (!mtd_write_run(fd, wanted + k, kWritePiece, at + k)) {
            os::printf("Flash Write mtd write failed.\n\n");
            return false;
        }
    }
    return true;
}

}  // namespace

const char* flash_device_path(FlashPartition role) { return kPartitions[static_cast<int>(role)].path; }

int flash_open_partitions() {
    for (int i = 0; i < kFlashPartitionCount; ++i)
        partition_fds[i] = os::open(kPartitions[i].path, kPartitions[i].flags);
    return 1;
}

int flash_fd(FlashPartition role) { return partition_fds[static_cast<int>(role)]; }

int flash_get_geometry(int fd, FlashGeometry* geometry) {
    mtd::mtd_info_user info{};
    if (os::ioctl(fd, mtd::MEMGETINFO, &info) != 0) {
        os::printf("Could not get MTD device info ");
        return 0;
    }
    geometry->block_count = info.erasesize ? info.size / info.erasesize : 0;
    geometry->erase_size = info.erasesize;
    geometry->size = info.size;
    geometry->erase_shift = 0;
    for (uint32_t bit = 0; bit < 32; ++bit) {
        if (info.erasesize & (1u << bit)) {
            geometry->erase_shift = bit;
            break;
        }
    }
    return 1;
}

int flash_read(void* dest, int fd, uint32_t offset, uint32_t length) {
    FlashGeometry geometry;
    if (!flash_get_geometry(fd, &geometry)) return -1;
    return os::pread(fd, dest, length, offset) < 0 ? -1 : 0;
}

// A block that holds the new bytes already is left alone; one whose new bytes only clear bits
// is programmed without an erase; any other is erased first. The first block loses its old
// contents before anything else changes and is programmed last, its first piece at the very
// end: a power cut during the write leaves no record header over a mix of two records.
int flash_write(const void* src, int fd, uint32_t offset, uint32_t length, uint8_t show_progress) {
    FlashGeometry geometry;
    if (!flash_get_geometry(fd, &geometry)) return -1;
    const uint32_t erase = geometry.erase_size;
    // The block is rewritten in whole 1 KiB pieces; any other erase size would write past the block.
    if (erase == 0 || erase % kWritePiece != 0) {
        os::printf("Flash Write unsupported erase size %u.\n\n", erase);
        return -1;
    }
    const uint32_t start = offset & ~(erase - 1);
    const uint32_t end = ((offset + length - 1) & ~(erase - 1)) + erase - 1;
    const uint32_t span = end - start + 1;
    const uint32_t blocks = geometry.erase_shift >= 32 ? 0 : span >> geometry.erase_shift;

    // The first block's new contents, kept for the end; a block's contents on flash; its new ones.
    std::unique_ptr<uint8_t[]> buffers(new (std::nothrow) uint8_t[3 * erase]);
    if (!buffers) {
        os::puts("Flash Write malloc failed");
        return -1;
    }
    uint8_t* const first = buffers.get();
    uint8_t* const held = first + erase;
    uint8_t* const wanted = held + erase;
    if (show_progress) progress_begin(kProgressBlanks);

    const auto* source = static_cast<const uint8_t*>(src);
    bool first_blank = false;    // the first block holds only 0xFF: no header
    bool first_changes = false;  // it is to be programmed at the end
    uint32_t consumed = 0;
    for (uint32_t i = 0; i < blocks; ++i) {
        const uint32_t at = start + i * erase;
        const uint32_t position = i == 0 ? offset - start : 0;
        const uint32_t count = std::min(erase - position, length - consumed);
        uint8_t* const target = i == 0 ? first : wanted;
        if (!read_block(fd, at, erase, held)) return -1;
        std::copy(held, held + erase, target);
        std::copy(source + consumed, source + consumed + count, target + position);
        consumed += count;
        const Change change = change_needed(held, target, erase);
        if (i == 0) {
            first_blank = blank(held, erase);
            first_changes = change != Change::none;
        } else if (change != Change::none) {
            // Even a first block that keeps its bytes goes blank until the end.
            if (!first_blank && !erase_block(fd, start, erase)) return -1;
            first_blank = first_changes = true;
            if (change == Change::erase && !erase_block(fd, at, erase)) return -1;
            if (!program_block(fd, at, erase, wanted, false)) return -1;
        }
        // The display counts blocks as before: the first one's writing falls before the 100%.
        if (show_progress) progress_show(static_cast<int>(i * 100 / blocks));
    }
    if (first_changes && !first_blank && !erase_block(fd, start, erase)) return -1;
    if (first_changes && !program_block(fd, start, erase, first, true)) return -1;
    if (show_progress) progress_end();
    return 0;
}
