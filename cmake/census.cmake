# Helpers shared by the folders' CMakeLists: platform-specific sources and unit tests.

# census_platform_sources(target common... ) adds NAME_win32.cpp on Windows and NAME_posix.cpp
# elsewhere for every NAME given after PLATFORM.
function(census_platform_sources target)
  cmake_parse_arguments(ARG "" "" "PLATFORM" ${ARGN})
  foreach(name IN LISTS ARG_PLATFORM)
    if(WIN32)
      target_sources(${target} PRIVATE "${name}_win32.cpp")
    else()
      target_sources(${target} PRIVATE "${name}_posix.cpp")
    endif()
  endforeach()
endfunction()

# census_program(target) links one of the three plugin programs as users deploy it. On Windows it
# leaves out the debug sections that come with the static libraries (DWARF, which no Windows
# debugger reads from a PE file). On Linux, with CENSUS_STATIC_PROGRAMS, it links the C++ runtime,
# RE2 and utf8proc static and keeps only the C library shared (which valgrind needs to see every
# allocation); without it, the program links as everything else does.
function(census_program target)
  if(WIN32)
    target_link_options(${target} PRIVATE -s)
  elseif(CENSUS_STATIC_PROGRAMS)
    set_target_properties(${target} PROPERTIES CENSUS_STATIC_DEPS ON)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# census_test(name SOURCES ... LIBS ... [LOCK resource]) builds one GoogleTest program and registers
# its cases with ctest (under Wine on Windows, through the cross-compiling emulator).
function(census_test name)
  cmake_parse_arguments(ARG "" "LOCK" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main)
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  set(props "")
  if(ARG_LOCK)
    set(props PROPERTIES RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       TEST_PREFIX "${name}." ${props})
endfunction()
