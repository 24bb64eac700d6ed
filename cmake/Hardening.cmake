# Hardening of optimised Linux builds (Release, RelWithDebInfo, MinSizeRel:
# what the release preset and the Debian packages are made from), as Debian's
# own packages are built: fortified libc calls (_FORTIFY_SOURCE=2, which needs
# the optimiser), strong stack protection, stack-clash protection, position-
# independent executables and full RELRO (-z relro -z now: the relocations
# resolved at start, then made read-only). Debug builds keep their flags, so a
# debugger sees the code as written. KELO_HARDEN=OFF leaves them out.
option(KELO_HARDEN "Harden optimised builds (fortify, stack protector, PIE, full RELRO)" ON)
if(NOT KELO_HARDEN OR WIN32)
  return()
endif()

include(CheckCXXCompilerFlag)

set(kelo_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
set(kelo_hardening_compile -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fPIE)
check_cxx_compiler_flag(-fcf-protection kelo_has_cf_protection)
if(kelo_has_cf_protection)
  list(APPEND kelo_hardening_compile -fcf-protection)
endif()
foreach(flag IN LISTS kelo_hardening_compile)
  add_compile_options("$<${kelo_optimised}:${flag}>")
endforeach()
add_link_options("$<$<AND:${kelo_optimised},$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>:-pie>")
add_link_options("$<${kelo_optimised}:-Wl,-z,relro>" "$<${kelo_optimised}:-Wl,-z,now>")
