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
