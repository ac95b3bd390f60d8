// A page as plain text, for the shell to continue below it when the program ends.
#pragma once

#include <string>

#include "screen/console.h"

namespace queltrix {

// Rows 1 to R of the page, with the glyphs as UTF-8, each row a line as the page shows it,
// without its trailing blanks. R is the last row that holds anything but blanks, or the
// cursor's row when that is further down (the row above it when the cursor stands in column 1).
std::string page_text(const Page& page);

}  // namespace queltrix
