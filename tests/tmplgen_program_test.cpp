// tmplgen as a process: what it writes, where, and how it ends, with arguments, with a
// full disk and with a reader that has gone away.
#include "tmplgen/listing.h"
#include "tmplgen/template_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the tmplgen binary as a child process and compares its standard output, standard error and
// wait status with what the same library code gives in this process. run_tmplgen sets up the
// child's descriptors, reads both streams to their end and only then reaps the child;
// expect_clean_exit judges the Outcome it returns. The cases vary the arguments and the kind of
// standard output, and the last one calls write_listing on a pipe without any child.
extern char** environ;

namespace queltrix {
namespace {

// Where the child's standard output goes.
enum class Target { capture, dev_full, closed_pipe, closed_descriptor };

struct Outcome {
  std::string out;
  std::string err;
  // The raw status from waitpid, to be taken apart with WIFEXITED and its relatives; it is not the
  // exit code itself.
  int wait_status = 0;
};

// Returns at end of file, which a pipe reports only once every copy of its write end is closed. A
// read error also ends it, with the text so far.
std::string read_all(int fd) {
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) {
      return text;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// Runs tmplgen with args, stdin from /dev/null and stdout on target. SIGPIPE is put back
// to its default in the child, so the program is tested for the signal handling it does
// itself and not for what it inherits.
Outcome run_tmplgen(const std::vector<std::string>& args, Target target) {
  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  EXPECT_EQ(::pipe(err_pipe), 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  switch (target) {
    case Target::capture:
    case Target::closed_pipe:
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
      break;
    case Target::dev_full:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case Target::closed_descriptor:
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The child carries out the actions in the order they were added, so these closes must follow
  // the dup2 calls that use the pipe ends.
  for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without this flag the set of signals given above is ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // Done before the spawn, so the child's first write already finds no reader. The -1 tells the
  // code below that there is nothing to read.
  if (target == Target::closed_pipe) {
    ::close(out_pipe[0]);  // nobody will read: every write meets EPIPE
    out_pipe[0] = -1;
  }

  std::vector<std::string> words{TMPLGEN_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // words is complete by now; adding to it later could move the strings and leave these pointers
  // dangling.
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, TMPLGEN_BINARY, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  Outcome outcome;
  EXPECT_EQ(spawned, 0) << "cannot start " << TMPLGEN_BINARY;
  if (out_pipe[0] >= 0) {
    outcome.out = read_all(out_pipe[0]);
    ::close(out_pipe[0]);
  }
  outcome.err = read_all(err_pipe[0]);
  ::close(err_pipe[0]);
  if (spawned == 0) {
    // Waiting comes after the reads, because a child with more output than the pipe holds would
    // block in its write and never exit.
    EXPECT_EQ(::waitpid(pid, &outcome.wait_status, 0), pid);
  }
  return outcome;
}

void expect_clean_exit(const Outcome& outcome) {
  // WEXITSTATUS means something only for a normal exit, so death by a signal is ruled out first.
  ASSERT_FALSE(WIFSIGNALED(outcome.wait_status)) << "killed by signal " << WTERMSIG(outcome.wait_status);
  ASSERT_TRUE(WIFEXITED(outcome.wait_status));
  EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 0);
  EXPECT_EQ(outcome.err, "");
}

TEST(tmplgen_program, ArgumentsChangeNothing) {
  const std::string listing = template_listing(template_block);
  const std::vector<std::vector<std::string>> calls = {
      {}, {"-?"}, {"--help", "extra words", ""}, {"/?", "HELLO.BF"}};
  for (const auto& args : calls) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args.front());
    const Outcome outcome = run_tmplgen(args, Target::capture);
    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.out, listing);
  }
}

TEST(tmplgen_program, OutputOfTheProcessHasTheListingsShape) {
  const Outcome outcome = run_tmplgen({}, Target::capture);
  expect_clean_exit(outcome);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with these lines.
  EXPECT_EQ(outcome.out.rfind("db_     171\ndb_     177\n", 0), 0u);
  EXPECT_TRUE(outcome.out.ends_with("txt     \"a[-]b[-]\"\ndb_     0\n"));
  EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 117);
}

TEST(tmplgen_program, WriteErrorsEndWithStatusZero) {
  const std::array<std::pair<Target, const char*>, 3> targets = {{
      {Target::dev_full, "stdout on /dev/full"},
      {Target::closed_pipe, "stdout a pipe without reader"},
      {Target::closed_descriptor, "stdout closed"},
  }};
  for (const auto& [target, name] : targets) {
    SCOPED_TRACE(name);
    expect_clean_exit(run_tmplgen({"x"}, target));
  }
}

TEST(tmplgen_program, WriteListingDeliversTheWholeText) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string listing = template_listing(template_block);
  // Nobody reads until this returns, so the listing has to fit into the pipe's buffer.
  write_listing(ends[1], listing);
  ::close(ends[1]);
  EXPECT_EQ(read_all(ends[0]), listing);
  ::close(ends[0]);
}

}  // namespace
}  // namespace queltrix
