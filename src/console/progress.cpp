/*
 * Keeps a percentage in place: each value backspaces four columns and overwrites them.
 */
#include "console/progress.h"

#include "os/os.h"

void progress_begin(int blanks) { os::printf("%*s", blanks, ""); }

void progress_show(int percent) {
    os::printf("\b\b\b\b%3.3d%c", percent, '%');
    os::fflush_stdout();
}

void progress_end() { os::printf("\b\b\b\b100%c\n", '%'); }
