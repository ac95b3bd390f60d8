// The listing writer: two passes over the template table, in the manner of a disassembler
// whose helpers each print one entry and hand back where the next begins.
#include "tmplgen/listing.h"

#include "tmplgen/template_table.h"

#include <cerrno>

#include <unistd.h>

namespace queltrix {

std::size_t write_index_line(std::string& out, std::string_view table, std::size_t offset) {
  out += "db_     ";
  out += std::to_string(template_address(offset));
  out += '\n';
  return next_template(table, offset);
}

std::size_t write_text_lines(std::string& out, std::string_view table, std::size_t offset) {
  out += "txt     \"";
  out += template_text(table, offset);
  out += "\"\ndb_     0\n";
  return next_template(table, offset);
}

void write_separator(std::string& out) {
  out += "\n;**********************\n\n";
}

std::string template_listing(std::string_view table) {
  std::string out;
  for (std::size_t offset = 0; template_at(table, offset);) {
    offset = write_index_line(out, table, offset);
  }
  write_separator(out);
  for (std::size_t offset = 0; template_at(table, offset);) {
    offset = write_text_lines(out, table, offset);
  }
  return out;
}

void write_listing(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace queltrix
