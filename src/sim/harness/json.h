// The JSON that bootmgr-sim's --json commands print: one object per command, starting with the
// schema version of its layout, which changes only when a field changes its meaning or goes.
#pragma once

#include <cstdio>
#include <string>

namespace sim::json {

constexpr int kSchema = 1;

// A JSON string with the quotes; control characters escaped.
inline std::string text(const std::string& value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace sim::json
