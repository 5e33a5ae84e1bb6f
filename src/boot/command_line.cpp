/*
 * Decides from argv whether to boot or exit: no arguments boots, exactly one --help, -h or
 * --version prints to standard output and exits 0, and anything else exits 2.
 */
#include "boot/command_line.h"

#include <cstring>

#include "os/os.h"

namespace {

const char kUsage[] =
    "usage: bootmgr\n"
    "The switch's boot-time image manager. It takes no arguments: started by init on the\n"
    "serial console, it boots an installed image, installs firmware or offers the rescue menu.\n"
    "  bootmgr --help      this text\n"
    "  bootmgr --version   the version and the git description of the build\n"
    "Any other argument is refused (exit status 2) before anything is touched.\n";

}  // namespace

int boot_command_line(int argc, const char* const* argv, const char* version) {
    if (argc <= 1) return -1;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        os::printf("%s", kUsage);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        os::printf("bootmgr %s\n", version);
        return 0;
    }
    // Reached for one unknown argument and for any two or more, even when argv[1] is --help; only
    // argv[1] is named, and the usage follows on standard error.
    os::eprintf("bootmgr: takes no arguments ('%s' given)\n%s", argv[1], kUsage);
    return 2;
}
