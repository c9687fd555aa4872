# CLI11 (argument parsing) and nlohmann-json (the JSON the command line writes and its tests read),
# both header-only, from the system's packages (libcli11-dev, nlohmann-json3-dev).
#
# Their headers are reached through a folder of this build that holds only them: adding the
# system's include folder itself would put every other system header before the cross compiler's
# own in the Windows build.
if(CMAKE_CROSSCOMPILING)
  # The cross toolchain searches its own root only; these headers are the host's, and the same on both.
  set(_orbitrack_header_search PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
else()
  set(_orbitrack_header_search)
endif()
find_path(ORBITRACK_CLI11_INCLUDE_DIR CLI/CLI.hpp ${_orbitrack_header_search})
find_path(ORBITRACK_NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp ${_orbitrack_header_search})
if(NOT ORBITRACK_CLI11_INCLUDE_DIR)
  message(FATAL_ERROR "CLI11 not found (CLI/CLI.hpp): install libcli11-dev")
endif()
if(NOT ORBITRACK_NLOHMANN_JSON_INCLUDE_DIR)
  message(FATAL_ERROR "nlohmann-json not found (nlohmann/json.hpp): install nlohmann-json3-dev")
endif()

set(ORBITRACK_HEADER_LIBRARIES_DIR ${CMAKE_BINARY_DIR}/header-libraries)
file(MAKE_DIRECTORY ${ORBITRACK_HEADER_LIBRARIES_DIR})
foreach(_pair "CLI|${ORBITRACK_CLI11_INCLUDE_DIR}" "nlohmann|${ORBITRACK_NLOHMANN_JSON_INCLUDE_DIR}")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _root)
  file(REMOVE ${ORBITRACK_HEADER_LIBRARIES_DIR}/${_name})
  file(CREATE_LINK ${_root}/${_name} ${ORBITRACK_HEADER_LIBRARIES_DIR}/${_name} SYMBOLIC COPY_ON_ERROR)
endforeach()

add_library(orbitrack_cli11 INTERFACE)
target_include_directories(orbitrack_cli11 SYSTEM INTERFACE ${ORBITRACK_HEADER_LIBRARIES_DIR})
add_library(orbitrack_json INTERFACE)
target_include_directories(orbitrack_json SYSTEM INTERFACE ${ORBITRACK_HEADER_LIBRARIES_DIR})
