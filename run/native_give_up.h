// Why no machine code was made for a program: kept with the run state and shown by the
// benchmark, so that a program that loses its machine code says why.
#pragma once

#include <cstdint>

namespace queltrix {

// Why generate_native_code made no code.
enum class NativeGiveUp : std::uint8_t {
    none,            // the code was made
    no_generator,    // this machine has no code generator
    not_a_program,   // no operations, too many of them, or not ending on end_text
    no_memory,       // no room could be mapped for the code
    not_executable,  // the code could not be made executable
    reach,           // a jump would have to reach farther than the reach given
    no_room,         // the code outgrew the room its bounds gave it
    cancelled,       // the cancel flag was set before the code was done
};
const char* native_give_up_name(NativeGiveUp why);

}  // namespace queltrix
