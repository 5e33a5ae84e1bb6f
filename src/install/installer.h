// Installs the sub-images of a container file, in file order, into the flash
// partitions, the image slots and /tmp, after checking each one's CRC, size,
// signature and, when asked, whether the same version is installed already.
#pragma once

#include <cstdint>

// slot 1 or 2 takes application and VELTA records; 0 asks at the console when one is met.
// 1 when the whole file was read and something was installed; 0 on any failure or when
// nothing was. Does not return when the person chooses to boot an application at once.
int install_image_file(const char* path, uint8_t skip_same_version, int slot);

// Writes a buffer to a new file in 64 KiB pieces with the percentage display; 1 on success.
int write_file_with_progress(const char* path, const uint8_t* data, uint32_t length);
