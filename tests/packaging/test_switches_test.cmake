# The shipped programs of this build carry none of the tests' switches: no
# KELO_TEST_ name is in kelo-server or kelo (the tests set theirs in programs
# of their own, kelo-server-test and kelo-test). kelo-server-test, which reads
# the server's two, shows that the search finds them where they are.
#
# usage: cmake -DSHIPPED=<program>;<program> -DTESTED=<program> -P test_switches_test.cmake
set(failed FALSE)

foreach(program IN LISTS SHIPPED)
  file(STRINGS "${program}" found REGEX "KELO_TEST_")
  if(found)
    list(JOIN found "\n  " lines)
    message(SEND_ERROR "${program} carries a test switch:\n  ${lines}")
    set(failed TRUE)
  endif()
endforeach()

file(STRINGS "${TESTED}" tested REGEX "KELO_TEST_")
foreach(switch KELO_TEST_PASSWORD_COST KELO_TEST_THROWING_JOB)
  set(hits ${tested})
  list(FILTER hits INCLUDE REGEX "${switch}")
  if(NOT hits)
    message(SEND_ERROR "${TESTED} does not name ${switch}: the search for it finds nothing")
    set(failed TRUE)
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "the shipped programs were not checked clean")
endif()
