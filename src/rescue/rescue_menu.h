// The service console of a switch that has nothing it can boot, or whose boot
// loader settings ask for it: serial download, install from the USB stick,
// installed versions, physical presence, the diagnostics image, reboot.
#pragma once

// The menu. Keys are taken in either case; U, V and D work without being
// listed. 1 when the person chooses Exit, or when the console has closed;
// does not return after Reboot.
int rescue_menu();

// Boots the rescue partition's diagnostics image on a switch that runs developer
// images or is in low security mode, after offering to erase /user. 0 when
// refused; 1 when the diagnostics image did not start.
int diags_entry();

// Lists the stick's files (directories skipped, in the directory's own order)
// and installs the one whose number is typed. The installer's result, or 0 when
// nothing was installed. Leaves the working directory at /tmp.
int usb_install_chooser();

// Receives /tmp/image with XMODEM-1K on the console line at 115200 bps, then
// installs it. The installer's result, or 0 when no file is there.
int xmodem_rescue();
