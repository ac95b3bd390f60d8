// The program's bytes through a buffer of its own onto a descriptor, with the first error kept.
#include "screen/output_stream.h"

#include <cerrno>

#include <unistd.h>

namespace queltrix {

void OutputStream::send(std::string_view bytes) {
    // After a failure a later write may well succeed (a non-blocking pipe that has drained):
    // the bytes that failed would be missing from the middle of the file.
    if (m_error != 0) return;
    while (!bytes.empty()) {
        const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            m_error = n == 0 ? EIO : errno;
            return;
        }
    }
}

void OutputStream::program_byte(std::uint8_t byte) {
    m_buffer += static_cast<char>(byte);
    if (m_buffer.size() >= buffer_size) flush();
}

void OutputStream::flush() {
    if (m_buffer.empty()) return;
    send(m_buffer);
    m_buffer.clear();
}

void OutputStream::write(std::string_view text) {
    flush();
    send(text);
}

bool OutputStream::finish() {
    flush();
    return m_error == 0;
}

}  // namespace queltrix
