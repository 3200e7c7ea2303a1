# Process-level tests of `sum`: exact standard output, exit status, empty standard error, closed
# standard output and broken pipes.
add_executable(sum_test sum_test.cpp)
target_link_libraries(sum_test PRIVATE test_support GTest::gtest_main)
target_compile_definitions(sum_test PRIVATE SUM_PATH="$<TARGET_FILE:sum>")
add_dependencies(sum_test sum)
gtest_discover_tests(sum_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30)
