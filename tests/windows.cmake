# The Windows test programs. They run on Linux under Wine, each in the build
# folder's own Wine prefix (cmake/wine-run.sh), and reach the Linux kelo-server
# on 127.0.0.1 where they need a server (scripts/windows-test.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/cmake/wine-run.sh;${CMAKE_BINARY_DIR}/wine-prefix")

target_link_options(kelo-test PRIVATE -mwindows)

# One ctest entry per program (listing the cases would start Wine at build time).
function(kelo_add_windows_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE kelo_test_support kelo_version_1_2_5 ${T_LIBS})
  add_test(NAME windows_${name} COMMAND ${name})
  if(T_PROPERTIES)
    set_tests_properties(windows_${name} PROPERTIES ${T_PROPERTIES})
  endif()
endfunction()

kelo_add_windows_test(core_test SOURCES core_test.cpp platform_test.cpp platform_win32_test.cpp
                      LIBS kelo_platform kelo_platform_desktop kelo_trust_test)

add_executable(kelo-platform-probe support/platform_probe.cpp)
target_link_libraries(kelo-platform-probe PRIVATE kelo_platform)
add_dependencies(core_test kelo-platform-probe)

# The window's folder actions without the window (scripts/windows-test.sh
# drives the dialogs it opens).
add_executable(kelo-desktop-probe support/desktop_probe.cpp)
target_link_libraries(kelo-desktop-probe PRIVATE kelo_ui_core kelo_trust_test)

# A second Windows program that holds a file open without delete sharing, as
# the running game holds its jar and fonts (scripts/windows-test.sh).
add_executable(kelo-hold-file support/hold_file.cpp)
target_link_libraries(kelo-hold-file PRIVATE kelo_platform)

# kelo.exe carries none of the tests' switches (tests/packaging): only
# kelo-test.exe does. Read on the build machine, not under Wine.
add_test(NAME windows_shipped_program_has_no_test_switches
         COMMAND "${CMAKE_COMMAND}" "-DSHIPPED=$<TARGET_FILE:kelo>"
                 "-DTESTED=$<TARGET_FILE:kelo-test>"
                 "-DSWITCHES=KELO_TEST_MISSING_GLYPHS_FILE$<SEMICOLON>KELO_TEST_SLEEP_REPORT_FILE"
                 -P "${CMAKE_SOURCE_DIR}/tests/packaging/test_switches_test.cmake")
