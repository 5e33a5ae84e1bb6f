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

    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[erase + kWritePiece]);
    if (!work) {
        os::puts("Flash Write malloc failed");
        return -1;
    }
    if (show_progress) progress_begin(kProgressBlanks);

    const auto* source = static_cast<const uint8_t*>(src);
    uint32_t consumed = 0;
    uint32_t cur = start;
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t position = 0;
        uint32_t count = erase;
        if (blocks == 1) {
            position = offset - start;
            count = length;
        } else if (i == 0) {
            position = offset - start;
            count = erase - position;
        } else if (i == blocks - 1) {
            count = length - consumed;
        }

        std::fill(work.get(), work.get() + erase, 0);
        if (!mtd_read_run(fd, work.get(), erase, cur)) {
            os::printf("Flash Write mtd read failed.\n\n");
            return -1;
        }
        std::copy(source + consumed, source + consumed + count, work.get() + position);
        if (!mtd_erase_block(fd, cur, erase)) {
            os::printf("Flash Write mtd erase failed.\n\n");
            return -1;
        }
        for (uint32_t k = 0; k < erase; k += kWritePiece) {
            if (!mtd_write_run(fd, work.get() + k, kWritePiece, cur + k)) {
                os::printf("Flash Write mtd write failed.\n\n");
                return -1;
            }
        }
        if (show_progress) progress_show(static_cast<int>(i * 100 / blocks));
        cur += erase;
        consumed += count;
    }
    if (show_progress) progress_end();
    return 0;
}
