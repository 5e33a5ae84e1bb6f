// The board's clocks: up-time from power-on, virtual (tests and --fast runs: a wait passes at
// once unless a scripted interrupt comes first) or real; the wall clock that the RTC follows;
// and the board events that fall due as time passes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "os/os.h"
#include "sim/backend.h"
#include "sim/usb.h"

namespace sim {
namespace {

// Process-wide clock state. usb_mount_at_us is the pending mount time, set to -1 once the mount
// has happened or when no stick is inserted.
struct Clock {
    uint64_t virtual_us = 0;
    std::chrono::steady_clock::time_point real_start;
    long long base_ms = 0;  // the wall clock at power-on
    int64_t usb_mount_at_us = -1;
};

Clock& the_clock() {
    static Clock c;
    return c;
}

}  // namespace

namespace backend {

// Runs at power-on, before now_us or board_events are used. It resets virtual time, takes the
// mount time from the stick's settings and reads the board setting "clock" (default "0") as the
// wall clock in milliseconds.
void start_clock(const Board& board) {
    Clock& c = the_clock();
    c.virtual_us = 0;
    c.usb_mount_at_us = usb::mount_time_us(board);
    c.real_start = std::chrono::steady_clock::now();
    c.base_ms = std::atoll(board.get("clock", "0").c_str());
}

uint64_t virtual_us() { return the_clock().virtual_us; }

void board_events() {
    Clock& c = the_clock();
    // Fires at most once per start, because the pending time is cleared before mounting. The check
    // happens only when board_events is called, as at the end of every wait_until.
    if (attached() && c.usb_mount_at_us >= 0 && now_us() >= static_cast<uint64_t>(c.usb_mount_at_us)) {
        c.usb_mount_at_us = -1;
        usb::mount(board());
    }
}

bool wait_until(uint64_t target_us) {
    Clock& c = the_clock();
    // The destructor runs board_events on both return paths, after virtual time has moved, so an
    // event that fell due during the wait fires before the caller resumes.
    struct Due {
        ~Due() { board_events(); }
    } due;
    // When take_interrupt returns a time for this wait, the clock stops there, never moving
    // backwards, and SIGINT is delivered. The false return tells callers the wait was cut short.
    if (const std::optional<uint64_t> interrupt = take_interrupt(target_us)) {
        c.virtual_us = std::max(c.virtual_us, *interrupt);
        deliver_sigint();
        return false;
    }
    c.virtual_us = std::max(c.virtual_us, target_us);
    return true;
}

// With clock=1000 and 2500000 us of up-time, this gives 3500 ms.
long long board_time_ms() { return the_clock().base_ms + static_cast<long long>(now_us() / 1000); }

}  // namespace backend

uint64_t now_us() {
    const Clock& c = the_clock();
    // In virtual mode time advances only through wait_until.
    if (backend::virtual_clock()) return c.virtual_us;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - c.real_start)
        .count();
}

}  // namespace sim

namespace os {

using namespace sim::backend;

unsigned sleep(unsigned seconds) {
    if (!virtual_clock()) return ::sleep(seconds);
    const uint64_t target = virtual_us() + static_cast<uint64_t>(seconds) * 1000000;
    if (wait_until(target)) return 0;
    // The remaining time is rounded up to whole seconds. A target of 5000000 us interrupted at
    // 3200000 us gives 2.
    return static_cast<unsigned>((target - virtual_us() + 999999) / 1000000);
}

int usleep(useconds_t usec) {
    if (!virtual_clock()) return ::usleep(usec);
    if (wait_until(virtual_us() + usec)) return 0;
    errno = EINTR;
    return -1;
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms) {
    // A single poll on stdin or a console port during a scripted run is answered by the script,
    // whether or not the clock is virtual.
    if (nfds == 1 && (fds[0].fd == 0 || console_port(fds[0].fd)) && scripted()) return script_poll(fds, timeout_ms);
    if (!virtual_clock()) return ::poll(fds, nfds, timeout_ms);
    // Readiness is checked without blocking. When nothing is ready, a positive timeout passes in
    // virtual time and 0 is returned; a zero or negative timeout returns at once.
    int ready = ::poll(fds, nfds, 0);
    if (ready == 0 && timeout_ms > 0 && !wait_until(virtual_us() + static_cast<uint64_t>(timeout_ms) * 1000)) {
        errno = EINTR;
        return -1;
    }
    return ready;
}

int clock_gettime(clockid_t clock, struct timespec* time) {
    if (!attached() || (clock != CLOCK_MONOTONIC && clock != CLOCK_REALTIME)) return ::clock_gettime(clock, time);
    uint64_t us = sim::now_us();
    // CLOCK_REALTIME adds the power-on wall clock; CLOCK_MONOTONIC is the bare up-time.
    if (clock == CLOCK_REALTIME) us += static_cast<uint64_t>(sim::the_clock().base_ms) * 1000;
    time->tv_sec = static_cast<time_t>(us / 1000000);
    // 1500250 us gives 1 s and 500250000 ns.
    time->tv_nsec = static_cast<long>(us % 1000000 * 1000);
    return 0;
}

}  // namespace os
