// What the templates compute. Each template is run as a program, by a small interpreter of
// the template notation, over a grid of operand values, and the cells it leaves are
// compared with what the assembler expects of it: the result, its scratch cells back at 0,
// op2 kept, nothing else touched. The templates that name only cells a to q and the two
// operands need nothing more; those with raw moves run on a stack and an array laid out
// as the assembler lays them out.
#include "tmplgen/template_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace queltrix {
namespace {

// The cell map's letters: cell n for the letter 97 + n.
enum Cell : int { a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q };
// The operands lie above the named cells and the stack pairs that the tests fill (cells 17
// on), the array above them.
constexpr int op1 = 40;
constexpr int op2 = 41;
constexpr int array_base = 64;          // the position "*" stands for
constexpr int stack_first_mark = 17;    // pairs of mark and value from here on
constexpr std::size_t tape_size = 640;  // room for element 255 and its trail
constexpr long step_budget = 2'000'000;

struct State {
  std::array<std::uint8_t, tape_size> cells{};
  std::string input;   // bytes left for ","
  std::string output;  // bytes written by "."
  bool operator==(const State&) const = default;
};

enum class Ending { finished, out_of_steps, fault };

struct Result {
  Ending ending = Ending::fault;
  int pointer = 0;
};

// Where each "[" and "]" jumps to; empty when the brackets do not pair.
std::vector<std::size_t> match_brackets(std::string_view code) {
  std::vector<std::size_t> partner(code.size());
  std::vector<std::size_t> open;
  for (std::size_t at = 0; at < code.size(); ++at) {
    if (code[at] == '[') {
      open.push_back(at);
    } else if (code[at] == ']') {
      if (open.empty()) {
        return {};
      }
      partner[at] = open.back();
      partner[open.back()] = at;
      open.pop_back();
    }
  }
  return open.empty() ? partner : std::vector<std::size_t>{};
}

// One command of template code; false when the code leaves the rules (a move off the
// tape, a read with no input left, a character the notation does not have).
bool step(char command, State& state, int& pointer) {
  if (command >= 'a' && command <= 'q') {
    pointer = command - 'a';
    return true;
  }
  std::uint8_t& cell = state.cells[static_cast<std::size_t>(pointer)];
  switch (command) {
    case '1': pointer = op1; return true;
    case '2': pointer = op2; return true;
    case '*': pointer = array_base; return true;
    case '+': ++cell; return true;
    case '-': --cell; return true;
    case '<': --pointer; return pointer >= 0;
    case '>': ++pointer; return pointer < static_cast<int>(tape_size);
    case '.': state.output += static_cast<char>(cell); return true;
    case ',':
      if (state.input.empty()) {
        return false;
      }
      cell = static_cast<std::uint8_t>(state.input.front());
      state.input.erase(0, 1);
      return true;
    default: return false;
  }
}

Result run_code(std::string_view code, State& state) {
  const std::vector<std::size_t> partner = match_brackets(code);
  Result run;
  if (partner.size() != code.size()) {
    return run;
  }
  std::size_t at = 0;
  for (long steps = 0; at < code.size(); ++steps, ++at) {
    if (steps == step_budget) {
      run.ending = Ending::out_of_steps;
      return run;
    }
    const char command = code[at];
    const bool zero = state.cells[static_cast<std::size_t>(run.pointer)] == 0;
    if (command == '[') {
      at = zero ? partner[at] : at;
    } else if (command == ']') {
      at = zero ? at : partner[at];
    } else if (!step(command, state, run.pointer)) {
      return run;
    }
  }
  run.ending = Ending::finished;
  return run;
}

std::string_view template_number(int number) {
  std::size_t offset = 0;
  for (int at = 1; at < number; ++at) {
    offset = next_template(template_block, offset);
  }
  return template_text(template_block, offset);
}

// "{n}" in a program stands for the text of template n; everything else is itself.
std::string expand(std::string_view program, std::set<int>& used) {
  std::string code;
  while (!program.empty()) {
    if (program.front() != '{') {
      code += program.front();
      program.remove_prefix(1);
      continue;
    }
    const std::size_t close = program.find('}');
    const int number = std::stoi(std::string(program.substr(1, close - 1)));
    used.insert(number);
    code += template_number(number);
    program.remove_prefix(close + 1);
  }
  return code;
}

std::uint8_t byte(int value) { return static_cast<std::uint8_t>(value); }

// How the grid's two values x and y go into the state before a run.
using Setup = void (*)(State&, std::uint8_t x, std::uint8_t y);

// Each row: the program, its setup, and what the code is expected to do, applied to the
// state before the run; the effect returns false where the code is expected never to end.
struct Row {
  const char* program;
  Setup setup;
  bool (*effect)(State&);
  int ends_at = -1;  // the cell the pointer must stand on at the end, when the row says
};

void operands(State& s, std::uint8_t x, std::uint8_t y) {
  s.cells[op1] = x;
  s.cells[op2] = y;
}

void a_and_b(State& s, std::uint8_t x, std::uint8_t y) {
  s.cells[a] = x;
  s.cells[b] = y;
}

const Row named_cell_rows[] = {
    // Template 1 opens a loop on b and template 2 closes it; they run only as a pair.
    // With template 38 as the body (a := 0, b := 0) the loop runs once.
    {"{1}{38}{2}", a_and_b,
     [](State& s) {
       s.cells[a] = byte(s.cells[a] + 1);
       s.cells[b] = byte(s.cells[b] + 1);
       if (s.cells[b] != 0) {  // a b of 255 wraps to 0 and the body is passed over
         s.cells[a] = s.cells[b] = 0;
       }
       return true;
     }},
    // A body that counts its passes in f and steps b down: 1 + b passes, b ends 0.
    {"{1}f+b-{2}", a_and_b,
     [](State& s) {
       s.cells[a] = byte(s.cells[a] + 1);
       s.cells[f] = byte(s.cells[b] + 1);
       s.cells[b] = 0;
       return true;
     }},
    // Template 3 opens a block on a copy of a, template 4 closes it.
    {"{3}{4}", a_and_b, [](State&) { return true; }},
    {"{3}f+{4}", a_and_b, [](State& s) { s.cells[f] = s.cells[a] != 0; return true; }},
    {"{5}", operands, [](State&) { return true; }, op2},
    {"{6}", operands, [](State& s) { s.cells[op2] = 0; return true; }},
    {"{7}", operands, [](State& s) { s.cells[op1] = byte(s.cells[op1] + s.cells[op2]); return true; }},
    {"{8}", operands,
     [](State& s) { s.cells[op1] = s.cells[op1] && s.cells[op2] ? 255 : 0; return true; }},
    {"{9}", operands, [](State& s) { s.cells[op2] = byte(s.cells[op2] - 1); return true; }},
    {"{10}", operands,
     [](State& s) {
       // Division by zero is left open by the assembler; the code then never ends, unless
       // op1 is 0 as well, when it ends at once with op1 0.
       if (s.cells[op2] == 0) {
         return s.cells[op1] == 0;
       }
       s.cells[op1] = byte(s.cells[op1] / s.cells[op2]);
       return true;
     }},
    {"{11}", operands, [](State& s) { s.cells[op1] = s.cells[op1] == s.cells[op2]; return true; }},
    {"{12}", operands, [](State& s) { s.cells[op1] = s.cells[op1] >= s.cells[op2]; return true; }},
    {"{13}", operands, [](State& s) { s.cells[op1] = s.cells[op1] > s.cells[op2]; return true; }},
    {"{14}", operands,
     [](State& s) {
       s.cells[op2] = byte(s.input.front());
       s.input.erase(0, 1);
       return true;
     }},
    {"{15}", operands, [](State& s) { s.cells[op2] = byte(s.cells[op2] + 1); return true; }},
    {"{16}", operands, [](State& s) { s.cells[a] = 0; s.cells[b] = s.cells[op2]; return true; }},
    {"{17}", operands,
     [](State& s) {
       if (s.cells[op1] != 0) {
         s.cells[a] = 0;
         s.cells[b] = s.cells[op2];
       }
       return true;
     }},
    {"{18}", operands,
     [](State& s) {
       if (s.cells[op1] == 0) {
         s.cells[a] = 0;
         s.cells[b] = s.cells[op2];
       }
       return true;
     }},
    {"{19}", a_and_b,
     [](State& s) {
       if (s.cells[a] != 1) {
         const bool b_was_zero = s.cells[b] == 0;
         s.cells[b] = byte(s.cells[b] - s.cells[a]);
         s.cells[a] = byte(s.cells[a] + (b_was_zero ? 1 : 0));
       }
       return true;
     }},
    {"{20}", operands, [](State& s) { s.cells[op1] = s.cells[op1] <= s.cells[op2]; return true; }},
    {"{21}", operands, [](State& s) { s.cells[op1] = s.cells[op1] < s.cells[op2]; return true; }},
    {"{23}", operands, [](State& s) { s.cells[op1] = s.cells[op2]; return true; }},
    {"{24}", operands, [](State& s) { s.cells[op1] = byte(s.cells[op1] * s.cells[op2]); return true; }},
    {"{25}", operands, [](State& s) { s.cells[op1] = s.cells[op1] != s.cells[op2]; return true; }},
    {"{26}", operands, [](State& s) { s.cells[op2] = byte(0 - s.cells[op2]); return true; }},
    {"{27}", operands, [](State& s) { s.cells[op2] = byte(1 - s.cells[op2]); return true; }},
    {"{28}", operands,
     [](State& s) { s.cells[op1] = s.cells[op1] || s.cells[op2] ? 255 : 0; return true; }},
    {"{29}", operands, [](State& s) { s.output += static_cast<char>(s.cells[op2]); return true; }},
    {"{34}", operands, [](State& s) { s.cells[op1] = byte(s.cells[op1] - s.cells[op2]); return true; }},
    {"{35}", operands, [](State& s) { std::swap(s.cells[op1], s.cells[op2]); return true; }},
    {"{36}", operands, [](State& s) { s.cells[op2] = 0; return true; }},
    {"{38}", operands, [](State& s) { s.cells[a] = s.cells[b] = 0; return true; }},
};

// The stack: pairs of mark and value from cell 17 on, a pair in use marked 1.
std::size_t mark_cell(int pair) { return static_cast<std::size_t>(stack_first_mark + 2 * pair); }
std::size_t value_cell(int pair) { return mark_cell(pair) + 1; }

int stack_depth(const State& s) {
  int depth = 0;
  while (s.cells[mark_cell(depth)] == 1) {
    ++depth;
  }
  return depth;
}

void fill_stack(State& s, int depth, std::uint8_t top) {
  for (int pair = 0; pair < depth; ++pair) {
    s.cells[mark_cell(pair)] = 1;
    s.cells[value_cell(pair)] = pair + 1 == depth ? top : byte(100 + 31 * pair);
  }
}

// A push goes onto 0 to 3 pairs in use; op2 is what it pushes.
void stack_for_push(State& s, std::uint8_t x, std::uint8_t y) {
  operands(s, x, y);
  fill_stack(s, x % 4, byte(x + 1));
}

// A pop takes from 1 to 4 pairs in use; the top value is y, op2 holds a value to lose.
void stack_for_pop(State& s, std::uint8_t x, std::uint8_t y) {
  operands(s, x, byte(x ^ 0xa5));
  fill_stack(s, 1 + x % 4, y);
}

// Returns the top value, and the top pair is no longer in use.
std::uint8_t pop(State& s) {
  const int top = stack_depth(s) - 1;
  const std::uint8_t value = s.cells[value_cell(top)];
  s.cells[mark_cell(top)] = 0;
  s.cells[value_cell(top)] = 0;
  return value;
}

// The array at "*": element i in cell "*" + 2 + 2i, every element holding a value of its own.
std::size_t element_cell(int index) { return static_cast<std::size_t>(array_base + 2 + 2 * index); }

void array_and_operands(State& s, std::uint8_t x, std::uint8_t y) {
  operands(s, x, y);
  for (int index = 0; index < 256; ++index) {
    s.cells[element_cell(index)] = byte(7 * index + 3);
  }
}

const Row raw_move_rows[] = {
    {"{22}", operands,
     [](State& s) {
       // A modulus of 0 is left open by the assembler; the code then counts modulo 256
       // and leaves op1 as it was.
       if (s.cells[op2] != 0) {
         s.cells[op1] = byte(s.cells[op1] % s.cells[op2]);
       }
       return true;
     }},
    {"{30}", stack_for_pop, [](State& s) { s.cells[op2] = pop(s); return true; }},
    {"{31}", stack_for_push,
     [](State& s) {
       const int depth = stack_depth(s);
       s.cells[mark_cell(depth)] = 1;
       s.cells[value_cell(depth)] = s.cells[op2];
       return true;
     }},
    {"{32}", array_and_operands,
     [](State& s) {
       s.cells[op1] = s.cells[element_cell(s.cells[op2])];
       s.cells[o] = byte(s.cells[o] + s.cells[op2]);
       return true;
     }},
    {"{33}", array_and_operands,
     [](State& s) { s.cells[element_cell(s.cells[op1])] = s.cells[op2]; return true; }},
    {"{37}", stack_for_pop,
     [](State& s) {
       s.cells[a] = 0;
       s.cells[b] = pop(s);
       return true;
     }},
};

constexpr std::uint8_t grid[] = {0, 1, 2, 3, 7, 64, 127, 128, 129, 200, 254, 255};

// The state the assembler hands a template: scratch cells 0, a and b holding values of
// their own (so that a template that touches them by mistake shows it), one input byte.
State state_before(const Row& row, std::uint8_t x, std::uint8_t y) {
  State state;
  state.cells[a] = 42;
  state.cells[b] = 153;
  state.input = std::string(1, static_cast<char>(x ^ 0x5a));
  row.setup(state, x, y);
  return state;
}

std::string cell_name(std::size_t cell) {
  if (cell <= q) {
    return std::string(1, static_cast<char>('a' + cell));
  }
  return cell == op1 ? "op1" : cell == op2 ? "op2" : "cell " + std::to_string(cell);
}

std::string differences(const State& got, const State& expected) {
  std::ostringstream text;
  for (std::size_t cell = 0; cell < tape_size; ++cell) {
    if (got.cells[cell] != expected.cells[cell]) {
      text << " " << cell_name(cell) << "=" << int{got.cells[cell]} << " (expected "
           << int{expected.cells[cell]} << ")";
    }
  }
  if (got.input != expected.input || got.output != expected.output) {
    text << " input or output differs";
  }
  return text.str();
}

// The numbers of the templates whose text has raw moves or the array base ("<", ">",
// "*"), or of those without, as the table holds them.
std::set<int> templates_with_raw_moves(bool wanted) {
  std::set<int> numbers;
  int number = 1;
  for (std::size_t offset = 0; template_at(template_block, offset);
       offset = next_template(template_block, offset), ++number) {
    const bool raw = template_text(template_block, offset).find_first_of("<>*") != std::string_view::npos;
    if (raw == wanted) {
      numbers.insert(number);
    }
  }
  return numbers;
}

std::string describe(std::uint8_t x, std::uint8_t y) {
  return "x=" + std::to_string(x) + " y=" + std::to_string(y);
}

// One run of a row's code; false when it went wrong.
bool check_run(const Row& row, const std::string& code, std::uint8_t x, std::uint8_t y) {
  const State before = state_before(row, x, y);
  State expected = before;
  const bool ends = row.effect(expected);
  State got = before;
  const Result run = run_code(code, got);
  if (!ends) {
    EXPECT_EQ(run.ending, Ending::out_of_steps) << describe(x, y) << ": expected never to end";
    return run.ending == Ending::out_of_steps;
  }
  EXPECT_EQ(run.ending, Ending::finished) << describe(x, y);
  EXPECT_TRUE(got == expected) << describe(x, y) << ":" << differences(got, expected);
  if (row.ends_at >= 0) {
    EXPECT_EQ(run.pointer, row.ends_at) << describe(x, y);
  }
  return run.ending == Ending::finished && got == expected &&
         (row.ends_at < 0 || run.pointer == row.ends_at);
}

void check_row(const Row& row, const std::string& code) {
  int failures = 0;
  for (const std::uint8_t x : grid) {
    for (const std::uint8_t y : grid) {
      failures += !check_run(row, code, x, y);
      if (failures == 4) {
        return;  // enough to see the pattern
      }
    }
  }
}

// Runs every row and returns the numbers of the templates the rows hold.
template <std::size_t count>
std::set<int> check_rows(const Row (&rows)[count]) {
  std::set<int> checked;
  for (const Row& row : rows) {
    const std::string code = expand(row.program, checked);
    SCOPED_TRACE(std::string(row.program) + " = " + code);
    check_row(row, code);
  }
  return checked;
}

void report(const char* what, const std::set<int>& checked) {
  testing::Test::RecordProperty("templates_checked", static_cast<int>(checked.size()));
  std::cout << "[ checked  ] " << checked.size() << " templates " << what << ", each over "
            << std::size(grid) << " x " << std::size(grid) << " grid values\n";
}

TEST(tmplgen_semantics, TemplatesOnNamedCellsAndOperands) {
  const std::set<int> checked = check_rows(named_cell_rows);
  EXPECT_EQ(checked, templates_with_raw_moves(false)) << "every such template has a row";
  EXPECT_EQ(checked.size(), 32u);
  report("on named cells and operands", checked);
}

TEST(tmplgen_semantics, TemplatesWithRawMovesOnStackAndArray) {
  const std::set<int> checked = check_rows(raw_move_rows);
  EXPECT_EQ(checked, templates_with_raw_moves(true)) << "every such template has a row";
  EXPECT_EQ(checked.size(), 6u);
  report("with raw moves", checked);
}

// The interpreter itself, on code whose outcome is plain.
TEST(tmplgen_semantics, InterpreterFollowsTheNotation) {
  State state;
  EXPECT_EQ(run_code("c+++[d++c-]", state).ending, Ending::finished);
  EXPECT_EQ(state.cells[c], 0);
  EXPECT_EQ(state.cells[d], 6);
  EXPECT_EQ(run_code("2+>+1-", state).pointer, op1);
  EXPECT_EQ(state.cells[op2], 1);
  EXPECT_EQ(state.cells[op2 + 1], 1);
  EXPECT_EQ(state.cells[op1], 255);
  EXPECT_EQ(run_code("e+[]", state).ending, Ending::out_of_steps);
  EXPECT_EQ(run_code("a[", state).ending, Ending::fault);
  EXPECT_EQ(run_code("a<", state).ending, Ending::fault);
  EXPECT_EQ(run_code(",", state).ending, Ending::fault);
}

}  // namespace
}  // namespace queltrix
