// A page as plain text: for the shell to continue below it when the program ends, and for a
// file or a pipe that gets the output page's rows as they leave it.
#pragma once

#include <string>

#include "screen/console.h"

namespace queltrix {

// How rows become lines: each row a line of its own, as the page shows them, or a row that was
// left by the wrap of a full row joined with the row after it, so that a line the program wrote
// comes out whole (as a terminal's own wrap would show it again).
enum class Rows { as_shown, joined };

// Rows 1 to R of the page, with the glyphs as UTF-8. R is the last row that holds anything but
// blanks, or the cursor's row when that is further down (the row above it when the cursor
// stands in column 1). Each row is text_of_row; the last one always ends its line.
std::string page_text(const Page& page, Rows rows = Rows::as_shown);

// One row of the page (1 to 25): without its trailing blanks and followed by a line break; but
// joined, a wrapped row is all of its 80 cells, trailing blanks included, and no line break.
std::string text_of_row(const Page& page, int row, Rows rows = Rows::as_shown);

}  // namespace queltrix
