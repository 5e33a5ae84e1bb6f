/*
 * Checks and boots the application or diagnostics record stored in the rescue partition. Both
 * entry points find the record through rescue_record and stream its payload with
 * copy_payload_checked, which reads through read_rescue. Booting also writes the payload to the
 * archive path and, if asked, copies the whole record into image slot 1 or 2 through the
 * installer. Write failures reboot the switch, while a missing or corrupt record gives 0.
 */
#include "rescue/recovery_image.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>

#include "console/console_line.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/container.h"
#include "image/record_stream.h"
#include "install/installer.h"
#include "os/io.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "system/launch.h"
#include "system/paths.h"
#include "system/reboot.h"

namespace {

// The slot write reads through from_copy, which reuses the stream's piece buffer, so that buffer
// must hold any piece the installer asks for.
static_assert(kStreamPiece >= kInstallPiece, "a piece of the copy holds a piece of the slot write");

// The rescue partition's first record when it is an application or diagnostics record;
// otherwise says so and gives false.
bool rescue_record(RecordHeader* header) {
    uint8_t first[kRecordProbeLength];
    if (flash_read(first, flash_fd(FlashPartition::rescue), 0, sizeof first) != 0 ||
        decode_record_header(first, header) != HeaderCheck::ok ||
        (header->type != kTypeApplication && header->type != kTypeDiagnostics)) {
        os::eprintf("Image not found... \n");
        return false;
    }
    return true;
}

bool read_rescue(uint8_t* piece, size_t count, uint64_t at) {
    return flash_read(piece, flash_fd(FlashPartition::rescue), static_cast<uint32_t>(at),
                      static_cast<uint32_t>(count)) == 0;
}

}  // namespace

int recovery_image_bootable() {
    RecordHeader header{};
    if (!rescue_record(&header)) return 0;
    // Passes -1 where boot_recovery_image passes the archive's descriptor. Only Stream::intact
    // counts as bootable.
    if (copy_payload_checked(header, read_rescue, -1) == Stream::intact) return 1;
    os::eprintf("Image CRC failed. Quitting\n");
    return 0;
}

int boot_recovery_image() {
    const int archive_fd = os::open(kArchivePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (archive_fd < 0) {
        os::eprintf("Failed to open AppOS tarfile.\n");
        reboot_switch();
    }
    os::UniqueFd archive(archive_fd);
    RecordHeader header{};
    if (!rescue_record(&header)) return 0;
    const Stream result = copy_payload_checked(header, read_rescue, archive.get());
    // Closed here rather than at the end of scope, so the archive is closed before it is unlinked
    // or the application is launched.
    archive.reset();
    if (result != Stream::intact) {
        // A partly written archive is removed whether the copy failed on writing or on the check.
        os::unlink(kArchivePath);
        if (result == Stream::write_failed) {
            os::eprintf("Failed to write AppOS tarfile.\n");
            reboot_switch();
        }
        os::eprintf("Image CRC failed. Quitting\n");
        return 0;
    }

    // A diagnostics image is launched at once, with no offer to install it.
    if (header.type == kTypeDiagnostics) {
        os::puts("Launching diagnostics image");
        set_running_image(running_rescue);
        launch_application(true);
    }
    char answer[8];
    if (!ask_console_line("Install recovery image as image 1 or 2 (hit return to just boot image): ", answer,
                          sizeof answer))
        launch_application(false);
    // Any answer other than 1 or 2 boots the rescue image without installing it.
    if (answer[0] != '1' && answer[0] != '2') {
        os::puts("\nBooting recovery image. You will need to download and install an image before rebooting");
        set_running_image(running_rescue);
        launch_application(false);
    }

    os::printf("\nInstalling recovery image as image%c...\n", answer[0]);
    os::UniqueFd image(os::open(kReceivedImagePath, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!image.valid()) {
        os::eprintf("Failed to open image file.\n");
        reboot_switch();
    }
    const std::unique_ptr<uint8_t[]> piece = stream_piece_buffer();
    // Copies the whole record from offset 0 in pieces of at most kStreamPiece bytes. A record two
    // and a half pieces long takes two full reads and one half read.
    for (uint64_t at = 0; at < header.total_length;) {
        const size_t count = std::min<uint64_t>(kStreamPiece, header.total_length - at);
        if (!piece || !read_rescue(piece.get(), count, at) || !os::write_all(image.get(), piece.get(), count)) {
            os::eprintf("Failed to write image file.\n");
            reboot_switch();
        }
        at += count;
    }
    // Closed before the copy is reopened read-only, so the slot write reads everything the loop
    // wrote.
    image.reset();
    const int slot = answer[0] - '0';
    // Into the slot the installer's way: whole or not at all.
    os::UniqueFd copy(os::open(kReceivedImagePath, O_RDONLY));
    // Each call reads into the same piece buffer, so a returned pointer holds good only until the
    // next call.
    const auto from_copy = [&](uint64_t at, uint32_t count) -> const uint8_t* {
        return os::pread_all(copy.get(), piece.get(), count, at) ? piece.get() : nullptr;
    };
    // If the slot write fails, the rescue image boots and the boot image setting stays unchanged.
    if (!write_image_slot(slot, header.total_length, from_copy, false)) {
        os::eprintf("Failed to copy recovery image to image%d.\n", slot);
        os::puts("\nBooting recovery image. You will need to download and install an image before rebooting");
        set_running_image(running_rescue);
        launch_application(false);
    }
    os::printf("Setting boot image to %d\n", slot);
    set_boot_image(static_cast<uint8_t>(slot));
    set_running_image(static_cast<uint8_t>(slot));
    launch_application(false);
}
