# timetable-census run as a real process, and the fatal exit shown by a test-only program.
census_test(e2e_timetable_census SOURCES timetable_census_test.cpp LIBS census_test_support
            DEPENDS timetable-census)

add_executable(fatal_probe fatal_probe.cpp)
target_link_libraries(fatal_probe PRIVATE external_plugin_utils census_log census_console)
census_test(e2e_fatal_exit SOURCES fatal_exit_test.cpp LIBS census_test_support
            DEPENDS fatal_probe)
