// The table of code templates from which the VARNO assembler builds its instructions,
// and the walk over it that the listing's passes share.
#pragma once

#include <cstddef>
#include <string_view>

namespace queltrix {

// The 38 templates in assembler order, each closed by its zero byte, then the end marker
// "@" with its own zero byte (the literal's terminator). Reproduced byte for byte: the
// letters a to q name cells 0 to 16, "1" and "2" the operands, "*" an array's base.
inline constexpr char template_table[] =
    "a+b+[\0"
    "b]\0"
    "a[c+d+a-]c[a+c-]d[[-]\0"
    "d]\0"
    "2\0"
    "2[-]\0"
    "2[1+e+2-]e[2+e-]\0"
    "1[e+1-]e[e[-]2[e+d+2-]d[2+d-]e[1-e[-]]]\0"
    "2-\0"
    "1[c+1-]c[2[d+e+2-]e[2+e-]d[e+c-[e[-]k+c-]k[c+k-]e[d-[1-d[-]]+e-]d-]1+c]\0"
    "1[d+1-]+2[d-c+2-]c[2+c-]d[1-d[-]]\0"
    "1[d+1-]+2[c+k+e+2-]e[2+e-]k[d[l+e+d-]e[d+e-]+l[c-d-e-l[-]]e[k[-]+e-]k-]c[1-c[-]]d[-]\0"
    "1[d+1-]2[c+k+e+2-]e[2+e-]k[d[l+e+d-]e[d+e-]+l[c-d-e-l[-]]e[k[-]+e-]k-]d[1+d[-]]c[-]\0"
    "2,\0"
    "2+\0"
    "a[-]b[-]2[b+c+2-]c[2+c-]\0"
    "1[c+d+1-]c[1+c-]d[a[-]b[-]2[b+c+2-]c[2+c-]d[-]]\0"
    "d+1[d[-]c+1-]c[1+c-]d[a[-]b[-]2[b+c+2-]c[2+c-]d[-]]\0"
    "c+a[c-d+a-]d[a+d-]c[-d+b[e-c+b-]c[b+c-]e[d-e[-]]d[a+d-]c]e[-]\0"
    "1[d+1-]+2[c+k+e+2-]e[2+e-]k[d[l+e+d-]e[d+e-]+l[c-d-e-l[-]]e[k[-]+e-]k-]d[1-d[-]]c[-]\0"
    "1[d+1-]2[c+k+e+2-]e[2+e-]k[d[l+e+d-]e[d+e-]+l[c-d-e-l[-]]e[k[-]+e-]k-]c[1+c[-]]d[-]\0"
    "1[k+1-]2[l+e+2-]e[2+e-]k[->>+<-[>]>[[<+>-]>>>+<]<<<<]p[-]m[1+m-]l[-]\0"
    "1[-]2[1+e+2-]e[2+e-]\0"
    "1[d+1-]d[2[1+e+2-]e[2+e-]d-]\0"
    "1[d+1-]2[d-e+2-]e[2+e-]d[1+d[-]]\0"
    "2[e-2-]e[2+e-]\0"
    "2-[e-2-]e[2+e-]\0"
    "1[e+1-]e[1-e[-]]2[e+d+2-]d[2+d-]e[1[-]-e[-]]\0"
    "2.\0"
    "2[-]q[-]>[>>]<<->[<<<[<<]>+>[>>]>-]<<<[<<]>[2+q-]\0"
    "2[e+q+2-]e[2+e-]q>[>>]+<<[<<]>[>[>>]<+<[<<]>-]\0"
    "1[-]2[e+o+*>+<2-]e[2+e-]*>[[>>]+[<<]>>-]+[>>]<[<[<<]>+1+*>[>>]<-]<[<<]>[>[>>]<+<[<<]>-]>[>>]<<[-<<]>\0"
    "1[e+*>+<1-]e[1+e-]2[e+*+2-]e[2+e-]*>[[>>]+[<<]>>-]+[>>]<[-]<[<<]>[>[>>]<+<[<<]>-]>[>>]<<[-<<]>\0"
    "2[1-e+2-]e[2+e-]\0"
    "1[e+1-]2[1+2-]e[2+e-]\0"
    "2[-]\0"
    "a[-]b[-]q[-]>[>>]<<->[<<<[<<]>+>[>>]>-]<<<[<<]>[b+q-]\0"
    "a[-]b[-]\0"
    "@";

static_assert(sizeof(template_table) == 1371, "the template block is 1371 bytes");

// The whole block, zero bytes and end marker included.
inline constexpr std::string_view template_block{template_table, sizeof(template_table)};

// The assembler lays the templates out from this address on, so a template's address is
// this plus its offset in the block.
inline constexpr int first_template_address = 171;

inline constexpr char end_marker = '@';

// True when a template begins at offset; false on the end marker (recognised only where a
// template would begin) and past the end of the block.
constexpr bool template_at(std::string_view table, std::size_t offset) {
  return offset < table.size() && table[offset] != end_marker;
}

// The characters of the template that begins at offset, up to its zero byte. (A plain
// scan rather than find(): GCC's sanitizers make find() unusable in constant expressions.)
constexpr std::string_view template_text(std::string_view table, std::size_t offset) {
  std::size_t end = offset;
  while (end < table.size() && table[end] != '\0') {
    ++end;
  }
  return table.substr(offset, end - offset);
}

// Where the next template (or the end marker) begins: just past this one's zero byte.
constexpr std::size_t next_template(std::string_view table, std::size_t offset) {
  return offset + template_text(table, offset).size() + 1;
}

constexpr int template_address(std::size_t offset) {
  return first_template_address + static_cast<int>(offset);
}

constexpr int template_count(std::string_view table) {
  int count = 0;
  for (std::size_t offset = 0; template_at(table, offset); offset = next_template(table, offset)) {
    ++count;
  }
  return count;
}

static_assert(template_count(template_block) == 38, "the assembler knows 38 templates");

}  // namespace queltrix
