#include "sim/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Sourced by every tool: finds the board and records the call with the switch's own paths.
const char* const kToolLibrary = R"(# Shared by the board's tools.
BOOTMGR_BOARD=${BOOTMGR_BOARD:-$(cd "$(dirname "$0")/.." && pwd)}
record() {
    line=$1; shift
    for a in "$@"; do
        case $a in "$BOOTMGR_BOARD"/*) a=${a#"$BOOTMGR_BOARD"} ;; esac
        line="$line $a"
    done
    printf '%s tool %s\n' "${BOOTMGR_TIME:-0.000}" "$line" >> "$BOOTMGR_BOARD/events.log"
}
)";

struct Tool {
    const char* path;  // under the board root
    const char* body;  // after the shared preamble; "$@" holds the arguments
};

const Tool kTools[] = {
    {"bin/mount", "record mount \"$@\"\nmkdir -p \"$BOOTMGR_BOARD/user/images\"\n"},
    {"bin/umount", "record umount \"$@\"\n"},
    {"bin/summary-scan", "record summary-scan \"$@\"\ntouch \"$BOOTMGR_BOARD/user/summary-updated\"\n"},
    {"bin/reboot", "record reboot \"$@\"\ntouch \"$BOOTMGR_BOARD/.sim/reboot\"\n"},
    {"bin/date", "record date \"$@\"\n"},
    // busybox's md5sum applet: "DIGEST  FILE" per file, as busybox writes it (no escaping of odd names).
    {"bin/busybox", R"(record busybox "$@"
[ "$1" = md5sum ] || { echo "busybox: applet not found: $1" >&2; exit 127; }
shift
status=0
for f in "$@"; do
    if [ -f "$f" ] && [ -r "$f" ] && sum=$(md5sum < "$f"); then
        printf '%s  %s\n' "${sum%% *}" "${f#"$BOOTMGR_BOARD"}"
    else
        echo "md5sum: ${f#"$BOOTMGR_BOARD"}: No such file or directory" >&2
        status=1
    fi
done
exit $status
)"},
};

}  // namespace

bool install_tools(const Board& board, std::string* error) {
    const std::string& root = board.root();
    if (!write_file(root + "/bin/.tool", kToolLibrary)) {
        *error = root + "/bin/.tool: " + std::strerror(errno);
        return false;
    }
    for (const Tool& tool : kTools) {
        std::string script = std::string("#!/bin/sh\n. \"$(dirname \"$0\")/.tool\"\n") + tool.body;
        if (!write_file(root + "/" + tool.path, script, 0755)) {
            *error = root + "/" + tool.path + ": " + std::strerror(errno);
            return false;
        }
    }
    // The switch's /bin/sh is the PC's.
    if (::symlink("/bin/sh", (root + "/bin/sh").c_str()) != 0 && errno != EEXIST) {
        *error = root + "/bin/sh: " + std::strerror(errno);
        return false;
    }
    PartitionSpec env{};
    board.partition("ubootenv", &env);
    // libubootenv's format: device, offset and size in hexadecimal, and nothing else on the line.
    char config[512];
    std::snprintf(config, sizeof config, "%s/dev/mtd-ubootenv 0x0 0x%x 0x%x\n", root.c_str(), env.size, env.size);
    if (!write_file(root + "/fw_env.config", config)) {
        *error = root + "/fw_env.config: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace sim
