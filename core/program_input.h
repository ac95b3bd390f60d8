// The debugged program's own input: the bytes of standard input when it is a file or a pipe,
// which the , command takes in order. Every byte read is kept, so that a reset replays the
// input from its first byte, a pipe's as well as a file's. Bytes are read in large blocks and
// only when the program has used up those read before: an endless input is fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace queltrix {

class ProgramInput {
public:
    // No input: every , waits for a key.
    ProgramInput() = default;
    // Reads the descriptor (which stays open and is never made non-blocking) as bytes are
    // wanted.
    explicit ProgramInput(int fd) : m_fd(fd), m_ended(fd < 0) {}

    // True when next() gives a byte without waiting: one kept and not yet taken, or a block
    // read now because more was there to be read without waiting.
    bool at_hand();
    // The next byte when one is at hand, else nothing: see ended().
    std::optional<std::uint8_t> next();
    // No byte will ever come again: the end of the input, or a read error (which counts as the
    // end, as there is nowhere to show it). Until then, a next() that gave nothing means the
    // input has nothing yet (a pipe whose writer is slow).
    bool ended() const { return m_ended && m_next == m_bytes.size(); }
    // Waits up to wait_ms for more bytes to arrive, or for the end.
    void wait(int wait_ms) const;
    // From the first byte again.
    void rewind() { m_next = 0; }

    // For tests and the benchmark: bytes read so far, and the reads it took.
    std::size_t bytes_read() const { return m_bytes.size(); }
    std::size_t reads() const { return m_reads; }

    static constexpr std::size_t block_size = 64 * 1024;

private:
    bool read_block();

    int m_fd = -1;
    bool m_ended = true;
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_next = 0;
    std::size_t m_reads = 0;
};

}  // namespace queltrix
