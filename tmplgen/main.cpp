// tmplgen: prints the template listing on standard output. It takes no arguments, reads
// no input and ends with status 0 whatever happens to its output.
#include "tmplgen/listing.h"
#include "tmplgen/template_table.h"

#include <csignal>

#include <unistd.h>

int main() {
  // A reader that goes away early must not kill the program: the write then fails with
  // EPIPE and is dropped like every other write error.
  std::signal(SIGPIPE, SIG_IGN);
  queltrix::write_listing(STDOUT_FILENO, queltrix::template_listing(queltrix::template_block));
  return 0;
}
