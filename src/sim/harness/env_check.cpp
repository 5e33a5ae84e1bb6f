/*
 * Checks a boot loader environment against what the boot program would actually see and accept.
 * Each variable in the table is judged by running the boot program's own settings parser on that
 * entry alone. environment_warnings walks the entries in order and tracks each one's byte offset,
 * so it can flag entries that lie past or straddle the readable limit, and values the parser does
 * not honour.
 */
#include "sim/harness/env_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "system/boot_settings.h"

namespace sim {

namespace {

// A variable the boot program reads, and whether a value does what its writer meant: it turns the
// setting on (or sets the port), or it is "off".
struct Variable {
    const char* name;
    const char* otherwise;  // what the switch makes of any other value
    // Gets the settings parsed from the lone entry and the raw value; all but gdbport ignore the
    // value and test the field the parser set, which stays zero for a value the parser rejects.
    bool (*taken)(const BootSettings& s, const std::string& value);
};

const char kOnOnly[] = "the switch turns it on only for a value beginning with \"on\" and reads this one as off";

const Variable kVariables[] = {
    {"gdb", kOnOnly, [](const BootSettings& s, const std::string&) { return s.gdb != 0; }},
    {"gdbserver", kOnOnly, [](const BootSettings& s, const std::string&) { return s.gdbserver != 0; }},
    {"gdbport", "not a number: the switch keeps port 1234",
     [](const BootSettings&, const std::string& value) {
         // Taken when strtol consumes at least one character, so "80x" passes while "x80" does
         // not.
         char* end = nullptr;
         std::strtol(value.c_str(), &end, 10);
         return end != value.c_str();
     }},
    {"shell", kOnOnly, [](const BootSettings& s, const std::string&) { return s.shell != 0; }},
    {"memchk", kOnOnly, [](const BootSettings& s, const std::string&) { return s.memchk != 0; }},
    {"diagnostics", "the switch takes rescue or diags and reads this value as neither",
     [](const BootSettings& s, const std::string&) { return s.rescue || s.diags; }},
    {"lowsec", "the switch takes only authorised (spelt with s) and reads this value as off",
     [](const BootSettings& s, const std::string&) { return s.lowsec != 0; }},
};

// The boot program's own parse of the one entry.
BootSettings parse_entry(const std::string& name, const std::string& value) {
    // Parsed alone, so the result never depends on where the entry sits in the environment.
    const std::string entry = name + "=" + value;
    return parse_boot_settings(reinterpret_cast<const uint8_t*>(entry.data()),
                               static_cast<uint32_t>(std::min<size_t>(entry.size(), kBootEnvLength)));
}

}  // namespace

const char* boot_variables_help() {
    return "The variables the boot program reads (a value counts when it begins with the word; case matters):\n"
           "  gdb=on                run the application under GDB, taken from the other slot's image\n"
           "  gdbserver=on          run it under gdbserver (sets gdb too)\n"
           "  gdbport=N             gdbserver's TCP port (default 1234)\n"
           "  shell=on              a shell on the console before the application starts\n"
           "  memchk=on             run the application with the DUMA memory checker preloaded\n"
           "  diagnostics=rescue    the rescue menu at start; diagnostics=diags: the diagnostics image\n"
           "  lowsec=authorised     low security mode (spelt with s: authorized is not taken)\n"
           "Any other value leaves the setting off (gdbport keeps 1234). Only the first 1280 bytes of\n"
           "entries are read: a variable past them is not seen, one that runs past them is cut.\n";
}

std::vector<std::string> environment_warnings(const Environment& env) {
    std::vector<std::string> warnings;
    size_t start = 0;
    for (const auto& [name, value] : env) {
        // Each entry occupies the name, '=', the value and one terminating byte. E.g.
        // gdbport=12345 starting at byte 1270 gives key_end 1278 and end 1283, so with the
        // 1280-byte limit the warning says the switch reads gdbport=12.
        const size_t key_end = start + name.size() + 1, end = key_end + value.size();
        for (const Variable& v : kVariables) {
            if (name != v.name) continue;
            const std::string entry = name + "=" + value;
            if (key_end > kBootEnvLength) {
                warnings.push_back(entry + " lies at bytes " + std::to_string(start) + " to " + std::to_string(end) +
                                   " of the environment, past the 1280 the switch reads: it is not seen (remove "
                                   "longer variables before it and set them again: a variable set anew goes last)");
            } else if (end > kBootEnvLength) {
                warnings.push_back(entry + " runs past the 1280 bytes the switch reads: it reads " + name + "=" +
                                   value.substr(0, kBootEnvLength - key_end));
            }
            // Judged on the whole value even when it is cut; "off" is exempt because leaving the
            // setting off is what it asks for.
            if (!v.taken(parse_entry(name, value), value) && value != "off")
                warnings.push_back(entry + ": " + v.otherwise);
        }
        // The +1 covers the terminating byte that follows each entry.
        start = end + 1;
    }
    return warnings;
}

}  // namespace sim
