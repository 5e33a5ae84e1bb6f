// The switch program takes no arguments. On a PC someone may still try --help or
// --version: those are answered, and anything else is refused before the boot
// sequence touches the clock, the mounts or the reboot command.
#pragma once

// What to do with the command line: -1 to boot (no arguments); otherwise the exit status,
// after --help or --version was answered (0) or an argument refused with the usage (2).
int boot_command_line(int argc, const char* const* argv, const char* version);
