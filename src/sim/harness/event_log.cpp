/*
 * Turns raw "SECONDS KIND DETAIL" event lines into what the log command shows. filter_events picks
 * lines by boot, counted from "power on" lines, and by kind. It can then pass the survivors to
 * fold_writes, which merges runs of contiguous flash writes to one role, using flash_write to
 * parse each line. events_json splits each line into time, kind and detail the same way kind_of
 * does.
 */
#include "sim/harness/event_log.h"

#include <algorithm>
#include <cinttypes>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "sim/harness/json.h"

namespace sim {

namespace {

// Gives the second space-separated word, e.g. "flash" for "3.2 flash write ...". A line with only
// one space gives everything after it.
std::string kind_of(const std::string& line) {
    const size_t a = line.find(' ');
    if (a == std::string::npos) return "";
    const size_t b = line.find(' ', a + 1);
    return line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

// "T flash write ROLE 0xOFFSET+COUNT": its parts, false for any other line.
bool flash_write(const std::string& line, std::string* time, std::string* role, uint64_t* offset, uint64_t* count) {
    char t[32], r[32];
    unsigned long long o, c;
    char tail;
    // Exactly four conversions means nothing follows the count; any trailing character fills tail,
    // makes it five, and rejects the line.
    if (std::sscanf(line.c_str(), "%31s flash write %31s 0x%llx+%llu%c", t, r, &o, &c, &tail) != 4) return false;
    *time = t;
    *role = r;
    *offset = o;
    *count = c;
    return true;
}

// Consecutive writes of one partition, each starting where the last ended, as one line.
std::vector<std::string> fold_writes(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (size_t i = 0; i < lines.size();) {
        std::string time, role;
        uint64_t offset, count;
        if (!flash_write(lines[i], &time, &role, &offset, &count)) {
            out.push_back(lines[i++]);
            continue;
        }
        // end is exclusive. E.g. kernel 0x1000+512 then kernel 0x1200+512 fold to 0x1000..0x1400
        // (2 writes, 1024 bytes), keeping the first line's time.
        uint64_t end = offset + count;
        size_t j = i + 1, writes = 1;
        for (; j < lines.size(); ++j) {
            std::string t, r;
            uint64_t o, c;
            if (!flash_write(lines[j], &t, &r, &o, &c) || r != role || o != end) break;
            end = o + c;
            ++writes;
        }
        if (writes == 1) {
            out.push_back(lines[i]);
        } else {
            char folded[160];
            std::snprintf(folded, sizeof folded,
                          "%s flash write %s 0x%" PRIx64 "..0x%" PRIx64 " (%zu writes, %" PRIu64 " bytes)",
                          time.c_str(), role.c_str(), offset, end, writes, end - offset);
            out.push_back(folded);
        }
        i = j;
    }
    return out;
}

}  // namespace

std::vector<std::string> filter_events(const std::vector<std::string>& lines, const EventFilter& filter) {
    int boots = 0;
    for (const std::string& line : lines)
        boots += kind_of(line) == "power" && line.find(" power on") != std::string::npos;
    // -1 becomes the count of power-ons, which is the last boot; with none logged it becomes 0 and
    // keeps every line.
    const int wanted = filter.boot < 0 ? boots : filter.boot;
    std::vector<std::string> kept;
    int boot = 0;
    for (const std::string& line : lines) {
        const std::string kind = kind_of(line);
        if (kind == "power" && line.find(" power on") != std::string::npos) ++boot;
        // Lines before the first power-on have boot 0, so they are dropped whenever a particular
        // boot is asked for.
        if (wanted != 0 && boot != wanted) continue;
        if (!filter.kinds.empty() && std::find(filter.kinds.begin(), filter.kinds.end(), kind) == filter.kinds.end())
            continue;
        kept.push_back(line);
    }
    // Folding runs after the kind filter, so writes separated only by events of excluded kinds
    // fold together.
    return filter.fold ? fold_writes(kept) : kept;
}

const std::vector<std::string>& event_kinds() {
    static const std::vector<std::string> kinds = {"power", "system", "tool",   "flash",   "eeprom", "expander", "led",
                                                   "i2c",   "serial", "file",   "usb",     "console", "exec",  "exit"};
    return kinds;
}

std::string events_json(const std::vector<std::string>& lines) {
    std::string out = "{\"schema\": " + std::to_string(json::kSchema) + ", \"events\": [";
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t a = line.find(' ');
        const std::string kind = kind_of(line);
        // A line with no space yields no kind and an empty detail.
        const size_t detail = a == std::string::npos ? line.size() : std::min(line.size(), a + 1 + kind.size() + 1);
        // Seconds since power-on, a number unless the line is not one of the board's own.
        const std::string time = line.substr(0, a);
        char* end = nullptr;
        std::strtod(time.c_str(), &end);
        // strtod must consume all of the time and the time must start with a digit; otherwise it
        // is quoted as text.
        const bool number = !time.empty() && *end == '\0' && std::isdigit(static_cast<unsigned char>(time[0]));
        out += std::string(i ? ",\n  " : "\n  ") + "{\"time\": " + (number ? time : json::text(time)) +
               ", \"kind\": " + json::text(kind) + ", \"detail\": " + json::text(line.substr(detail)) + "}";
    }
    return out + (lines.empty() ? "]}\n" : "\n]}\n");
}

}  // namespace sim
