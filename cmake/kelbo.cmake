# kelbo_package(NAME SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...] [BENCH ...])
#
# Builds the package of the current folder (internal/<layer>/NAME) as the
# library kelbo_NAME. Its headers are reached as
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

# Precompiled headers. The library, test framework and standard headers
# that most units include are parsed once per tree instead of once per
# unit: two hosts, one compiled with the libraries' options and one with
# the tests', each a pch of its own that every library (or test) target
# takes by REUSE_FROM. A unit compiled with other options than its host's
# (a per-file -fno-sanitize) is marked SKIP_PRECOMPILE_HEADERS. Boost.Asio
# and Beast stay out: a dozen units include them, and their pch would cost
# every other unit more to load than those few save.
# KELBO_PCH=OFF builds as before, for checking that every unit names its
# own includes. Optimised trees build without them: g++ 12 loses the
# system-header mark of libstdc++ inside a pch, so its false -O3 bounds
# warnings on string sums (GCC bug 105329's kin) break the release build,
# which is built once per machine and gains little from them.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(KELBO_PCH_DEFAULT ON)
else()
  set(KELBO_PCH_DEFAULT OFF)
endif()
option(KELBO_PCH "Precompiled headers for the common library headers" ${KELBO_PCH_DEFAULT})
# ccache takes a unit that starts from a precompiled header only with these
# sloppiness settings (the pch hides the unit's own macros and is newer than
# the build's start); without them every such unit misses the cache.
if(KELBO_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
set(KELBO_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <tl/expected.hpp>
  <boost/describe/class.hpp> <boost/describe/enum.hpp> <boost/describe/enumerators.hpp> <boost/describe/members.hpp>
  <boost/mp11/algorithm.hpp> <boost/json/value.hpp>)
set(KELBO_TEST_PCH_HEADERS ${KELBO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

if(KELBO_PCH)
  # A pch holds only where the unit defines the macros it was built with
  # and no others that its headers test. Every unit compiles with -pthread
  # (and so _REENTRANT), as all of them link it anyway, and with the macros
  # that fmt's and Boost's libraries ask of the units that link them.
  add_compile_options(-pthread)
  foreach(dep fmt::fmt Boost::json Boost::url Boost::container)
    if(TARGET ${dep})
      get_target_property(defs ${dep} INTERFACE_COMPILE_DEFINITIONS)
      if(defs)
        add_compile_definitions(${defs})
      endif()
    endif()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/kelbo_pch_host.cpp "// Written by the build: the host of a precompiled header.\n")
  add_library(kelbo_pch OBJECT ${CMAKE_BINARY_DIR}/kelbo_pch_host.cpp)
  target_link_libraries(kelbo_pch PRIVATE fmt::fmt tl::expected Boost::json Boost::url Boost::headers Threads::Threads)
  target_compile_options(kelbo_pch PRIVATE ${KELBO_WARNINGS})
  target_precompile_headers(kelbo_pch PRIVATE ${KELBO_PCH_HEADERS})
  if(KELBO_TESTS)
    add_library(kelbo_test_pch OBJECT ${CMAKE_BINARY_DIR}/kelbo_pch_host.cpp)
    target_link_libraries(kelbo_test_pch PRIVATE fmt::fmt tl::expected Boost::json Boost::url Boost::headers Threads::Threads
      GTest::gmock GTest::gtest)
    target_compile_options(kelbo_test_pch PRIVATE ${KELBO_TEST_OPTIONS})
    target_precompile_headers(kelbo_test_pch PRIVATE ${KELBO_TEST_PCH_HEADERS})
  endif()
  # clang stamps a pch with its build time unless told not to, and ccache
  # then never finds it again.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    foreach(host kelbo_pch kelbo_test_pch)
      if(TARGET ${host})
        target_compile_options(${host} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
      endif()
    endforeach()
  endif()
endif()

# kelbo_use_pch(TARGET lib|test)
#
# TARGET's units start from the libraries' or the tests' precompiled
# headers; its compile options must be those of kelbo_package's libraries
# (KELBO_WARNINGS) or tests (KELBO_TEST_OPTIONS).
function(kelbo_use_pch target kind)
  if(NOT KELBO_PCH)
    return()
  endif()
  if(kind STREQUAL "lib")
    target_precompile_headers(${target} REUSE_FROM kelbo_pch)
  elseif(kind STREQUAL "test" AND TARGET kelbo_test_pch)
    target_precompile_headers(${target} REUSE_FROM kelbo_test_pch)
  endif()
endfunction()

# kelbo_units(TARGET)
#
# TARGET's sources compile four to a unit: files of one package share most
# of their headers, and at the sanitizer trees' -O0 most of a unit's time
# goes to generating code for the inline and template functions it uses,
# once per unit. A file marked SKIP_UNITY_BUILD_INCLUSION (its helpers share
# a neighbour's names), one with options or definitions of its own, one
# without the precompiled header and a generated one compile alone. The
# units are written here rather than by CMake's UNITY_BUILD, whose units
# include each file by its absolute path: a clone in another folder would
# then miss the compiler cache for every unit. Ours include them by a path
# relative to the unit, which is the same in every clone. Optimised trees
# (built once per machine) compile each file alone.
option(KELBO_UNITS "Compile a target's files several to a unit" ${KELBO_PCH_DEFAULT})
function(kelbo_units target)
  if(NOT KELBO_UNITS)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.units)
  set(batch "")
  set(members "")
  set(n 0)
  list(LENGTH sources count)
  set(i 0)
  foreach(src IN LISTS sources)
    math(EXPR i "${i} + 1")
    set(alone OFF)
    foreach(prop SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS SKIP_PRECOMPILE_HEADERS GENERATED
                 HEADER_FILE_ONLY)
      get_source_file_property(value ${src} ${prop})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(NOT src MATCHES "\\.cpp$")
      set(alone ON)
    endif()
    if(NOT alone)
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${target_dir})
      file(RELATIVE_PATH rel ${dir} ${abs})
      string(APPEND batch "#include \"${rel}\"\n")
      list(APPEND members ${src})
    endif()
    list(LENGTH members size)
    if(size EQUAL 4 OR (i EQUAL count AND size GREATER 0))
      set(unit ${dir}/unit_${n}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "// Written by the build: files compiled as one unit.\n${batch}" @ONLY)
      set_source_files_properties(${members} PROPERTIES HEADER_FILE_ONLY ON)
      target_sources(${target} PRIVATE ${unit})
      math(EXPR n "${n} + 1")
      set(batch "")
      set(members "")
    endif()
  endforeach()
endfunction()

# Packages that start no thread and take no lock: under ThreadSanitizer
# their tests would find nothing that the AddressSanitizer tree's run of the
# same tests does not, so the ThreadSanitizer tree builds their libraries
# for the others but not their tests, nor the fuzz targets' replays (the
# parsers of outside input, single-threaded by contract). dynlib's loaders
# are function statics and tlscert's slot one atomic pointer: their tests
# call them from one thread, and the servers' tests swap the slot under
# their handshakes.
set(KELBO_SINGLE_THREADED
  confedit config configtest defconf dynlib errs events files gzin integrate ipx jsonr jsonw msg probe quote replay
  report service statedir status strs tabw timex tlscert version wafcli window)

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
    kelbo_use_pch(${target} lib)
    set_property(GLOBAL APPEND PROPERTY KELBO_LIBRARIES ${target})
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kelbo_units [[${target}]])")
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${incdir})
    target_link_libraries(${target} INTERFACE ${PKG_DEPS})
  endif()

  set(tests ${KELBO_TESTS})
  if(KELBO_SANITIZE STREQUAL "thread" AND name IN_LIST KELBO_SINGLE_THREADED)
    set(tests OFF)
  endif()
  if(tests AND PKG_TESTS)
    add_executable(${target}_test ${PKG_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_options(${target}_test PRIVATE ${KELBO_TEST_OPTIONS})
    kelbo_use_pch(${target}_test test)
    set_property(GLOBAL APPEND PROPERTY KELBO_TEST_TARGETS ${target}_test)
    # At the end of the directory, once its SKIP_UNITY_BUILD_INCLUSION marks
    # are set (the name is put in now: a deferred call reads its arguments
    # when it runs).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kelbo_units [[${target}_test]])")
    # Suites named *Helper are entry points that the tests run as child
    # processes of their own binary, never tests of their own. The listing
    # runs when ctest starts; the default 5 s is too short for a sanitizer
    # binary of a few hundred megabytes on a loaded machine, and a listing
    # that times out drops the whole binary's tests from the run.
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "-*Helper.*"
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "KELBO_TESTDATA=${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  endif()

  if(KELBO_BENCH AND PKG_BENCH)
    add_executable(${target}_bench ${PKG_BENCH})
    target_link_libraries(${target}_bench PRIVATE ${target} benchmark::benchmark_main)
    target_compile_options(${target}_bench PRIVATE ${KELBO_WARNINGS})
    kelbo_use_pch(${target}_bench lib)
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
  elseif(KELBO_TESTS AND NOT KELBO_SANITIZE STREQUAL "thread")
    add_executable(${target}_replay ${FZ_SOURCE})
    target_link_libraries(${target}_replay PRIVATE ${FZ_DEPS} kelbo_fuzzreplay)
    target_compile_options(${target}_replay PRIVATE ${KELBO_WARNINGS})
    add_test(NAME fuzz.${pkg}_${name} COMMAND ${target}_replay ${corpus})
    set_property(GLOBAL APPEND PROPERTY KELBO_TEST_TARGETS ${target}_replay)
  endif()
endfunction()
