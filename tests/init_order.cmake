# init-order must print the same whatever order its objects are linked in: besides the shipped
# program (package a from its archive), build it from both objects listed in either order.
set(INIT_ORDER_SOURCES_MAIN_FIRST ${INIT_ORDER_DIR}/main.cpp ${INIT_ORDER_DIR}/a/a.cpp)
set(INIT_ORDER_SOURCES_A_FIRST ${INIT_ORDER_DIR}/a/a.cpp ${INIT_ORDER_DIR}/main.cpp)
foreach(variant IN ITEMS main_first a_first)
  string(TOUPPER ${variant} upper)
  add_executable(init_order_${variant} ${INIT_ORDER_SOURCES_${upper}})
  target_include_directories(init_order_${variant} PRIVATE ${INIT_ORDER_DIR})
  target_link_libraries(init_order_${variant} PRIVATE base_line_print)
endforeach()

add_executable(init_order_test init_order_test.cpp)
target_link_libraries(init_order_test PRIVATE test_support GTest::gtest_main)
target_compile_definitions(init_order_test PRIVATE
  "INIT_ORDER_LIBRARY=\"$<TARGET_FILE:init-order>\""
  "INIT_ORDER_MAIN_FIRST=\"$<TARGET_FILE:init_order_main_first>\""
  "INIT_ORDER_A_FIRST=\"$<TARGET_FILE:init_order_a_first>\"")
add_dependencies(init_order_test init-order init_order_main_first init_order_a_first)
gtest_discover_tests(init_order_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30)
