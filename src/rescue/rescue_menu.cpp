/*
 * Drives the rescue console menu: read_choice takes one key, and rescue_menu sends it to xmodem
 * download, USB install, version display, the physical-presence test or the diagnostics image
 * until E or a closed console ends the loop. Installs from USB or xmodem go through
 * install_image_file and are logged only when it gives nonzero. Diagnostics need developer-signed
 * images or low security mode, and may erase the user file system before booting the rescue
 * partition's image.
 */
#include "rescue/rescue_menu.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console_prompts.h"
#include "console/interrupt.h"
#include "image/bookkeeping.h"
#include "install/installer.h"
#include "os/io.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "rescue/physical_presence.h"
#include "rescue/recovery_image.h"
#include "rescue/serial_download.h"
#include "security/low_security.h"
#include "security/signature_policy.h"
#include "system/paths.h"
#include "system/reboot.h"
#include "text/printable_name.h"

namespace {

// The stick's directory, open while in scope; leaving it also leaves the stick's
// folder for /tmp, so that the stick can be unmounted.
class UsbListing {
  public:
    UsbListing() : dir_(os::opendir(kUsbDir)) {
        // The working directory moves to the stick because next_file tests the names readdir
        // gives, and those names are relative to this directory.
        if (dir_) os::chdir(kUsbDir);
    }
    UsbListing(const UsbListing&) = delete;
    UsbListing& operator=(const UsbListing&) = delete;
    ~UsbListing() {
        if (!dir_) return;
        // Only a listing whose directory opened undoes the constructor's chdir.
        os::chdir("/tmp");
        os::closedir(dir_);
    }

    bool valid() const { return dir_ != nullptr; }

    // The next regular file (a link to one counts), or nullptr: folders, devices and pipes are left out.
    const char* next_file() {
        while (struct dirent* entry = os::readdir(dir_))
            if (os::is_regular_file(entry->d_name)) return entry->d_name;
        return nullptr;
    }

