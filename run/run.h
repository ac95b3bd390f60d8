// The Run path as the debugger reaches it: the translation of its text into operations, the
// state of its Run and Loop pass, the machine code made from the operations, the memory they
// share with the plain engine, and the timer behind the looks at the keyboard. The debugger
// includes this header alone; run/ holds the stages behind it, one file each.
#pragma once

#include "run/lowering.h"
#include "run/machine_limits.h"
#include "run/machine_memory.h"
#include "run/native_code.h"
#include "run/native_polls.h"
#include "run/operations.h"
#include "run/run_state.h"
#include "run/worker_thread.h"
