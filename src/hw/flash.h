// Raw NOR flash partitions, one MTD character device per role.
#pragma once

#include <cstdint>

enum class FlashPartition { uboot, ubootenv, devicetree, kernel, rfs, rescue };
constexpr int kFlashPartitionCount = 6;

struct FlashGeometry {
    uint32_t block_count;
    uint32_t erase_size;
    uint32_t erase_shift;
    uint32_t size;
};

// Device path of a role ("/dev/mtd-kernel").
const char* flash_device_path(FlashPartition role);

// Opens every partition once; a failed open stores -1 and is noticed by later calls. Always 1.
int flash_open_partitions();
// Descriptor of an opened role (-1 when its open failed or before opening).
int flash_fd(FlashPartition role);

// 1 on success, 0 (after "Could not get MTD device info ") on failure.
int flash_get_geometry(int fd, FlashGeometry* geometry);
// 0 on success, -1 on failure.
int flash_read(void* dest, int fd, uint32_t offset, uint32_t length);
// Read-modify-write of whole erase blocks, erasing only blocks whose new bytes need it; the first
// block is blank while the others change and written last. Shows a percentage when show_progress
// is nonzero.
int flash_write(const void* src, int fd, uint32_t offset, uint32_t length, uint8_t show_progress);
