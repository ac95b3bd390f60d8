// The output page's text on a stream: the rows that leave the page, as they leave it, then the
// page itself at the end, so that a file or a pipe gets the page's whole history in order and
// nothing of it is held in memory; the page alone, as shown, for the terminal. The first write
// that fails is remembered, and nothing more is written after it.
#pragma once

#include <cstdio>
#include <string_view>

#include "screen/console.h"
#include "screen/page_text.h"

namespace queltrix {

class OutputStream : public OutputSink {
public:
    OutputStream(std::FILE* out, Rows rows) : m_out(out), m_rows(rows) {}

    void row_scrolled_off(const Page& page) override;  // the text of row 1
    void page_cleared(const Page& page) override;      // the page's text, as at the end
    // The page's text, then all of it flushed: false when any write since the start failed.
    bool finish(const Page& page);
    // The errno of the first write that failed, 0 while none has.
    int error() const { return m_error; }

private:
    void write(std::string_view text);

    std::FILE* m_out;
    Rows m_rows;
    int m_error = 0;
};

}  // namespace queltrix
