# Validates the receiver settings and writes them into a generated header and the udev rule.
function(orbitrack_parse_hex16 name value out)
  string(TOLOWER "${value}" v)
  string(REGEX REPLACE "^0x" "" v "${v}")
  if(NOT v MATCHES "^[0-9a-f][0-9a-f]?[0-9a-f]?[0-9a-f]?$")
    message(FATAL_ERROR "${name} must be a 16-bit hex number, got '${value}'")
  endif()
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

orbitrack_parse_hex16(ORBITRACK_VENDOR_ID "${ORBITRACK_VENDOR_ID}" ORBITRACK_VID_HEX)
orbitrack_parse_hex16(ORBITRACK_PRODUCT_ID "${ORBITRACK_PRODUCT_ID}" ORBITRACK_PID_HEX)

string(REPLACE "," ";" _key_words "${ORBITRACK_REPORT_KEY}")
list(LENGTH _key_words _key_count)
if(NOT _key_count EQUAL 4)
  message(FATAL_ERROR "ORBITRACK_REPORT_KEY must be four comma-separated 32-bit hex words")
endif()
set(ORBITRACK_KEY_INIT "")
foreach(w IN LISTS _key_words)
  string(STRIP "${w}" w)
  string(REGEX REPLACE "^0[xX]" "" w "${w}")
  if(NOT w MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "ORBITRACK_REPORT_KEY word '${w}' is not hex")
  endif()
  string(LENGTH "${w}" _len)
  if(_len GREATER 8)
    message(FATAL_ERROR "ORBITRACK_REPORT_KEY word '${w}' is wider than 32 bits")
  endif()
  string(APPEND ORBITRACK_KEY_INIT "0x${w}u, ")
endforeach()

# udev wants the IDs as four lower-case hex digits.
string(LENGTH "${ORBITRACK_VID_HEX}" _l)
math(EXPR _pad "4 - ${_l}")
string(REPEAT "0" ${_pad} _zeros)
set(ORBITRACK_VID4 "${_zeros}${ORBITRACK_VID_HEX}")
string(LENGTH "${ORBITRACK_PID_HEX}" _l)
math(EXPR _pad "4 - ${_l}")
string(REPEAT "0" ${_pad} _zeros)
set(ORBITRACK_PID4 "${_zeros}${ORBITRACK_PID_HEX}")

# The defaults are placeholders: a build with them talks to the emulated receiver only.
if(ORBITRACK_VID4 STREQUAL "1209" AND ORBITRACK_PID4 STREQUAL "5b10")
  set(ORBITRACK_PLACEHOLDER_IDS true)
else()
  set(ORBITRACK_PLACEHOLDER_IDS false)
endif()
string(TOUPPER "${ORBITRACK_REPORT_KEY}" _key_upper)
string(REPLACE " " "" _key_upper "${_key_upper}")
if(_key_upper STREQUAL "01234567,89ABCDEF,FEDCBA98,76543210")
  set(ORBITRACK_PLACEHOLDER_KEY true)
else()
  set(ORBITRACK_PLACEHOLDER_KEY false)
endif()

# The udev rule's folder as an absolute path (a relative one is under the install prefix), for
# the advice the tool gives when it may not open the receiver. None on Windows.
set(ORBITRACK_UDEV_RULES_ABSOLUTE_DIR "")
if(ORBITRACK_UDEV_RULES_DIR)
  cmake_path(ABSOLUTE_PATH ORBITRACK_UDEV_RULES_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
             OUTPUT_VARIABLE ORBITRACK_UDEV_RULES_ABSOLUTE_DIR)
  string(REGEX REPLACE "/+$" "" ORBITRACK_UDEV_RULES_ABSOLUTE_DIR "${ORBITRACK_UDEV_RULES_ABSOLUTE_DIR}")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/70-orbitrack-receiver.rules.in
               ${CMAKE_BINARY_DIR}/generated/70-orbitrack-receiver.rules @ONLY)

add_library(orbitrack_settings INTERFACE)
target_include_directories(orbitrack_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
