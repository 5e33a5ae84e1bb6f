/*
 * Keeps the install log, the rejected-image list and the version listing. Log lines take their
 * time from the real-time clock registers, formatted into one string and appended to the log file.
 * The rejected list is a directory of empty files, each named by an image's MD5 digest. image_md5
 * produces that digest by running busybox md5sum through the shell into a scratch file. The digest
 * is accepted only as 32 lowercase hex characters before it becomes a file name.
 */
#include "image/bookkeeping.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "hw/i2c.h"
#include "image/container.h"
#include "os/io.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "text/printable_name.h"
#include "system/paths.h"

namespace {

// Each digest overwrites this file; concurrent digests would read each other's output.
const char kDigestScratch[] = "/tmp/img_md5string";

// One word for the shell whatever the text holds: blanks, quotes, ; $ ` and the like stay literal.
std::string shell_quote(const char* text) {
    std::string quoted = "'";
    for (const char* c = text; *c; ++c) {
        if (*c == '\'')
            quoted += "'\\''";
        else
            quoted += *c;
    }
    return quoted + "'";
}

std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The first vsnprintf only measures, on a copy, because a va_list can be used up only once. A
// negative measure, meaning an encoding error, gives an empty string. The size + 1 lets vsnprintf
// write its terminating NUL at data()[size()].
std::string format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? n : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

// Only lowercase letters count, matching md5sum's output.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string marker_path(const char* digest) { return std::string(kRejectedDir) + "/" + digest; }

}  // namespace

int update_install_log(const char* file, const char* source) {
    RtcTime time = {};  // a failed read leaves it as it is: zeros, never stale bytes
    rtc_read(time);
    // Registers are BCD, so %x prints their digits as decimal: an hour register of 0x09 shows as
    // 09. The masks drop the bits above each register's digits.
    const std::string line =
        format("File %s installed from %s at %2.2x:%2.2x:%2.2x on %x-%x-20%x\n", printable_name(file).c_str(), source,
               time[2] & 0x3F, time[1] & 0x7F, time[0] & 0x7F, time[4] & 0x3F, time[5] & 0x1F, time[6]);
    os::printf("Updating install log. %s", line.c_str());
    // Opened for append and created if absent. When the open fails the line is only shown, and the
    // result is still 1.
    os::UniqueFd log(os::open(kInstallLogPath, O_WRONLY | O_CREAT | O_APPEND, 0644));
    if (log.valid()) os::write_all(log.get(), line.data(), line.size());
    return 1;
}

int image_md5(const char* path, char digest[kMd5HexLength + 1]) {
    const std::string command = "/bin/busybox md5sum " + shell_quote(path) + " > " + kDigestScratch;
    os::system(command.c_str());
    // Fewer than 32 characters means md5sum gave no digest.
    if (os::read_file_up_to(kDigestScratch, digest, kMd5HexLength) != static_cast<ssize_t>(kMd5HexLength)) return 0;
    // The digest names a marker file: anything but hex digits is not a digest.
    for (unsigned i = 0; i < kMd5HexLength; ++i)
        if (!is_lower_hex(digest[i])) return 0;
    // The terminator is placed only once all 32 characters are known good.
    digest[kMd5HexLength] = '\0';
    return 1;
}

int is_in_rejected_list(const char* path) {
    char digest[kMd5HexLength + 1];
    if (!image_md5(path, digest)) {
        os::puts("Warning: Cannot determine if image is in rejected list!");
        return 0;
    }
    // Listed means a marker file named by the digest exists.
    return os::exists(marker_path(digest).c_str()) ? 1 : 0;
}

void add_to_rejected_list(const char* path) {
    char digest[kMd5HexLength + 1];
    if (!image_md5(path, digest)) {
        os::puts("Warning: Cannot add image to rejected list!");
        return;
    }
    const std::string marker = marker_path(digest);
    if (os::exists(marker.c_str())) return;
    // mkdir -p succeeds when the directory already exists, so it runs on every addition.
    os::system((std::string("mkdir -p ") + kRejectedDir).c_str());
    os::system(("touch " + shell_quote(marker.c_str())).c_str());
}

int show_installed_versions() {
    struct Row {
        const char* format;
        uint32_t type;
        int slot;
    };
    static const Row kRows[] = {
        {"\tBoot image  : %d.%d.%d.%d\n", kTypeBootLoader, 0},  {"\tRFS image   : %d.%d.%d.%d\n", kTypeRootFs, 0},
        {"\tKernel image: %d.%d.%d.%d\n", kTypeKernel, 0},      {"\tDFT image   : %d.%d.%d.%d\n", kTypeDeviceTree, 0},
        {"\tOS image 1  : %d.%d.%d.%d\n", kTypeApplication, 1}, {"\tOS image 2  : %d.%d.%d.%d\n", kTypeApplication, 2},
    };
    os::puts("Installed images versions: ");
    for (const Row& row : kRows) {
        uint8_t head[kRecordHeadLength];
        read_installed_header(row.type, head, row.slot);  // zeros when unreadable
        // Bytes 12 to 15 are the record's id field, printed as four version numbers.
        os::printf(row.format, head[12], head[13], head[14], head[15]);
    }
    return 0;
}
