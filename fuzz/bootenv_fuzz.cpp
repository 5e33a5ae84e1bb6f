// The boot loader environment text, as the boot program takes it from flash.
#include <cstdlib>

#include "system/boot_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const BootSettings s =
        parse_boot_settings(data, static_cast<uint32_t>(size > kBootEnvLength ? kBootEnvLength : size));
    const bool flags_sound = (s.gdb == 0 || s.gdb == 1) && (s.gdbserver == 0 || s.gdbserver == 1) &&
                             (s.rescue == 0 || s.rescue == 1) && (s.diags == 0 || s.diags == 1) && s.shell <= 1 &&
                             s.memchk <= 1 && (s.lowsec == 0 || s.lowsec == 1) && (!s.gdbserver || s.gdb);
    if (!flags_sound) std::abort();
    return 0;
}
