// The memory view: a modal hexadecimal dump of the 30000 cells on the memory page, 24 rows of
// 16 cells from mem_top, with the cell under mp on blue.
#include "core/debugger.h"

#include <cstdio>

namespace queltrix {

namespace {

constexpr std::int32_t page_cells = 384;     // 24 rows of 16
constexpr std::int32_t last_full_top = 29616; // the page whose last row ends at 29999

const std::string up_key("\0\x48", 2);
const std::string pgup_key("\0\x49", 2);
const std::string down_key("\0\x50", 2);
const std::string pgdn_key("\0\x51", 2);
const std::string f3_key("\0\x3d", 2);

std::string hex2(std::uint8_t value) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", value);
    return buf;
}

}  // namespace

void Debugger::memory_view() {
    console.select_pages(memory_page);
    console.clear_screen();
    mem_top = std::max((mp - 176) / 16 * 16, 0);
    console.locate(25, 1);
    console.set_color(14, 3);
    console.write_text(" F3=Code" + std::string(72, ' '));
    console.set_color(7, 0);
    draw_memory_page();

    for (;;) {
        std::string key = console.poll_key();
        if (key == "\x1b" || key == f3_key || console.hung_up()) break;
        if (key == up_key) {
            if (mem_top < 16) continue;
            mem_top -= 16;
        } else if (key == pgup_key) {
            mem_top = mem_top >= page_cells ? mem_top - page_cells : 0;
        } else if (key == down_key) {
            if (mem_top > last_full_top + 16) continue;
            mem_top += 16;
        } else if (key == pgdn_key) {
            mem_top = mem_top <= last_full_top - page_cells ? mem_top + page_cells : last_full_top;
        } else {
            continue;
        }
        draw_memory_page();
    }
    console.select_pages(debugger_page);
}

void Debugger::draw_memory_page() {
    std::int32_t a = mem_top;
    console.locate(1, 1);
    for (int r = 1; r <= 24; ++r) {
        console.write_text(std::string(79, ' '));
        console.locate(std::nullopt, 1);
        if (a < memory_size) console.write_text(std::to_string(a));
        console.locate(std::nullopt, 6);
        console.write_text(std::string(1, static_cast<char>(179)));
        for (std::int32_t j = 0; j < 16; ++j) {
            if (a + j >= memory_size) {
                console.write_text("   ");
                continue;
            }
            if (a + j == mp) console.set_color(std::nullopt, 1);
            console.write_text(hex2(memory[a + j]) + " ");
            console.set_color(std::nullopt, 0);
        }
        console.write_text(std::string(1, static_cast<char>(179)));
        for (std::int32_t j = 0; j < 16; ++j) {
            if (a + j >= memory_size) {
                console.write_text(" ");
                continue;
            }
            if (a + j == mp) console.set_color(std::nullopt, 1);
            std::uint8_t v = memory[a + j];
            console.write_text(std::string(1, v < 32 ? '.' : static_cast<char>(v)));
            console.set_color(std::nullopt, 0);
        }
        a += 16;
        if (r != 24) console.write_line("");
    }
    console.locate(1, 1);
}

}  // namespace queltrix
