# Every dependency comes from a Debian 12 package (scripts/install-deps installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS system json url)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED CONFIG)
find_package(nlohmann_json REQUIRED CONFIG)
find_package(CLI11 REQUIRED CONFIG)
find_package(GTest REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
# kestro_stable_pkg_includes(<prefix>): the include directories of a pkg_check_modules result,
# the same on every configure. CMake 3.25 gives a module's "-isystem DIR" (krb5's) as an include
# directory on the configure that runs pkg-config, and as a compile option on every later one,
# whose values come from its cache: the compile command of every object that includes the
# module's headers changed on the first re-configure, and they were all built again (the demo
# after scripts/test rebuilt 137 of its objects). Each "-isystem DIR" becomes an include
# directory, in the variables and on the imported target alike.
function(kestro_stable_pkg_includes prefix)
  set(dirs ${${prefix}_INCLUDE_DIRS})
  set(options)
  set(flags ${${prefix}_CFLAGS_OTHER})
  while(flags)
    list(POP_FRONT flags flag)
    if(flag STREQUAL "-isystem" AND flags)
      list(POP_FRONT flags dir)
      list(APPEND dirs ${dir})
    else()
      list(APPEND options ${flag})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES dirs)
  # Quoted: an empty value must still hide the cache entry of the same name.
  set(${prefix}_INCLUDE_DIRS "${dirs}" PARENT_SCOPE)
  set(${prefix}_CFLAGS_OTHER "${options}" PARENT_SCOPE)
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${dirs}" INTERFACE_COMPILE_OPTIONS "${options}")
endfunction()
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)
kestro_stable_pkg_includes(GSSAPI)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
# re2, nghttp2 and c-ares as used by the components: a binary with the property
# KESTRO_STATIC_THIRD_PARTY takes Debian's archives of them (BSD and MIT licences), three libraries
# fewer for the dynamic loader to map and search at every start. Every other binary keeps the
# shared libraries, which grpc++ (the test control plane) loads too: one copy of each per process.
find_library(KESTRO_RE2_ARCHIVE NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS} REQUIRED)
find_library(KESTRO_NGHTTP2_ARCHIVE NAMES libnghttp2.a HINTS ${NGHTTP2_LIBRARY_DIRS} REQUIRED)
find_library(KESTRO_CARES_ARCHIVE NAMES libcares.a HINTS ${CARES_LIBRARY_DIRS} REQUIRED)
add_library(kestro_re2 INTERFACE)
target_link_libraries(kestro_re2 INTERFACE
  "$<IF:$<BOOL:$<TARGET_PROPERTY:KESTRO_STATIC_THIRD_PARTY>>,${KESTRO_RE2_ARCHIVE},PkgConfig::RE2>")
target_include_directories(kestro_re2 SYSTEM INTERFACE ${RE2_INCLUDE_DIRS})
add_library(kestro_nghttp2 INTERFACE)
target_link_libraries(kestro_nghttp2 INTERFACE
  "$<IF:$<BOOL:$<TARGET_PROPERTY:KESTRO_STATIC_THIRD_PARTY>>,${KESTRO_NGHTTP2_ARCHIVE},PkgConfig::NGHTTP2>")
target_include_directories(kestro_nghttp2 SYSTEM INTERFACE ${NGHTTP2_INCLUDE_DIRS})
add_library(kestro_cares INTERFACE)
target_link_libraries(kestro_cares INTERFACE
  "$<IF:$<BOOL:$<TARGET_PROPERTY:KESTRO_STATIC_THIRD_PARTY>>,${KESTRO_CARES_ARCHIVE},PkgConfig::CARES>")
target_include_directories(kestro_cares SYSTEM INTERFACE ${CARES_INCLUDE_DIRS})
if(KESTRO_BENCHMARKS)
  find_package(benchmark REQUIRED CONFIG)
endif()

# fmt's compiled parts, in our binaries (cmake/fmt_impl.cpp); its headers are Debian's.
add_library(kestro_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt_impl.cpp)
target_include_directories(kestro_fmt SYSTEM PUBLIC
  $<TARGET_PROPERTY:fmt::fmt-header-only,INTERFACE_INCLUDE_DIRECTORIES>)

# Asio and Beast are compiled once, in kestro_asio, instead of in every file that includes them.
add_library(kestro_asio STATIC ${PROJECT_SOURCE_DIR}/cmake/asio_impl.cpp)
target_compile_definitions(kestro_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(kestro_asio PUBLIC Boost::headers Boost::system OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads)
find_package(Protobuf REQUIRED)
find_package(gRPC REQUIRED CONFIG)
find_package(prometheus-cpp REQUIRED CONFIG)
