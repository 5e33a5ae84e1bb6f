// Low security mode: on while /tmp/lowsec exists (RAM: gone at the next power-on)
// or while the boot loader says lowsec=authorised. The physical-presence test at
// the rescue console turns it on.
#pragma once

#include <cstdint>

// Non-zero when low security mode is on; notes the boot loader override at every query.
int lowsec_operational();

// Creates (on non-zero) or removes the marker. 0 when done; -1 when the marker
// could not be created whole (reported, and no marker is left).
int set_lowsec_marker(uint8_t on);
