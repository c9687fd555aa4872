# The fixture every test needs, when the build has one (the Wine prefixes of cmake/WineTests.cmake).
function(orbitrack_test_fixture name)
  if(ORBITRACK_TEST_FIXTURE)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${ORBITRACK_TEST_FIXTURE})
  endif()
endfunction()

# orbitrack_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [WRAPPER cmd...])
# One executable and one CTest entry per test file group. Label "threaded" marks tests that the
# ThreadSanitizer pass runs.
function(orbitrack_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(T_WRAPPER)
    add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
  else()
    # Named by its target, so a cross build runs it through CMAKE_CROSSCOMPILING_EMULATOR (Wine).
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  orbitrack_test_fixture(${name})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if("threaded" IN_LIST T_LABELS)
    add_dependencies(orbitrack_threaded_tests ${name})
  endif()
endfunction()

# orbitrack_add_umockdev_test(<name> SOURCES ... LIBS ...): a threaded test run under
# umockdev-wrapper. umockdev's preload library comes before the AddressSanitizer runtime (ASan is
# told that is fine), and ThreadSanitizer takes the suppressions for what happens inside umockdev
# and libudev. Needs UMOCKDEV_WRAPPER (found in tests/transport/hidraw).
function(orbitrack_add_umockdev_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  orbitrack_add_test(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS} LABELS threaded WRAPPER ${UMOCKDEV_WRAPPER})
  set(asan_options "verify_asan_link_order=0")
  if(DEFINED ENV{ASAN_OPTIONS} AND NOT "$ENV{ASAN_OPTIONS}" STREQUAL "")
    string(APPEND asan_options ":$ENV{ASAN_OPTIONS}")
  endif()
  set(tsan_options "suppressions=${PROJECT_SOURCE_DIR}/tests/transport/hidraw/tsan.supp")
  if(DEFINED ENV{TSAN_OPTIONS} AND NOT "$ENV{TSAN_OPTIONS}" STREQUAL "")
    string(APPEND tsan_options ":$ENV{TSAN_OPTIONS}")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "ASAN_OPTIONS=${asan_options};TSAN_OPTIONS=${tsan_options}")
endfunction()

# orbitrack_add_program_test(<name> [PROGRAM target] ARGS ... EXIT_CODE n [EXPECT text] [STDERR text]
#                            [MAKE_FOLDER dir] [ENVIRONMENT VAR=op:value ...])
# A built program (orbitrack-fwupdate unless PROGRAM names another) run as a user starts it, through
# CMAKE_CROSSCOMPILING_EMULATOR (Wine) in the cross build: its exit code, text in its standard
# output and, with STDERR, its whole standard error (generator expressions allowed). ENVIRONMENT
# takes ENVIRONMENT_MODIFICATION's entries (DISPLAY=unset: removes DISPLAY).
function(orbitrack_add_program_test name)
  cmake_parse_arguments(P "" "PROGRAM;EXIT_CODE;EXPECT;STDERR;MAKE_FOLDER" "ARGS;ENVIRONMENT" ${ARGN})
  if(NOT P_PROGRAM)
    set(P_PROGRAM orbitrack-fwupdate)
  endif()
  set(stderr_file "")
  if(DEFINED P_STDERR)
    set(stderr_file ${CMAKE_CURRENT_BINARY_DIR}/${name}.stderr)
    file(GENERATE OUTPUT ${stderr_file} CONTENT "${P_STDERR}")
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} "-DRUNNER=${CMAKE_CROSSCOMPILING_EMULATOR}"
           "-DPROGRAM=$<TARGET_FILE:${P_PROGRAM}>" "-DARGS=${P_ARGS}" "-DEXIT_CODE=${P_EXIT_CODE}"
           "-DEXPECT=${P_EXPECT}" "-DSTDERR_FILE=${stderr_file}" "-DMAKE_FOLDER=${P_MAKE_FOLDER}"
           -P ${PROJECT_SOURCE_DIR}/tests/cli/run_program.cmake)
  set_tests_properties(${name} PROPERTIES TIMEOUT 150)
  orbitrack_test_fixture(${name})
  if(P_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION "${P_ENVIRONMENT}")
  endif()
endfunction()
