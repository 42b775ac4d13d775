# kestravon_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable per module; each test case becomes its own CTest entry so that
# `ctest -j` spreads the cases over the cores.
function(kestravon_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT KESTRAVON_BUILD_TESTS)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} kestravon_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
        PROPERTIES ENVIRONMENT "KESTRAVON_TEST_SUPPORT_DIR=${PROJECT_SOURCE_DIR}/test-support")
endfunction()

# kestravon_googletest_entry(<name> [SESSION <program> <options...>] COMMAND <program> <args...>)
# A whole GoogleTest program, or the tests its filter picks, as one CTest entry: for programs
# that run inside a session of their own (SESSION: run-with-keyring, run-desktop-session and
# their options). The entry fails when no test ran and shows as skipped when every test that ran
# was skipped (test-support/googletest/run-as-one-entry).
function(kestravon_googletest_entry name)
    cmake_parse_arguments(ARG "" "" "SESSION;COMMAND" ${ARGN})
    add_test(NAME ${name}
             COMMAND ${ARG_SESSION} ${PROJECT_SOURCE_DIR}/test-support/googletest/run-as-one-entry
                     ${ARG_COMMAND})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
