# Writes the window's resource script and program icon from the shared resources:
#   cmake -DRESOURCES=<resources folder> -DRC=<out .rc> -DICO=<out .ico> -DMANIFEST=<manifest>
#         -DVERSION=<a.b.c.d> -DOBJCOPY=<objcopy> -P make_resources.cmake
# The templates come from dialog<id>.json (the same data the Qt window reads), the About entry's
# text from strings.json. The script is UTF-8 throughout; the .rc says so to windres, which would
# read it as code page 1252 otherwise.
cmake_minimum_required(VERSION 3.25)

foreach(var RESOURCES RC ICO MANIFEST VERSION OBJCOPY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_resources.cmake: ${var} is not set")
  endif()
endforeach()

# A text as an .rc string: quotes doubled, the whole in quotes.
function(rc_string out text)
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Optional member of a JSON object: its value, or `default`.
function(json_or out json default)
  string(JSON value ERROR_VARIABLE error GET "${json}" ${ARGN})
  if(error)
    set(value "${default}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# One control line of a DIALOGEX.
function(rc_control out control)
  string(JSON id GET "${control}" id)
  string(JSON kind GET "${control}" kind)
  string(JSON x GET "${control}" rect 0)
  string(JSON y GET "${control}" rect 1)
  string(JSON w GET "${control}" rect 2)
  string(JSON h GET "${control}" rect 3)
  json_or(text "${control}" "" text)
  json_or(visible "${control}" ON visible)
  json_or(tab "${control}" OFF tabStop)
  json_or(border "${control}" OFF border)
  json_or(align "${control}" left align)
  rc_string(caption "${text}")
  set(place "${x}, ${y}, ${w}, ${h}")
  set(extra "")
  if(tab)
    string(APPEND extra " | WS_TABSTOP")
  endif()
  if(border)
    string(APPEND extra " | WS_BORDER")
  endif()
  if(NOT visible)
    string(APPEND extra " | NOT WS_VISIBLE")
  endif()
  if(kind STREQUAL "button")
    set(line "CONTROL ${caption}, ${id}, \"Button\", BS_PUSHBUTTON${extra}, ${place}")
  elseif(kind STREQUAL "defaultButton")
    set(line "CONTROL ${caption}, ${id}, \"Button\", BS_DEFPUSHBUTTON${extra}, ${place}")
  elseif(kind STREQUAL "progress")
    set(line "CONTROL \"\", ${id}, \"msctls_progress32\", 0${extra}, ${place}")
  elseif(kind STREQUAL "groupbox")
    set(line "CONTROL ${caption}, ${id}, \"Button\", BS_GROUPBOX${extra}, ${place}")
  elseif(kind STREQUAL "static")
    if(align STREQUAL "right")
      set(style SS_RIGHT)
    elseif(align STREQUAL "left-vcenter")
      set(style "SS_LEFT | SS_CENTERIMAGE")
    else()
      set(style SS_LEFT)
    endif()
    set(line "CONTROL ${caption}, ${id}, \"Static\", ${style}${extra}, ${place}")
  elseif(kind STREQUAL "frame")
    set(line "CONTROL \"\", ${id}, \"Static\", SS_WHITEFRAME${extra}, ${place}")
  elseif(kind STREQUAL "icon")
    set(line "ICON 128, ${id}, ${place}")
  else()
    message(FATAL_ERROR "make_resources.cmake: control kind '${kind}' has no Win32 form")
  endif()
  set(${out} "    ${line}\n" PARENT_SCOPE)
endfunction()

# DIALOGEX <id> from dialog<id>.json with the given styles.
function(rc_dialog out id style exstyle)
  file(READ "${RESOURCES}/dialog${id}.json" json)
  string(JSON w GET "${json}" size 0)
  string(JSON h GET "${json}" size 1)
  string(JSON face GET "${json}" font face)
  string(JSON points GET "${json}" font pointSize)
  json_or(title "${json}" "" caption)
  set(rc "${id} DIALOGEX 0, 0, ${w}, ${h}\nSTYLE ${style}\n")
  if(exstyle)
    string(APPEND rc "EXSTYLE ${exstyle}\n")
  endif()
  if(NOT title STREQUAL "")
    rc_string(title_rc "${title}")
    string(APPEND rc "CAPTION ${title_rc}\n")
  endif()
  string(APPEND rc "FONT ${points}, \"${face}\", 400, 0, 0x1\nBEGIN\n")
  string(JSON count LENGTH "${json}" controls)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON control GET "${json}" controls ${i})
    rc_control(line "${control}")
    string(APPEND rc "${line}")
  endforeach()
  string(APPEND rc "END\n\n")
  set(${out} "${rc}" PARENT_SCOPE)
endfunction()

# --- the icon: ICONDIR and its entries, then the PNG images (valid ICO entries at every size) ---

set(sizes 64 96 128 192 256)
list(LENGTH sizes count)
math(EXPR offset "6 + 16 * ${count}")
set(header "")
# Little-endian hex of a value in `bytes` bytes.
function(le_hex out value bytes)
  set(hex "")
  foreach(i RANGE 1 ${bytes})
    math(EXPR byte "${value} & 255" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${byte}" 2 -1 byte)
    string(LENGTH "${byte}" len)
    if(len EQUAL 1)
      set(byte "0${byte}")
    endif()
    string(APPEND hex "${byte}")
    math(EXPR value "${value} >> 8")
  endforeach()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()
le_hex(h0 0 2)
le_hex(h1 1 2)
le_hex(h2 ${count} 2)
string(APPEND header "${h0}${h1}${h2}")
set(images "")
foreach(size IN LISTS sizes)
  set(png "${RESOURCES}/icon-${size}.png")
  file(SIZE "${png}" length)
  math(EXPR dim "${size} & 255")  # 256 is written as 0
  le_hex(w ${dim} 1)
  le_hex(planes 1 2)
  le_hex(bits 32 2)
  le_hex(len ${length} 4)
  le_hex(at ${offset} 4)
  string(APPEND header "${w}${w}0000${planes}${bits}${len}${at}")
  math(EXPR offset "${offset} + ${length}")
  list(APPEND images "${png}")
endforeach()

# CMake writes no NUL bytes, so the header goes out as Intel HEX text and objcopy makes it binary.
string(LENGTH "${header}" hex_length)
math(EXPR header_bytes "${hex_length} / 2")
set(ihex "")
set(address 0)
while(address LESS header_bytes)
  math(EXPR n "${header_bytes} - ${address}")
  if(n GREATER 16)
    set(n 16)
  endif()
  math(EXPR start "${address} * 2")
  math(EXPR chars "${n} * 2")
  string(SUBSTRING "${header}" ${start} ${chars} data)
  math(EXPR sum "${n} + (${address} >> 8) + (${address} & 255)")
  foreach(i RANGE 0 ${n})
    if(i LESS n)
      math(EXPR c "${i} * 2")
      string(SUBSTRING "${data}" ${c} 2 byte)
      math(EXPR sum "${sum} + 0x${byte}")
    endif()
  endforeach()
  math(EXPR check "(256 - (${sum} & 255)) & 255")
  le_hex(n_hex ${n} 1)
  math(EXPR a_hi "${address} >> 8")
  le_hex(a_hi_hex ${a_hi} 1)
  le_hex(a_lo_hex ${address} 1)
  le_hex(check_hex ${check} 1)
  string(APPEND ihex ":${n_hex}${a_hi_hex}${a_lo_hex}00${data}${check_hex}\n")
  math(EXPR address "${address} + ${n}")
endwhile()
string(APPEND ihex ":00000001FF\n")
string(TOUPPER "${ihex}" ihex)
file(WRITE "${ICO}.header.hex" "${ihex}")
execute_process(COMMAND "${OBJCOPY}" -I ihex -O binary "${ICO}.header.hex" "${ICO}.header"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "make_resources.cmake: ${OBJCOPY} could not write the icon's header")
endif()
file(SIZE "${ICO}.header" written)
if(NOT written EQUAL header_bytes)
  message(FATAL_ERROR "make_resources.cmake: the icon's header has ${written} bytes, not ${header_bytes}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${ICO}.header" ${images} OUTPUT_FILE "${ICO}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "make_resources.cmake: could not write ${ICO}")
endif()
file(REMOVE "${ICO}.header.hex" "${ICO}.header")

# --- the resource script ---

file(READ "${RESOURCES}/strings.json" strings)
string(JSON about GET "${strings}" 101)
rc_string(about_rc "${about}")
string(REPLACE "." ", " version_commas "${VERSION}")

# Template 102: WS_POPUP | WS_VISIBLE | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS.
rc_dialog(main 102 "0x900800C8" "WS_EX_APPWINDOW")
# Template 100: the same with a title bar (WS_CAPTION).
rc_dialog(about_box 100 "0x80C800C8" "")

set(rc "#pragma code_page(65001)
// Made by make_resources.cmake from the resources folder; edit the .json files there instead.
#include <windows.h>
#include <commctrl.h>

LANGUAGE LANG_NEUTRAL, SUBLANG_NEUTRAL

1 RT_MANIFEST \"${MANIFEST}\"
128 ICON \"${ICO}\"
131 BITMAP \"${RESOURCES}/logo.bmp\"

STRINGTABLE
BEGIN
    101, ${about_rc}
END

${main}${about_box}VS_VERSION_INFO VERSIONINFO
FILEVERSION ${version_commas}
PRODUCTVERSION ${version_commas}
FILEFLAGSMASK 0x3F
FILEFLAGS 0
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
FILESUBTYPE 0
BEGIN
    BLOCK \"StringFileInfo\"
    BEGIN
        BLOCK \"000004B0\"
        BEGIN
            VALUE \"CompanyName\", \"Tolvane\"
            VALUE \"FileDescription\", \"Orbitrack QX510 FW Upgrade Tool\"
            VALUE \"FileVersion\", \"${VERSION}\"
            VALUE \"InternalName\", \"orbitrack-upgrade\"
            VALUE \"OriginalFilename\", \"orbitrack-upgrade.exe\"
            VALUE \"ProductName\", \"Orbitrack FW Tool\"
            VALUE \"ProductVersion\", \"${VERSION}\"
        END
    END
    BLOCK \"VarFileInfo\"
    BEGIN
        VALUE \"Translation\", 0x0000, 0x04B0
    END
END
")
file(WRITE "${RC}" "${rc}")
