// Installs the sub-images of a container file, in file order, into the flash
// partitions, the image slots and /tmp, after checking each one's CRC, size,
// signature and, when asked, whether the same version is installed already.
#pragma once

#include <cstdint>
#include <functional>

// slot 1 or 2 takes application and VELTA records; 0 asks at the console when one is met.
// 1 when the whole file was read and something was installed; 0 on any failure or when
// nothing was. Does not return when the person chooses to boot an application at once.
int install_image_file(const char* path, uint8_t skip_same_version, int slot);

// Files are written in pieces of this size.
constexpr uint32_t kInstallPiece = 0x10000;

// count bytes of a record from offset at, or nullptr (errno set) when they cannot be had.
using RecordPieces = std::function<const uint8_t*(uint64_t at, uint32_t count)>;

// Writes a buffer, or length bytes that pieces deliver in order, to a new file in pieces of
// kInstallPiece with the percentage display; 1 on success.
int write_file_with_progress(const char* path, const uint8_t* data, uint32_t length);
int write_file_with_progress(const char* path, uint32_t length, const RecordPieces& pieces);

// Writes a record of total bytes into image slot 1 or 2 whole or not at all, through a
// temporary beside the slot file, in pieces of kInstallPiece, with the percentage display when
// asked. Where /user has no room for the temporary, the slot is rewritten in place only when
// the record fits and the slot does not hold the switch's only whole image. 1 when written;
// 0 after "Image%d update failed (err %d)\n".
int write_image_slot(int slot, uint64_t total, const RecordPieces& pieces, bool progress);
