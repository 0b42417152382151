# The program's version: the project's own (project() in the top CMakeLists.txt) unless the build
# asks for another through KELVARO_VERSION. It is stamped into the executable's version resource
# and manifest, the update service's version text and the installer. Windows Installer compares
# three parts (major and minor up to 255, build up to 65535), so versions have exactly three.
set(KELVARO_VERSION "${PROJECT_VERSION}" CACHE STRING "Version stamped into Kelvaro (major.minor.patch)")

function(kelvaro_version_parts version out)
  if(NOT version MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$"
     OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
    message(FATAL_ERROR "version \"${version}\" is not major.minor.patch (at most 255.255.65535)")
  endif()
  set(${out} "${CMAKE_MATCH_1};${CMAKE_MATCH_2};${CMAKE_MATCH_3}" PARENT_SCOPE)
endfunction()
kelvaro_version_parts("${KELVARO_VERSION}" _parts)

# A lower version than this build's, for the installer's upgrade test: the last part that is not
# 0 goes down by one (2.5.0 -> 2.4.0, 2.5.3 -> 2.5.2, 3.0.0 -> 2.0.0); "" for 0.0.0.
list(GET _parts 0 _major)
list(GET _parts 1 _minor)
list(GET _parts 2 _patch)
if(_patch GREATER 0)
  math(EXPR _patch "${_patch} - 1")
  set(_previous "${_major}.${_minor}.${_patch}")
elseif(_minor GREATER 0)
  math(EXPR _minor "${_minor} - 1")
  set(_previous "${_major}.${_minor}.0")
elseif(_major GREATER 0)
  math(EXPR _major "${_major} - 1")
  set(_previous "${_major}.0.0")
else()
  set(_previous "")
endif()
set(KELVARO_PREVIOUS_VERSION "${_previous}")
unset(_parts)
unset(_previous)
unset(_major)
unset(_minor)
unset(_patch)
