# Helpers that give every component the same warnings, sanitizers and test wiring.
include(GoogleTest)

add_library(kestro_options INTERFACE)
target_compile_options(kestro_options INTERFACE -Wall -Wextra -Wpedantic)
if(KESTRO_WERROR)
  target_compile_options(kestro_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 pairs Asio's recycling operator new for coroutine frames with the wrong delete and
  # warns falsely in any file with enough awaitable code.
  target_compile_options(kestro_options INTERFACE -Wno-mismatched-new-delete)
endif()
if(KESTRO_SANITIZE)
  # ASan+UBSan with GCC or clang. -fno-sanitize-recover: a UBSan finding aborts, so the test fails.
  set(kestro_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang's function sanitizer trips over coroutine frames (GCC has no such check).
    list(APPEND kestro_sanitize_flags -fno-sanitize=function)
  endif()
  target_compile_options(kestro_options INTERFACE ${kestro_sanitize_flags} -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 with -fsanitize=address warns falsely that libstdc++'s <regex> moves a std::function
    # that may be uninitialized (std::__detail::_State's move constructor). The build without
    # sanitizers still reports -Wmaybe-uninitialized.
    target_compile_options(kestro_options INTERFACE -Wno-maybe-uninitialized)
  endif()
  target_link_options(kestro_options INTERFACE ${kestro_sanitize_flags})
  # What every test of a sanitizer build runs with (kestro_tests, kestro_fuzz_target): the leak
  # suppressions of cmake/lsan.supp (the system gRPC stack only), and a UBSan finding stops the
  # test with its stack.
  set(KESTRO_SANITIZER_TEST_ENV
    "ASAN_OPTIONS=detect_leaks=1"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()
if(KESTRO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTRO_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  # Coverage for the fuzzers in every library they reach.
  target_compile_options(kestro_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize=function -fno-omit-frame-pointer)
  target_link_options(kestro_options INTERFACE -fsanitize=address,undefined -fno-sanitize=function)
endif()
target_include_directories(kestro_options INTERFACE ${PROJECT_SOURCE_DIR})

# Unity builds. A unit here spends most of its time instantiating and compiling the same Asio,
# Beast, GoogleTest and standard-library templates as its neighbours; compiled a few files to a
# unit, a library or test binary builds in well under half the CPU time. The units are the groups
# of cmake/UnityGroups.cmake, files checked to compile together (no name that two of them keep in
# an anonymous namespace, no call that the other's declarations make ambiguous); any other file,
# such as one added since, is compiled on its own. Precompiled headers were measured too and do not
# pay with GCC 12: they save a tenth of a heavy unit and cost a light one several seconds.
option(KESTRO_UNITY "Compile the grouped files of each target as one unit" ON)

# kestro_unity(<target>): a unity build of the target's grouped files.
function(kestro_unity target)
  if(KESTRO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC takes a file a unit includes for a header, and warns when a coroutine frame or other
      # template instantiated there holds a type of the file's anonymous namespace.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# kestro_unity_group(<target> <group> <file>...): files (repository paths) that compile as one unit
# of the target. Files the tree no longer has are passed over.
function(kestro_unity_group target group)
  if(NOT KESTRO_UNITY OR NOT TARGET ${target})
    return()
  endif()
  foreach(path IN LISTS ARGN)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${path})
      set_source_files_properties(${PROJECT_SOURCE_DIR}/${path} TARGET_DIRECTORY ${target}
        PROPERTIES UNITY_GROUP ${target}_${group})
    endif()
  endforeach()
endfunction()

# kestro_component(<name> SOURCES ... DEPS ...): the static library kestro_<name>.
function(kestro_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kestro_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(kestro_${name} PUBLIC kestro_options ${ARG_DEPS})
  kestro_unity(kestro_${name})
endfunction()

# kestro_tests(<name> SOURCES ... DEPS ...): one GoogleTest binary, discovered by CTest.
function(kestro_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kestro_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  kestro_unity(${name})
  # NO_PRETTY_VALUES: a parameter's printed value (raw bytes for a struct without PrintTo, brackets
  # of an IPv6 text) would make test names unstable, and CTest drops names with brackets.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 300)
  if(KESTRO_SANITIZE)
    # gtest_discover_tests splits a list-valued property such as ENVIRONMENT into separate
    # arguments, so a script that CTest runs after discovery sets it on the discovered tests.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_sanitizer_env.cmake)
    file(WRITE ${script} "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
      "    ENVIRONMENT [==[${KESTRO_SANITIZER_TEST_ENV}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# The corpus runners' main, compiled once for all of them.
add_library(kestro_corpus_runner OBJECT ${PROJECT_SOURCE_DIR}/fuzz/corpus_runner.cpp)
target_link_libraries(kestro_corpus_runner PRIVATE kestro_options)

# kestro_fuzz_target(<name> SOURCES ... DEPS ...): with KESTRO_FUZZ a libFuzzer binary; always a
# corpus runner that replays fuzz/corpus/<name>/ as a test.
function(kestro_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_corpus ${ARG_SOURCES})
  target_link_libraries(${name}_corpus PRIVATE kestro_options kestro_corpus_runner ${ARG_DEPS})
  add_test(NAME ${name}.corpus
    COMMAND ${name}_corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(KESTRO_SANITIZE)
    set_tests_properties(${name}.corpus PROPERTIES ENVIRONMENT "${KESTRO_SANITIZER_TEST_ENV}")
  endif()
  if(KESTRO_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    # One folder for every fuzzer, whichever component declares it.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    # Only the fuzzer runtime here: kestro_options brings the sanitizers with -fno-sanitize=function.
    # Repeating them would make CMake drop the repeated -fno-sanitize=function as a duplicate while
    # the later -fsanitize=undefined turns the function check back on, and coroutines then fail to
    # assemble.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE kestro_options ${ARG_DEPS})
  endif()
endfunction()

# kestro_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark binary; never run as a test.
function(kestro_benchmark name)
  if(NOT KESTRO_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kestro_options ${ARG_DEPS} benchmark::benchmark)
endfunction()

# kestro_globbed_component(<name> DEPS ... [TEST_DEPS ...] [EXCLUDE ...]): a component whose
# sources are every .cpp below its folder (tests: every *_test.cpp, in the binary
# kestro_<name>_tests) but the EXCLUDE ones (paths relative to the folder, built elsewhere). Used
# by the components that several changes grow at once, so adding a file needs no edit here. DEPS
# that are not (yet) targets are skipped.
function(kestro_globbed_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM all_sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  # Resolved when the build is generated, so the order of the component folders does not matter.
  set(deps)
  foreach(dep IN LISTS ARG_DEPS)
    list(APPEND deps "$<TARGET_NAME_IF_EXISTS:${dep}>")
  endforeach()
  if(sources)
    kestro_component(${name} SOURCES ${sources} DEPS ${deps})
  else()
    add_library(kestro_${name} INTERFACE)
    target_link_libraries(kestro_${name} INTERFACE kestro_options ${deps})
  endif()
  if(tests)
    set(test_deps)
    foreach(dep IN LISTS ARG_TEST_DEPS)
      list(APPEND test_deps "$<TARGET_NAME_IF_EXISTS:${dep}>")
    endforeach()
    kestro_tests(kestro_${name}_tests SOURCES ${tests} DEPS kestro_${name} kestro_testing ${test_deps})
  endif()
endfunction()
