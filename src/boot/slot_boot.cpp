/*
 * Copies the bootable subimage of flash slot 1 or 2, or of the USB stick's image, to the archive
 * path, checking it while it copies, then launches it. Failures return 0 so start-up can try the
 * next thing, until the shared fallback_attempt is set: from then on, a failed copy or a missing
 * valid header ends in the rescue menu or a shell, then a reboot. A slot that does not open falls
 * over to the other slot, and the stick's image is put on the rejected list before it boots.
 * extract_gdb copies the other slot's payload to /tmp and unpacks it.
 */
#include "boot/slot_boot.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "console/console_prompts.h"
#include "crypto/bytes.h"
#include "hw/i2c.h"
#include "image/bookkeeping.h"
#include "image/container.h"
#include "image/record_stream.h"
#include "os/io.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "rescue/rescue_menu.h"
#include "system/boot_settings.h"
#include "system/launch.h"
#include "system/paths.h"
#include "system/reboot.h"

// Read only by boot_image_slot; boot_main sets it to 1 just before trying the second slot.
uint8_t fallback_attempt = 0;

namespace {

// 2 for 1 and 1 for everything else, so 2 maps back to 1.
int other_slot(int slot) { return slot == 1 ? 2 : 1; }

[[noreturn]] void shell_then_reboot() {
    // The shell runs only when the boot setting asks for it; the reboot follows either way.
    if (boot_settings.shell) os::system("/bin/sh\n");
    reboot_switch();
}

// Opens slot 1 or 2, moving to the other slot when it does not open; with neither,
// the rescue menu and a reboot. slot becomes the slot actually opened.
int open_slot(int* slot) {
    int fd = os::open(slot_path(*slot).c_str(), O_RDONLY);
    if (fd >= 0) return fd;
    const int other = other_slot(*slot);
    // slot is updated before the second open, so the caller's messages and set_running_image name
    // the slot that actually opened.
    os::eprintf("Failed to open Application image %d. Trying image %d.\n", *slot, other);
    *slot = other;
    fd = os::open(slot_path(other).c_str(), O_RDONLY);
    if (fd >= 0) return fd;
    os::eprintf("Failed to open Application image %d.\n", other);
    rescue_menu();
    shell_then_reboot();
}

// The stick's image, unless it is in the rejected list and the person declines; -1 then.
int open_usb_image() {
    // Only a regular file: a device or a pipe would never end.
    int fd = os::is_regular_file(kUsbImagePath) ? os::open(kUsbImagePath, O_RDONLY) : -1;
    // One message covers a missing file, a file that is not regular and a failed open.
    if (fd < 0) {
        os::eprintf("Failed to open application image from USB.\n");
        return -1;
    }
    // Listed before it boots: an image that hangs the switch is questioned on the next start.
    if (!is_in_rejected_list(kUsbImagePath)) {
        add_to_rejected_list(kUsbImagePath);
    } else if (!ask_yes_no_timed("USB image is in rejected list.\nWould you still like to load it? ")) {
        os::close(fd);
        return -1;
    } else {
        os::puts("Continuing to load USB image...");
    }
    return fd;
}

}  // namespace

