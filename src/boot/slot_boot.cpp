#include "boot/slot_boot.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "boot/boot_settings.h"
#include "boot/console_line.h"
#include "boot/console_prompts.h"
#include "boot/startup.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/big_endian.h"
#include "image/bookkeeping.h"
#include "image/container.h"
#include "image/crc32.h"
#include "os/io.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "rescue/rescue_menu.h"

namespace {

constexpr char kArchive[] = "/tmp/tavroimage.tar.gz";
constexpr char kUsbImage[] = "/mnt/usb/TQL5520_OS.img";
constexpr char kApplication[] = "/tmp/home/bin/mp.elf.strip";
constexpr size_t kPiece = 256 * 1024;

int other_slot(int slot) { return slot == 1 ? 2 : 1; }

[[noreturn]] void shell_then_reboot() {
    if (boot_settings.shell) os::system("/bin/sh\n");
    reboot_switch();
}

enum class Stream { intact, crc_failed, write_failed };

// A buffer for one piece, or none when memory is short: the caller fails that step.
std::unique_ptr<uint8_t[]> piece_buffer() { return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[kPiece]); }

// Reads a record in pieces, checks its CRC over bytes 4 to its end and writes its
// payload to out (unless out is -1) as it goes, so a boot never holds the whole record
// in memory. read(piece, count, offset in the record) is true when it delivered all
// count bytes; a short read, like a piece buffer that cannot be had, counts as a CRC
// failure. The caller removes what was written unless intact.
template <typename Read>
Stream copy_payload_checked(const RecordHeader& header, Read read, int out) {
    const std::unique_ptr<uint8_t[]> piece = piece_buffer();
    if (!piece) return Stream::crc_failed;
    uint32_t crc = kCrcStart;
    for (uint64_t at = 4; at < header.total_length;) {
        const size_t count = std::min<uint64_t>(kPiece, header.total_length - at);
        if (!read(piece.get(), count, at)) return Stream::crc_failed;
        crc = image_crc32(piece.get(), count, crc);
        const size_t skip = at < header.header_length ? std::min<uint64_t>(count, header.header_length - at) : 0;
        if (out >= 0 && !os::write_all(out, piece.get() + skip, count - skip)) return Stream::write_failed;
        at += count;
    }
    return crc == header.crc ? Stream::intact : Stream::crc_failed;
}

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

// Opens slot 1 or 2, moving to the other slot when it does not open; with neither,
// the rescue menu and a reboot. slot becomes the slot actually opened.
int open_slot(int* slot) {
    char path[32];
    std::snprintf(path, sizeof path, "/user/images/image%d", *slot);
    int fd = os::open(path, O_RDONLY);
    if (fd >= 0) return fd;
    const int other = other_slot(*slot);
    os::eprintf("Failed to open Application image %d. Trying image %d.\n", *slot, other);
    *slot = other;
    std::snprintf(path, sizeof path, "/user/images/image%d", other);
    fd = os::open(path, O_RDONLY);
    if (fd >= 0) return fd;
    os::eprintf("Failed to open Application image %d.\n", other);
    rescue_menu();
    shell_then_reboot();
}

// The stick's image, unless it is in the rejected list and the person declines; -1 then.
int open_usb_image() {
    // Only a regular file: a device or a pipe would never end.
    int fd = os::is_regular_file(kUsbImage) ? os::open(kUsbImage, O_RDONLY) : -1;
    if (fd < 0) {
        os::eprintf("Failed to open application image from USB.\n");
        return -1;
    }
    // Listed before it boots: an image that hangs the switch is questioned on the next start.
    if (!is_in_rejected_list(kUsbImage)) {
        add_to_rejected_list(kUsbImage);
    } else if (!ask_yes_no_timed("USB image is in rejected list.\nWould you still like to load it? ")) {
        os::close(fd);
        return -1;
    } else {
        os::puts("Continuing to load USB image...");
    }
    return fd;
}

// Words of env-setup, two at a time, as "%511s %511s" reads them.
void apply_env_setup(const char* path) {
    FILE* file = os::fopen(path, "r");
    if (!file) return;
    char name[512], value[512];
    for (;;) {
        std::memset(name, 0, sizeof name);
        std::memset(value, 0, sizeof value);
        const int words = std::fscanf(file, "%511s %511s", name, value);
        if (words < 1) break;
        os::setenv(name, value, 1);
    }
    std::fclose(file);
}

}  // namespace

