# Runs a built program (through RUNNER when set, e.g. Wine) and checks its exit code, that its
# standard output holds EXPECT and, when STDERR_FILE is given, that its standard error is exactly
# that file's text. MAKE_FOLDER is created first, so an argument can name it.
#   cmake -DRUNNER=... -DPROGRAM=... -DARGS=a;b -DEXIT_CODE=n -DEXPECT=text [-DSTDERR_FILE=file]
#         [-DMAKE_FOLDER=dir] -P run_program.cmake
if(MAKE_FOLDER)
  file(MAKE_DIRECTORY "${MAKE_FOLDER}")
endif()
execute_process(COMMAND ${RUNNER} ${PROGRAM} ${ARGS}
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT code STREQUAL "${EXIT_CODE}")
  message(FATAL_ERROR "exit code ${code}, not ${EXIT_CODE}\nstdout:\n${out}\nstderr:\n${err}")
endif()
string(FIND "${out}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "standard output lacks '${EXPECT}':\n${out}\nstderr:\n${err}")
endif()
if(STDERR_FILE)
  file(READ "${STDERR_FILE}" wanted)
  string(REPLACE "\r\n" "\n" err "${err}")  # Windows writes text streams with CR LF
  if(NOT err STREQUAL wanted)
    message(FATAL_ERROR "standard error is not exactly\n${wanted}but\n${err}")
  endif()
endif()
message(STATUS "exit code ${code}; output holds '${EXPECT}'")
