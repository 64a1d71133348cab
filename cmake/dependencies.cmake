# Finds the libraries for the current target and exposes them under one set of names:
# deps::re2, deps::utf8proc, deps::asio, GTest::gtest, GTest::gtest_main, GTest::gmock.
find_package(Threads REQUIRED)

if(WIN32)
  # Cross build: everything comes from the project's own prefix (see scripts/bootstrap).
  find_library(RE2_LIBRARY NAMES re2 REQUIRED)
  find_path(RE2_INCLUDE_DIR re2/re2.h REQUIRED)
  find_library(UTF8PROC_LIBRARY NAMES utf8proc utf8proc_static REQUIRED)
  find_path(UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
  find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)

  add_library(deps::re2 INTERFACE IMPORTED)
  target_link_libraries(deps::re2 INTERFACE "${RE2_LIBRARY}" Threads::Threads)
  target_include_directories(deps::re2 INTERFACE "${RE2_INCLUDE_DIR}")

  add_library(deps::utf8proc INTERFACE IMPORTED)
  target_link_libraries(deps::utf8proc INTERFACE "${UTF8PROC_LIBRARY}")
  target_include_directories(deps::utf8proc INTERFACE "${UTF8PROC_INCLUDE_DIR}")
  target_compile_definitions(deps::utf8proc INTERFACE UTF8PROC_STATIC)

  add_library(deps::asio INTERFACE IMPORTED)
  target_include_directories(deps::asio INTERFACE "${ASIO_INCLUDE_DIR}")
  target_compile_definitions(deps::asio INTERFACE ASIO_STANDALONE _WIN32_WINNT=0x0601)
  target_link_libraries(deps::asio INTERFACE ws2_32 mswsock Threads::Threads)

  # GoogleTest from the sources Debian installs, built with the cross compiler.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  # Its CMakeLists defines the GTest:: aliases itself.
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
  find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)

  # A program with the CENSUS_STATIC_DEPS property (set by census_program) links RE2 and utf8proc
  # from Debian's static archives; everything else links the shared libraries.
  set(static_deps "$<BOOL:$<TARGET_PROPERTY:CENSUS_STATIC_DEPS>>")
  if(CENSUS_STATIC_PROGRAMS)
    find_library(RE2_STATIC_LIBRARY NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS} REQUIRED)
    find_library(UTF8PROC_STATIC_LIBRARY NAMES libutf8proc.a HINTS ${UTF8PROC_LIBRARY_DIRS} REQUIRED)
  endif()

  add_library(deps::re2 INTERFACE IMPORTED)
  target_link_libraries(deps::re2 INTERFACE "$<${static_deps}:${RE2_STATIC_LIBRARY}>"
                                            "$<$<NOT:${static_deps}>:PkgConfig::RE2>" Threads::Threads)
  add_library(deps::utf8proc INTERFACE IMPORTED)
  target_link_libraries(deps::utf8proc INTERFACE "$<${static_deps}:${UTF8PROC_STATIC_LIBRARY}>"
                                                 "$<$<NOT:${static_deps}>:PkgConfig::UTF8PROC>")
  add_library(deps::asio INTERFACE IMPORTED)
  target_include_directories(deps::asio INTERFACE "${ASIO_INCLUDE_DIR}")
  target_compile_definitions(deps::asio INTERFACE ASIO_STANDALONE)
  target_link_libraries(deps::asio INTERFACE Threads::Threads)

  find_package(GTest REQUIRED)
  if(NOT TARGET GTest::gmock)
    find_library(GMOCK_LIBRARY gmock REQUIRED)
    add_library(GTest::gmock INTERFACE IMPORTED)
    target_link_libraries(GTest::gmock INTERFACE "${GMOCK_LIBRARY}" GTest::gtest)
  endif()
endif()

include(GoogleTest)
