// The template listing: the assembler data listing that tmplgen prints, an index of start
// addresses, a separator, then every template as a text directive and its zero byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace queltrix {

// Each writer appends the lines of the template at offset and returns the next offset.
std::size_t write_index_line(std::string& out, std::string_view table, std::size_t offset);
std::size_t write_text_lines(std::string& out, std::string_view table, std::size_t offset);

void write_separator(std::string& out);

// The whole listing of a table: index, separator, texts.
std::string template_listing(std::string_view table);

// Writes text to fd as far as the file takes it. A full disk, a closed pipe or a closed
// descriptor ends the write quietly: the listing has no error to report.
void write_listing(int fd, std::string_view text);

}  // namespace queltrix
