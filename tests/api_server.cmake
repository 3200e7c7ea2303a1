# Wire-level tests of the api-server binary. Each test starts its own server on port 8080 inside
# a private network namespace; without namespaces they share the host's port and run serially.
# Every one of them needs the guard first, which fails alone, with the cause and the fix, where
# they all would fail: no namespace, and the host's port taken.
add_library(server_test_support STATIC
            support/descriptor_limits.cpp support/descriptors.cpp support/http_client.cpp
            support/port_watch.cpp support/server_process.cpp support/tcp_sockets.cpp)
# The fixture fails the running test itself when a server did not survive it.
target_link_libraries(server_test_support PUBLIC test_support GTest::gtest)

# That check, against stand-in servers.
add_executable(server_process_test server_process_test.cpp)
target_link_libraries(server_process_test PRIVATE server_test_support GTest::gtest_main)
gtest_discover_tests(server_process_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30)

execute_process(COMMAND unshare -rn true RESULT_VARIABLE NO_PRIVATE_NETWORK
                OUTPUT_QUIET ERROR_QUIET)
if(NO_PRIVATE_NETWORK)
  message(STATUS "No private network namespaces: api-server tests share port 8080 and run serially")
endif()

add_test(NAME api_server_port_guard
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/private_network.sh --port-guard)
set_tests_properties(api_server_port_guard PROPERTIES FIXTURES_SETUP api_server_port)
add_test(NAME port_guard_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/port_guard_test.sh)
set_tests_properties(port_guard_test PROPERTIES SKIP_RETURN_CODE 77)

# api_server_test(NAME [PROPERTY VALUE]...): the properties go to every test of the binary.
function(api_server_test name)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE server_test_support GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE "API_SERVER_PATH=\"$<TARGET_FILE:api-server>\"")
  add_dependencies(${name} api-server)
  # The launcher wraps test discovery and every test run.
  set_target_properties(${name} PROPERTIES
                        CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/private_network.sh)
  if(NO_PRIVATE_NETWORK)
    gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30
                         PROPERTIES FIXTURES_REQUIRED api_server_port RESOURCE_LOCK port8080
                                    ${ARGN})
  else()
    gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30
                         PROPERTIES FIXTURES_REQUIRED api_server_port ${ARGN})
  endif()
endfunction()

api_server_test(api_server_test)
api_server_test(api_server_startup_test)
# The server whose event loops fail: the wrapper makes every wait of epoll and io_uring fail.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(api-server-with-failing-waits support/failing_waits.cpp)
  target_link_libraries(api-server-with-failing-waits PRIVATE refuse_calls)
  target_compile_definitions(api-server-with-failing-waits
                             PRIVATE "WRAPPED_PROGRAM=\"$<TARGET_FILE:api-server>\"")
  api_server_test(loop_failure_test TIMEOUT 30)
  target_compile_definitions(loop_failure_test PRIVATE
    "FAILING_WAITS_PATH=\"$<TARGET_FILE:api-server-with-failing-waits>\"")
  add_dependencies(loop_failure_test api-server-with-failing-waits)
endif()
# Its load runs for a fixed time (25 s in sanitizer builds), each wait within it at most 10 s.
api_server_test(chaos_test TIMEOUT 120)

add_test(NAME real_clients
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/private_network.sh python3
                 ${CMAKE_CURRENT_SOURCE_DIR}/real_clients.py $<TARGET_FILE:api-server>)
set_tests_properties(real_clients PROPERTIES FIXTURES_REQUIRED api_server_port)
if(NO_PRIVATE_NETWORK)
  set_tests_properties(real_clients PROPERTIES RESOURCE_LOCK port8080)
endif()
