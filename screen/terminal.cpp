// The terminal over termios and poll(2), on the controlling terminal (/dev/tty) whatever
// standard input and output are. The signal handlers share a little state with the rest of
// this file (the terminal's descriptor, the saved terminal modes, the self-pipe, flags): a
// process has one controlling terminal and one set of handlers, so that state is process-wide.
#include "screen/terminal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "screen/pc_keys.h"

namespace queltrix {

namespace {

using Clock = KeyDecoder::Clock;

// xterm: save the Alt-sends-Esc setting, then turn it on; put it back at the end.
constexpr std::string_view enter_meta = "\x1b[?1036s\x1b[?1036h";
constexpr std::string_view leave_meta = "\x1b[?1036r";
constexpr std::string_view enter_alternate = "\x1b[?1049h";
// Colours reset, autowrap back on, the terminal's own cursor shape, cursor visible, main screen.
constexpr std::string_view leave_alternate = "\x1b[0m\x1b[?7h\x1b[0 q\x1b[?25h\x1b[?1049l";

// Signal-handler state.
struct HandlerState {
    int tty = -1;
    termios saved{};
    termios raw{};
    int wake_read = -1;
    int wake_write = -1;
    volatile std::sig_atomic_t active = 0;
    volatile std::sig_atomic_t on_alternate_screen = 0;
    volatile std::sig_atomic_t hang_up_signal = 0;
    volatile std::sig_atomic_t resized = 0;
    volatile std::sig_atomic_t continued = 0;
    // Set while the terminal is given back to the shell for a stop: the next take sets it up
    // again whole, Alt's setting included.
    volatile std::sig_atomic_t given_back = 0;
};

HandlerState handler_state;

// write(2) until done: async-signal-safe, so the handlers use it too.
void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(handler_state.tty, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            pollfd out{handler_state.tty, POLLOUT, 0};
            ::poll(&out, 1, 100);
        } else if (n < 0 && errno != EINTR) {
            return;  // the terminal is gone; reading will find that out
        }
    }
}

void wake() {
    const int saved_errno = errno;
    const char byte = 0;
    [[maybe_unused]] ssize_t ignored = ::write(handler_state.wake_write, &byte, 1);
    errno = saved_errno;
}

// Gives the terminal back; async-signal-safe.
void give_back_terminal() {
    if (handler_state.on_alternate_screen) write_all(leave_alternate);
    write_all(leave_meta);
    ::tcsetattr(handler_state.tty, TCSADRAIN, &handler_state.saved);
    handler_state.given_back = 1;
}

// After a stop. Alt's setting is saved and set again only when it was put back: saving it while
// it is still ours would have the end put back ours instead of the user's.
void take_terminal() {
    ::tcsetattr(handler_state.tty, TCSADRAIN, &handler_state.raw);
    if (handler_state.given_back) write_all(enter_meta);
    if (handler_state.on_alternate_screen) write_all(enter_alternate);
    handler_state.given_back = 0;
}

void on_hang_up_signal(int sig) {
    handler_state.hang_up_signal = sig;
    wake();
}

void on_fatal_signal(int sig) {
    // The handler was installed with SA_RESETHAND: raising again takes the default action.
    if (handler_state.active) give_back_terminal();
    std::raise(sig);
}

void on_resize(int) {
    handler_state.resized = 1;
    wake();
}

// Stopped from outside (Ctrl-Z is a key here): the shell gets the terminal as it was.
void on_stop(int sig) {
    const int saved_errno = errno;
    if (handler_state.active) give_back_terminal();
    struct sigaction stop{};
    stop.sa_handler = SIG_DFL;
    ::sigaction(sig, &stop, nullptr);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // Stops here until SIGCONT, whose handler takes the terminal again. The system discards
    // the stop when no shell could continue the process (its process group is orphaned, as
    // for a program started as a terminal window's or a tmux pane's command): then it goes on
    // at once, and takes the terminal again itself.
    std::raise(sig);
    struct sigaction again{};
    again.sa_handler = on_stop;
    ::sigemptyset(&again.sa_mask);
    ::sigaction(sig, &again, nullptr);
    if (handler_state.active && handler_state.given_back) {
        take_terminal();
        handler_state.continued = 1;
        wake();
    }
    errno = saved_errno;
}

