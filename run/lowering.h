// The translation of a text into operations: the loop tree, the passes over it, and the
// lowering of what they found, made in parts on threads where the text is long.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "run/compile_options.h"
#include "run/operations.h"

namespace queltrix {

// Nothing (no operations) when `cancel` is set before the translation is done.
CompiledProgram compile_program(std::string_view source_text,
                                const std::atomic<bool>* cancel = nullptr,
                                const CompileOptions& options = {});
// The operations of the part of `text` from its byte `from` (0, or a [ outside every loop) to
// its end; the last part ends the text with end_text. Nothing when `cancel` is set meanwhile.
CompiledProgram translate_part(std::string_view text, std::size_t from, bool last,
                              const std::atomic<bool>* cancel, const CompileOptions& options);

}  // namespace queltrix
