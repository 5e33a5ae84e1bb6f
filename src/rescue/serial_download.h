// Switching the console port between the console's own line settings and a
// raw 115200 bps line for an XMODEM download, each time after the person has
// changed their terminal's rate and confirmed with Enter at the new rate.
#pragma once

// Tells the person to switch to 115200 bps, makes /dev/ttyS0 a raw 8N1 line at
// that rate and waits for a carriage return on it. The open port, or -1 when it
// cannot be opened (reported). A line that hangs up ends the wait.
int serial_prepare_download();

// Tells the person to switch back, waits at the saved rate for a line feed that comes
// alone (a sender may still be sending: whatever comes is dropped, not echoed, and raises
// no signal), then puts back the settings saved by the last preparation. 1 once it came;
// with the -1 of a failed preparation nothing was changed: 0 at once, without a word.
// 0 when the line hangs up.
int serial_restore_console(int port);
