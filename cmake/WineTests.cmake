# The Windows tests under Wine. The fixture wine_prefix makes the prefixes once per build folder
# (scripts/wine-prefix.sh) and starts their wineservers and an Xvfb; wine_prefix_cleanup stops
# them. Tests run through wine-run.sh, which names the prefix (see cmake/wine-run.sh.in).
set(ORBITRACK_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine's program for 64-bit Windows programs")
set(ORBITRACK_WINE_FOLDER ${CMAKE_BINARY_DIR}/wine)
configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Read by the test targets made from here on, and by orbitrack_add_program_test.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

add_test(NAME wine_prefix COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix.sh setup ${ORBITRACK_WINE_FOLDER})
add_test(NAME wine_prefix_cleanup COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix.sh cleanup ${ORBITRACK_WINE_FOLDER})
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300 ENVIRONMENT "WINE=${ORBITRACK_WINE}")
set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)

# The tests made by orbitrack_add_test and orbitrack_add_program_test from here on need them.
set(ORBITRACK_TEST_FIXTURE wine)

