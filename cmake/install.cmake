# What `cmake --install` puts where, and the Debian package CPack makes of the server's part
# (scripts/package).
include(GNUInstallDirs)

# The package takes the server component only: Debian's coreutils already owns /usr/bin/sum.
install(TARGETS api-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(TARGETS sum init-order RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# The systemd unit names the installed server by its full path, which is known only when
# installing (`--prefix`, or /usr when CPack installs for the package); it goes where systemd
# looks for units of that prefix (/usr/lib/systemd/system, /usr/local/lib/systemd/system).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(CODE "
    cmake_path(APPEND CMAKE_INSTALL_PREFIX [[${CMAKE_INSTALL_BINDIR}]] api-server
               OUTPUT_VARIABLE API_SERVER)
    configure_file([[${PROJECT_SOURCE_DIR}/deploy/api-server.service.in]]
                   [[${PROJECT_BINARY_DIR}/deploy/api-server.service]] @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
         FILES [[${PROJECT_BINARY_DIR}/deploy/api-server.service]])
  " COMPONENT server)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};server;/")
set(CPACK_PACKAGE_NAME api-server)
set(CPACK_PACKAGE_CONTACT "Seed ade0e8e4 maintainers <maintainers@users.noreply.c-seed-ade0e8e4.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/1.1 server with two JSON routes, on TCP port 8080")
# Control-file lines stay under 80 columns, as dpkg and apt show them.
set(CPACK_PACKAGE_DESCRIPTION [[
api-server listens on TCP port 8080 on every local address and answers GET,
POST and other methods on /todos and on every other path with a small JSON
message, logging each routed request as one line on standard error. It reads
no flags, environment variables or configuration files. It runs one event loop
per CPU, on io_uring where the kernel allows it and on epoll otherwise.

The package installs a hardened systemd unit for it, api-server.service, which
is not enabled: systemctl enable --now api-server starts it.]])
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
