# ring-census run as a real process, with the fake node tool as nodetool over the node tool fixtures.
# The fixtures go beside the programs, where the tests find them on both targets.
add_custom_target(nodetool_fixtures
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${PROJECT_SOURCE_DIR}/tests/fixtures/nodetool"
          "${CMAKE_BINARY_DIR}/bin/fixtures/nodetool"
  VERBATIM)
census_test(e2e_ring_census SOURCES ring_census_test.cpp LIBS census_test_support
               DEPENDS ring-census fake_nodetool nodetool_fixtures)
