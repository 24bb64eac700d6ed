# The shipped programs of a build carry none of the tests' switches: no
# KELO_TEST_ name is in kelo-server or kelo. The tests' own programs, which
# read them (kelo-server-test the server's, kelo-test the window's), show that
# the search finds each of SWITCHES where it is.
#
# usage: cmake -DSHIPPED=<program>;... -DTESTED=<program>;... -DSWITCHES=<name>;...
#              -P test_switches_test.cmake
set(failed FALSE)

foreach(program IN LISTS SHIPPED)
  file(STRINGS "${program}" found REGEX "KELO_TEST_")
  if(found)
    list(JOIN found "\n  " lines)
    message(SEND_ERROR "${program} carries a test switch:\n  ${lines}")
    set(failed TRUE)
  endif()
endforeach()

set(tested)
foreach(program IN LISTS TESTED)
  file(STRINGS "${program}" found REGEX "KELO_TEST_")
  list(APPEND tested ${found})
endforeach()
foreach(switch IN LISTS SWITCHES)
  set(hits ${tested})
  list(FILTER hits INCLUDE REGEX "${switch}")
  if(NOT hits)
    message(SEND_ERROR "no program of ${TESTED} names ${switch}: the search for it finds nothing")
    set(failed TRUE)
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "the shipped programs were not checked clean")
endif()
