# The time scale of the tests (test-support/include/kestravon/testing/time_scale.h): the
# variable KESTRAVON_TEST_TIME_SCALE (a number, at least 1) stretches every time limit of the
# tests at once, for a machine slower or busier than usual. CTest's own limits take it from the
# environment of the configure step, which scripts/test runs before every test run; the tests
# read it from their own environment, which CTest hands on.
set(kestravon_time_scale_tenths 10)
if("$ENV{KESTRAVON_TEST_TIME_SCALE}" MATCHES "^([0-9]+)(\\.([0-9]))?[0-9]*$")
    set(kestravon_whole "${CMAKE_MATCH_1}")
    set(kestravon_tenth "${CMAKE_MATCH_3}")
    if(kestravon_tenth STREQUAL "")
        set(kestravon_tenth 0)
    endif()
    math(EXPR kestravon_tenths "${kestravon_whole} * 10 + ${kestravon_tenth}")
    if(kestravon_tenths GREATER 10)
        set(kestravon_time_scale_tenths ${kestravon_tenths})
    endif()
endif()

# kestravon_test_timeout(<tests...> SECONDS <n>)
# Sets the tests' CTest limit to what they take at most on a machine at ordinary load, <n>
# seconds, stretched by the time scale.
function(kestravon_test_timeout)
    cmake_parse_arguments(ARG "" "SECONDS" "" ${ARGN})
    math(EXPR limit "(${ARG_SECONDS} * ${kestravon_time_scale_tenths} + 9) / 10")
    set_tests_properties(${ARG_UNPARSED_ARGUMENTS} PROPERTIES TIMEOUT ${limit})
endfunction()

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
