# ctest's time-outs scale by the factor the tests' own waits use: ORVANTIS_TEST_TIME_SCALE
# from the environment of the configure (or -D), default 1; a loaded machine or CI sets 2 or 3.
if(NOT DEFINED ORVANTIS_TEST_TIME_SCALE)
  if(DEFINED ENV{ORVANTIS_TEST_TIME_SCALE} AND NOT "$ENV{ORVANTIS_TEST_TIME_SCALE}" STREQUAL "")
    set(ORVANTIS_TEST_TIME_SCALE "$ENV{ORVANTIS_TEST_TIME_SCALE}")
  else()
    set(ORVANTIS_TEST_TIME_SCALE 1)
  endif()
endif()
if(NOT ORVANTIS_TEST_TIME_SCALE MATCHES "^[0-9]+(\\.[0-9]+)?$")
  message(FATAL_ERROR "ORVANTIS_TEST_TIME_SCALE=${ORVANTIS_TEST_TIME_SCALE} is not a number")
endif()

# Sets `out` to `seconds` times the factor, rounded up to whole seconds.
function(orvantis_test_timeout out seconds)
  # math() has integers only: the factor in thousandths.
  string(REGEX MATCH "^([0-9]+)\\.?([0-9]*)$" _ ${ORVANTIS_TEST_TIME_SCALE})
  set(whole ${CMAKE_MATCH_1})
  string(SUBSTRING "${CMAKE_MATCH_2}000" 0 3 thousandths)
  math(EXPR scaled "(${seconds} * (${whole} * 1000 + 1${thousandths} - 1000) + 999) / 1000")
  if(scaled LESS 1)
    set(scaled 1)
  endif()
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()
