// The end of every path that gives up on the running system.
#pragma once

// Waits a second, runs "reboot" and ends the process with status 0.
[[noreturn]] void reboot_switch();
