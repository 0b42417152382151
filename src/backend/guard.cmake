# The single-instance guard (backend/single_instance.*). Included from src/CMakeLists.txt.
set(_guard_dir "${CMAKE_CURRENT_LIST_DIR}")
add_library(kelvaro_single_instance STATIC "${_guard_dir}/single_instance.cpp")
target_link_libraries(kelvaro_single_instance PUBLIC kelvaro_platform)

# Plays the program's first and second start in the tests. A copy under an upper-case name is a
# running copy of "the same program" to a check that must ignore case; one under another name is
# some other program.
add_executable(kelvaro_instance_helper "${_guard_dir}/single_instance_helper.cpp")
target_link_libraries(kelvaro_instance_helper PRIVATE kelvaro_single_instance)
if(KELVARO_WINDOWS)
  set(_upper "KELVARO_INSTANCE_HELPER.EXE")
  set(_other "kelvaro_other_program.exe")
else()
  set(_upper "KELVARO_INSTANCE_HELPER")
  set(_other "kelvaro_other_program")
endif()
add_custom_command(TARGET kelvaro_instance_helper POST_BUILD
  COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:kelvaro_instance_helper>" "$<TARGET_FILE_DIR:kelvaro_instance_helper>/${_upper}"
  COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:kelvaro_instance_helper>" "$<TARGET_FILE_DIR:kelvaro_instance_helper>/${_other}"
  VERBATIM)

set(_guard_test_sources "${_guard_dir}/single_instance_test.cpp")
if(KELVARO_WINDOWS)
  # Windows are shown and raised under Wine, which needs a display: the suite runs in xvfb-run.
  add_executable(single_instance_test ${_guard_test_sources})
  target_link_libraries(single_instance_test PRIVATE kelvaro_single_instance kelvaro_testutil GTest::gmock GTest::gtest_main)
  add_test(NAME single_instance_test
           COMMAND xvfb-run -a "${CMAKE_SOURCE_DIR}/cmake/wine-run.sh" "$<TARGET_FILE:single_instance_test>" --gtest_brief=1)
  # The program's mutex is one per Wine prefix: no test that starts Kelvaro.exe in this prefix
  # may run meanwhile, or one of the two would see "another instance".
  set_tests_properties(single_instance_test PROPERTIES
    TIMEOUT 600
    RESOURCE_LOCK kelvaro_instance_mutex
    FIXTURES_REQUIRED wine
    ENVIRONMENT "WINEPREFIX=${KELVARO_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree=\\;mshtml=")
  kelvaro_wine_gtest_checks(single_instance_test)
else()
  kelvaro_test(single_instance_test SOURCES ${_guard_test_sources} LIBS kelvaro_single_instance kelvaro_testutil)
endif()
add_dependencies(single_instance_test kelvaro_instance_helper)
