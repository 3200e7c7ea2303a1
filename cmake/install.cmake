# What `cmake --install` puts where, and the two Debian packages CPack makes of it
# (scripts/package): api-server, the server and its unit; sum-init-order, the two other programs.
include(GNUInstallDirs)

install(TARGETS api-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(TARGETS sum init-order RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# Debian's coreutils owns /usr/bin/sum (a checksum tool), which dpkg refuses to overwrite, so the
# package puts both programs in a directory of its own, out of PATH; a plain `cmake --install`,
# which it leaves out, keeps them in bin/ (under /usr/local, before coreutils' in a usual PATH).
set(TOOLS_PACKAGE_BINDIR lib/sum-init-order/bin)
install(TARGETS sum init-order RUNTIME DESTINATION ${TOOLS_PACKAGE_BINDIR} COMPONENT tools_package
        EXCLUDE_FROM_ALL)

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
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server tools_package)
set(CPACK_PACKAGE_CONTACT "Seed ade0e8e4 maintainers <maintainers@users.noreply.c-seed-ade0e8e4.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Each description's first line is its summary; the lines stay under 80 columns, as dpkg and apt
# show them.
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME api-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_SERVER_DESCRIPTION [[
HTTP/1.1 server with two JSON routes, on TCP port 8080
api-server listens on TCP port 8080 on every local address and answers GET,
POST and other methods on /todos and on every other path with a small JSON
message, logging each routed request as one line on standard error. It reads
no flags, environment variables or configuration files. It runs one event loop
per CPU, on io_uring where the kernel allows it and on epoll otherwise.

The package installs a hardened systemd unit for it, api-server.service, which
is not enabled: systemctl enable --now api-server starts it.]])
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_PACKAGE_NAME sum-init-order)
set(CPACK_DEBIAN_TOOLS_PACKAGE_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DESCRIPTION "\
adds two 64-bit integers (sum) and shows start-up order (init-order)
sum adds two signed 64-bit decimal integers given as its arguments and prints
one line, <a> + <b> = <sum>; a bad argument gets one error line, quoted, and
status 2. init-order prints four lines showing the order in which its
library's initialisers, its own and main run.

Both are installed in /usr/${TOOLS_PACKAGE_BINDIR}, out of PATH: Debian's
coreutils already has a /usr/bin/sum, a checksum tool.")
include(CPack)