  private:
    DIR* dir_;
};

// A decimal number at the start of the line (after blanks, with an optional sign),
// as scanf's %d reads it, but refused when it does not fit an int.
bool parse_file_number(const char* line, int* number) {
    // strtol reports overflow only through errno, so errno is cleared first to keep an earlier
    // ERANGE from being read as this call's.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(line, &end, 10);
    // A line with no digits, such as "abc", leaves end at line and is refused. "12abc" gives 12.
    // "3000000000" is refused as above INT_MAX whether long is 32 or 64 bits.
    if (end == line || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    *number = static_cast<int>(value);
    return true;
}

// The typed file number; false for q, Q or a closed console.
bool read_file_number(int* number) {
    for (;;) {
        char line[128];
        read_line(line, sizeof line);
        // Any line that begins with q or Q quits, so "quit" does too. Any other line that fails to
        // parse asks again.
        if (console_input_ended() || line[0] == 'q' || line[0] == 'Q') return false;
        if (parse_file_number(line, number)) return true;
        os::printf("Invalid file number %s. Try again pleas\n", line);
    }
}

void erase_user_file_system() {
    os::puts("unmount filesystem");
    // Order matters: /user is unmounted before its flash is erased, then mounted again empty, and
    // the images folder is recreated in it.
    os::system("/bin/umount /user &> /dev/null");
    os::puts("\nErasing filesystem for clean install");
    os::system("flash_eraseall /dev/mtd-user-char");
    os::puts("Mounting...");
    os::system("/bin/mount -o sync -t jffs2 /dev/mtd-user /user &> /dev/null");
    os::puts("creating default filesystem");
    os::system((std::string("mkdir ") + kImagesDir + " &> /dev/null").c_str());
}

void print_menu() {
    os::puts("Please select one of the following options:");
    os::printf("\t%c) Use xmodem 1K to serial download an image\n", 'X');
    os::printf("\t%c) Physical presence (low security mode)\n", 'P');
    os::printf("\t%c) Reboot\n", 'R');
    os::printf("\t%c) Exit\n", 'E');
}

// The chosen key, upper-cased; 'E' when the console has closed.
char read_choice() {
    for (;;) {
        os::printf("\nOption? : ");
        os::fflush_stdout();
        const unsigned char key = read_key();
        echo_key_line(key);
        // An interrupt clears its flag and asks again instead of leaving the menu.
        if (console_interrupted) {
            console_interrupted = 0;
            continue;
        }
        if (key == 0) {
            if (console_input_ended()) return 'E';
            continue;
        }
        const char choice = static_cast<char>(std::toupper(key));
        // U, V and D are accepted even though print_menu does not list them.
        if (std::strchr("XUVRPDE", choice)) return choice;
        os::printf("unknown option \"%c\". Please try again\n", choice);
    }
}

}  // namespace

int rescue_menu() {
    os::puts("Entering Rescue Mode.");
    for (;;) {
        print_menu();
        switch (read_choice()) {
            case 'X':
                xmodem_rescue();
                break;
            case 'U':
                usb_install_chooser();
                break;
            case 'V':
                show_installed_versions();
                break;
            case 'P':
                physical_presence_test();
                break;
            case 'D':
                diags_entry();
                break;
            case 'R':
                os::sleep(1);
                reboot_switch();
            case 'E':
                return 1;
        }
        // Clears any interrupt left by the chosen action, so the next read_choice starts clean.
        console_interrupted = 0;
    }
}

int diags_entry() {
    // Developer-signed images skip the low-security requirement and only print a note.
    if (imgsign_isDeveloperImages()) {
        os::puts("NOTE: switch running developer signed images");
    } else if (!lowsec_operational()) {
        os::puts("Standalone diags cannot be run on a secured switch");
        os::puts("Please establish physical presence first");
        return 0;
    }
    os::printf("Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: ");
    os::fflush_stdout();
    const unsigned char key = read_key();
    os::printf("\n");
    // A zero key, or any key but Y, keeps /user and goes straight to booting.
    if (key != 0 && std::toupper(key) == 'Y') {
        // /user is given up only for an image that boots.
        if (!recovery_image_bootable()) return 0;
        erase_user_file_system();
    }
    os::puts("Booting diags image...");
    boot_recovery_image();
    return 1;
}

int usb_install_chooser() {
    int number = 0;
    {
        // Files are numbered in readdir order. The second listing below walks the same order, so a
        // number picks the intended file only if the directory is unchanged in between.
        UsbListing listing;
        if (!listing.valid()) {
            os::puts("Unable to open USB directory. Quitting");
            return 0;
        }
        int count = 0;
        while (const char* name = listing.next_file()) os::printf("\t%d: %s\n", ++count, printable_name(name).c_str());
        os::printf("Choose file number to install (q to quit): ");
        os::fflush_stdout();
        if (!read_file_number(&number)) return 0;
    }
    if (number <= 0) return 0;

    // Sized for kUsbDir, a slash and the longest name d_name can hold, terminator included.
    char path[sizeof kUsbDir + 1 + sizeof(dirent::d_name)];
    {
        UsbListing listing;
        if (!listing.valid()) {
            os::puts("Unable to re-open USB directory. Quitting");
            return 0;
        }
        const char* name = nullptr;
        // A number of 3 calls next_file three times and keeps the third name. A directory with
        // fewer files gives 0.
        for (int count = 0; count < number; ++count)
            if (!(name = listing.next_file())) return 0;
        os::printf("Installing %s\n", printable_name(name).c_str());
        // The name points into the directory stream's entry, so the path is built before the
        // listing closes that stream.
        std::snprintf(path, sizeof path, "%s%c%s", kUsbDir, '/', name);
    }
    const int result = install_image_file(path, 0, 0);
    if (result == 0) return 0;
    update_install_log(path, "USB");
    return result;
}

int xmodem_rescue() {
    os::puts("Running xmodem rescue.....");
    {
        // Closed after the restore: each download opens the port afresh.
        os::UniqueFd port(serial_prepare_download());
        // rx writes the received file to kReceivedImagePath. Whether anything arrived is judged
        // afterwards by checking that the file exists.
        os::system((std::string("/usr/bin/rx ") + kReceivedImagePath).c_str());
        serial_restore_console(port.get());
    }
    if (!os::exists(kReceivedImagePath)) return 0;
    const int result = install_image_file(kReceivedImagePath, 0, 0);
    // The log records "image" rather than the path, with xmodem as its source.
    if (result != 0) update_install_log("image", "xmodem");
    return result;
}
