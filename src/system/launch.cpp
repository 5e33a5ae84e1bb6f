/*
 * Unpacks the application archive in /tmp, optionally moves the diags build into place and runs
 * the install script, then starts the application in the mode the boot settings choose. An
 * interactive shell runs first if asked for, then gdbserver, GDB or DUMA memory checking, and
 * otherwise /bin/backtrace is exec'd. The gdbserver, GDB and memory-check starts and a failed
 * unpack or exec all end in reboot_switch.
 */
#include "system/launch.h"

#include <cstdio>
#include <cstring>

#include "console/interrupt.h"
#include "hw/i2c.h"
#include "os/io.h"
#include "os/os.h"
#include "system/boot_settings.h"
#include "system/paths.h"
#include "system/reboot.h"

namespace {

constexpr char kApplication[] = "/tmp/home/bin/mp.elf.strip";

// Words of env-setup, two at a time, as "%511s %511s" reads them.
void apply_env_setup(const char* path) {
    FILE* file = os::fopen(path, "r");
    if (!file) return;
    char name[512], value[512];
    for (;;) {
        std::memset(name, 0, sizeof name);
        std::memset(value, 0, sizeof value);
        const int words = std::fscanf(file, "%511s %511s", name, value);
        // At the end of the file fscanf returns EOF, and 0 when nothing matches. A lone last word
        // gives 1 and is set with an empty value, since value was zeroed before the read.
        if (words < 1) break;
        os::setenv(name, value, 1);
    }
    std::fclose(file);
}

}  // namespace

void launch_application(bool is_diags) {
    os::sleep(1);
    char command[256];
    // Only a negative system() result counts as failure here; tar's own exit status is not
    // checked.
    std::snprintf(command, sizeof command, "cd /tmp \ntar mxzf %s \nrm %s\n", kArchivePath, kArchivePath);
    if (os::system(command) < 0) {
        os::eprintf("Failed to gunzip Application OS.\n");
        reboot_switch();
    }
    i2c_close_buses();

    if (is_diags) {
        os::puts("install diags image");
        // The diags build replaces the binary at the path that the later start commands run.
        os::system("mkdir -p /tmp/home/bin");
        os::system("mv /tmp/mpdiag.elf.strip /tmp/home/bin/mp.elf.strip");
    }
    if (os::exists("/tmp/home/bin/install.sh")) {
        os::puts("Running install script");
        os::system("/tmp/home/bin/install.sh");
        apply_env_setup("/tmp/home/bin/env-setup");
    }
    // After the shell exits, the boot carries on with the chosen mode.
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
    // GDB asked for without /tmp/gdb only warns, then falls through to the normal start, skipping
    // the memory-check branch.
    if (boot_settings.gdb) {
        os::puts("**** GDB mode selected but GDB not available. Please install GDB image ***");
    } else if (boot_settings.memchk) {
        if (os::system("LD_PRELOAD=libduma.so.0.0.0 /tmp/home/bin/mp.elf.strip\n") < 0)
            os::eprintf("Failed to start Application OS.\n");
        reboot_switch();
    }
    os::fflush_stdout();  // the new program image starts with empty buffers
    release_console_signals();  // the application's own Ctrl-C, Ctrl-\ and Ctrl-Z as they were
    // execlp returns only on failure, so the console signals are guarded again before the error is
    // reported and the switch reboots.
    os::execlp("/bin/backtrace", "backtrace", static_cast<char*>(nullptr));
    guard_console_signals();
    os::eprintf("Failed to start Application OS.\n");
    reboot_switch();
}
