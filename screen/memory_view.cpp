// The memory view: a modal hexadecimal dump of the 30000 cells on the memory page, 24 rows of
// 16 cells from mem_top, with the cell under mp on blue.
#include "core/debugger.h"

#include <cstdio>

#include "screen/pc_keys.h"

namespace queltrix {

namespace {

constexpr std::int32_t page_cells = 384;     // 24 rows of 16
constexpr std::int32_t last_full_top = 29616; // the page whose last row ends at 29999

const std::string vline(1, static_cast<char>(179));

std::string hex2(std::uint8_t value) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", value);
    return buf;
}

// The 16 cells of a row from address a, each as shown gives it, the one under mp on blue, and
// blank for the addresses past the end of memory.
template <typename Shown>
void write_cells(Debugger& d, std::int32_t a, std::string_view blank, Shown shown) {
    for (std::int32_t j = 0; j < 16; ++j) {
        if (a + j >= memory_size) {
            d.console.write_text(blank);
            continue;
        }
        if (a + j == d.mp) d.console.set_color(std::nullopt, 1);
        d.console.write_text(shown(d.memory[a + j]));
        d.console.set_color(std::nullopt, 0);
    }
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
        if (key == pc_keys::esc || key == pc_keys::f3 || console.hung_up()) break;
        if (key == pc_keys::up) {
            if (mem_top < 16) continue;
            mem_top -= 16;
        } else if (key == pc_keys::pgup) {
            mem_top = mem_top >= page_cells ? mem_top - page_cells : 0;
        } else if (key == pc_keys::down) {
            if (mem_top > last_full_top + 16) continue;
            mem_top += 16;
        } else if (key == pc_keys::pgdn) {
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
        console.write_text(vline);
        write_cells(*this, a, "   ", [](std::uint8_t v) { return hex2(v) + " "; });
        console.write_text(vline);
        write_cells(*this, a, " ", [](std::uint8_t v) {
            return std::string(1, v < 32 ? '.' : static_cast<char>(v));
        });
        a += 16;
        if (r != 24) console.write_line("");
    }
    console.locate(1, 1);
}

}  // namespace queltrix
