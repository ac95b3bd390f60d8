// The engines' benchmark: each program is loaded as start-up loads a file and run in run mode
// without a terminal, once by the plain engine and once by the translated one; the table gives
// the commands carried out, the seconds, the commands per second and the ratio of the two, and
// checks that both wrote the same output (and the expected one, where a NAME.out exists).
// The translated engine runs through machine code where there is a code generator for this
// machine (its making is part of the time); --operations has it carry out its operations instead.
// With --large, --dense, --brackets or --nested it times the debugger's start on a generated
// program of some megabytes instead: loading, the line index, the translation and the machine
// code, and peak memory.
// With --peer it times another brainfuck implementation's whole process on the same programs and
// inputs against ours from reading the file to the end of the run, best of several runs each.
// With --ops-hash it prints, per program, a hash of its operations and terms and their counts:
// a restructuring of the translation that keeps the hashes keeps what Run carries out.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/peer_programs.h"
#include "core/debugger.h"
#include "run/native_code.h"
#include "screen/console.h"

namespace queltrix {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The program's input is read as from `queltrix FILE < FILE.in`: a file through the program's
// input. No key ever comes: once the input is used up, a , ends the run as at a closed terminal.
class NoKeys : public ConsoleBackend {
public:
    void sync(Console& console, int wait_ms) override {
        if (wait_ms > 0) console.hang_up();
    }
};

// A file holding the bytes, read from its start.
std::FILE* input_file(const std::string& bytes) {
    std::FILE* file = std::tmpfile();
    if (file) std::fwrite(bytes.data(), 1, bytes.size(), file);
    if (file) std::rewind(file);
    return file;
}

// What reading the whole input through the program's input costs beside a run.
double input_seconds(const std::string& bytes) {
    std::FILE* file = input_file(bytes);
    auto start = Clock::now();
    ProgramInput input(file ? ::fileno(file) : -1);
    while (input.next()) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (file) std::fclose(file);
    return seconds;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct RunResult {
    double seconds = 0;
    std::uint64_t commands = 0;
    std::string status;
    std::int32_t code_pos = 0;
    std::int32_t mp = 0;
    std::array<std::uint8_t, memory_size> memory{};
    Page output;
    unsigned long bells = 0;
    bool machine_code = false;
    NativeGiveUp gave_up = NativeGiveUp::none;
    std::uint64_t looks = 0;  // at the keyboard, for Ctrl-C
    std::size_t input_bytes = 0, input_reads = 0;
};

bool same_machine(const RunResult& a, const RunResult& b) {
    return a.status == b.status && a.code_pos == b.code_pos && a.mp == b.mp &&
           a.memory == b.memory;
}

bool same_page(const Page& a, const Page& b) {
    return a.cells == b.cells && a.row == b.row && a.col == b.col;
}

enum class Engine { plain, operations, translated };

// --no-pass NAME: the translation without that pass, for every engine and for --ops-hash.
CompileOptions compile_options;

// --perf-map: perf's map of the machine code, one symbol per operation, so that `perf report`
// names the operations where a Run spends its time ("op 812 copy_block_loop at 4051").
bool perf_map = false;

void write_perf_map(const CompiledProgram& p, const NativeCode& code) {
    const std::string name = "/tmp/perf-" + std::to_string(::getpid()) + ".map";
    std::FILE* f = std::fopen(name.c_str(), "w");
    if (!f) return;
    const auto base = reinterpret_cast<std::uintptr_t>(code.address());
    for (std::size_t i = 0; i < p.ops.size(); ++i) {
        const std::uint32_t from = code.code_offset(i);
        const std::uint32_t to =
            i + 1 < p.ops.size() ? code.code_offset(i + 1) : from + 16;
        if (to <= from) continue;
        std::fprintf(f, "%llx %x op_%zu_%s_at_%d\n", static_cast<unsigned long long>(base + from),
                     to - from, i, op_kind_name(p.ops[i].kind), p.ops[i].pos);
    }
    std::fclose(f);
    // The code itself, each operation's bytes at its offset, for objdump -D -b binary -mi386:x86-64.
    const std::string bytes = "/tmp/perf-" + std::to_string(::getpid()) + ".code";
    // pwrite, not stdio: a segment's stubs and the room given back after them can lie between
    // two operations, and an unmapped page is then an error of the call, not a fault.
    const int d = ::open(bytes.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (d >= 0) {
        for (std::size_t i = 0; i + 1 < p.ops.size(); ++i) {
            const std::uint32_t from = code.code_offset(i);
            const std::uint32_t to = code.code_offset(i + 1);
            if (to <= from) continue;
            // One that cannot be written stays zeros in the file.
            [[maybe_unused]] const ssize_t n =
                ::pwrite(d, static_cast<const char*>(code.address()) + from, to - from, from);
        }
        ::close(d);
    }
    std::fprintf(stderr, "machine code at %llx: %s, %s\n", static_cast<unsigned long long>(base),
                 name.c_str(), bytes.c_str());
}

// With code_first the translated engine's machine code is made before the clock starts, so
// that the time is the Run's alone.
RunResult run_once(std::string_view file_bytes, const std::string& input, Engine engine,
                   bool code_first = false) {
    Console console;
    NoKeys backend;
    console.set_backend(&backend);
    console.select_pages(output_page);
    Debugger d(console);
    std::FILE* file = input_file(input);
    d.input = ProgramInput(file ? ::fileno(file) : -1);
    d.load_text(file_bytes);
    d.build_line_index();
    if (engine != Engine::plain)
        d.compiled = compile_program(d.source_text, nullptr, compile_options);
    d.run_state.native = engine == Engine::translated;
    if (code_first && d.run_state.native) {
        NativeResult made = generate_native_code(d.compiled, NativeLooks::polled);
        d.run_state.take_code(std::move(made.code), made.gave_up, true);
    }
    auto start = Clock::now();
    d.execute();
    RunResult r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.commands = d.run_state.meter.commands;
    r.status = d.status_text;
    r.code_pos = d.code_pos;
    r.mp = d.mp;
    r.memory = d.memory;
    r.output = console.page(output_page);
    r.bells = console.bells();
    r.machine_code = d.run_state.native_code != nullptr;
    r.gave_up = d.run_state.native_gave_up;
    if (perf_map && d.run_state.native_code) write_perf_map(d.compiled, *d.run_state.native_code);
    r.looks = d.run_state.meter.looks;
    r.input_bytes = d.input.bytes_read();
    r.input_reads = d.input.reads();
    if (file) std::fclose(file);
    return r;
}

// The output page as the expected bytes leave it.
Page expected_page(const std::string& bytes) {
    Console console;
    console.select_pages(output_page);
    for (char c : bytes) console.write_text(std::string_view(&c, 1));
    return console.page(output_page);
}

std::string with_commas(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The programs that --large, --dense, --brackets and --nested generate.
enum class Generated { commentary, dense, brackets, nested, printing };

struct Options {
    bool fast_only = false;
    bool operations = false;
    std::optional<std::string> input;
    std::vector<fs::path> files;
    std::optional<double> large_mb;
    Generated generated = Generated::commentary;
    std::optional<fs::path> peer;
    std::optional<fs::path> limit;
    int runs = 5;
    bool ops_hash = false;
    std::optional<int> scan_rounds;
};

// A program that an assembler could have written: blocks, copy and clear loops, scans and
// nested counting loops, with commentary between them and the line breaks of a text file.
std::string generated_program(std::size_t size) {
    static const char* const pieces[] = {
        "[->+>+<<]", ">>>", "+++++", "[-]", "<<<", "[>]", "label: x ", "--", "[<<+>>-]",
        "\r\n", "[>+[>++<-]<-]", ">.<", "set t0 ", "[[-]>]", "+[-<+]-", "\n",
    };
    std::string text;
    text.reserve(size + 64);
    std::uint32_t seed = 12345;
    while (text.size() < size) {
        seed = seed * 1103515245u + 12345u;
        text += pieces[(seed >> 16) % std::size(pieces)];
    }
    return text;
}

// What an assembler's output looks like without its commentary: nearly every byte a command,
// brackets every few bytes, nested a few deep. The moves inside each loop come back to where
// the loop began (a few more moves before its ] make up the difference), so mp stays within
// the first cells, and each pass ends by counting the loop's cell down, so that a run goes on
// through the text, into loops of many passes and some that never end.
std::string dense_program(std::size_t size) {
    std::string text;
    text.reserve(size + 64);
    std::uint64_t seed = 0x9E3779B97F4A7C15u;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    constexpr int window = 64;   // mp stays in 0 .. window - 1
    constexpr int max_depth = 8;
    std::vector<int> open_at;    // the offset at each open [
    int cur = 0;
    auto close = [&] {
        for (; cur < open_at.back(); ++cur) text += '>';
        for (; cur > open_at.back(); --cur) text += '<';
        text += "-]";
        open_at.pop_back();
    };
    while (text.size() < size) {
        switch (next() % 10) {
        case 0: case 1: text += '+'; break;
        case 2: text += '-'; break;
        case 3: case 4:
            if (cur + 1 < window) ++cur, text += '>';
            else --cur, text += '<';
            break;
        case 5:
            if (cur > 0) --cur, text += '<';
            else ++cur, text += '>';
            break;
        case 6: case 7:
            if (open_at.size() < max_depth) open_at.push_back(cur), text += '[';
            break;
        default:
            if (!open_at.empty()) close();
            break;
        }
    }
    while (!open_at.empty()) close();
    return text;
}

// What a text printer writes: an output after each small change or move. A move left from the
// first cell goes right instead, so that a Run goes on to the end.
std::string printing_program(std::size_t size) {
    static const char* const pieces[] = {
        "+.", "-.", ">.", "<.", ".", "++.", "--.", ">+.", "<-.", "\n",
    };
    std::string text;
    text.reserve(size + 8);
    std::uint32_t seed = 2024;
    std::int64_t cur = 0;
    while (text.size() < size) {
        seed = seed * 1103515245u + 12345u;
        std::string_view piece = pieces[(seed >> 16) % std::size(pieces)];
        const int move = piece[0] == '>' ? 1 : piece[0] == '<' ? -1 : 0;
        if (cur + move < 0) {
            text += '>';
            piece.remove_prefix(1);
            cur += 1;
        } else {
            cur += move;
        }
        text += piece;
    }
    return text;
}

// Loops alone: `[]` over and over, or loops nested half the size deep, `[[[...]]]`.
std::string bracket_program(std::size_t size, bool nested) {
    if (nested) return std::string(size / 2, '[') + std::string(size / 2, ']');
    std::string text;
    text.reserve(size + 1);
    while (text.size() < size) text += "[]";
    return text;
}

std::string generated_text(Generated kind, std::size_t size) {
    switch (kind) {
    case Generated::commentary: return generated_program(size);
    case Generated::dense: return dense_program(size);
    case Generated::brackets: return bracket_program(size, false);
    case Generated::nested: return bracket_program(size, true);
    case Generated::printing: return printing_program(size);
    }
    return {};
}

const char* generated_name(Generated kind) {
    switch (kind) {
    case Generated::commentary: return "generated";
    case Generated::dense: return "dense generated";
    case Generated::brackets: return "[] generated";
    case Generated::nested: return "nested generated";
    case Generated::printing: return "printing generated";
    }
    return "";
}

// The program is made and written by a child process, so that its text does not count in the
// peak memory of the debugger's start.
std::optional<std::size_t> write_generated(Generated kind, std::size_t size, const fs::path& file) {
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        const std::string bytes = generated_text(kind, size);
        std::ofstream out(file, std::ios::binary);
        out << bytes;
        _exit(out.good() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    std::error_code ec;
    const auto bytes = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    return static_cast<std::size_t>(bytes);
}

// FNV-1a over the bytes of the operations and the terms, which have no padding.
template <class T, class A>
std::uint64_t hash_of(const std::vector<T, A>& items, std::uint64_t h) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(items.data());
    for (std::size_t i = 0; i < items.size() * sizeof(T); ++i) h = (h ^ bytes[i]) * 0x100000001b3u;
    return h;
}

void print_ops_hash(const std::string& name, std::string_view bytes, std::uint64_t& all) {
    Console console;
    Debugger d(console);
    d.load_text(bytes);
    const CompiledProgram p = compile_program(d.source_text, nullptr, compile_options);
    const std::uint64_t h = hash_of(p.terms, hash_of(p.ops, 0xcbf29ce484222325u));
    all = (all ^ h) * 0x100000001b3u;
    std::printf("%-16s %8zu ops %8zu terms  %016llx\n", name.c_str(), p.ops.size(),
                p.terms.size(), static_cast<unsigned long long>(h));
}

// The rows of --ops-hash: the files, then 1 MB of each generated program, and 20 MB of the
// dense one, which is translated in parts where the process may run on two processors or more.
bool print_ops_hashes(const Options& options) {
    std::uint64_t all = 0xcbf29ce484222325u;
    bool ok = true;
    for (const auto& file : options.files) {
        if (std::optional<std::string> bytes = read_file(file)) {
            print_ops_hash(file.filename().string(), *bytes, all);
        } else {
            std::printf("%-16s cannot be read\n", file.filename().c_str());
            ok = false;
        }
    }
    print_ops_hash("generated 1 MB", generated_program(1'000'000), all);
    print_ops_hash("dense 1 MB", dense_program(1'000'000), all);
    print_ops_hash("dense 20 MB", dense_program(20'000'000), all);
    std::printf("%-16s %016llx\n", "all", static_cast<unsigned long long>(all));
    return ok;
}

long max_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The terminal of a Run begun at the first screen: it notes when the screen, brought up to date
// as the running program's screen is, first shows something the program did (output, or where
// it writes none, a cell or mp changed), and types Ctrl-C at press_at.
class FirstScreenRun : public ConsoleBackend {
public:
    explicit FirstScreenRun(const Debugger& d) : m_d(d) {}
    void sync(Console& console, int wait_ms) override {
        if (wait_ms > 0) console.hang_up();  // no key for a ,
        const auto now = Clock::now();
        if (!first_shown && something_done()) first_shown = now;
        if (press_at && now >= *press_at) {
            console.push_key("\3");
            press_at.reset();
        }
    }
    std::optional<Clock::time_point> first_shown;
    std::optional<Clock::time_point> press_at;
    bool something_done() const {
        const Page& out = m_d.console.page(output_page);
        if (out.row != 1 || out.col != 1 || m_d.mp != 0) return true;
        return std::any_of(m_d.memory.begin(), m_d.memory.end(), [](auto c) { return c != 0; });
    }

private:
    const Debugger& m_d;
};

// printf onto the end of a string.
template <class... Args>
void append(std::string& out, const char* format, Args... args) {
    char line[256];
    std::snprintf(line, sizeof line, format, args...);
    out += line;
}

// How long Ctrl-C took to stop the Run, by whether the translation had been taken.
struct Stops {
    int count = 0;
    double worst_ms = 0;
    double sum_ms = 0;
    void add(double ms) {
        ++count;
        worst_ms = std::max(worst_ms, ms);
        sum_ms += ms;
    }
    void print(std::string& out, const char* what) const {
        if (count == 0) return;
        append(out, "  Ctrl-C %s: %d presses, stopped after %.2f ms on average, %.2f ms at worst\n",
                    what, count, sum_ms / count, worst_ms);
    }
};

// Shift-F5 at the first screen, from the start of the text: the time to the first thing shown,
// then Ctrl-C typed every 50 ms of the first seconds and the Run pressed again after each stop,
// until the translation has been taken and half a second more; then the Run is stopped again and
// again until the translation has been taken, if it ended before.
std::string first_screen_run(Debugger& d) {
    FirstScreenRun screen(d);
    d.console.set_backend(&screen);
    d.console.select_pages(output_page);
    const auto start = Clock::now();
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    constexpr auto every = std::chrono::milliseconds(50);
    screen.press_at = start + every;
    Stops before_taken, after_taken;
    std::optional<Clock::time_point> taken;
    for (;;) {
        const Clock::time_point pressed = *screen.press_at;
        d.execute();
        const auto stopped = Clock::now();
        if (d.status_text != "brk") break;
        (d.compiled.ops.empty() ? before_taken : after_taken).add(ms(pressed, stopped));
        if (!taken && !d.compiled.ops.empty()) taken = stopped;
        if ((taken && stopped - *taken > std::chrono::milliseconds(500)) ||
            stopped - start > std::chrono::seconds(20))
            break;
        screen.press_at = std::max(pressed + every, stopped);
    }
    const auto ended = Clock::now();
    // A Run that ends shows the screen as it left it.
    if (!screen.first_shown && screen.something_done()) screen.first_shown = ended;
    const std::string status = d.status_text;
    const std::int32_t at = d.code_pos;
    // Pressed again every 10 ms, as a person would, so as not to take the translation's time.
    while (d.compiled.ops.empty() && Clock::now() - start < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        screen.press_at = Clock::now();
        d.execute();
    }
    d.console.set_backend(nullptr);
    std::string out;
    if (screen.first_shown)
        append(out, "Shift-F5 at the first screen: first shown after %.1f ms\n",
                    ms(start, *screen.first_shown));
    else
        append(out, "Shift-F5 at the first screen: nothing shown\n");
    if (status != "brk")
        append(out, "  the Run ended by itself after %.1f ms, status \"%s\" at %d\n",
                    ms(start, ended), status.c_str(), at);
    if (taken) append(out, "  the translation taken by the Run after %.1f ms\n", ms(start, *taken));
    before_taken.print(out, "before the translation was taken");
    after_taken.print(out, "after it");
    return out;
}

// The translation and the machine code made again with nothing else running, best of three:
// the time from the text to machine code that a Run waits for at most.
void print_translation_alone(std::string_view text) {
    double best_translation = 1e9;
    double best_code = 1e9;
    std::uint32_t parts = 0;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        const CompiledProgram p = compile_program(text);
        const auto t1 = Clock::now();
        const NativeResult code = generate_native_code(p, NativeLooks::polled);
        const auto t2 = Clock::now();
        const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
        best_translation = std::min(best_translation, seconds(t1 - t0));
        best_code = std::min(best_code, seconds(t2 - t1));
        parts = p.parts;
    }
    std::printf("alone, best of 3: translation %.1f ms in %u parts, machine code %.1f ms, "
                "%.1f ms in all\n",
                best_translation * 1e3, parts, best_code * 1e3,
                (best_translation + best_code) * 1e3);
}

// A generated program through the debugger's own start: loaded from a file and indexed, which
// is all the first screen waits for, with the translation and the machine code made on their
// thread meanwhile; then steps near the end, and a Run from the start, which waits for them.
int large_text(double megabytes, Generated kind) {
    const auto size = static_cast<std::size_t>(megabytes * 1e6);
    const fs::path file =
        fs::temp_directory_path() / ("queltrix_bench_" + std::to_string(getpid()) + ".bf");
    const std::optional<std::size_t> written = write_generated(kind, size, file);
    if (!written) {
        std::printf("cannot write the generated program to %s\n", file.string().c_str());
        fs::remove(file);
        return 1;
    }
    const std::size_t file_size = *written;
    Console console;
    Debugger d(console);
    d.command_tail = file.string();
    d.file_name = d.command_tail;
    auto t0 = Clock::now();
    std::optional<std::string> error = d.load_source();
    auto t1 = Clock::now();
    fs::remove(file);
    if (error) {
        std::printf("%s\n", error->c_str());
        return 1;
    }
    d.start_translation();
    d.build_line_index();
    auto t2 = Clock::now();
    // Steps near the end of the text, each followed by what refresh does to find the line.
    d.code_pos = d.text_length() - 200;
    d.step_mode = true;
    constexpr int steps = 1000;
    for (int i = 0; i < steps; ++i) {
        d.execute();
        d.next_command();
        d.find_cur_line();
    }
    auto t3 = Clock::now();
    d.step_mode = false;
    // Shift-F5 at the first screen, as soon as it is drawn (the steps only look at the text).
    d.memory.fill(0);
    d.mp = 0;
    d.code_pos = 1;
    const std::string first_screen = first_screen_run(d);
    // Run from the start, as Shift-F5 does, until about 20 looks at the keyboard have passed.
    d.memory.fill(0);
    d.mp = 0;
    d.code_pos = 1;
    const std::uint64_t looks_before = d.run_state.meter.looks;
    d.run_state.meter.limit = d.run_state.meter.work + 20 * (std::uint64_t{1} << 16);
    auto t4a = Clock::now();
    d.execute();
    auto t4 = Clock::now();
    const long rss_kb = max_rss_kb();  // before Loop pass makes code of its own
    // Alt-F5 from the start, the first one: Loop pass has no code of its own yet.
    const std::string run_status = d.status_text;
    const std::int32_t run_stop = d.code_pos;
    d.memory.fill(0);
    d.mp = 0;
    d.code_pos = 1;
    d.loop_pass_mode = true;
    auto t5a = Clock::now();
    d.execute();
    auto t5 = Clock::now();
    d.loop_pass_mode = false;
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    const CompiledProgram& p = d.compiled;
    const RunState& run = d.run_state;
    std::printf("%s program: %zu bytes, text %d characters, %d display lines, %zu operations\n",
                generated_name(kind), file_size, d.text_length(),
                d.last_line + 1, p.ops.size());
    std::printf("first screen after load %.1f ms + line index %.1f ms = %.1f ms\n", ms(t0, t1),
                ms(t1, t2), ms(t0, t2));
    std::printf("on their own thread: translation %.1f ms, ", run.translation_time.count() * 1e3);
    if (run.native_code)
        std::printf("machine code %.1f ms, %.1f MB\n", run.code_time.count() * 1e3,
                    run.native_code->size() / 1e6);
    else
        std::printf("no machine code: Run carries out the operations\n");
    // The translation's thread starts once the file is loaded.
    std::printf("from the file to machine code: %.1f ms\n",
                ms(t0, t1) + (run.translation_time + run.code_time).count() * 1e3);
    std::printf("step + next_command + find_cur_line near the end: %.3f us each\n",
                ms(t2, t3) * 1000 / steps);
    std::printf("%s", first_screen.c_str());
    std::printf("Run from the start once the translation is taken: %.1f ms, status "
                "\"%s\" at %d, %llu looks\n",
                ms(t4a, t4), run_status.c_str(), run_stop,
                static_cast<unsigned long long>(run.meter.looks - looks_before));
    std::printf("the first Alt-F5 from the start: %.3f ms, stopped at %d\n", ms(t5a, t5),
                d.code_pos);
    std::printf("max RSS %.1f MB, %.1f bytes per byte of the file (the machine code included)\n",
                rss_kb / 1024.0, rss_kb * 1024.0 / static_cast<double>(file_size));
    print_translation_alone(d.source_text);
    return 0;
}

// --scans: a scan of each stride over most of memory, right and then left, many times over.
// Cells 0 and 1 count the rounds, 255 for each of cell 0's; cell 2 is the 0 that the scan to
// the left stops on; the cells of the stride from 2 + step on are 1, up to the 0 after them.
// With `changes`, the loops are block loops that change the cell they leave: `[->>]` takes the
// cells from 2 to 1, `[+<<]` brings them back.
struct ScanProgram {
    std::string text;
    std::uint64_t moves = 0;  // of the loops, all rounds
};

ScanProgram scan_program(int step, int rounds, bool changes) {
    const auto moves = [](int n, char c) { return std::string(static_cast<std::size_t>(n), c); };
    const int cells = (memory_size - 3) / step - 1;
    ScanProgram p;
    std::string& t = p.text;
    t = ">>" + moves(step, '>');
    for (int i = 0; i < cells; ++i) t.append(changes ? "++" : "+").append(moves(step, '>'));
    t.append(moves(2 + (cells + 1) * step, '<')).append(moves(rounds, '+'));
    t.append("[>").append(moves(255, '+')).append("[->").append(moves(step, '>'));
    t.append(changes ? "[-" : "[").append(moves(step, '>')).append("]").append(moves(step, '<'));
    t.append(changes ? "[+" : "[").append(moves(step, '<')).append("]<]<-]");
    p.moves = std::uint64_t{2} * static_cast<std::uint64_t>(cells) * 255 *
              static_cast<std::uint64_t>(rounds);
    return p;
}

// One row: Run alone, the translation and machine code made first.
void scan_row(int step, bool changes, const Options& options) {
    const ScanProgram p = scan_program(step, *options.scan_rounds, changes);
    const RunResult r =
        run_once(p.text, "", options.operations ? Engine::operations : Engine::translated, true);
    std::printf("%-8d %12s %9.4f %10.2f  %s\n", step, with_commas(p.moves).c_str(), r.seconds,
                static_cast<double>(p.moves) / r.seconds / 1e9, r.status.c_str());
}

int scan_table(const Options& options) {
    for (bool changes : {false, true}) {
        std::printf("%-8s %12s %9s %10s  %s\n", changes ? "[->>]" : "[>>]", "moves", "fast s",
                    "moves/ns", "stat");
        for (int step : {1, 2, 3, 4, 5, 7, 8, 9, 16, 45}) scan_row(step, changes, options);
    }
    return 0;
}

std::string input_for(const fs::path& file, const Options& options) {
    if (options.input) return *options.input;
    return read_file(fs::path(file.string() + ".in")).value_or("");
}

std::vector<fs::path> programs_in(const fs::path& dir, const std::string& extension) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file() && entry.path().extension() == extension)
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

// One row of the table; false when the outputs disagree.
bool bench_file(const fs::path& file, const Options& options) {
    std::optional<std::string> bytes = read_file(file);
    if (!bytes) {
        std::printf("%-16s cannot be read\n", file.filename().c_str());
        return false;
    }
    std::string input = input_for(file, options);
    RunResult fast =
        run_once(*bytes, input, options.operations ? Engine::operations : Engine::translated);
    std::optional<RunResult> plain;
    if (!options.fast_only) plain = run_once(*bytes, input, Engine::plain);

    bool ok = true;
    std::string verdict = "same";
    if (plain && (!same_machine(*plain, fast) || !same_page(plain->output, fast.output) ||
                  plain->bells != fast.bells)) {
        verdict = "DIFFERENT";
        ok = false;
    }
    if (auto expected = read_file(fs::path(file.string() + ".out"))) {
        bool as_expected = same_page(expected_page(*expected), fast.output);
        verdict += as_expected ? ", = .out" : ", NOT .out";
        ok = ok && as_expected;
    }
    if (plain) {
        double ratio = plain->seconds / fast.seconds;
        std::printf("%-16s %17s %9.3f %8.1fM %9.3f %8.1fM %8.1fx  %-4s %s\n",
                    file.filename().c_str(), with_commas(plain->commands).c_str(),
                    plain->seconds, plain->commands / plain->seconds / 1e6, fast.seconds,
                    plain->commands / fast.seconds / 1e6, ratio, fast.status.c_str(),
                    verdict.c_str());
    } else {
        std::printf("%-16s %17s %9s %9s %9.3f %9s %9s  %-4s %s\n", file.filename().c_str(), "-",
                    "-", "-", fast.seconds, "-", "-", fast.status.c_str(), verdict.c_str());
    }
    if (!input.empty())
        std::printf("%-16s (input: %zu bytes in %zu read calls; reading it all takes %.1f us)\n", "",
                    fast.input_bytes, fast.input_reads, input_seconds(input) * 1e6);
    if (fast.looks > 0)
        std::printf("%-16s (a look at the keyboard every %.0f us on average)\n", "",
                    fast.seconds * 1e6 / static_cast<double>(fast.looks));
    if (!fast.machine_code && !options.operations)
        std::printf("%-16s (no machine code: %s; the operations were carried out)\n", "",
                    native_give_up_name(fast.gave_up));
    std::fflush(stdout);
    return ok;
}

// The row of --ops-hash: the program's operations and terms, hashed; the hash of every row is
// folded into the last line's.

// Our side against the peer's: from reading the file to the end of the run, the translation and
// the machine code included; nothing when the file cannot be read.
std::optional<double> our_whole_run(const fs::path& file, const std::string& input,
                                    const Options& options) {
    auto start = Clock::now();
    std::optional<std::string> bytes = read_file(file);
    if (!bytes) return std::nullopt;
    run_once(*bytes, input, options.operations ? Engine::operations : Engine::translated);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The peer's whole process, `PEER -b8 FILE` with the input on its standard input and its output
// thrown away; nothing when it could not be run or did not exit with 0.
std::optional<double> peer_run(const fs::path& peer, const fs::path& file,
                               const std::string& input) {
    return bench::timed_process({peer.string(), "-b8", file.string()}, input, "/dev/null");
}

// The last row of a table of ratios: their geometric mean.
void print_geometric_mean(const std::vector<double>& ratios) {
    if (ratios.empty()) return;
    double logs = 0;
    for (double r : ratios) logs += std::log(r);
    std::printf("%-16s %9s %9s %8.2f\n", "geometric mean", "", "",
                std::exp(logs / static_cast<double>(ratios.size())));
}

// One row of the table against the peer, the two sides' runs alternating; false when either
// could not be run. The ratio goes to `ratios`.
bool bench_against_peer(const fs::path& file, const Options& options,
                        std::vector<double>& ratios) {
    const std::string input = input_for(file, options);
    std::optional<double> ours;
    std::optional<double> theirs;
    for (int i = 0; i < options.runs; ++i) {
        std::optional<double> a = our_whole_run(file, input, options);
        std::optional<double> b = peer_run(*options.peer, file, input);
        if (!a || !b) {
            std::printf("%-16s %s\n", file.filename().c_str(),
                        a ? "the peer did not run to its end" : "cannot be read");
            return false;
        }
        ours = std::min(ours.value_or(*a), *a);
        theirs = std::min(theirs.value_or(*b), *b);
    }
    ratios.push_back(*ours / *theirs);
    std::printf("%-16s %9.4f %9.4f %8.2f\n", file.filename().c_str(), *ours, *theirs,
                *ours / *theirs);
    std::fflush(stdout);
    return true;
}

// The best times of both sides against the C translation, and whether each side's output was
// the expected one at every run.
struct LimitTimes {
    std::optional<double> ours, c;
    bool ours_as_expected = true, c_as_expected = true;
};

// Our Run alone (the file read, the translation and the machine code made before its clock
// starts) and the compiled C's whole process, alternating, the best of N each; nothing when the
// compiled C did not run to its end.
std::optional<LimitTimes> limit_runs(const std::string& bytes, const std::string& input,
                                     const std::optional<std::string>& expected,
                                     const fs::path& executable, const Options& options) {
    const fs::path output = executable.string() + ".out";
    const Engine engine = options.operations ? Engine::operations : Engine::translated;
    const std::optional<Page> expected_output =
        expected ? std::optional<Page>(expected_page(*expected)) : std::nullopt;
    LimitTimes t;
    for (int i = 0; i < options.runs; ++i) {
        const RunResult a = run_once(bytes, input, engine, true);
        const std::optional<double> b =
            bench::timed_process({executable.string()}, input, output);
        if (!b) return std::nullopt;
        t.ours = std::min(t.ours.value_or(a.seconds), a.seconds);
        t.c = std::min(t.c.value_or(*b), *b);
        if (!expected) continue;
        t.ours_as_expected = t.ours_as_expected && same_page(*expected_output, a.output);
        t.c_as_expected = t.c_as_expected && read_file(output) == expected;
    }
    return t;
}

// One row of the table against the C translation; false when it could not be made or run, or
// when either side's output was not the expected one. The ratio goes to `ratios`.
bool bench_against_limit(const fs::path& file, const Options& options, const fs::path& gcc,
                         std::vector<double>& ratios) {
    const std::string file_name = file.filename().string();
    const char* name = file_name.c_str();
    const std::optional<std::string> bytes = read_file(file);
    if (!bytes) return std::printf("%-16s cannot be read\n", name), false;
    const bench::TempDir dir;
    if (!dir.made()) return std::printf("%-16s no temporary directory\n", name), false;
    std::string why;
    const std::optional<fs::path> executable =
        bench::compiled_translation(*options.limit, gcc, file, dir.path(), why);
    if (!executable) return std::printf("%-16s %s\n", name, why.c_str()), false;
    const std::optional<std::string> expected = read_file(fs::path(file.string() + ".out"));
    const std::optional<LimitTimes> t =
        limit_runs(*bytes, input_for(file, options), expected, *executable, options);
    if (!t) return std::printf("%-16s the compiled C did not run to its end\n", name), false;
    ratios.push_back(*t->ours / *t->c);
    auto verdict = [&](bool as_expected) {
        return !expected ? "no .out" : as_expected ? "= .out" : "NOT .out";
    };
    std::printf("%-16s %9.4f %9.4f %8.2f  ours %s, C %s\n", name, *t->ours, *t->c,
                *t->ours / *t->c, verdict(t->ours_as_expected), verdict(t->c_as_expected));
    std::fflush(stdout);
    return t->ours_as_expected && t->c_as_expected;
}

// The table against the peer's C translation; a message and false when the peer or gcc is not
// there.
bool limit_table(const Options& options) {
    const std::optional<fs::path> gcc = bench::find_on_path("gcc");
    if (access(options.limit->c_str(), X_OK) != 0 || !fs::is_regular_file(*options.limit)) {
        std::fprintf(stderr, "queltrix_bench: --limit: the peer %s cannot be run\n",
                     options.limit->c_str());
        return false;
    }
    if (!gcc) {
        std::fprintf(stderr, "queltrix_bench: --limit: no gcc on PATH to compile the C\n");
        return false;
    }
    std::printf("%-16s %9s %9s %8s  %s\n", "program", "ours s", "C s", "ratio", "output");
    std::vector<double> ratios;
    bool ok = true;
    for (const auto& file : options.files)
        ok = bench_against_limit(file, options, *gcc, ratios) && ok;
    print_geometric_mean(ratios);
    return ok;
}

// The table against the peer's process.
bool peer_table(const Options& options) {
    std::printf("%-16s %9s %9s %8s\n", "program", "ours s", "peer s", "ratio");
    std::vector<double> ratios;
    bool ok = true;
    for (const auto& file : options.files) ok = bench_against_peer(file, options, ratios) && ok;
    print_geometric_mean(ratios);
    return ok;
}

void usage() {
    std::puts(
        "Usage: queltrix_bench [--fast-only] [--operations] [--input TEXT] [FILE...]\n"
        "       queltrix_bench --peer PROGRAM [--runs N] [--operations] [FILE...]\n"
        "       queltrix_bench --limit PROGRAM [--runs N] [--operations] [FILE...]\n"
        "       queltrix_bench --large [MEGABYTES]\n"
        "       queltrix_bench --dense [MEGABYTES]\n"
        "       queltrix_bench --brackets [MEGABYTES]\n"
        "       queltrix_bench --nested [MEGABYTES]\n"
        "       queltrix_bench --printing [MEGABYTES]\n"
        "       queltrix_bench --scans [ROUNDS] [--operations]\n"
        "       queltrix_bench --ops-hash [FILE...]\n"
        "       (each with --no-pass NAME, any number of times)\n"
        "Without files: examples/*.bf and ../shared/bench/*.b of the source tree. The\n"
        "input for , comes from --input, else from FILE.in; FILE.out, when present, is the\n"
        "expected output. --fast-only skips the plain engine. The translated engine runs\n"
        "through machine code where this machine has a code generator; --operations has\n"
        "it carry out its operations instead. --peer times PROGRAM -b8 FILE (the input\n"
        "on its standard input, its output thrown away) against Run from reading the file,\n"
        "best of N runs each (5 unless told), and prints the ratio ours / the peer's.\n"
        "--limit has PROGRAM -b8 -c FILE translate it to C, compiles that with gcc -O2\n"
        "(its setbuf(stdout, 0) removed) and times its process against Run alone (the\n"
        "translation and machine code made first), best of N each. Both print the\n"
        "geometric mean of the ratios.\n"
        "--large, --dense, --brackets, --nested and --printing (10 MB unless given)\n"
        "start the debugger on a generated program: with commentary, of commands alone,\n"
        "of [] over and over, of loops nested half its size deep, or of outputs after\n"
        "small changes and moves. --scans times Run alone on scans of strides 1 to 45\n"
        "over most of memory, right and left, 255 times for each of ROUNDS (100 unless\n"
        "given, at most 255), and on block loops that change the cells they leave.\n"
        "--perf-map writes perf's map of\n"
        "the machine code (/tmp/perf-PID.map, a symbol per operation) and its bytes.\n"
        "--ops-hash prints a hash of each program's operations and terms, and of them all.\n"
        "--no-pass NAME translates without that pass, one of (in the order they run):");
    for (std::string_view name : pass_names) std::printf(" %.*s", int(name.size()), name.data());
    std::puts("");
}

std::optional<Generated> generated_kind(std::string_view option) {
    if (option == "--large") return Generated::commentary;
    if (option == "--dense") return Generated::dense;
    if (option == "--brackets") return Generated::brackets;
    if (option == "--nested") return Generated::nested;
    if (option == "--printing") return Generated::printing;
    return std::nullopt;
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--fast-only") {
            o.fast_only = true;
        } else if (a == "--perf-map") {
            perf_map = true;
        } else if (a == "--no-pass" && i + 1 < argc) {
            const std::optional<Pass> pass = CompileOptions::pass_named(argv[++i]);
            if (!pass) return std::nullopt;
            compile_options.switch_off(*pass);
        } else if (a == "--ops-hash") {
            o.ops_hash = true;
        } else if (a == "--operations") {
            o.operations = true;
        } else if (a == "--input" && i + 1 < argc) {
            o.input = argv[++i];
        } else if (a == "--peer" && i + 1 < argc) {
            o.peer = argv[++i];
        } else if (a == "--limit" && i + 1 < argc) {
            o.limit = argv[++i];
        } else if (a == "--runs" && i + 1 < argc) {
            o.runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--scans") {
            // Cell 0 counts the rounds.
            o.scan_rounds = 100;
            if (i + 1 < argc && argv[i + 1][0] != '-')
                o.scan_rounds = std::clamp(std::atoi(argv[++i]), 1, 255);
        } else if (std::optional<Generated> kind = generated_kind(a)) {
            o.large_mb = 10;
            o.generated = *kind;
            if (i + 1 < argc && argv[i + 1][0] != '-') o.large_mb = std::stod(argv[++i]);
        } else if (a.starts_with("-")) {
            return std::nullopt;
        } else {
            o.files.emplace_back(a);
        }
    }
    if (o.files.empty()) {
        fs::path root = QUELTRIX_SOURCE_DIR;
        for (auto& f : programs_in(root / "examples", ".bf")) o.files.push_back(f);
        for (auto& f : programs_in(root / ".." / "shared" / "bench", ".b")) o.files.push_back(f);
    }
    return o;
}

}  // namespace

}  // namespace queltrix

int main(int argc, char** argv) {
    using namespace queltrix;
    std::optional<Options> options = parse(argc, argv);
    if (!options) {
        usage();
        return 2;
    }
    if (options->large_mb) return large_text(*options->large_mb, options->generated);
    if (options->ops_hash) return print_ops_hashes(*options) ? 0 : 1;
    if (options->scan_rounds) return scan_table(*options);
    if (options->peer || options->limit) {
        bool ok = !options->peer || peer_table(*options);
        if (options->limit) ok = limit_table(*options) && ok;
        return ok ? 0 : 1;
    }
    std::printf("%-16s %17s %9s %9s %9s %9s %9s  %-4s %s\n", "program", "commands", "plain s",
                "plain/s", "fast s", "fast/s", "ratio", "stat", "output");
    bool ok = true;
    for (const auto& file : options->files) ok = bench_file(file, *options) && ok;
    return ok ? 0 : 1;
}
