# The terminal layer: the key decoder, the renderer checked through libvterm, and the program
# in a real terminal (a private tmux server).
find_package(PkgConfig REQUIRED)
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)

queltrix_test(key_decoder_test key_decoder_test.cpp)
target_link_libraries(key_decoder_test PRIVATE queltrix_terminal)

queltrix_test(renderer_test renderer_test.cpp)
target_link_libraries(renderer_test PRIVATE queltrix_terminal PkgConfig::VTERM)

# What the terminal tests start ends with them (tests/test_processes.h).
queltrix_test(test_processes_test test_processes_test.cpp)

queltrix_test(tmux_test tmux_test.cpp)
add_dependencies(tmux_test queltrix)

# A libFuzzer target for the decoder, built by hand (not run by ctest; the randomised test in
# key_decoder_test is what CI runs). The decoder is compiled into it so that it is instrumented.
if(CMAKE_CXX_COMPILER_ID MATCHES Clang)
  add_executable(key_decoder_fuzz key_decoder_fuzz.cpp ${PROJECT_SOURCE_DIR}/screen/key_decoder.cpp)
  target_compile_options(key_decoder_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(key_decoder_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(key_decoder_fuzz PRIVATE queltrix_model)
endif()

# xterm and urxvt on a virtual X server, typed at by xdotool.
foreach(tool IN ITEMS Xvfb:xvfb xterm:xterm urxvt:rxvt-unicode xdotool:xdotool setxkbmap:x11-xkb-utils
                    xkbcomp:x11-xkb-utils)
  string(REPLACE ":" ";" tool "${tool}")
  list(GET tool 0 program)
  list(GET tool 1 package)
  find_program(QUELTRIX_${program} ${program})
  queltrix_require_for_tests(${package} "${QUELTRIX_${program}}")
endforeach()
queltrix_test(x11_terminal_test x11_terminal_test.cpp)
target_link_libraries(x11_terminal_test PRIVATE queltrix_model PkgConfig::VTERM)
add_dependencies(x11_terminal_test queltrix)
