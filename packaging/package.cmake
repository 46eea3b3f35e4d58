# The packages, named and versioned from the project's one version: for Debian, a package of the
# program and transcript-report with their manual pages and documents (CPack's DEB generator, its
# dependencies found by dpkg-shlibdeps); for Windows, a zip of the program, a README.txt and the
# license, with Windows line ends.
set(PACKAGE_MAINTAINER "The thread-exercise authors <authors@thread-exercise.invalid>" CACHE STRING
    "Who the packages name as their maintainer")
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "the thread-exercise authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "exercise the thread services and show the scheduler's choices")
set(CPACK_STRIP_FILES ON)
set(packaging_dir ${PROJECT_BINARY_DIR}/packaging)

if(WIN32)
  # The documents with Windows line ends, as a Windows user's editor expects them.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/README-windows.txt.in ${packaging_dir}/README.txt.lf @ONLY)
  foreach(document README.txt.lf:README.txt LICENSE:LICENSE.txt)
    string(REPLACE ":" ";" names ${document})
    list(GET names 0 from)
    list(GET names 1 to)
    if(from STREQUAL "LICENSE")
      file(READ ${PROJECT_SOURCE_DIR}/LICENSE text)
    else()
      file(READ ${packaging_dir}/${from} text)
    endif()
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${packaging_dir}/${to} "${text}")
    install(FILES ${packaging_dir}/${to} DESTINATION .)
  endforeach()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

# What Debian's policy asks of a package's documents: a copyright file, a changelog, and both the
# changelog and the README compressed, with no time stamp.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${packaging_dir}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/README.md ${packaging_dir}/README.md COPYONLY)
foreach(document changelog README.md)
  add_custom_command(OUTPUT ${packaging_dir}/${document}.gz COMMAND gzip -9nc ${document} > ${document}.gz
                     WORKING_DIRECTORY ${packaging_dir} DEPENDS ${packaging_dir}/${document})
  list(APPEND compressed_documents ${packaging_dir}/${document}.gz)
endforeach()
add_custom_target(package_documents ALL DEPENDS ${compressed_documents})
set(documents_dir share/doc/${PROJECT_NAME})
install(FILES ${compressed_documents} ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${documents_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The synopsis, CPACK_PACKAGE_DESCRIPTION_SUMMARY, comes first; then this.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "thread-exercise prints a greeting, starts five worker threads, confines each
to processor 0 and lets each print a numbered run of 50,000 lines: the
interleaved transcript shows in which order the threads got to run.
.
transcript-report checks such a transcript and gives an account of it; with
--run it runs the program, traced, and sets the kernel's figures and every
thread's slices on a processor beside the transcript, as text, JSON, a trace
file for Perfetto or a page for a browser.")
include(CPack)
