# The Debian package (scripts/package.sh builds it): the worker, the nesko
# Python package where Debian's python3 finds it, the nesko command, the
# templated systemd unit and an example of its per-instance settings.
set(NESKO_DEB_DIR ${CMAKE_CURRENT_LIST_DIR})
set(NESKO_DEB_MAINTAINER "nesko-worker maintainers <maintainers@users.noreply.c-seed-0ab64950.example>"
    CACHE STRING "Maintainer of the Debian package")
set(NESKO_DEB_RELEASE 1 CACHE STRING "Debian revision of the package")

# Paths under the packaging prefix, /usr. The embedded interpreter is
# Debian's python3.11, whose sys.path has /usr/lib/python3/dist-packages, as
# has python3.11 -m nesko._exec, which the cpu children run.
install(TARGETS nesko-worker RUNTIME DESTINATION bin)
install(PROGRAMS ${NESKO_DEB_DIR}/nesko DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/nesko DESTINATION lib/python3/dist-packages
        FILES_MATCHING PATTERN "*.py"
        PATTERN "__pycache__" EXCLUDE PATTERN "tests" EXCLUDE)
# Debian 12 keeps system units in /lib (its /usr merge moved nothing yet).
install(FILES ${NESKO_DEB_DIR}/nesko-worker@.service DESTINATION /lib/systemd/system)
install(FILES ${NESKO_DEB_DIR}/example.env.sample DESTINATION /etc/nesko-worker)

# The changelog dated by the commit built, so rebuilding one commit gives the
# same file (string(TIMESTAMP) honours SOURCE_DATE_EPOCH).
set(nesko_deb_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(nesko_deb_epoch STREQUAL "" AND GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE nesko_deb_epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(nesko_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT nesko_deb_epoch STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${nesko_deb_epoch}")
endif()
string(TIMESTAMP NESKO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP NESKO_DEB_YEAR "%Y" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${nesko_saved_epoch}")

set(CPACK_DEBIAN_PACKAGE_VERSION ${NESKO_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NESKO_DEB_RELEASE})
set(nesko_deb_out ${CMAKE_CURRENT_BINARY_DIR}/deb)
configure_file(${NESKO_DEB_DIR}/changelog.in ${nesko_deb_out}/changelog @ONLY)
configure_file(${NESKO_DEB_DIR}/copyright ${nesko_deb_out}/copyright @ONLY)
execute_process(COMMAND gzip -9nc ${nesko_deb_out}/changelog
                OUTPUT_FILE ${nesko_deb_out}/changelog.Debian.gz RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed: ${gzip_status}")
endif()
set(nesko_deb_man)
foreach(page nesko-worker.1 nesko.1)
  configure_file(${NESKO_DEB_DIR}/${page} ${nesko_deb_out}/${page} @ONLY)
  execute_process(COMMAND gzip -9nc ${nesko_deb_out}/${page}
                  OUTPUT_FILE ${nesko_deb_out}/${page}.gz RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip of ${page} failed: ${gzip_status}")
  endif()
  list(APPEND nesko_deb_man ${nesko_deb_out}/${page}.gz)
endforeach()
install(FILES ${nesko_deb_man} DESTINATION share/man/man1)
configure_file(${NESKO_DEB_DIR}/lintian-overrides ${nesko_deb_out}/lintian/nesko-worker COPYONLY)
install(FILES ${nesko_deb_out}/lintian/nesko-worker DESTINATION share/lintian/overrides)
install(FILES ${nesko_deb_out}/copyright ${nesko_deb_out}/changelog.Debian.gz
              ${PROJECT_SOURCE_DIR}/docs/SYSTEMD.md
        DESTINATION share/doc/nesko-worker)

# The maintainer scripts go into the control archive as they are; conffiles
# lists what dpkg keeps across upgrades and removes on purge.
file(WRITE ${nesko_deb_out}/conffiles "/etc/nesko-worker/example.env.sample\n")
foreach(script postinst prerm postrm)
  configure_file(${NESKO_DEB_DIR}/${script} ${nesko_deb_out}/${script} COPYONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nesko-worker)
set(CPACK_PACKAGE_VERSION ${NESKO_VERSION})
set(CPACK_PACKAGE_CONTACT "${NESKO_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NESKO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "worker runtime of the nesko Python task queue")
# CPack puts the summary on the first line itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "nesko-worker embeds CPython, reads task envelopes from Redis streams through
a consumer group and runs the tasks' Python functions, with retries, dead
letters, time limits and crash recovery.
.
The package holds the worker, the nesko Python package (task definitions,
the enqueue client and the nesko operator command) and the templated systemd
unit nesko-worker@.service, one instance per application.")
# The libraries the binary links come from dpkg-shlibdeps. The interpreter is
# linked in, but its standard library, the python3.11 the cpu children run,
# and the modules nesko imports are Debian's: the extension modules in
# dist-packages must be built for 3.11, hence the upper bound.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, python3 (>= 3.11~), python3 (<< 3.12), python3.11, python3-redis (>= 4.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-uvloop")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${nesko_deb_out}/conffiles ${nesko_deb_out}/postinst ${nesko_deb_out}/prerm ${nesko_deb_out}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
