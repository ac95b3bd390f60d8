// The terminal: the console's backend on the process's controlling terminal, so that
// standard input and output stay the program's own (a file, a pipe). It owns the terminal's
// lifecycle (raw mode, the alternate screen, the signals that end or suspend the program,
// giving the terminal back as it was), puts each frame of the renderer on it and feeds the key
// decoder from it.
#pragma once

#include "screen/console.h"
#include "screen/key_decoder.h"
#include "screen/renderer.h"

namespace queltrix {

class Terminal : public ConsoleBackend {
public:
    // Touches nothing; start() takes the terminal over. The console is handed to each sync.
    explicit Terminal(Console&) {}
    ~Terminal() override;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Opens the controlling terminal; false when the process has none. Touches no setting.
    bool open();

    // Raw mode, the signal handlers, Alt sent as an Esc prefix by xterm. The screen itself is
    // left alone until a page other than the output page is first shown. False when the
    // terminal cannot be set up (it is then left as it was).
    bool start();
    void sync(Console& console, int wait_ms) override;
    // Gives the terminal back as it was: cooked mode, the main screen, the cursor visible in
    // the terminal's own shape, colours reset. Safe to call more than once.
    void restore();
    // The signal that hung the console up, 0 if none did.
    int terminating_signal() const { return m_signal; }

private:
    bool take_signals(Console& console);
    void draw(const Console& console);
    void read_keys(Console& console, int wait_ms);
    void read_available(Console& console);
    int push_keys(Console& console);
    void update_size();

    KeyDecoder m_decoder;
    Renderer m_renderer;
    int m_tty = -1;
    bool m_started = false;
    bool m_alternate_screen = false;
    int m_signal = 0;
};

}  // namespace queltrix
