// The output page's rows written through stdio as text, with the first error kept.
#include "screen/output_stream.h"

#include <cerrno>

namespace queltrix {

void OutputStream::write(std::string_view text) {
    if (m_error != 0 || text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), m_out) != text.size()) m_error = errno ? errno : EIO;
}

void OutputStream::row_scrolled_off(const Page& page) { write(text_of_row(page, 1, m_rows)); }

void OutputStream::page_cleared(const Page& page) { write(page_text(page, m_rows)); }

bool OutputStream::finish(const Page& page) {
    write(page_text(page, m_rows));
    errno = 0;
    if (std::fflush(m_out) != 0 && m_error == 0) m_error = errno ? errno : EIO;
    return m_error == 0;
}

}  // namespace queltrix
