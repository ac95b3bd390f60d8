# The engine: its commands and stop conditions, and the translated engine proven equal to the
# plain one on random programs.
queltrix_test(bracket_index_test bracket_index_test.cpp)
target_link_libraries(bracket_index_test PRIVATE queltrix_debugger)
queltrix_test(engine_test engine_test.cpp)
target_link_libraries(engine_test PRIVATE queltrix_debugger)

queltrix_test(engine_diff_test engine_diff_test.cpp)
target_link_libraries(engine_diff_test PRIVATE queltrix_debugger)

queltrix_test(native_polls_test native_polls_test.cpp)
target_link_libraries(native_polls_test PRIVATE queltrix_debugger queltrix_terminal)

queltrix_test(native_code_test native_code_test.cpp)
target_link_libraries(native_code_test PRIVATE queltrix_debugger)

queltrix_test(engine_reach_test engine_reach_test.cpp)
target_link_libraries(engine_reach_test PRIVATE queltrix_debugger)

queltrix_test(big_program_test big_program_test.cpp)
target_link_libraries(big_program_test PRIVATE queltrix_debugger)

queltrix_test(loop_tree_test loop_tree_test.cpp)
target_link_libraries(loop_tree_test PRIVATE queltrix_debugger)

queltrix_test(loop_form_diff_test loop_form_diff_test.cpp)
target_link_libraries(loop_form_diff_test PRIVATE queltrix_debugger)

queltrix_test(hand_over_test hand_over_test.cpp)
target_link_libraries(hand_over_test PRIVATE queltrix_debugger)
