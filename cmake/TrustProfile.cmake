# Reads a trust profile JSON at configure time, validates its form and turns it
# into a small static library holding the launcher's built-in constants.
#
#   kelo_trust_library(<target> <profile.json>)

function(_kelo_trust_fail profile message)
  message(FATAL_ERROR "trust profile ${profile}: ${message}")
endfunction()

function(_kelo_trust_hex64 profile key value)
  string(LENGTH "${value}" len)
  if(NOT len EQUAL 64)
    _kelo_trust_fail("${profile}" "\"${key}\" must be 64 hexadecimal characters (found ${len} characters)")
  endif()
  if(NOT value MATCHES "^[0-9a-fA-F]+$")
    _kelo_trust_fail("${profile}" "\"${key}\" must be hexadecimal")
  endif()
endfunction()

function(_kelo_trust_get out profile json)
  string(JSON value ERROR_VARIABLE err GET "${json}" ${ARGN})
  if(err)
    string(REPLACE ";" "." where "${ARGN}")
    _kelo_trust_fail("${profile}" "missing or unreadable \"${where}\"")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Validates a profile; sets kelo_tp_base_url, kelo_tp_fingerprint,
# kelo_tp_public_key and kelo_tp_font_rows in the caller's scope. Usable in
# script mode (cmake -P), so the checks can be tested on their own.
function(kelo_validate_trust_profile profile)
  if(NOT EXISTS "${profile}")
    message(FATAL_ERROR "trust profile ${profile}: file not found")
  endif()
  file(READ "${profile}" json)
  string(JSON kind ERROR_VARIABLE err TYPE "${json}")
  if(err OR NOT kind STREQUAL "OBJECT")
    _kelo_trust_fail("${profile}" "not a JSON object")
  endif()

  _kelo_trust_get(base_url "${profile}" "${json}" server_base_url)
  if(NOT base_url MATCHES "^https://[^/?#@]+/authapi$")
    _kelo_trust_fail("${profile}" "\"server_base_url\" must be an https URL with a host and the path /authapi (found \"${base_url}\")")
  endif()
  _kelo_trust_get(fingerprint "${profile}" "${json}" pinned_cert_sha256)
  _kelo_trust_hex64("${profile}" pinned_cert_sha256 "${fingerprint}")
  _kelo_trust_get(public_key "${profile}" "${json}" server_public_key)
  _kelo_trust_hex64("${profile}" server_public_key "${public_key}")

  set(expected_files anthropic-serif-regular.ttf anthropic-serif-semibold.ttf anthropic-serif-bold.ttf ib_zh.ttf)
  string(JSON font_count ERROR_VARIABLE err LENGTH "${json}" fonts)
  if(err OR NOT font_count EQUAL 4)
    _kelo_trust_fail("${profile}" "\"fonts\" must be a list of exactly four entries")
  endif()
  set(font_rows "")
  foreach(i RANGE 3)
    list(GET expected_files ${i} expected)
    _kelo_trust_get(file "${profile}" "${json}" fonts ${i} file)
    if(NOT file STREQUAL expected)
      _kelo_trust_fail("${profile}" "fonts[${i}].file must be \"${expected}\" (found \"${file}\")")
    endif()
    _kelo_trust_get(size "${profile}" "${json}" fonts ${i} size)
    if(NOT size MATCHES "^[1-9][0-9]*$" OR size GREATER 536870912)
      _kelo_trust_fail("${profile}" "fonts[${i}].size must be a whole number from 1 to 536870912 (found \"${size}\")")
    endif()
    _kelo_trust_get(sha "${profile}" "${json}" fonts ${i} sha256)
    _kelo_trust_hex64("${profile}" "fonts[${i}].sha256" "${sha}")
    string(TOLOWER "${sha}" sha)
    string(APPEND font_rows "    {\"${file}\", ${size}ULL, \"${sha}\"},\n")
  endforeach()
  set(kelo_tp_base_url "${base_url}" PARENT_SCOPE)
  set(kelo_tp_fingerprint "${fingerprint}" PARENT_SCOPE)
  set(kelo_tp_public_key "${public_key}" PARENT_SCOPE)
  set(kelo_tp_font_rows "${font_rows}" PARENT_SCOPE)
endfunction()

function(kelo_trust_library target profile)
  kelo_validate_trust_profile("${profile}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${profile}")
  set(base_url "${kelo_tp_base_url}")
  set(fingerprint "${kelo_tp_fingerprint}")
  set(public_key "${kelo_tp_public_key}")
  set(font_rows "${kelo_tp_font_rows}")

  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  file(CONFIGURE OUTPUT "${out}" CONTENT
"// Generated from ${profile}; do not edit.
#include \"core/trust.hpp\"

namespace kelo {

const TrustProfile& builtin_trust() {
  static const TrustProfile profile{
    \"${base_url}\",
    \"${fingerprint}\",
    \"${public_key}\",
    {{
${font_rows}    }},
  };
  return profile;
}

}  // namespace kelo
" @ONLY)
  # An object library: its one object goes straight into the program, so static
  # libraries that call builtin_trust() resolve whatever the link order.
  add_library(${target} OBJECT "${out}")
  target_link_libraries(${target} PUBLIC kelo_core)
endfunction()
