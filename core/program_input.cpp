// The program's input over poll(2) and read(2): a poll that does not wait before each read,
// so that a read never blocks the debugger, and one read per block.
#include "core/program_input.h"

#include <array>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace queltrix {

bool ProgramInput::at_hand() { return m_next < m_bytes.size() || read_block(); }

std::optional<std::uint8_t> ProgramInput::next() {
    if (!at_hand()) return std::nullopt;
    return m_bytes[m_next++];
}

// True when bytes were added.
bool ProgramInput::read_block() {
    while (!m_ended) {
        pollfd in{m_fd, POLLIN, 0};
        const int ready = ::poll(&in, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;  // nothing yet
        std::array<std::uint8_t, block_size> block;
        const ssize_t n = ::read(m_fd, block.data(), block.size());
        ++m_reads;
        if (n > 0) {
            m_bytes.insert(m_bytes.end(), block.begin(), block.begin() + n);
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        m_ended = true;  // the end, or an error: POLLERR, POLLNVAL, EIO...
    }
    return false;
}

void ProgramInput::wait(int wait_ms) const {
    if (m_ended) return;
    pollfd in{m_fd, POLLIN, 0};
    ::poll(&in, 1, wait_ms);
}

}  // namespace queltrix
