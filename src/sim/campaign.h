// Campaigns that prove the boot program safe under power cuts and device
// faults, each on a temporary board. They print a table (fault point,
// outcome) and report whether every outcome was safe.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace sim::campaign {

struct Row {
    std::string point;    // where the power was cut, or which fault was injected
    std::string outcome;  // what the switch did afterwards
    bool safe;
};

// Installs a kernel+rfs+application container from a USB stick, cutting the power at
// each of the install's power points in turn, and powers the switch on again each time.
bool power_cut(FILE* out, std::vector<Row>* rows, std::string* error);

// Injects each I2C and MTD failure that the boot program reports, and checks its message.
bool faults(FILE* out, std::vector<Row>* rows, std::string* error);

}  // namespace sim::campaign
