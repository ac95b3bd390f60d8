// Page 0 written out as text when the program ends.
#include "screen/page_text.h"

#include "screen/cp437.h"

namespace queltrix {

std::string page_text(const Page& page) {
    int last_row = page.col > 1 ? page.row : page.row - 1;
    std::string out;
    for (int r = 1; r <= last_row; ++r) {
        int end = screen_cols;
        // Code 0 shows as a blank, so it is trimmed like one.
        while (end > 0 && (page.at(r, end).ch == 32 || page.at(r, end).ch == 0)) --end;
        for (int c = 1; c <= end; ++c) append_cp437_utf8(out, page.at(r, c).ch);
        out += '\n';
    }
    return out;
}

}  // namespace queltrix
