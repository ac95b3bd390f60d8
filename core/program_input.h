// The debugged program's own input: the bytes of standard input when it is a file or a pipe,
// which the , command takes in order. A reset replays the input from its first byte, a pipe's
// as well as a file's: a regular file is simply read again from where it started, and every
// byte read from anything else is kept, the first few MiB in memory and the rest in an unlinked
// temporary file, so that an endless pipe costs disk rather than memory. Bytes are read in
// large blocks and only when the program has used up those read before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace queltrix {

class ProgramInput {
public:
    static constexpr std::size_t block_size = 64 * 1024;
    // What a pipe's bytes may take of memory before the rest goes to the temporary file.
    static constexpr std::size_t default_memory_limit = 4 * 1024 * 1024;

    // No input: every , waits for a key.
    ProgramInput() = default;
    // Reads the descriptor (which stays open and is never made non-blocking) as bytes are
    // wanted. The temporary file is made in temp_dir, else in $TMPDIR, else in /tmp.
    explicit ProgramInput(int fd, std::size_t memory_limit = default_memory_limit,
                          std::string temp_dir = {});
    // Writes error() to standard error, once the terminal is given back.
    ~ProgramInput();
    ProgramInput(ProgramInput&& other) noexcept;
    ProgramInput& operator=(ProgramInput&& other) noexcept;
    ProgramInput(const ProgramInput&) = delete;
    ProgramInput& operator=(const ProgramInput&) = delete;

    // True when next() gives a byte without waiting: one kept and not yet taken, or a block
    // read now because more was there to be read without waiting.
    bool at_hand() { return m_cur != m_end || refill(); }
    // The next byte when one is at hand, else nothing: see ended().
    std::optional<std::uint8_t> next() {
        if (!at_hand()) return std::nullopt;
        return *m_cur++;
    }
    // No byte will ever come again: the end of the input, a read error, or the bytes could not
    // be kept (error() says so). Until then, a next() that gave nothing means the input has
    // nothing yet (a pipe whose writer is slow).
    bool ended() const { return m_cur == m_end && m_pos >= m_kept && m_ended; }
    // Waits up to wait_ms for more bytes to arrive, or for the end.
    void wait(int wait_ms) const;
    // From the first byte again.
    void rewind();

    // Why the input ended early: the bytes past the kept ones could not be kept for a reset, so
    // the input ends after them, in this run and in every replay. Empty when nothing failed.
    const std::string& error() const { return m_error; }
    // True once for an error: the debugger shows it on the output page the first time.
    bool take_new_error() { return !m_error.empty() && !std::exchange(m_error_taken, true); }

    // For tests and the benchmark: bytes read so far (kept for a replay), the reads from the
    // descriptor it took, and the bytes held in memory.
    std::uint64_t bytes_read() const { return m_kept; }
    std::size_t reads() const { return m_reads; }
    std::size_t bytes_in_memory() const { return m_head.size(); }

private:
    bool refill();
    bool read_file();
    bool read_pipe();
    bool replay();
    std::size_t keep(const std::uint8_t* bytes, std::size_t count);
    bool open_spill();
    void fail(const char* what, int err, std::uint64_t ends_after);
    void release();
    void show(const std::uint8_t* first, std::size_t count);

    int m_fd = -1;
    bool m_ended = true;      // the descriptor gave its last byte (or failed)
    bool m_seekable = false;  // a regular file: read again with pread instead of keeping
    off_t m_start = 0;        // where a regular file's input begins
    std::size_t m_memory_limit = default_memory_limit;
    std::string m_temp_dir;
    std::vector<std::uint8_t> m_head;   // the first bytes of a pipe, up to m_memory_limit
    int m_spill = -1;                   // the temporary file with the bytes after them
    std::vector<std::uint8_t> m_block;  // the block read last, from the input or the file
    // The bytes at hand: [m_cur, m_end) are those of the input from m_pos - (m_end - m_cur).
    const std::uint8_t* m_cur = nullptr;
    const std::uint8_t* m_end = nullptr;
    std::uint64_t m_pos = 0;
    std::uint64_t m_kept = 0;  // bytes read so far, every one of which a replay gives again
    std::size_t m_reads = 0;
    std::string m_error;
    bool m_error_taken = false;
};

}  // namespace queltrix
