# Tests of tmplgen: the listing against the assembler's table, the program as a process,
# what each runnable template computes, and the manual pages.

queltrix_test(tmplgen_listing_test tmplgen_listing_test.cpp)
target_link_libraries(tmplgen_listing_test PRIVATE tmplgen_listing)

queltrix_test(tmplgen_program_test tmplgen_program_test.cpp)
target_link_libraries(tmplgen_program_test PRIVATE tmplgen_listing)
target_compile_definitions(tmplgen_program_test PRIVATE TMPLGEN_BINARY="$<TARGET_FILE:tmplgen>")
add_dependencies(tmplgen_program_test tmplgen)

queltrix_test(tmplgen_semantics_test tmplgen_semantics_test.cpp)
target_link_libraries(tmplgen_semantics_test PRIVATE tmplgen_listing)

# Both pages must render without a single warning from man's formatter.
find_program(QUELTRIX_MAN man)
if(QUELTRIX_MAN)
  foreach(page tmplgen queltrix)
    add_test(NAME tmplgen_man_page_${page}
             COMMAND sh -c "warnings=$(\"$0\" --warnings -l \"$1\" 2>&1 >/dev/null) && [ -z \"$warnings\" ] || { printf '%s\\n' \"$warnings\"; exit 1; }"
                     ${QUELTRIX_MAN} ${PROJECT_SOURCE_DIR}/man/${page}.1)
    set_tests_properties(tmplgen_man_page_${page} PROPERTIES ENVIRONMENT "MANWIDTH=80;LC_ALL=C.UTF-8"
                         TIMEOUT ${QUELTRIX_TEST_TIMEOUT})
  endforeach()
endif()
