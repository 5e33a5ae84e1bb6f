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
    {"bin/mount", "record mount \"$@\"\n"},
    {"bin/umount", "record umount \"$@\"\n"},
    {"bin/summary-scan", "record summary-scan \"$@\"\ntouch \"$BOOTMGR_BOARD/user/summary-updated\"\n"},
    {"bin/reboot", "record reboot \"$@\"\ntouch \"$BOOTMGR_BOARD/.sim/reboot\"\n"},
    // As busybox's date does, the time just set (MMDDhhmmYYYY.ss) is printed.
    {"bin/date", R"(record date "$@"
set -- $(echo "$1" | sed -n 's/^\([0-9][0-9]\)\([0-9][0-9]\)\([0-9][0-9]\)\([0-9][0-9]\)\([0-9]\{4\}\)\.\([0-9][0-9]\)$/\5-\1-\2 \3:\4:\6/p')
LC_ALL=C /bin/date -u -d "$1 $2" '+%a %b %e %H:%M:%S UTC %Y'
)"},
    // The application's launcher: runs the unpacked application, which inherits the environment.
    {"bin/backtrace", R"(record backtrace "$@"
app=/tmp/home/bin/mp.elf.strip
[ -x "$BOOTMGR_BOARD$app" ] || { echo "backtrace: $app: not found" >&2; exit 127; }
exec "$BOOTMGR_BOARD$app"
)"},
    // A debugging session that ends at once, as if the remote GDB had detached.
    {"bin/gdbserver", R"(record gdbserver "$@"
echo "Process ${2#"$BOOTMGR_BOARD"} created; pid = $$"
echo "Listening on port ${1#:}"
echo "Remote debugging session ended"
)"},
    // Erasing the persistent file system's partition leaves /user empty.
    {"bin/flash_eraseall", R"(record flash_eraseall "$@"
case ${1#"$BOOTMGR_BOARD"} in
/dev/mtd-user-char) find "$BOOTMGR_BOARD/user" -mindepth 1 -delete ;;
*) echo "flash_eraseall: ${1#"$BOOTMGR_BOARD"}: no such partition on this board" >&2; exit 1 ;;
esac
)"},
    // lrzsz's XMODEM receiver on the console line. It flushes its line as it exits, just after its
    // last ACK: a serial port has sent that byte by then, but a pseudo-terminal still holds it for
    // the other side, and the flush would take it back. So the line reaches rx through a relay and
    // its terminal calls fall on the relay's pipe. Its messages would mix into the transfer: they
    // go to .sim/rx.log. Its restricted mode refuses absolute paths: it gets the file's name in
    // the file's folder.
    {"usr/bin/rx", R"sh(record rx "$@"
cd "$(dirname "$1")" || exit 1
line=$BOOTMGR_BOARD/.sim/rx-line
rm -f "$line" && mkfifo "$line" || exit 1
exec 3<&0
cat <&3 >"$line" &
relay=$!
PATH=$BOOTMGR_HOST_PATH rx -q "$(basename "$1")" <"$line" 2>>"$BOOTMGR_BOARD/.sim/rx.log"
status=$?
kill $relay 2>/dev/null
rm -f "$line"
exit $status
)sh"},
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

// The memory checker's library name must load when preloaded. The PC's C library
// (already loaded by every program) stands in for it, so a preload changes nothing.
bool install_duma(const std::string& root, std::string* error) {
    if (::mkdir((root + "/lib").c_str(), 0755) != 0 && errno != EEXIST) {
        *error = root + "/lib: " + std::strerror(errno);
        return false;
    }
    FILE* ldd = ::popen("ldd /bin/sh 2>/dev/null", "r");
    std::string libc;
    char line[512];
    while (ldd && std::fgets(line, sizeof line, ldd)) {
        const char* arrow = std::strstr(line, "libc.so.6 => ");
        if (!arrow) continue;
        libc = arrow + std::strlen("libc.so.6 => ");
        libc = libc.substr(0, libc.find(' '));
    }
    if (ldd) ::pclose(ldd);
    if (libc.empty()) return true;  // without ldd the preload is only warned about
    if (::symlink(libc.c_str(), (root + "/lib/libduma.so.0.0.0").c_str()) != 0 && errno != EEXIST) {
        *error = root + "/lib/libduma.so.0.0.0: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool install_tools(const Board& board, std::string* error) {
    const std::string& root = board.root();
    if (!write_file(root + "/bin/.tool", kToolLibrary)) {
        *error = root + "/bin/.tool: " + std::strerror(errno);
        return false;
    }
    for (const Tool& tool : kTools) {
        // The shared preamble is bin/.tool, reached from the tool's own folder.
        std::string to_bin;
        if (std::strncmp(tool.path, "bin/", 4) != 0)
            for (const char* c = tool.path; *c; ++c) to_bin += *c == '/' ? "../" : "";
        std::string script =
            "#!/bin/sh\n. \"$(dirname \"$0\")/" + (to_bin.empty() ? "" : to_bin + "bin/") + ".tool\"\n" + tool.body;
        if (!write_file(root + "/" + tool.path, script, 0755)) {
            *error = root + "/" + tool.path + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!install_duma(root, error)) return false;
    // The switch's shell (busybox ash) takes bash's "&>" redirection, which the PC's dash would not.
    if (::symlink("/bin/bash", (root + "/bin/sh").c_str()) != 0 && errno != EEXIST) {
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
