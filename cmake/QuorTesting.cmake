# Test programs and test-only libraries land under <build>/tests, never in
# <build>/bin or <build>/lib, which hold the product alone.
set(QUOR_TEST_DIR ${CMAKE_BINARY_DIR}/tests)
set(QUOR_TEST_LIB_DIR ${CMAKE_BINARY_DIR}/tests/lib)

# quor_add_gtest(NAME SOURCES file... [LIBS lib...] [LABELS label...] [TIMEOUT s])
#   One GoogleTest program, registered with ctest test by test.  quorcore is
#   linked whole, as in the launcher, so every test runs the units the
#   launcher ships and never a weak stand-in that a real unit replaces.
function(quor_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUOR_TEST_DIR})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${ARG_LIBS})
  if("quorcore" IN_LIST ARG_LIBS)
    set_target_properties(${name} PROPERTIES LINK_LIBRARY_OVERRIDE_quorcore WHOLE_ARCHIVE)
  endif()
  # gtest_discover_tests takes one environment entry; the folders are also
  # compiled in, so a test can reach its fixtures from any working directory.
  target_compile_definitions(${name} PRIVATE QUOR_BUILD_DIR="${CMAKE_BINARY_DIR}" QUOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(_props)
  if(ARG_LABELS)
    list(APPEND _props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_TIMEOUT)
    list(APPEND _props TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props} ENVIRONMENT "QUOR_BUILD=${CMAKE_BINARY_DIR}")
endfunction()

# quor_add_pytest(NAME FILE [TIMEOUT s] [PER_TEST] [DEPENDS target...])
#   An end-to-end test file run with Debian's pytest against the built programs.
#   The tests find the build through QUOR_BUILD and the sources through QUOR_SOURCE;
#   the shared helpers of tests/common are importable and loaded as a plugin,
#   which reports the stderr and logs of every launcher of a failed test and
#   keeps its files under <build>/tests/failed.  PER_TEST registers each test
#   function of the file as a ctest test of its own, NAME.<function> (the
#   cases of a parametrized function together), so that the tests of a long
#   file run side by side; TIMEOUT is then each one's.
function(quor_add_pytest name file)
  cmake_parse_arguments(ARG "PER_TEST" "TIMEOUT" "DEPENDS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_PER_TEST)
    _quor_pytest_case(${name} ${file} ${ARG_TIMEOUT})
    return()
  endif()
  set(_path ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
  file(STRINGS ${_path} _defs REGEX "^def test_[A-Za-z0-9_]*[(]")
  if(NOT _defs)
    message(FATAL_ERROR "quor_add_pytest: no test function in ${file}")
  endif()
  foreach(_def IN LISTS _defs)
    string(REGEX REPLACE "^def (test_[A-Za-z0-9_]*)[(].*" "\\1" _fn "${_def}")
    _quor_pytest_case(${name}.${_fn} ${file}::${_fn} ${ARG_TIMEOUT})
  endforeach()
endfunction()

function(_quor_pytest_case name what timeout)
  add_test(NAME ${name}
    COMMAND ${QUOR_PYTHON} -m pytest -q -p no:cacheprovider -p quortest ${what}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  # Started before the unit tests when ctest has no times of its own yet
  # (a fresh build): they are the long ones.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} COST 100
    ENVIRONMENT "QUOR_BUILD=${CMAKE_BINARY_DIR};QUOR_SOURCE=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/common")
endfunction()
