// What the switch makes of a boot loader environment that bootmgr-sim env shows or edits: the
// boot program reads only the first 1280 bytes of entries, and takes only some values.
#pragma once

#include <string>
#include <vector>

#include "sim/uboot_env.h"

namespace sim {

// The variables the boot program reads, each with the values it takes, for help pages.
const char* boot_variables_help();

// One line per variable the boot program reads that it will not see whole (it lies past the
// first 1280 bytes, or runs past them and is cut) or whose value it does not take as meant.
std::vector<std::string> environment_warnings(const Environment& env);

}  // namespace sim
