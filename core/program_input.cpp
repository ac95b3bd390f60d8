// The program's input over poll(2), read(2) and pread(2): a poll that does not wait before each
// read of a pipe, so that a read never blocks the debugger, and one read per block. A regular
// file is read with pread from where the input began, so a replay reads it again; a pipe's
// bytes are kept as they are read, in memory up to the limit, then in the temporary file.
#include "core/program_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace queltrix {

namespace {

// True for a regular file, with start set to where its input begins.
bool is_regular_file(int fd, off_t& start) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    start = ::lseek(fd, 0, SEEK_CUR);
    return start >= 0;
}

std::string temp_dir_or_default(const std::string& dir) {
    if (!dir.empty()) return dir;
    const char* env = std::getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

// A file in dir with no name, open for reading and writing; -1 with errno set when it cannot
// be made.
int open_unlinked(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // A file system without O_TMPFILE: a named file, removed at once.
    std::string name = dir + "/queltrix-input-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

}  // namespace

ProgramInput::ProgramInput(int fd, std::size_t memory_limit, std::string temp_dir)
    : m_fd(fd), m_ended(fd < 0), m_memory_limit(memory_limit), m_temp_dir(std::move(temp_dir)) {
    if (fd >= 0) m_seekable = is_regular_file(fd, m_start);
}

ProgramInput::~ProgramInput() { release(); }

// The temporary file closed (which removes it), and the error said where it outlasts the screen.
void ProgramInput::release() {
    if (m_spill >= 0) ::close(m_spill);
    m_spill = -1;
    if (!m_error.empty()) std::fprintf(stderr, "%s\n", m_error.c_str());
    m_error.clear();
}

ProgramInput::ProgramInput(ProgramInput&& other) noexcept { *this = std::move(other); }

ProgramInput& ProgramInput::operator=(ProgramInput&& other) noexcept {
    if (this == &other) return *this;
    release();
    m_fd = std::exchange(other.m_fd, -1);
    m_ended = std::exchange(other.m_ended, true);
    m_seekable = std::exchange(other.m_seekable, false);
    m_start = other.m_start;
    m_memory_limit = other.m_memory_limit;
    m_temp_dir = std::move(other.m_temp_dir);
    m_head = std::move(other.m_head);  // the bytes stay where they are: m_cur keeps pointing at them
    m_spill = std::exchange(other.m_spill, -1);
    m_block = std::move(other.m_block);
    m_cur = std::exchange(other.m_cur, nullptr);
    m_end = std::exchange(other.m_end, nullptr);
    m_pos = std::exchange(other.m_pos, 0);
    m_kept = std::exchange(other.m_kept, 0);
    m_reads = std::exchange(other.m_reads, 0);
    m_error = std::exchange(other.m_error, {});
    m_error_taken = std::exchange(other.m_error_taken, false);
    return *this;
}

void ProgramInput::rewind() {
    m_cur = m_end = nullptr;
    m_pos = 0;
}

void ProgramInput::wait(int wait_ms) const {
    if (m_ended) return;
    pollfd in{m_fd, POLLIN, 0};
    ::poll(&in, 1, wait_ms);
}

bool ProgramInput::refill() {
    if (m_seekable) return read_file();
    if (m_pos < m_kept) return replay();
    return read_pipe();
}

// The next count bytes of the input, from first on.
void ProgramInput::show(const std::uint8_t* first, std::size_t count) {
    m_cur = first;
    m_end = first + count;
    m_pos += count;
}

// True when bytes were added. The same for a first read and for a replay.
bool ProgramInput::read_file() {
    if (m_ended && m_pos >= m_kept) return false;
    m_block.resize(block_size);
    for (;;) {
        const ssize_t n = ::pread(m_fd, m_block.data(), block_size, m_start + static_cast<off_t>(m_pos));
        ++m_reads;
        if (n > 0) {
            show(m_block.data(), static_cast<std::size_t>(n));
            m_kept = std::max(m_kept, m_pos);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        m_ended = true;  // the end, or an error: EIO, EISDIR...
        m_kept = std::min(m_kept, m_pos);  // a file cut short since it was read
        return false;
    }
}

// True when bytes were added.
bool ProgramInput::read_pipe() {
    m_block.resize(block_size);
    while (!m_ended) {
        pollfd in{m_fd, POLLIN, 0};
        const int ready = ::poll(&in, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;  // nothing yet
        const ssize_t n = ::read(m_fd, m_block.data(), block_size);
        ++m_reads;
        if (n > 0) {
            const std::size_t kept = keep(m_block.data(), static_cast<std::size_t>(n));
            if (kept == 0) return false;
            show(m_block.data(), kept);
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        m_ended = true;  // the end, or an error: POLLERR, POLLNVAL, EIO...
    }
    return false;
}

// Keeps the bytes just read for replays; returns how many of them it kept, all unless keeping
// failed, after which the input has ended.
std::size_t ProgramInput::keep(const std::uint8_t* bytes, std::size_t count) {
    const std::size_t room = m_memory_limit - std::min(m_memory_limit, m_head.size());
    std::size_t kept = std::min(count, room);
    // Growth that stops at the limit, where doubling could pass it.
    if (m_head.size() + kept > m_head.capacity())
        m_head.reserve(std::min(m_memory_limit, std::max(2 * m_head.capacity(), m_head.size() + kept)));
    m_head.insert(m_head.end(), bytes, bytes + kept);
    if (kept < count && (m_spill >= 0 || open_spill())) {
        while (kept < count) {
            const ssize_t n = ::write(m_spill, bytes + kept, count - kept);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fail("cannot keep the input for Reset in ", n < 0 ? errno : ENOSPC, m_kept + kept);
                break;
            }
            kept += static_cast<std::size_t>(n);
        }
    } else if (kept < count) {
        fail("cannot keep the input for Reset in ", errno, m_kept + kept);
    }
    m_kept += kept;
    return kept;
}

bool ProgramInput::open_spill() {
    m_temp_dir = temp_dir_or_default(m_temp_dir);
    m_spill = open_unlinked(m_temp_dir);
    return m_spill >= 0;
}

// A replay of a pipe: the bytes in memory at once, then the file's a block at a time.
bool ProgramInput::replay() {
    if (m_pos < m_head.size()) {
        const std::size_t from = static_cast<std::size_t>(m_pos);
        show(m_head.data() + from, m_head.size() - from);
        return true;
    }
    const auto at = static_cast<off_t>(m_pos - m_head.size());
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, m_kept - m_pos));
    m_block.resize(block_size);
    for (;;) {
        const ssize_t n = ::pread(m_spill, m_block.data(), want, at);
        if (n > 0) {
            show(m_block.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        fail("cannot read back the input kept for Reset in ", n < 0 ? errno : EIO, m_pos);
        m_kept = m_pos;
        return false;
    }
}

void ProgramInput::fail(const char* what, int err, std::uint64_t ends_after) {
    m_ended = true;
    if (!m_error.empty()) return;
    m_error = "Error: " + std::string(what) + m_temp_dir + ": " + std::strerror(err) +
              "; the input ends after " + std::to_string(ends_after) + " bytes";
}

}  // namespace queltrix
