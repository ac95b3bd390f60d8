// The listing that tmplgen prints, compared with the assembler's own table of templates and
// start addresses, typed in here apart from the program's block.
#include "tmplgen/listing.h"
#include "tmplgen/template_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace queltrix {
namespace {

// One row of the typed table. The address counts from 171, the address of the block's first byte,
// and the text leaves out the zero that closes the template in the block.
struct Entry {
  int address;
  std::string_view text;
};

// The assembler's table: where each template starts and what it holds.
constexpr Entry assembler_table[] = {
    {171, "a+b+["},  // 1
    {177, "b]"},  // 2
    {180, "a[c+d+a-]c[a+c-]d[[-]"},  // 3
    {202, "d]"},  // 4
    {205, "2"},  // 5
    {207, "2[-]"},  // 6
    {212, "2[1+e+2-]e[2+e-]"},  // 7
    {229, "1[e+1-]e[e[-]2[e+d+2-]d[2+d-]e[1-e[-]]]"},  // 8
    {269, "2-"},  // 9
    {272, "1[c+1-]c[2[d+e+2-]e[2+e-]d[e+c-[e[-]k+c-]k[c+k-]e[d-[1-d[-]]+e-]d-]1+c]"},  // 10
    {344, "1[d+1-]+2[d-c+2-]c[2+c-]d[1-d[-]]"},  // 11
    {378, "1[d+1-]+2[c+k+e+2-]e[2+e-]k[d[l+e+d-]e[d+e-]+l[c-d-e-l[-]]e[k[-]+e-]k-]c[1-c[-]]d[-]"},  // 12
    {463, "1[d+1-]2[c+k+e+2-]e[2+e-]k[d[l+e+d-]e[d+e-]+l[c-d-e-l[-]]e[k[-]+e-]k-]d[1+d[-]]c[-]"},  // 13
    {547, "2,"},  // 14
    {550, "2+"},  // 15
    {553, "a[-]b[-]2[b+c+2-]c[2+c-]"},  // 16
    {578, "1[c+d+1-]c[1+c-]d[a[-]b[-]2[b+c+2-]c[2+c-]d[-]]"},  // 17
    {626, "d+1[d[-]c+1-]c[1+c-]d[a[-]b[-]2[b+c+2-]c[2+c-]d[-]]"},  // 18
    {678, "c+a[c-d+a-]d[a+d-]c[-d+b[e-c+b-]c[b+c-]e[d-e[-]]d[a+d-]c]e[-]"},  // 19
    {740, "1[d+1-]+2[c+k+e+2-]e[2+e-]k[d[l+e+d-]e[d+e-]+l[c-d-e-l[-]]e[k[-]+e-]k-]d[1-d[-]]c[-]"},  // 20
    {825, "1[d+1-]2[c+k+e+2-]e[2+e-]k[d[l+e+d-]e[d+e-]+l[c-d-e-l[-]]e[k[-]+e-]k-]c[1+c[-]]d[-]"},  // 21
    {909, "1[k+1-]2[l+e+2-]e[2+e-]k[->>+<-[>]>[[<+>-]>>>+<]<<<<]p[-]m[1+m-]l[-]"},  // 22
    {978, "1[-]2[1+e+2-]e[2+e-]"},  // 23
    {999, "1[d+1-]d[2[1+e+2-]e[2+e-]d-]"},  // 24
    {1028, "1[d+1-]2[d-e+2-]e[2+e-]d[1+d[-]]"},  // 25
    {1061, "2[e-2-]e[2+e-]"},  // 26
    {1076, "2-[e-2-]e[2+e-]"},  // 27
    {1092, "1[e+1-]e[1-e[-]]2[e+d+2-]d[2+d-]e[1[-]-e[-]]"},  // 28
    {1137, "2."},  // 29
    {1140, "2[-]q[-]>[>>]<<->[<<<[<<]>+>[>>]>-]<<<[<<]>[2+q-]"},  // 30
    {1190, "2[e+q+2-]e[2+e-]q>[>>]+<<[<<]>[>[>>]<+<[<<]>-]"},  // 31
    {1237, "1[-]2[e+o+*>+<2-]e[2+e-]*>[[>>]+[<<]>>-]+[>>]<[<[<<]>+1+*>[>>]<-]<[<<]>[>[>>]<+<[<<]>-]>[>>]<<[-<<]>"},  // 32
    {1338, "1[e+*>+<1-]e[1+e-]2[e+*+2-]e[2+e-]*>[[>>]+[<<]>>-]+[>>]<[-]<[<<]>[>[>>]<+<[<<]>-]>[>>]<<[-<<]>"},  // 33
    {1433, "2[1-e+2-]e[2+e-]"},  // 34
    {1450, "1[e+1-]2[1+2-]e[2+e-]"},  // 35
    {1472, "2[-]"},  // 36
    {1477, "a[-]b[-]q[-]>[>>]<<->[<<<[<<]>+>[>>]>-]<<<[<<]>[b+q-]"},  // 37
    {1531, "a[-]b[-]"},  // 38
};

constexpr std::size_t template_total = std::size(assembler_table);

// Builds the whole listing from the typed table alone, without calling the code under test: first
// an index line per template, then the separator, then two lines per template.
std::string expected_listing() {
  std::string text;
  for (const Entry& entry : assembler_table) {
    text += "db_     " + std::to_string(entry.address) + "\n";
  }
  // The leading line break ends no text, so it gives an empty line before the stars, and the
  // doubled one after them gives another: three lines in all.
  text += "\n;**********************\n\n";
  for (const Entry& entry : assembler_table) {
    text += "txt     \"" + std::string(entry.text) + "\"\ndb_     0\n";
  }
  return text;
}

// Cuts at each line break and drops it; an empty line stays as an empty string, so indexes match
// the listing's line numbers. Text after the last break is not returned but fails the test that
// called.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  EXPECT_EQ(begin, text.size()) << "text after the last line break";
  return lines;
}

