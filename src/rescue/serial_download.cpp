#include "rescue/serial_download.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include "os/os.h"

namespace {

constexpr unsigned char kCarriageReturn = 13;
constexpr unsigned char kLineFeed = 10;
constexpr int kPollsPerReminder = 11;

// The console's settings before the last download, put back after it.
struct termios saved_line;

// Output is sent, both directions are emptied and the settings apply once output has drained.
void switch_line(int port, const struct termios& settings) {
    os::tcdrain(port);
    os::tcflush(port, TCIOFLUSH);
    os::tcsetattr(port, TCSADRAIN, &settings);
    os::tcflow(port, TCOON);  // in case output was suspended
}

// A line that has hung up reads as empty for ever: no key can come on it.
bool hung_up(int port) {
    struct pollfd line {
        port, POLLIN, 0
    };
    return os::poll(&line, 1, 0) > 0 && (line.revents & POLLHUP);
}

enum class Poll { key, nothing, hung_up };

// One poll of the line. Before the download the first awaited byte is the key and what came
// before it is dropped. After it, a sender that has not noticed the transfer's end may still be
// sending: every byte that has come is taken, and only the awaited byte alone (once or more,
// as a terminal may send CR LF) is the person's key.
Poll poll_line(int port, unsigned char awaited, bool alone) {
    bool came = false, other = false;
    unsigned char c = 0;
    ssize_t n;
    while ((n = os::read(port, &c, 1)) == 1) {
        came = true;
        if (c != awaited) {
            other = true;
        } else if (!alone) {
            return Poll::key;
        }
    }
    if (came) return other ? Poll::nothing : Poll::key;
    return n == 0 && hung_up(port) ? Poll::hung_up : Poll::nothing;
}

// Polls the port once a second until the key comes; 1 then, 0 when the line has hung up.
int wait_for_key(int port, unsigned char awaited, bool alone, const char* reminder) {
    int failed_polls = 0;
    for (;;) {
        const Poll got = poll_line(port, awaited, alone);
        if (got != Poll::nothing) return got == Poll::key ? 1 : 0;
        os::sleep(1);
        if (++failed_polls == kPollsPerReminder) {
            os::printf("%s", reminder);
            os::fflush_stdout();
            failed_polls = 0;
        }
    }
}

}  // namespace

int serial_prepare_download() {
    const int port = os::open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port < 0) {
        os::perror("Can't open serial port!");
        return -1;
    }
    os::puts("       Change the baud rate to 115200 bps and hit the <ENTER> key");
    os::puts("       before initiating the download.");
    os::fflush_stdout();

    os::tcgetattr(port, &saved_line);
    struct termios download = saved_line;
    cfsetispeed(&download, B115200);
    cfsetospeed(&download, B115200);
    download.c_cflag &= ~(PARENB | CSTOPB | CSIZE);
    download.c_cflag |= CS8;
    download.c_iflag = IGNBRK;  // no CR to NL translation, no software flow control
    download.c_oflag = 0;
    download.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    switch_line(port, download);

    wait_for_key(port, kCarriageReturn, false,
                 "\r\n    ... Waiting for the <Enter> key to be hit before the download can start...\r");
    return port;
}

int serial_restore_console(int port) {
    // A failed preparation changed nothing, and a port that is not open never delivers the key.
    if (port < 0) return 0;
    os::puts("       Change the baud rate back to 9600 bps, hit the <ENTER> key");
    os::fflush_stdout();
    // The wait is quiet: nothing that comes is echoed, raises a signal or stops the output.
    struct termios waiting = saved_line;
    waiting.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    waiting.c_iflag &= ~IXON;
    switch_line(port, waiting);
    const int key = wait_for_key(port, kLineFeed, true, "\r\n    ... Waiting for the <ENTER> key to be hit...\r");
    switch_line(port, saved_line);
    return key;
}
