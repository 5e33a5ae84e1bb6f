#include "console/console_prompts.h"

#include <cerrno>
#include <cstring>

#include "os/os.h"

namespace {

constexpr int kAnswerWaitMs = 5000;

enum : unsigned char {
    kCtrlA = 1,
    kCtrlB = 2,
    kCtrlC = 3,
    kCtrlD = 4,
    kCtrlF = 6,
    kBell = 7,
    kBackspace = 8,
    kLineFeed = 10,
    kReturn = 13,
    kEscape = 27,
    kDelete = 127,
};

// Whether the last key read found the end of input (every later read would too).
bool input_ended = false;

// One raw key: 1 with the key, 0 at the end of input, -1 for a read cut short by
// a signal. Any other read error ends the input too, so that no caller spins on it.
int read_raw_key(unsigned char* key) {
    struct termios saved;
    const bool have_settings = os::tcgetattr(0, &saved) == 0;
    if (have_settings) {
        struct termios raw = saved;
        raw.c_lflag &= ~(ICANON | ECHO);  // ISIG stays: the interrupt key still raises SIGINT
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        os::tcsetattr(0, TCSANOW, &raw);
    }
    const ssize_t n = os::read(0, key, 1);
    const int saved_errno = errno;
    if (have_settings) os::tcsetattr(0, TCSANOW, &saved);
    input_ended = n == 0 || (n < 0 && saved_errno != EINTR);
    if (n == 1) return 1;
    *key = 0;
    return input_ended ? 0 : -1;
}

// The editor's state over the caller's buffer.
class LineEditor {
  public:
    LineEditor(char* buffer, size_t size) : text_(buffer), room_(size) { std::memset(buffer, 0, size); }

    // Handles one key; false when the line is complete.
    bool key(unsigned char c) {
        switch (state_) {
            case State::escape:
                state_ = State::normal;
                if (c == '[') {
                    state_ = State::bracket;
                    return true;
                }
                if (c == kBackspace || c == kDelete) {
                    delete_before_cursor();
                    return true;
                }
                return normal_key(c);
            case State::bracket:
                if ((c >= '0' && c <= '9') || c == ';') return true;  // parameters are skipped
                state_ = State::normal;
                if (c == 'C') move_right();
                if (c == 'D') move_left();
                return true;
            case State::normal:
                break;
        }
        return normal_key(c);
    }

  private:
    enum class State { normal, escape, bracket };

    bool normal_key(unsigned char c) {
        switch (c) {
            case kCtrlA:
                while (cursor_ > 0) move_left();
                return true;
            case kCtrlB:
                move_left();
                return true;
            case kCtrlC:
                os::printf(" <break>\n");
                os::fflush_stdout();
                return false;
            case kCtrlD:
                delete_at_cursor();
                return true;
            case kCtrlF:
                move_right();
                return true;
            case kBackspace:
            case kDelete:
                delete_before_cursor();
                return true;
            case kLineFeed:
            case kReturn:
                echo_char('\n');
                return false;
            case kEscape:
                state_ = State::escape;
                return true;
            default:
                if (c < ' ' || room_ <= 1)
                    echo_char(kBell);
                else
                    insert(c);
                return true;
        }
    }

    size_t length() const { return std::strlen(text_); }

    void move_left() {
        if (cursor_ == 0) return;
        --cursor_;
        echo_char(kBackspace);
    }

    void move_right() {
        if (text_[cursor_] == '\0') return;
        echo_char(static_cast<unsigned char>(text_[cursor_++]));
    }

    // Only the tail from the cursor is redrawn, then the terminal's cursor is brought back.
    void insert(unsigned char c) {
        const size_t tail = length() - cursor_;
        echo_char(c);
        for (size_t i = 0; i < tail; ++i) echo_char(static_cast<unsigned char>(text_[cursor_ + i]));
        for (size_t i = tail; i > 0; --i) {
            text_[cursor_ + i] = text_[cursor_ + i - 1];
            echo_char(kBackspace);
        }
        text_[cursor_++] = static_cast<char>(c);
        --room_;
    }

    void delete_at_cursor() {
        if (text_[cursor_] == '\0') return;
        ++room_;
        size_t moved = 0;
        for (size_t i = cursor_; text_[i] != '\0'; ++i) {
            text_[i] = text_[i + 1];
            if (text_[i] != '\0') {
                echo_char(static_cast<unsigned char>(text_[i]));
                ++moved;
            }
        }
        echo_char(' ');
        for (size_t i = 0; i <= moved; ++i) echo_char(kBackspace);
    }

    void delete_before_cursor() {
        if (cursor_ == 0) return;
        move_left();
        delete_at_cursor();
    }

    char* text_;
    size_t room_;
    size_t cursor_ = 0;
    State state_ = State::normal;
};

}  // namespace

int ask_yes_no_timed(const char* question) {
    os::printf("%s", question);
    for (;;) {
        os::printf("(y/n) ");
        os::fflush_stdout();
        struct pollfd console {
            0, POLLIN, 0
        };
        unsigned char answer = 0;
        ssize_t n = -1;
        if (os::poll(&console, 1, kAnswerWaitMs) > 0 && (console.revents & POLLIN)) {
            n = os::read(0, &answer, 1);
            if (n < 0 && errno == EINTR) continue;
        }
        // A quiet, closed or hung-up console: asking again would only spin.
        if (n <= 0) {
            os::printf("\nTimeout. Assuming \"no\".\n");
            return 0;
        }
        if (answer == 'y') return 1;
        if (answer == 'n') return 0;
    }
}

bool console_input_ended() { return input_ended; }

unsigned char read_key() {
    unsigned char key;
    read_raw_key(&key);
    return key;
}

void echo_char(unsigned char c) {
    os::putchar(c);
    os::fflush_stdout();
}

char* read_line(char* buffer, size_t size) {
    if (size == 0) return buffer;
    LineEditor editor(buffer, size);
    for (;;) {
        unsigned char c;
        // An interrupted read gives 0, a byte like any control byte; only the end of input stops.
        if (read_raw_key(&c) == 0) return buffer;
        if (!editor.key(c)) return buffer;
    }
}

void echo_key_line(unsigned char key) {
    if (key != 0) os::putchar(key);
    os::printf("\n");
}

int ask_yes_no_key(const char* question) {
    os::printf("%s y/N? ", question);
    os::fflush_stdout();
    const unsigned char key = read_key();
    echo_key_line(key);
    return key == 'y' || key == 'Y' ? 1 : 0;
}
