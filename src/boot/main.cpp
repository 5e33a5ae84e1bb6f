// The switch's boot program: no arguments, it never returns.
#include "boot/startup.h"

int main() { boot_main(); }
