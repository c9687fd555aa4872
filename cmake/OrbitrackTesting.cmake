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
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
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