int image_crc_mismatch(const uint8_t* data, size_t length, uint32_t expected) {
    return image_crc32(data, length, kCrcStart) != expected ? 1 : 0;
}

int boot_image_slot(int slot) {
    if (slot < 1 || slot > 3) return 0;
    const int source_fd = slot == 3 ? open_usb_image() : open_slot(&slot);
    if (source_fd < 0) return 0;
    os::UniqueFd source(source_fd);

    const int archive_fd = os::open(kArchive, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (archive_fd < 0) {
        os::eprintf("Failed to open application image output file.\n");
        source.reset();
        shell_then_reboot();
    }
    os::UniqueFd archive(archive_fd);

    RecordHeader header{};
    uint64_t offset = 0;
    if (find_bootable_subimage(source.get(), &header, &offset)) {
        const Stream result = copy_payload_checked(
            header,
            [&](uint8_t* piece, size_t count, uint64_t at) {
                return os::pread_all(source.get(), piece, count, offset + at);
            },
            archive.get());
        if (result == Stream::intact) {
            source.reset();
            archive.reset();
            set_running_image(static_cast<uint8_t>(slot));
            if (boot_settings.gdb && !boot_settings.gdbserver) extract_gdb(slot);
            launch_application(header.type == kTypeDiagnostics);
        }
        archive.reset();
        os::unlink(kArchive);
        if (result == Stream::write_failed) {
            os::eprintf("Failed to write application image output file.\n");
            source.reset();
            shell_then_reboot();
        }
        if (slot == 3) {
            os::eprintf("USB image CRC failed.");
            return 0;
        }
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
    if (slot == 3) {
        os::eprintf("Error: USB image corrupted or belongs to another switch type.\n");
        return 0;
    }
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

void launch_application(bool is_diags) {
    os::sleep(1);
    char command[256];
    std::snprintf(command, sizeof command, "cd /tmp \ntar mxzf %s \nrm %s\n", kArchive, kArchive);
    if (os::system(command) < 0) {
        os::eprintf("Failed to gunzip Application OS.\n");
        reboot_switch();
    }
    i2c_close_buses();

    if (is_diags) {
        os::puts("install diags image");
        os::system("mkdir -p /tmp/home/bin");
        os::system("mv /tmp/mpdiag.elf.strip /tmp/home/bin/mp.elf.strip");
    }
    if (os::exists("/tmp/home/bin/install.sh")) {
        os::puts("Running install script");
        os::system("/tmp/home/bin/install.sh");
        apply_env_setup("/tmp/home/bin/env-setup");
    }
    if (boot_settings.shell) {
        os::puts("Dropping into shell");
        os::system("/bin/sh\n");
        os::puts("Dropping out of shell");
    }

    if (boot_settings.gdbserver) {
        std::snprintf(
            command, sizeof command,
            boot_settings.memchk ? "LD_PRELOAD=libduma.so.0.0.0 /bin/gdbserver :%d %s\n" : "/bin/gdbserver :%d %s\n",
            boot_settings.gdb_port, kApplication);
        os::system(command);
        reboot_switch();
    }
    if (boot_settings.gdb && os::exists("/tmp/gdb")) {
        os::puts("*** Launching under GDB ***");
        os::system("/tmp/gdb /tmp/home/bin/mp.elf.strip");
        reboot_switch();
    }
    if (boot_settings.gdb) {
        os::puts("**** GDB mode selected but GDB not available. Please install GDB image ***");
    } else if (boot_settings.memchk) {
        if (os::system("LD_PRELOAD=libduma.so.0.0.0 /tmp/home/bin/mp.elf.strip\n") < 0)
            os::eprintf("Failed to start Application OS.\n");
        reboot_switch();
    }
    os::fflush_stdout();  // the new program image starts with empty buffers
    os::execlp("/bin/backtrace", "backtrace", static_cast<char*>(nullptr));
    os::eprintf("Failed to start Application OS.\n");
    reboot_switch();
}

int extract_gdb(int booted_slot) {
    if (booted_slot != 1 && booted_slot != 2) return 0;
    const int other = other_slot(booted_slot);
    os::printf("Extracting GDB from image slot %d\n", other);
    char path[32];
    std::snprintf(path, sizeof path, "/user/images/image%d", other);
    os::UniqueFd image(os::open(path, O_RDONLY));
    if (!image.valid()) {
        os::eprintf("Failed to open GDB image (from slot %d)\n", other);
        return 0;
    }
    os::UniqueFd out(os::open("/tmp/gdb.gz", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!out.valid()) {
        os::eprintf("Failed to open GDB output file.\n");
        return 0;
    }
    uint8_t head[kRecordHeadLength] = {};
    os::pread_all(image.get(), head, sizeof head, 0);
    const uint32_t len = load32be(head + 4);
    const uint32_t magic = load32be(head + 8);
    if (magic != kTypeApplication && magic != kTypeDiagnostics) {
        os::eprintf("Image has invalid header 0x%x\n", magic);
        return 0;
    }
    os::printf("Found GDB image %d of length = %u.\n", other, len);
    // The length comes from the file: copy what is there of it, in pieces.
    const std::unique_ptr<uint8_t[]> piece = piece_buffer();
    for (uint64_t at = 0; piece && at < len;) {
        const ssize_t n = os::pread(image.get(), piece.get(), std::min<uint64_t>(kPiece, len - at),
                                    static_cast<off_t>(kRecordHeadLength + at));
        if (n <= 0 || !os::write_all(out.get(), piece.get(), n)) break;
        at += n;
    }
    image.reset();
    out.reset();
    os::puts("decompressing GDB....");
    os::system("gunzip /tmp/gdb.gz");
    os::system("chmod +x /tmp/gdb");
    return 1;
}

int recovery_image_bootable() {
    RecordHeader header{};
    if (!rescue_record(&header)) return 0;
    if (copy_payload_checked(header, read_rescue, -1) == Stream::intact) return 1;
    os::eprintf("Image CRC failed. Quitting\n");
    return 0;
}

int boot_recovery_image() {
    const int archive_fd = os::open(kArchive, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (archive_fd < 0) {
        os::eprintf("Failed to open AppOS tarfile.\n");
        reboot_switch();
    }
    os::UniqueFd archive(archive_fd);
    RecordHeader header{};
    if (!rescue_record(&header)) return 0;
    const Stream result = copy_payload_checked(header, read_rescue, archive.get());
    archive.reset();
    if (result != Stream::intact) {
        os::unlink(kArchive);
        if (result == Stream::write_failed) {
            os::eprintf("Failed to write AppOS tarfile.\n");
            reboot_switch();
        }
        os::eprintf("Image CRC failed. Quitting\n");
        return 0;
    }

    if (header.type == kTypeDiagnostics) {
        os::puts("Launching diagnostics image");
        set_running_image(running_rescue);
        launch_application(true);
    }
    char answer[8];
    if (!ask_console_line("Install recovery image as image 1 or 2 (hit return to just boot image): ", answer,
                          sizeof answer))
        launch_application(false);
    if (answer[0] != '1' && answer[0] != '2') {
        os::puts("\nBooting recovery image. You will need to download and install an image before rebooting");
        set_running_image(running_rescue);
        launch_application(false);
    }

    os::printf("\nInstalling recovery image as image%c...\n", answer[0]);
    os::UniqueFd image(os::open("/tmp/image", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!image.valid()) {
        os::eprintf("Failed to open image file.\n");
        reboot_switch();
    }
    const std::unique_ptr<uint8_t[]> piece = piece_buffer();
    for (uint64_t at = 0; at < header.total_length;) {
        const size_t count = std::min<uint64_t>(kPiece, header.total_length - at);
        if (!piece || !read_rescue(piece.get(), count, at) || !os::write_all(image.get(), piece.get(), count)) {
            os::eprintf("Failed to write image file.\n");
            reboot_switch();
        }
        at += count;
    }
    image.reset();
    os::system("mkdir /user/images &> /dev/null");
    char command[64];
    std::snprintf(command, sizeof command, "cp /tmp/image /user/images/image%c\n", answer[0]);
    const int slot = answer[0] - '0';
    if (os::system(command) != 0) {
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
