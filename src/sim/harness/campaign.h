// Campaigns that try the boot program under power cuts and device
// faults, each on temporary boards. They print a table (fault point,
// verdict, outcome) and report whether any outcome was unsafe.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace sim::campaign {

enum class Verdict {
    safe,                  // the switch comes up on a whole application, or on the rescue menu, every whole image kept
    boot_loader_recovery,  // a single-copy flash partition is half written: the switch's boot loader must recover it
    unsafe,                // an application image or a key lost, a reboot loop, a hang
};

const char* verdict_words(Verdict verdict);

struct Row {
    std::string point;    // where the power was cut, or which fault was injected
    std::string outcome;  // what the switch did afterwards
    Verdict verdict = Verdict::unsafe;
    std::string board;       // the starting board of a power cut
    bool partition = false;  // a cut inside a flash partition's rewrite, not in a slot or file
};

struct Counts {
    size_t safe = 0, boot_loader_recovery = 0, unsafe = 0;
};
Counts count(const std::vector<Row>& rows);

// On each starting board (slots full or not, /user short of room, a leftover temporary, the
// unit's own keys and an unreadable serial number after the cut, the diagnostics entry's
// recovery copy), makes the board's install once without a cut, then cuts the power before
// each of its power points in turn and halfway through each write, and powers the switch on
// again each time. A cut that leaves a single-copy partition (boot loader, kernel, rfs, device
// tree, rescue) half written needs the boot loader's recovery, after which the next install
// from the stick must put every partition right; any other cut must leave the switch coming up
// with every image and key it had still whole. every > 1 makes only every N-th cut.
// True when no row is unsafe.
bool power_cut(FILE* out, unsigned every, std::vector<Row>* rows, std::string* error);

// Injects each I2C and MTD failure that the boot program reports, and checks its message.
bool faults(FILE* out, std::vector<Row>* rows, std::string* error);

}  // namespace sim::campaign
