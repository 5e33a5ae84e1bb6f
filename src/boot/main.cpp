// The switch's boot program: no arguments, it never returns.
#include "boot/build_version.h"
#include "boot/command_line.h"
#include "boot/startup.h"

int main(int argc, char** argv) {
    const int status = boot_command_line(argc, argv, kBuildVersion);
    if (status >= 0) return status;
    boot_main();
}
