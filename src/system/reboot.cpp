/*
 * Pauses a second, asks the system to reboot, then exits with status 0 even when the reboot
 * command fails.
 */
#include "system/reboot.h"

#include "os/os.h"

void reboot_switch() {
    os::sleep(1);
    if (os::system("reboot") < 0) os::eprintf("System reboot failed, please power-cycle.\n");
    os::exit(0);
}
