// Campaigns that try the boot program under power cuts and device
// faults, each on temporary boards. They print a table (fault point,
// outcome) and report whether every outcome was safe.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace sim::campaign {

struct Row {
    std::string point;    // where the power was cut, or which fault was injected
    std::string outcome;  // what the switch did afterwards
    bool safe = false;
    std::string board;       // the starting board of a power cut
    bool partition = false;  // a cut inside a flash partition's rewrite, not in a slot or file
};

// On each starting board, installs a boot loader+kernel+rfs+application container from a
// USB stick, cutting the power before each of the install's power points in turn and
// halfway through each write, and powers the switch on again each time. A cut outside the
// flash partitions is safe when the switch comes up (an application or the rescue menu)
// with every image it had still whole; a cut inside a partition is safe when the next
// install from the stick puts every partition right. every > 1 makes only every N-th cut.
bool power_cut(FILE* out, unsigned every, std::vector<Row>* rows, std::string* error);

// Injects each I2C and MTD failure that the boot program reports, and checks its message.
bool faults(FILE* out, std::vector<Row>* rows, std::string* error);

}  // namespace sim::campaign
