// Page 0 written out as text when the program ends.
#include "screen/page_text.h"

#include "screen/cp437.h"

namespace queltrix {

namespace {

// Code 0 shows as a blank, so it is trimmed like one.
bool is_blank(const Page& page, int row, int col) {
    const auto ch = page.at(row, col).ch;
    return ch == 32 || ch == 0;
}

// The last column of a row that holds anything but blanks, 0 for a blank row.
int text_end(const Page& page, int row) {
    int end = screen_cols;
    while (end > 0 && is_blank(page, row, end)) --end;
    return end;
}

// One row, without its trailing blanks, and its line break.
std::string text_of_row(const Page& page, int row) {
    std::string out;
    const int end = text_end(page, row);
    for (int c = 1; c <= end; ++c) append_cp437_utf8(out, page.at(row, c).ch);
    out += '\n';
    return out;
}

}  // namespace

std::string page_text(const Page& page) {
    // The rows that hold text count whatever the cursor's row: a program may have sent the
    // cursor home or up before it ended. Blank rows above the cursor count as well.
    int last_row = page.col > 1 ? page.row : page.row - 1;
    for (int r = screen_rows; r > last_row; --r) {
        if (text_end(page, r) > 0) {
            last_row = r;
            break;
        }
    }
    std::string out;
    for (int r = 1; r <= last_row; ++r) out += text_of_row(page, r);
    return out;
}

}  // namespace queltrix
