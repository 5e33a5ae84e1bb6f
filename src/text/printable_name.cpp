/*
 * Escapes a name byte by byte. Bytes from 0x80 up pass through unchanged, like any other byte that
 * is not a control character.
 */
#include "text/printable_name.h"

#include <cstdio>

std::string printable_name(const std::string& name) {
    std::string shown;
    for (const unsigned char c : name) {
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            // ESC (0x1B) becomes \x1b.
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            shown += escape;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}
