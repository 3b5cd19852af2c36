# Helpers that give every component the same warnings, sanitizers and test wiring.
include(GoogleTest)

add_library(kestro_options INTERFACE)
target_compile_options(kestro_options INTERFACE -Wall -Wextra -Wpedantic)
if(KESTRO_WERROR)
  target_compile_options(kestro_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang needs this for Asio's C++20 coroutines under -Wpedantic.
  target_compile_options(kestro_options INTERFACE -Wno-unused-private-field)
endif()
if(KESTRO_SANITIZE)
  # -fno-sanitize=function: clang's function sanitizer trips over coroutine frames.
  target_compile_options(kestro_options INTERFACE -fsanitize=address,undefined -fno-sanitize=function
    -fno-omit-frame-pointer)
  target_link_options(kestro_options INTERFACE -fsanitize=address,undefined -fno-sanitize=function)
endif()
target_include_directories(kestro_options INTERFACE ${PROJECT_SOURCE_DIR})

# kestro_component(<name> SOURCES ... DEPS ...): the static library kestro_<name>.
function(kestro_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kestro_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(kestro_${name} PUBLIC kestro_options ${ARG_DEPS})
endfunction()

# kestro_tests(<name> SOURCES ... DEPS ...): one GoogleTest binary, discovered by CTest.
function(kestro_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kestro_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# kestro_fuzz_target(<name> SOURCES ... DEPS ...): with KESTRO_FUZZ a libFuzzer binary; always a
# corpus runner that replays fuzz/corpus/<name>/ as a test.
function(kestro_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_corpus ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/corpus_runner.cpp)
  target_link_libraries(${name}_corpus PRIVATE kestro_options ${ARG_DEPS})
  add_test(NAME ${name}.corpus
    COMMAND ${name}_corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(KESTRO_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
      -fno-sanitize=function)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=function)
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
