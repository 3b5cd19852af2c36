# Asio's headers with our patches applied (see README.md here), made at configure time: each
# <name>.patch here is applied to a copy of the system's boost/asio/detail/<name> in the build
# tree, and that folder is put before the system's headers for every target, so that the product,
# the tests, the fuzz targets and the benchmarks all compile against one set of headers (a second
# epoll reactor or thread_info_base layout in one program would be an ODR violation). A Boost
# other than the one the patches were made for, or a patch that does not apply, stops the
# configuration.
option(KESTRO_ASIO_PATCHES
  "Compile against Asio's headers with the patches in third_party/asio_patches (OFF: stock)" ON)

# The patched headers, by their paths under boost/asio/detail/.
set(KESTRO_ASIO_PATCHED_HEADERS
  epoll_reactor.hpp
  impl/epoll_reactor.ipp
  reactive_socket_connect_op.hpp
  reactive_socket_recv_op.hpp
  thread_info_base.hpp)

if(NOT KESTRO_ASIO_PATCHES)
  return()
endif()

set(_asio_patches_dir ${CMAKE_CURRENT_LIST_DIR})
if(NOT Boost_VERSION VERSION_EQUAL 1.81.0)
  message(FATAL_ERROR "The Asio patches in ${_asio_patches_dir} are made for Boost 1.81.0, "
    "not ${Boost_VERSION}: port them (see README.md there), or configure with "
    "-DKESTRO_ASIO_PATCHES=OFF")
endif()
find_path(KESTRO_BOOST_INCLUDE_DIR boost/asio/detail/epoll_reactor.hpp
  HINTS ${Boost_INCLUDE_DIRS} NO_CACHE REQUIRED)
find_program(KESTRO_PATCH patch REQUIRED)

# Patched in a staging folder first; a header whose result did not change keeps its time stamp,
# so that configuring again rebuilds nothing.
set(_asio_stage ${CMAKE_BINARY_DIR}/asio_patches.stage)
set(KESTRO_ASIO_PATCHED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/asio_patches)
file(REMOVE_RECURSE ${_asio_stage})
foreach(header IN LISTS KESTRO_ASIO_PATCHED_HEADERS)
  set(stock ${KESTRO_BOOST_INCLUDE_DIR}/boost/asio/detail/${header})
  get_filename_component(name ${header} NAME)
  set(patch_file ${_asio_patches_dir}/${name}.patch)
  get_filename_component(folder ${_asio_stage}/boost/asio/detail/${header} DIRECTORY)
  file(COPY ${stock} DESTINATION ${folder})
  execute_process(
    COMMAND ${KESTRO_PATCH} --batch --forward --fuzz=0 --no-backup-if-mismatch --reject-file=- -p1
            -d ${_asio_stage} -i ${patch_file}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${patch_file} does not apply to ${stock}:\n${output}"
      "Port it to this Boost (see ${_asio_patches_dir}/README.md).")
  endif()
  get_filename_component(folder ${KESTRO_ASIO_PATCHED_INCLUDE_DIR}/boost/asio/detail/${header}
    DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  file(COPY_FILE ${_asio_stage}/boost/asio/detail/${header}
    ${KESTRO_ASIO_PATCHED_INCLUDE_DIR}/boost/asio/detail/${header} ONLY_IF_DIFFERENT)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${stock} ${patch_file})
endforeach()
file(REMOVE_RECURSE ${_asio_stage})
# A header whose patch is gone must not go on shadowing the stock one.
file(GLOB_RECURSE _asio_made RELATIVE ${KESTRO_ASIO_PATCHED_INCLUDE_DIR}/boost/asio/detail
  ${KESTRO_ASIO_PATCHED_INCLUDE_DIR}/boost/asio/detail/*)
foreach(header IN LISTS _asio_made)
  if(NOT header IN_LIST KESTRO_ASIO_PATCHED_HEADERS)
    file(REMOVE ${KESTRO_ASIO_PATCHED_INCLUDE_DIR}/boost/asio/detail/${header})
  endif()
endforeach()

include_directories(BEFORE SYSTEM ${KESTRO_ASIO_PATCHED_INCLUDE_DIR})
# An object file records the path of each header it included: one built before a header joined
# the patched set names the stock one, which did not change, and would not be rebuilt. Naming the
# set on every command line rebuilds everything when it changes.
string(MD5 _asio_patch_set "${KESTRO_ASIO_PATCHED_HEADERS}")
add_compile_definitions(KESTRO_ASIO_PATCH_SET=${_asio_patch_set})
# Asio's compiled part checks that it sees the patched headers.
target_compile_definitions(kestro_asio PRIVATE KESTRO_ASIO_PATCHES)