// Continued (after a stop of any kind): take the terminal again and redraw it whole.
void on_continue(int) {
    const int saved_errno = errno;
    if (handler_state.active) take_terminal();
    handler_state.continued = 1;
    wake();
    errno = saved_errno;
}

constexpr int fatal_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);

struct HandledSignal {
    int sig;
    void (*handler)(int);
    int flags;
};

constexpr std::array<HandledSignal, 12> handled_signals = {{
    // From outside, to end the program: the debugger's loops end, main gives the terminal
    // back and exits.
    {SIGTERM, on_hang_up_signal, 0},
    {SIGHUP, on_hang_up_signal, 0},
    {SIGINT, on_hang_up_signal, 0},
    {SIGQUIT, on_hang_up_signal, 0},
    // The program dies of these: the terminal is given back, then the signal takes its
    // default course.
    {SIGSEGV, on_fatal_signal, fatal_flags},
    {SIGABRT, on_fatal_signal, fatal_flags},
    {SIGBUS, on_fatal_signal, fatal_flags},
    {SIGFPE, on_fatal_signal, fatal_flags},
    {SIGILL, on_fatal_signal, fatal_flags},
    {SIGWINCH, on_resize, SA_RESTART},
    {SIGTSTP, on_stop, 0},
    {SIGCONT, on_continue, SA_RESTART},
}};

// What was installed before, put back by restore().
std::array<struct sigaction, handled_signals.size()> previous_actions{};

void install_handlers() {
    for (std::size_t i = 0; i < handled_signals.size(); ++i) {
        struct sigaction action{};
        action.sa_handler = handled_signals[i].handler;
        action.sa_flags = handled_signals[i].flags;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(handled_signals[i].sig, &action, &previous_actions[i]);
    }
}

void uninstall_handlers() {
    for (std::size_t i = 0; i < handled_signals.size(); ++i) {
        ::sigaction(handled_signals[i].sig, &previous_actions[i], nullptr);
    }
}

// No echo, no line editing, no signals from keys (Ctrl-C, Ctrl-Z and Ctrl-\ are keys), no
// flow control (Ctrl-Q is a key), no CR translation (Enter is 13). Reads return at once.
termios raw_mode(termios mode) {
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK | INPCK);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    mode.c_cflag = (mode.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    return mode;
}

void drain_wake_pipe() {
    char bytes[64];
    while (::read(handler_state.wake_read, bytes, sizeof bytes) > 0) {
    }
}

bool is_linux_console() {
    const char* term = std::getenv("TERM");
    return term && std::string_view(term) == "linux";
}

// While the terminal is too small for the screen, which it then does not show, a key typed at
// it is dropped rather than kept for later: a user cannot see what it would do. The exit keys
// still end the debugger, and Ctrl-C still stops a run that goes on out of sight.
bool acts_on_a_hidden_screen(const std::string& key) {
    using namespace pc_keys;
    return key == esc || key == ctrl_q || key == ctrl_x || key == alt_x || key == alt_q || key == "\3";
}

}  // namespace

Terminal::~Terminal() {
    restore();
    if (m_tty < 0) return;
    if (handler_state.tty == m_tty) handler_state.tty = -1;
    ::close(m_tty);
}

bool Terminal::open() {
    if (m_tty >= 0) return true;
    // O_NOCTTY: a process without a controlling terminal does not get one by opening a
    // terminal; /dev/tty itself fails with ENXIO there.
    m_tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_tty < 0) return false;
    handler_state.tty = m_tty;
    return true;
}

