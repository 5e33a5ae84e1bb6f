#include "install/installer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "console/console_line.h"
#include "console/progress.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/container.h"
#include "image/crc32.h"
#include "image/install_rules.h"
#include "install/streamed_record.h"
#include "os/io.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "security/signature_policy.h"
#include "system/launch.h"
#include "system/paths.h"

namespace {

constexpr int kProgressBlanks = 4;

// Where each flash type goes; what is checked before it goes there is its install rule.
struct FlashTarget {
    uint32_t type;
    const char* banner;
    const char* write_failed;
    FlashPartition partition;
    bool payload_only;  // the boot loader: the payload alone
};

const FlashTarget kFlashTargets[] = {
    {kTypeBootLoader, "Installing Boot Loader: ", "Uboot image update failed", FlashPartition::uboot, true},
    {kTypeKernel, "Installing Kernel: ", "kernel image update failed", FlashPartition::kernel, false},
    {kTypeRootFs, "Installing Root Filesystem: ", "RFS image update failed", FlashPartition::rfs, false},
    {kTypeDeviceTree, "Installing Device Tree: ", "DFT image update failed", FlashPartition::devicetree, false},
    {kTypeDiagnostics, "Installing Diagnostics: ", "DIAGS image update failed", FlashPartition::rescue, false},
};

enum class Step { next, failed };

// One record of the file: its header, where it starts, and how much of it the file holds
// (less than the header's total length when the file ends inside the record). A flash record,
// bounded by its partition, is held whole; application and VELTA records are streamed.
struct Record {
    RecordHeader header;
    int fd;
    uint64_t position;
    uint64_t available;
    std::unique_ptr<uint8_t[]> bytes;
    const uint8_t* payload() const { return bytes.get() + header.header_length; }
};

void print_bad_crc(const InstallRule& rule, uint32_t computed) {
    os::printf("%s\n", bad_crc_words(rule, computed).c_str());
}

// The CRC over what the file holds of a record streamed past; a record cut short never matches.
bool streamed_crc_matches(StreamedRecord& s, const Record& r, const InstallRule& rule) {
    if (!s.allocated()) {
        os::printf("Failed to allocate buffer for image (%d)\n", static_cast<int>(r.header.total_length));
        return false;
    }
    uint32_t computed;
    if (s.survey(&computed) && computed == r.header.crc) return true;
    print_bad_crc(rule, computed);
    return false;
}

// Reads a flash record once: whole into memory when it fits its type's limit and its partition,
// otherwise only streamed for its CRC, as it is refused by its size anyway. Then the CRC, size and
// allocation verdicts, in that order.
bool load_flash_record(const FlashTarget& t, const InstallRule& rule, Record& r) {
    uint32_t length;
    const bool within = within_size_limit(rule, r.header, &length);
    FlashGeometry geometry;
    const bool measured = flash_get_geometry(flash_fd(t.partition), &geometry);
    const uint32_t total = r.header.total_length;
    if (within && measured && length <= geometry.size) r.bytes.reset(new (std::nothrow) uint8_t[total]());

    uint32_t computed = kCrcStart;
    bool read;
    if (r.bytes) {
        const size_t got = os::pread_up_to(r.fd, r.bytes.get(), r.available, r.position);
        if (got > 4) computed = image_crc32(r.bytes.get() + 4, got - 4, kCrcStart);
        read = got == r.available;
    } else {
        read = image_crc32_pieces(
            [&](uint8_t* piece, uint32_t n, uint64_t at) { return os::pread_all(r.fd, piece, n, r.position + at); },
            4, r.available - 4, &computed);
    }
    if (!read || r.available != total || computed != r.header.crc) {
        print_bad_crc(rule, computed);
        return false;
    }
    if (!within) {
        os::printf("%s\n", too_big_words(rule, length, rule.limit).c_str());
        return false;
    }
    if (!measured) {
        os::puts(t.write_failed);
        return false;
    }
    if (length > geometry.size) {
        os::printf("%s\n", too_big_words(rule, length, geometry.size).c_str());
        return false;
    }
    if (!r.bytes) {
        os::printf("Failed to allocate buffer for image (%d)\n", static_cast<int>(total));
        return false;
    }
    return true;
}

// The boot loader's version block must repeat the record's len, magic and id.
bool version_block_matches(const Record& r) {
    const std::string differ = version_block_differences(r.header, r.payload());
    if (differ.empty()) return true;
    os::printf("%s\n", version_block_words(differ).c_str());
    return false;
}

// Readable by all: the platform's tools read the slots too.
void make_images_dir() {
    if (!os::exists(kImagesDir)) os::mkdir(kImagesDir, 0755);
}

void write_boot_loader_header(const Record& r) {
    // A new switch's /user has no images folder until the first install makes one.
    make_images_dir();
    const os::Replaced result =
        os::replace_file(kBootLoaderHeaderPath, 0644, r.header.header_length, [] { return true; },
                         [&](int fd) { return os::write_all(fd, r.bytes.get(), r.header.header_length); });
    if (result == os::Replaced::not_opened)
        os::printf("WARNING: Unable to open %s for writing\n", kBootLoaderHeaderPath);
    if (result == os::Replaced::not_written || result == os::Replaced::refused)
        os::printf("WARNING: Uboot header file updated failed (err %d)\n", errno);
}

Step install_flash(const FlashTarget& t, Record& r, uint8_t skip_same_version, int slot, bool* installed) {
    os::printf("%s", t.banner);
    os::fflush_stdout();
    const InstallRule& rule = *install_rule(t.type);
    if (!load_flash_record(t, rule, r)) return Step::failed;
    if (t.type == kTypeBootLoader && !version_block_matches(r)) return Step::failed;
    if (rule.signature_checked && !imgsign_verifyImage(r.bytes.get(), r.header.total_length)) return Step::failed;
    if (skip_same_version && is_same_version(r.header, r.bytes.get(), slot)) {
        os::puts("Image has same version as existing image. Skipping update...");
        return Step::next;
    }
    const uint8_t* data = t.payload_only ? r.payload() : r.bytes.get();
    const uint32_t length = t.payload_only ? r.header.payload_length : r.header.total_length;
    if (flash_write(data, flash_fd(t.partition), 0, length, 1) < 0) {
        os::puts(t.write_failed);
        return Step::failed;
    }
    *installed = true;
    if (t.type == kTypeBootLoader) write_boot_loader_header(r);
    if (t.type == kTypeDiagnostics) os::puts("done");
    return Step::next;
}

// Boots the application record without installing it; returns only when the archive cannot be written.
void boot_without_installing(StreamedRecord& s, const Record& r, os::UniqueFd& container) {
    os::puts("Booting downloaded image");
    os::UniqueFd archive(os::open(kArchivePath, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    const RecordPieces pieces = s.copy(r.header.header_length);
    bool written = archive.valid();
    for (uint32_t at = 0; written && at < r.header.payload_length;) {
        const uint32_t count = std::min(kInstallPiece, r.header.payload_length - at);
        const uint8_t* piece = pieces(at, count);
        written = piece && os::write_all(archive.get(), piece, count);
        at += count;
    }
    if (!written) {
        os::printf("Image unpack failed (err %d)\n", errno);
        // Only bytes that were checked may be booted.
        archive.reset();
        os::unlink(kArchivePath);
        return;
    }
    os::puts("Image ready to boot...");
    archive.reset();
    container.reset();
    launch_application(false);
}

// slot_answered: the slot comes from the person's answer at the console, in this file.
Step install_application(Record& r, uint8_t skip_same_version, int* slot, bool slot_answered, bool* installed,
                         os::UniqueFd& container) {
    os::printf("Installing Application: ");
    os::fflush_stdout();
    const InstallRule& rule = *install_rule(kTypeApplication);
    StreamedRecord s(r.fd, r.position, r.header, r.available);
    if (!streamed_crc_matches(s, r, rule)) return Step::failed;
    if (!imgsign_verifyDigest(s.header_bytes(), r.header.total_length, s.payload_digest())) return Step::failed;
    if (*slot == 0) {
        char answer[32];
        if (ask_console_line("Install image as image 1 or 2 (hit return to just boot image): ", answer,
                             sizeof answer) &&
            (answer[0] == '1' || answer[0] == '2'))
            *slot = answer[0] - '0';
    }
    if (*slot == 0) {
        boot_without_installing(s, r, container);
        return Step::failed;
    }
    os::printf("Installing image as image%d: ", *slot);
    if (skip_same_version && is_same_version(r.header, s.header_bytes(), *slot)) {
        os::printf("Image%d has same version as existing image. Skipping update...\n", *slot);
        // The slot answered for is whole but not booted: a power cut came between the slot's
        // rename and the boot image byte, and this answer finishes that install.
        if (!slot_answered || get_boot_image() == *slot) return Step::next;
        os::printf("Setting boot image to %d\n", *slot);
    } else {
        if (!write_image_slot(*slot, r.header.total_length, s.copy(0), true)) return Step::failed;
        os::printf("\nImage%d updated succeeded\n", *slot);
    }
    *installed = true;
    set_boot_image(static_cast<uint8_t>(*slot));
    record_image_timestamp(static_cast<uint8_t>(*slot));
    return Step::next;
}

Step install_velta(Record& r, int* slot, bool* installed) {
    os::printf("Installing VELTA application: ");
    os::fflush_stdout();
    const InstallRule& rule = *install_rule(kTypeVelta);
    StreamedRecord s(r.fd, r.position, r.header, r.available);
    if (!streamed_crc_matches(s, r, rule)) return Step::failed;
    while (*slot == 0) {
        char answer[32];
        // A console that has ended gives no answer ever: that counts as q.
        if (!ask_console_line("Install image as image 1 or 2 (q to quit): ", answer, sizeof answer) ||
            answer[0] == 'q' || answer[0] == 'Q')
            return Step::failed;
        if (answer[0] == '1' || answer[0] == '2') *slot = answer[0] - '0';
    }
    os::printf("Installing image as image%d: ", *slot);
    os::printf("Preparing image for installation: ");
    if (!write_file_with_progress("/tmp/velta-image.gz", r.header.payload_length, s.copy(r.header.header_length))) {
        os::printf("WARNING: writing image file failed (err %d)\n", errno);
        return Step::failed;
    }
    os::printf("\nImage%d updated succeeded\n", *slot);
    *installed = true;
    set_boot_image(static_cast<uint8_t>(*slot));
    return Step::next;
}

const FlashTarget* flash_target(uint32_t type) {
    for (const FlashTarget& t : kFlashTargets)
        if (t.type == type) return &t;
    return nullptr;
}

}  // namespace

int install_image_file(const char* path, uint8_t skip_same_version, int slot) {
    os::UniqueFd container(os::open(path, O_RDONLY));
    os::printf("\nExtracting images ... Do *NOT* power cycle the switch.\n");
    struct stat st;
    const uint64_t file_size = container.valid() && os::stat(path, &st) == 0 ? st.st_size : 0;
    bool installed = false;
    const bool slot_asked = slot == 0;
    uint64_t position = 0;
    TrailingPadding padding(container.get());
    for (;;) {
        uint8_t first[kRecordProbeLength];
        if (position + sizeof first > file_size || !os::pread_all(container.get(), first, sizeof first, position) ||
            padding.starts_at(position)) {
            if (!installed) os::puts("ERROR: No valid image found");
            return installed ? 1 : 0;
        }
        Record r{};
        const HeaderCheck check = decode_record_header(first, &r.header);
        if (check != HeaderCheck::ok) {
            os::printf("ERROR: image record at offset %llu is malformed: %s\n",
                       static_cast<unsigned long long>(position), header_check_text(check));
            return 0;
        }
        r.fd = container.get();
        r.position = position;
        // Never more than the file holds, whatever the header claims.
        r.available = std::min<uint64_t>(r.header.total_length, file_size - position);
        position += r.header.total_length;

        // A type not listed is skipped without a message, and without being read.
        Step step = Step::next;
        if (r.header.type == kTypeApplication) {
            step = install_application(r, skip_same_version, &slot, slot_asked, &installed, container);
        } else if (r.header.type == kTypeVelta) {
            step = install_velta(r, &slot, &installed);
        } else if (const FlashTarget* t = flash_target(r.header.type)) {
            step = install_flash(*t, r, skip_same_version, slot, &installed);
        }
        if (step == Step::failed) return 0;
    }
}

int write_image_slot(int slot, uint64_t total, const RecordPieces& pieces, bool progress) {
    make_images_dir();
    const std::string path = slot_path(slot);
    const auto write = [&](int fd) {
        if (progress) progress_begin(kProgressBlanks);
        for (uint64_t written = 0; written < total;) {
            const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kInstallPiece, total - written));
            const uint8_t* piece = pieces(written, count);
            if (!piece || !os::write_all(fd, piece, count)) return false;
            written += count;
            if (progress) progress_show(static_cast<int>(written * 100 / total));
        }
        return true;
    };
    // A power cut in a write in place loses the slot: never when it holds the only whole image.
    const auto may_write_in_place = [&] {
        if (slot_is_whole(3 - slot) || !slot_is_whole(slot)) return true;
        os::printf("WARNING: Not enough space for a new copy of %s, which holds the only whole image. Left as it was\n",
                   path.c_str());
        return false;
    };
    const os::Replaced result = os::replace_file(path.c_str(), 0644, total, may_write_in_place, write);
    if (result == os::Replaced::done) {
        if (progress) progress_end();
        return 1;
    }
    const int error = errno;
    if (result == os::Replaced::not_opened && progress)
        progress_begin(kProgressBlanks);  // where the display would have started
    os::printf("Image%d update failed (err %d)\n", slot, error);
    return 0;
}

int write_file_with_progress(const char* path, const uint8_t* data, uint32_t length) {
    return write_file_with_progress(path, length, [data](uint64_t at, uint32_t) { return data + at; });
}

int write_file_with_progress(const char* path, uint32_t length, const RecordPieces& pieces) {
    os::UniqueFd file(os::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!file.valid()) return 0;
    progress_begin(kProgressBlanks);
    uint32_t written = 0;
    int shown = 0;
    while (written < length) {
        const uint32_t piece = std::min(length - written, kInstallPiece);
        const uint8_t* data = pieces(written, piece);
        if (!data || !os::write_all(file.get(), data, piece)) {
            os::printf("File %s write failed (err %d: bytes_written %d, len %d, wr_len %d)\n", path, errno,
                       static_cast<int>(written), static_cast<int>(length), static_cast<int>(piece));
            return 0;
        }
        written += piece;
        // Below 256 bytes the divisor is 0: no intermediate percentage then.
        if (length / 256 == 0) continue;
        const int percent = static_cast<int>(uint64_t{written / 256} * 100 / (length / 256));
        if (percent != shown) {
            progress_show(percent);
            shown = percent;
        }
    }
    progress_end();
    return 1;
}