// The listing is generated and split on the first call only; later calls in the same process share
// the result.
const std::vector<std::string>& listing_lines() {
  static const std::vector<std::string> lines = split_lines(template_listing(template_block));
  return lines;
}

// The typed table must itself be laid out without gaps, or the comparison below would
// check the listing against a wrong picture.
TEST(tmplgen_listing, TypedAddressesFollowEachOtherWithoutGaps) {
  // The running address is summed from the text lengths, never taken from the row: a mistyped
  // address fails its own row alone, while a text of the wrong length fails every row after it.
  // Row 1 has 5 characters and a zero, so row 2 must start at 171 + 6 = 177.
  int address = 171;
  for (const Entry& entry : assembler_table) {
    SCOPED_TRACE(entry.text);
    EXPECT_EQ(entry.address, address);
    address += static_cast<int>(entry.text.size()) + 1;
  }
  // After the last row the sum is 1531 + 8 + 1 = 1540, and two more bytes give 1542.
  EXPECT_EQ(address + 2, 171 + 1371) << "the end marker and its zero close the block";
}

TEST(tmplgen_listing, WholeListingIsTheAssemblersTable) {
  EXPECT_EQ(template_listing(template_block), expected_listing());
}

TEST(tmplgen_listing, BlockIsTheTemplatesWithZerosAndTheEndMarker) {
  std::string block;
  for (const Entry& entry : assembler_table) {
    block += entry.text;
    // Added as a char, because the literal "\0" would be taken as an empty C string and add
    // nothing.
    block += '\0';
  }
  block += "@";
  block += '\0';
  ASSERT_EQ(template_block.size(), 1371u);
  EXPECT_EQ(std::string(template_block), block);
}

TEST(tmplgen_listing, SectionsHaveTheirLineCounts) {
  const auto& lines = listing_lines();
  // 38 index lines, 3 separator lines and 38 pairs make 117. The assertion stops the test here, so
  // the fixed indexes and i + 1 below stay in range.
  ASSERT_EQ(lines.size(), 117u);
  for (std::size_t i = 0; i < template_total; ++i) {
    EXPECT_EQ(lines[i].rfind("db_     ", 0), 0u) << "index line " << i;
  }
  EXPECT_EQ(lines[38], "");
  EXPECT_EQ(lines[39], ";**********************");
  EXPECT_EQ(lines[40], "");
  for (std::size_t i = 41; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i].rfind("txt     \"", 0), 0u) << "text line " << i;
    EXPECT_EQ(lines[i + 1], "db_     0") << "zero line " << i + 1;
  }
}

TEST(tmplgen_listing, FirstAndLastAddress) {
  const auto& lines = listing_lines();
  ASSERT_EQ(lines.size(), 117u);
  EXPECT_EQ(lines.front(), "db_     171");
  EXPECT_EQ(lines[37], "db_     1531");
  EXPECT_EQ(lines[41], "txt     \"a+b+[\"");
  // Template 38 has its text at 41 + 2 * 37 = 115, and its zero line is the last one.
  EXPECT_EQ(lines[115], "txt     \"a[-]b[-]\"");
  EXPECT_EQ(lines.back(), "db_     0");
}

// Lines of template n (1-based): its index line and its text line.
std::string index_line(int n) { return listing_lines().at(n - 1); }
// Text lines start at 41 and each is followed by its zero line, hence the step of two: template 5
// is at 49. An n out of range makes at() throw, which fails the test.
std::string text_line(int n) { return listing_lines().at(41 + 2 * (n - 1)); }

TEST(tmplgen_listing, SingleCharacterTemplateFive) {
  EXPECT_EQ(index_line(5), "db_     205");
  EXPECT_EQ(text_line(5), "txt     \"2\"");
  EXPECT_EQ(listing_lines().at(41 + 2 * 4 + 1), "db_     0");
}

// Both hold the same text, yet each must keep its own address and its own pair of lines.
TEST(tmplgen_listing, TemplatesSixAndThirtySixAreEntriesOfTheirOwn) {
  EXPECT_EQ(index_line(6), "db_     207");
  EXPECT_EQ(index_line(36), "db_     1472");
  EXPECT_EQ(text_line(6), "txt     \"2[-]\"");
  EXPECT_EQ(text_line(36), text_line(6));
}

// The walk on a block of its own: "@" ends it only where a template would begin.
TEST(tmplgen_listing, WalkStopsOnlyAtAMarkerThatStartsATemplate) {
  // The length is given because a view made from the bare literal would end at the first zero; 10
  // counts the literal's own terminator too. The templates start at offsets 0 and 4, the second
  // one empty, and the "@" at offset 5 ends the walk before "z".
  constexpr std::string_view block{"x@y\0\0@\0z\0", 10};
  EXPECT_EQ(template_listing(block),
            "db_     171\n"
            "db_     175\n"
            "\n;**********************\n\n"
            "txt     \"x@y\"\ndb_     0\n"
            "txt     \"\"\ndb_     0\n");
}

// Both writers append to the same string and return the offset just past the template's zero: 0 +
// 5 + 1 = 6, then 6 + 2 + 1 = 9.
TEST(tmplgen_listing, WritersReturnTheNextOffset) {
  std::string out;
  EXPECT_EQ(write_index_line(out, template_block, 0), 6u);
  EXPECT_EQ(write_text_lines(out, template_block, 6), 9u);
  EXPECT_EQ(out, "db_     171\ntxt     \"b]\"\ndb_     0\n");
}

}  // namespace
}  // namespace queltrix
