#include "console/interrupt.h"

volatile std::sig_atomic_t console_interrupted = 0;

void on_console_interrupt(int) { console_interrupted = 1; }
