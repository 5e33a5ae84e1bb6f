// The event log as bootmgr-sim log shows it: filtered by kind and by boot, with runs of
// flash writes that continue one another folded into one line with their range.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct EventFilter {
    std::vector<std::string> kinds;  // none: every kind
    int boot = 0;                    // 1 for the first power-on; 0: every boot; -1: the last
    bool fold = true;
};

// Lines as Board::events() gives them ("SECONDS KIND DETAIL").
std::vector<std::string> filter_events(const std::vector<std::string>& lines, const EventFilter& filter);

// Every kind of event a board logs.
const std::vector<std::string>& event_kinds();

// The lines as one JSON object: each event's time, kind and detail.
std::string events_json(const std::vector<std::string>& lines);

}  // namespace sim
