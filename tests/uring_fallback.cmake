# The io_uring build where the kernel refuses io_uring: the wrapper starts api-server under a
# seccomp filter, and the wire tests run against it as well, so that the epoll fallback is proven
# to serve exactly as the ring does.
if(HTTP_IO_URING)
  add_executable(api-server-without-io-uring support/without_io_uring.cpp)
  target_compile_definitions(api-server-without-io-uring
                             PRIVATE "WRAPPED_PROGRAM=\"$<TARGET_FILE:api-server>\"")
  add_dependencies(api-server-without-io-uring api-server)
  target_link_libraries(api-server-without-io-uring PRIVATE refuse_calls)
  # The ring where epoll is refused too: a ring that gives way to epoll shows in the fatal line.
  add_executable(api-server-without-epoll support/without_epoll.cpp)
  target_compile_definitions(api-server-without-epoll
                             PRIVATE "WRAPPED_PROGRAM=\"$<TARGET_FILE:api-server>\"")
  add_dependencies(api-server-without-epoll api-server)
  target_link_libraries(api-server-without-epoll PRIVATE refuse_calls)

  function(without_io_uring_test name source)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE server_test_support GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
      "API_SERVER_PATH=\"$<TARGET_FILE:api-server-without-io-uring>\""
      "RING_API_SERVER_PATH=\"$<TARGET_FILE:api-server>\""
      "RING_WITHOUT_EPOLL_PATH=\"$<TARGET_FILE:api-server-without-epoll>\"")
    add_dependencies(${name} api-server-without-io-uring api-server-without-epoll)
    set_target_properties(${name} PROPERTIES
                          CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/private_network.sh)
    set(properties FIXTURES_REQUIRED api_server_port ${ARGN})
    if(NO_PRIVATE_NETWORK)
      list(APPEND properties RESOURCE_LOCK port8080)
    endif()
    gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30
                         TEST_PREFIX "without_io_uring." PROPERTIES ${properties})
  endfunction()

  without_io_uring_test(uring_fallback_test uring_fallback_test.cpp)
  target_link_libraries(uring_fallback_test PRIVATE http)
  without_io_uring_test(api_server_without_io_uring_test api_server_test.cpp)
  without_io_uring_test(api_server_startup_without_io_uring_test api_server_startup_test.cpp)
  without_io_uring_test(chaos_without_io_uring_test chaos_test.cpp TIMEOUT 120)
endif()
