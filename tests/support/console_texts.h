// Console texts that many scenarios end with.
#pragma once

#include <string>

// The rescue menu as a closed console meets it: listed once, then the key read
// delivers nothing, so only the line ends, and the menu is left as by Exit.
inline const std::string kRescueMenuOnClosedConsole =
    "Entering Rescue Mode.\n"
    "Please select one of the following options:\n"
    "\tX) Use xmodem 1K to serial download an image\n"
    "\tP) Physical presence (low security mode)\n"
    "\tR) Reboot\n"
    "\tE) Exit\n"
    "\nOption? : \n";
