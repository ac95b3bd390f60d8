// Helpers shared by the tests that drive the debugger through the console model.
#include "scripted_backend.h"

#include "screen/cp437.h"

namespace queltrix::testing {

std::string row_text(const Page& page, int row, int first, int last) {
    std::string out;
    for (int c = first; c <= last; ++c) append_cp437_utf8(out, page.at(row, c).ch);
    return out;
}

}  // namespace queltrix::testing
