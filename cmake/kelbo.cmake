# kelbo_package(NAME SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...] [BENCH ...])
#
# Builds internal/NAME as the library kelbo_NAME. Its headers are reached as
# "NAME/header.h" only by targets that link kelbo_NAME: each package gets an
# include directory of its own holding one link to its folder, so a package
# that includes another's header without naming it in DEPS fails to build.
set(KELBO_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# g++ 12 at -O2 and above reports overlapping memcpy inside std::string for
# plain concatenations (GCC bug 105329); it stays an error on
# every other compiler and optimisation level.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KELBO_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()
if(KELBO_THREAD_SAFETY)
  list(APPEND KELBO_WARNINGS -Wthread-safety)
endif()
# Test sources compile without optimisation in the sanitizer trees (Debug):
# they are half of the compile time there and run little of the work; the
# code under test keeps the tree's own level.
set(KELBO_TEST_OPTIONS ${KELBO_WARNINGS} $<$<CONFIG:Debug>:-O0>)
# The undefined-behaviour checks double a test file's compile time; they stay
# on the code under test, and AddressSanitizer stays on the tests too.
if(KELBO_SANITIZE STREQUAL "address")
  list(APPEND KELBO_TEST_OPTIONS -fno-sanitize=undefined)
endif()

# kelbo_test_units(TARGET)
#
# Test files compile four to a unit: they share the test framework's and the
# packages' headers, which are most of each file's compile time. A file
# marked SKIP_UNITY_BUILD_INCLUSION (its helpers share a neighbour's names)
# compiles alone. The units are written here rather than by CMake's
# UNITY_BUILD, whose units include each file by its absolute path: a clone
# in another folder would then miss the compiler cache for every test. Ours
# include them by a path relative to the unit, which is the same in every
# clone.
function(kelbo_test_units target)
  get_target_property(sources ${target} SOURCES)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.units)
  set(batch "")
  set(members "")
  set(n 0)
  list(LENGTH sources count)
  set(i 0)
  foreach(src IN LISTS sources)
    math(EXPR i "${i} + 1")
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT skip)
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH rel ${dir} ${abs})
      string(APPEND batch "#include \"${rel}\"\n")
      list(APPEND members ${src})
    endif()
    list(LENGTH members size)
    if(size EQUAL 4 OR (i EQUAL count AND size GREATER 0))
      set(unit ${dir}/unit_${n}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "// Written by the build: test files compiled as one unit.\n${batch}" @ONLY)
      set_source_files_properties(${members} PROPERTIES HEADER_FILE_ONLY ON)
      target_sources(${target} PRIVATE ${unit})
      math(EXPR n "${n} + 1")
      set(batch "")
      set(members "")
    endif()
  endforeach()
endfunction()

function(kelbo_package name)
  cmake_parse_arguments(PKG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;BENCH" ${ARGN})
  set(target kelbo_${name})
  set(incdir ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${incdir})
  if(NOT EXISTS ${incdir}/${name})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${incdir}/${name} SYMBOLIC)
  endif()

  if(PKG_SOURCES)
    add_library(${target} STATIC ${PKG_SOURCES})
    target_include_directories(${target} PUBLIC ${incdir})
    target_link_libraries(${target} PUBLIC ${PKG_DEPS})
    target_compile_options(${target} PRIVATE ${KELBO_WARNINGS})
    set_property(GLOBAL APPEND PROPERTY KELBO_LIBRARIES ${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${incdir})
    target_link_libraries(${target} INTERFACE ${PKG_DEPS})
  endif()

  if(KELBO_TESTS AND PKG_TESTS)
    add_executable(${target}_test ${PKG_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_options(${target}_test PRIVATE ${KELBO_TEST_OPTIONS})
    # At the end of the directory, once its SKIP_UNITY_BUILD_INCLUSION marks
    # are set (the name is put in now: a deferred call reads its arguments
    # when it runs).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kelbo_test_units [[${target}_test]])")
    # Suites named *Helper are entry points that the tests run as child
    # processes of their own binary, never tests of their own.
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST TEST_FILTER "-*Helper.*"
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "KELBO_TESTDATA=${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  endif()

  if(KELBO_BENCH AND PKG_BENCH)
    add_executable(${target}_bench ${PKG_BENCH})
    target_link_libraries(${target}_bench PRIVATE ${target} benchmark::benchmark_main)
    target_compile_options(${target}_bench PRIVATE ${KELBO_WARNINGS})
    set_property(GLOBAL APPEND PROPERTY KELBO_BENCHES ${target}_bench)
  endif()
endfunction()

# kelbo_fuzz(PKG NAME SOURCE file MAX_LEN n [DEPS ...])
#
# A libFuzzer target over one parser of outside input: SOURCE defines
# LLVMFuzzerTestOneInput, its seeds are testdata/fuzz/NAME/ beside it.
# A test tree compiles it with a replay main and runs every seed as the
# test fuzz.PKG_NAME; the fuzz tree (KELBO_FUZZ) links it with libFuzzer
# and lists it, with MAX_LEN, for scripts/fuzz.sh.
function(kelbo_fuzz pkg name)
  cmake_parse_arguments(FZ "" "SOURCE;MAX_LEN" "DEPS" ${ARGN})
  set(target kelbo_${pkg}_${name}_fuzz)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${name})
  if(KELBO_FUZZ)
    add_executable(${target} ${FZ_SOURCE})
    target_link_libraries(${target} PRIVATE ${FZ_DEPS})
    target_compile_options(${target} PRIVATE ${KELBO_WARNINGS} -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET fuzzers)
      add_custom_target(fuzzers)
    endif()
    add_dependencies(fuzzers ${target})
    set_property(GLOBAL APPEND PROPERTY KELBO_FUZZ_TARGETS "${pkg}_${name} $<TARGET_FILE:${target}> ${corpus} ${FZ_MAX_LEN}")
  elseif(KELBO_TESTS)
    add_executable(${target}_replay ${FZ_SOURCE})
    target_link_libraries(${target}_replay PRIVATE ${FZ_DEPS} kelbo_fuzzreplay)
    target_compile_options(${target}_replay PRIVATE ${KELBO_WARNINGS})
    add_test(NAME fuzz.${pkg}_${name} COMMAND ${target}_replay ${corpus})
  endif()
endfunction()
