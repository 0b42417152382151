# kelvaro_test(NAME SOURCES... LIBS ...): one GoogleTest program, registered as one ctest test.
# Natively it runs directly; in the win64 build it runs under Wine through the emulator, after a
# fixture has created the build tree's private Wine prefix (the first start takes ~10 s).
enable_testing()

if(KELVARO_WINDOWS)
  set(KELVARO_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  add_test(NAME wine_prefix
           COMMAND "${CMAKE_SOURCE_DIR}/cmake/wine-prefix.sh" "${KELVARO_WINEPREFIX}")
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
endif()

# Under Wine the exit code alone is not trusted: a suite passes only when GoogleTest printed its
# summary and no failure, and Wine reported no unhandled exception (even after the summary).
function(kelvaro_wine_gtest_checks name)
  set_tests_properties(${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ test"
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\];Unhandled exception;Unhandled page fault")
endfunction()

function(kelvaro_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(KELVARO_WINDOWS)
    set_tests_properties(${name} PROPERTIES
      FIXTURES_REQUIRED wine
      ENVIRONMENT "WINEPREFIX=${KELVARO_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree=\\;mshtml=")
    kelvaro_wine_gtest_checks(${name})
  endif()
endfunction()
