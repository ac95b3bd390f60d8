// The program text and its display lines: loading with the forced break of long lines, the line
// index, and finding the next command and its line.
#include "core/debugger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace queltrix {

namespace {

constexpr std::string_view command_chars = "+-<>.,[]@";
// Far beyond any program a person debugs, and small enough to hold with its line table.
constexpr off_t max_file_size = off_t{256} << 20;

bool is_line_break(unsigned char c) { return c == 13 || c == 10; }

// The next line break of a text at or after a place, found with memchr for each of the two: the
// one not yet reached is kept, so that a text is gone over once for each, however many times
// the next break is asked for.
class LineBreaks {
public:
    LineBreaks(const char* text, std::size_t size)
        : m_text(text), m_size(size), m_lf(find(0, '\n')), m_cr(find(0, '\r')) {}

    // The place of the first line break at or after `from`, or the text's size.
    std::size_t next(std::size_t from) {
        if (from > m_lf) m_lf = find(from, '\n');
        if (from > m_cr) m_cr = find(from, '\r');
        return std::min(m_lf, m_cr);
    }

private:
    std::size_t find(std::size_t from, char c) const {
        if (from >= m_size) return m_size;
        const void* at = std::memchr(m_text + from, c, m_size - from);
        return at ? static_cast<std::size_t>(static_cast<const char*>(at) - m_text) : m_size;
    }

    const char* m_text;
    std::size_t m_size;
    // The next of each at or after the last place asked for.
    std::size_t m_lf;
    std::size_t m_cr;
};

std::string_view strip_leading_blanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

// On a case-sensitive file system the upper-cased name rarely exists as such: the name is tried
// as typed first, then the entry of its directory that matches it ignoring the case of a to z;
// of several, the first in byte order, so that the same directory always gives the same file.
std::string find_file(const std::string& typed) {
    struct stat st {};
    if (stat(typed.c_str(), &st) == 0) return typed;
    auto slash = typed.rfind('/');
    std::string dir = slash == std::string::npos ? "." : typed.substr(0, slash + 1);
    std::string last = typed.substr(slash == std::string::npos ? 0 : slash + 1);
    DIR* d = opendir(dir.c_str());
    if (!d) return typed;
    std::string found;
    while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, last.c_str()) == 0 && (found.empty() || e->d_name < found))
            found = e->d_name;
    }
    closedir(d);
    if (found.empty()) return typed;
    return slash == std::string::npos ? found : dir + found;
}

// Read and write when allowed, else read only; a missing file is created empty.
int open_program_file(const std::string& name) {
    int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return fd;
}

}  // namespace

std::optional<std::string> Debugger::load_source() {
    std::string_view typed_tail = strip_leading_blanks(command_tail);
    std::string typed(typed_tail);
    if (typed_tail.find('.') == std::string_view::npos) typed += ".bf";
    std::string name = find_file(typed);

    int fd = open_program_file(name);
    if (fd < 0) return "Error: cannot open " + name + ": " + std::strerror(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        return "Error: cannot open " + name + ": " + std::strerror(err);
    }
    if (st.st_size > max_file_size) {
        close(fd);
        return "Error: " + name + " is too large";
    }
    // The file is read straight into source_text, with room for the forced breaks, which are
    // then put in where they go: the text is never held twice.
    const auto size = static_cast<std::size_t>(st.st_size);
    source_text.clear();
    source_text.reserve(size + size / (max_line_length - 1) + 2);
    source_text.resize(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, source_text.data() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Part of a program is no program: the error ends the start as an open's would.
            const int err = errno;
            close(fd);
            source_text.clear();
            return "Error: cannot read " + name + ": " + std::strerror(err);
        }
        if (n == 0) break;  // the file was shorter by now: its text is what it holds
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    source_text.resize(got);
    break_long_lines();
    return std::nullopt;
}

void Debugger::load_text(std::string_view bytes) {
    source_text.clear();
    source_text.reserve(bytes.size() + bytes.size() / (max_line_length - 1) + 2);
    source_text.assign(bytes);
    break_long_lines();
}

// source_text holds the file's bytes: the forced breaks go in and the closing blank goes on.
void Debugger::break_long_lines() {
    brackets.forget();
    // The counter restarts at 0 after a forced break although the byte that follows already
    // belongs to the new line: hence pieces of 69 characters first, then of 70. A break goes in
    // before each byte that brings the counter to 70.
    // So in a stretch of bytes between line breaks that begins at s, the breaks go before
    // s + 69, s + 139, s + 209 and so on.
    std::vector<std::uint32_t> places;  // the bytes that a break goes before
    LineBreaks breaks(source_text.data(), source_text.size());
    for (std::size_t from = 0; from < source_text.size();) {
        const std::size_t to = breaks.next(from);
        for (std::size_t at = from + max_line_length - 1; at < to; at += max_line_length)
            places.push_back(static_cast<std::uint32_t>(at));
        from = to + 1;
    }
    // Each stretch between two breaks moves on by the breaks before it, the last one first.
    std::size_t from = source_text.size();
    source_text.resize(from + places.size());
    std::size_t to = source_text.size();
    char* text = source_text.data();
    for (std::size_t k = places.size(); k-- > 0;) {
        const std::size_t n = from - places[k];
        to -= n;
        std::memmove(text + to, text + places[k], n);
        text[--to] = '\n';
        from = places[k];
    }
    source_text += ' ';
}

// A line runs to the next line break; the next one starts at the first byte after the breaks
// that follow (a blank line is no line of its own). The first starts at 1, whatever is there.
void Debugger::build_line_index() {
    line_start.assign(1, 1);
    line_length.assign(1, 0);
    const char* text = source_text.data();
    const std::size_t size = source_text.size();
    LineBreaks breaks(text, size);
    for (std::size_t at = 0;;) {  // where the line begins, from 0
        std::size_t end = breaks.next(at);
        line_length.back() = static_cast<std::int32_t>(end - at);
        while (end < size && is_line_break(static_cast<unsigned char>(text[end]))) ++end;
        if (end >= size) break;
        at = end;
        line_start.push_back(static_cast<std::int32_t>(at) + 1);
        line_length.push_back(0);
    }
    last_line = static_cast<std::int32_t>(line_start.size()) - 1;
}

void Debugger::next_command() {
    while (command_chars.find(static_cast<char>(char_at(code_pos))) == std::string_view::npos &&
           code_pos < text_length())
        ++code_pos;
}

void Debugger::find_cur_line() {
    // line_start rises strictly, so the line of code_pos is the last one that starts at or
    // before it.
    auto it = std::upper_bound(line_start.begin() + 1, line_start.end(), code_pos);
    cur_line = static_cast<std::int32_t>(it - line_start.begin()) - 1;
    cur_col = code_pos - line_start[cur_line] + 1;
}

}  // namespace queltrix