int boot_image_slot(int slot) {
    // Any slot below 1 or above kUsbSlot returns 0 without opening anything.
    if (slot < 1 || slot > kUsbSlot) return 0;
    // For slots 1 and 2, open_slot may switch slot to the other one, and it does not return when
    // neither opens.
    const int source_fd = slot == kUsbSlot ? open_usb_image() : open_slot(&slot);
    if (source_fd < 0) return 0;
    os::UniqueFd source(source_fd);

    // Truncated on every attempt, so a previous attempt's copy never survives into this one.
    const int archive_fd = os::open(kArchivePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (archive_fd < 0) {
        os::eprintf("Failed to open application image output file.\n");
        // Closed by hand because shell_then_reboot never returns, so the destructors would not
        // run.
        source.reset();
        shell_then_reboot();
    }
    os::UniqueFd archive(archive_fd);

    RecordHeader header{};
    uint64_t offset = 0;
    // header and offset locate the subimage inside the source; the lambda turns a payload position
    // at into the file position offset + at.
    if (find_bootable_subimage(source.get(), &header, &offset)) {
        const Stream result = copy_payload_checked(
            header,
            [&](uint8_t* piece, size_t count, uint64_t at) {
                return os::pread_all(source.get(), piece, count, offset + at);
            },
            archive.get());
        if (result == Stream::intact) {
            // Both files are closed before set_running_image and the launch, so the archive's
            // writes are finished first.
            source.reset();
            archive.reset();
            set_running_image(static_cast<uint8_t>(slot));
            // GDB is taken from the other slot only when gdb is set and gdbserver is not.
            if (boot_settings.gdb && !boot_settings.gdbserver) extract_gdb(slot);
            launch_application(header.type == kTypeDiagnostics);
        }
        // Every path that reaches this point removes the archive.
        archive.reset();
        os::unlink(kArchivePath);
        if (result == Stream::write_failed) {
            os::eprintf("Failed to write application image output file.\n");
            source.reset();
            shell_then_reboot();
        }
        // A stick image returns 0 whatever fallback_attempt is, so start-up goes on to the flash
        // slots.
        if (slot == kUsbSlot) {
            os::eprintf("USB image CRC failed.");
            return 0;
        }
        // On the second slot's try, a failed copy means both slots failed: no return from here.
        if (fallback_attempt) {
            os::eprintf("Both image1 and image2 failed.\n");
            source.reset();
            shell_then_reboot();
        }
        os::eprintf("Image%d CRC failed, trying Image%d now.\n", slot, other_slot(slot));
        return 0;
    }

    source.reset();
    archive.reset();
    if (slot == kUsbSlot) {
        os::eprintf("Error: USB image corrupted or belongs to another switch type.\n");
        return 0;
    }
    // On the second slot's try, no valid header in either slot leads to the rescue menu, then a
    // shell and a reboot.
    if (fallback_attempt) {
        os::eprintf("No valid application image found. Trying rescue image\n");
        rescue_menu();
        shell_then_reboot();
    }
    // The magic shown is that of the last header examined (0 when none could be read).
    os::eprintf("Image has invalid header 0x%x. (0x%x)\n", header.magic, kTypeDiagnostics);
    os::eprintf("Image%d has invalid header... trying Image%d.\n", slot, other_slot(slot));
    return 0;
}

int extract_gdb(int booted_slot) {
    // Only slots 1 and 2 have an other slot; anything else returns 0 without a message.
    if (booted_slot != 1 && booted_slot != 2) return 0;
    const int other = other_slot(booted_slot);
    os::printf("Extracting GDB from image slot %d\n", other);
    os::UniqueFd image(os::open(slot_path(other).c_str(), O_RDONLY));
    if (!image.valid()) {
        os::eprintf("Failed to open GDB image (from slot %d)\n", other);
        return 0;
    }
    os::UniqueFd out(os::open("/tmp/gdb.gz", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!out.valid()) {
        os::eprintf("Failed to open GDB output file.\n");
        return 0;
    }
    // Zero-filled, so a file shorter than the head leaves magic 0, which the type check refuses.
    uint8_t head[kRecordHeadLength] = {};
    os::pread_all(image.get(), head, sizeof head, 0);
    // Big-endian fields of the head: bytes 4 to 7 give the payload length, bytes 8 to 11 the type;
    // the payload starts right after the kRecordHeadLength-byte head.
    const uint32_t len = crypto::load32be(head + 4);
    const uint32_t magic = crypto::load32be(head + 8);
    if (magic != kTypeApplication && magic != kTypeDiagnostics) {
        os::eprintf("Image has invalid header 0x%x\n", magic);
        return 0;
    }
    os::printf("Found GDB image %d of length = %u.\n", other, len);
    // The length comes from the file: copy what is there of it, in pieces.
    const std::unique_ptr<uint8_t[]> piece = stream_piece_buffer();
    // Each read asks for at most kStreamPiece bytes; a length of two and a half pieces copies two
    // full pieces, then a half one. A short file (n == 0) or a failed write stops the copy early.
    for (uint64_t at = 0; piece && at < len;) {
        const size_t n = os::pread_up_to(image.get(), piece.get(), std::min<uint64_t>(kStreamPiece, len - at),
                                         kRecordHeadLength + at);
        if (n == 0 || !os::write_all(out.get(), piece.get(), n)) break;
        at += n;
    }
    image.reset();
    out.reset();
    os::puts("decompressing GDB....");
    // gunzip turns /tmp/gdb.gz into /tmp/gdb for chmod; neither command's status changes the 1
    // returned.
    os::system("gunzip /tmp/gdb.gz");
    os::system("chmod +x /tmp/gdb");
    return 1;
}