bool Terminal::start() {
    if (m_started) return true;
    if (!open() || ::tcgetattr(m_tty, &handler_state.saved) != 0) return false;
    handler_state.raw = raw_mode(handler_state.saved);
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    handler_state.wake_read = fds[0];
    handler_state.wake_write = fds[1];
    handler_state.hang_up_signal = 0;
    handler_state.resized = 0;
    handler_state.continued = 0;
    handler_state.on_alternate_screen = 0;
    handler_state.given_back = 0;
    // Not TCSAFLUSH: keys typed while the program loaded stay queued.
    if (::tcsetattr(m_tty, TCSADRAIN, &handler_state.raw) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    install_handlers();
    handler_state.active = 1;
    write_all(enter_meta);
    m_decoder = KeyDecoder({.linux_console = is_linux_console(), .latin1 = locale_sends_latin1()});
    m_renderer = Renderer{};
    update_size();
    m_alternate_screen = false;
    m_signal = 0;
    m_started = true;
    return true;
}

void Terminal::restore() {
    if (!m_started) return;
    m_started = false;
    give_back_terminal();
    handler_state.active = 0;
    handler_state.on_alternate_screen = 0;
    m_alternate_screen = false;
    uninstall_handlers();
    ::close(handler_state.wake_read);
    ::close(handler_state.wake_write);
    handler_state.wake_read = handler_state.wake_write = -1;
}

void Terminal::sync(Console& console, int wait_ms) {
    if (!m_started || !take_signals(console)) return;
    draw(console);
    read_keys(console, wait_ms);
}

// Acts on what the handlers noted. False once the console is hung up.
bool Terminal::take_signals(Console& console) {
    drain_wake_pipe();
    if (int sig = handler_state.hang_up_signal) {
        m_signal = sig;
        console.hang_up();
    }
    if (handler_state.resized) {
        handler_state.resized = 0;
        update_size();
    }
    if (handler_state.continued) {
        handler_state.continued = 0;
        m_renderer.invalidate();
    }
    return !console.hung_up();
}

void Terminal::draw(const Console& console) {
    std::string out = m_renderer.bells(console.bells());
    // The output page alone stays on the main screen, like any command-line tool's output;
    // main writes it out at the end.
    if (!m_alternate_screen && console.visible_page() != output_page) {
        handler_state.on_alternate_screen = 1;
        m_alternate_screen = true;
        out += enter_alternate;
        m_renderer.invalidate();
    }
    if (m_alternate_screen) out += m_renderer.frame(console.page(console.visible_page()), console.cursor_visible());
    write_all(out);
}

// Reads what has arrived; when no key has come and wait_ms allows, waits for one (or for a
// partial sequence to time out).
void Terminal::read_keys(Console& console, int wait_ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        read_available(console);
        if (console.hung_up() || push_keys(console) > 0) return;
        const auto now = Clock::now();
        if (now >= until) return;
        auto wait_end = until;
        if (auto deadline = m_decoder.deadline()) wait_end = std::min(wait_end, *deadline);
        const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wait_end - now);
        std::array<pollfd, 2> fds{{{m_tty, POLLIN, 0}, {handler_state.wake_read, POLLIN, 0}}};
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(timeout.count(), 0)));
        if (fds[1].revents != 0) {
            if (!take_signals(console)) return;
            draw(console);  // a resize is redrawn at once
        }
    }
}

void Terminal::read_available(Console& console) {
    for (;;) {
        pollfd in{m_tty, POLLIN, 0};
        const int ready = ::poll(&in, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        if ((in.revents & POLLIN) == 0) {
            console.hang_up();  // POLLHUP, POLLERR: the terminal is gone
            return;
        }
        char bytes[4096];
        const ssize_t n = ::read(m_tty, bytes, sizeof bytes);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            console.hang_up();  // end of input, or EIO from a terminal that was closed
            return;
        }
        m_decoder.feed(std::string_view(bytes, static_cast<std::size_t>(n)), Clock::now());
    }
}

int Terminal::push_keys(Console& console) {
    int count = 0;
    while (auto key = m_decoder.next_key(Clock::now())) {
        if (m_alternate_screen && m_renderer.too_small() && !acts_on_a_hidden_screen(*key)) continue;
        console.push_key(std::move(*key));
        ++count;
    }
    return count;
}

void Terminal::update_size() {
    winsize size{};
    if (::ioctl(m_tty, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        m_renderer.set_size(screen_cols, screen_rows);  // not known: assume it fits
        return;
    }
    m_renderer.set_size(size.ws_col, size.ws_row);
}

}  // namespace queltrix
