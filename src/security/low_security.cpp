/*
 * Reports whether low security mode is on, from the boot settings' lowsec flag or from the
 * presence of the marker file, and creates or removes that marker.
 */
#include "security/low_security.h"

#include <fcntl.h>

#include "os/io.h"
#include "os/os.h"
#include "os/unique_fd.h"
#include "system/boot_settings.h"
#include "system/paths.h"

namespace {

constexpr char kMarkerText[] = "wexlinor\n";

}  // namespace

int lowsec_operational() {
    if (boot_settings.lowsec) {
        os::puts("NOTE: Uboot low security mode override enabled");
        return 1;
    }
    return os::exists(kLowsecMarkerPath) ? 1 : 0;
}

int set_lowsec_marker(uint8_t on) {
    if (!on) {
        os::unlink(kLowsecMarkerPath);
        return 0;
    }
    // O_TRUNC rewrites any existing marker instead of appending to it, and only a write of the
    // whole text counts as success.
    os::UniqueFd file(os::open(kLowsecMarkerPath, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    const ssize_t length = sizeof kMarkerText - 1;
    if (file.valid() && os::write(file.get(), kMarkerText, length) == length) return 0;
    // The marker's existence is the mode: a failed write must not leave it on.
    file.reset();
    os::unlink(kLowsecMarkerPath);
    os::printf("ERROR creating file %s\n", kLowsecMarkerPath);
    return -1;
}
