// Standard output when it is not the terminal: the bytes the program writes, each as it is and
// in order, over every run, held back a buffer's worth at most so that memory stays the same
// however long the output. The first write that fails is remembered, and nothing is written
// after it: what the file holds is then all the output up to some byte, never with a gap.
// On the terminal the same writer puts the page there at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "screen/console.h"

namespace queltrix {

class OutputStream : public OutputSink {
public:
    explicit OutputStream(int fd) : m_fd(fd) { m_buffer.reserve(buffer_size); }

    void program_byte(std::uint8_t byte) override;
    void flush() override;
    // After what is held back, the text.
    void write(std::string_view text);
    // Everything written out: false when any write since the start failed.
    bool finish();
    // The errno of the first write that failed, 0 while none has.
    int error() const { return m_error; }

    static constexpr std::size_t buffer_size = 8192;

private:
    void send(std::string_view bytes);

    int m_fd;
    std::string m_buffer;
    int m_error = 0;
};

}  // namespace queltrix
