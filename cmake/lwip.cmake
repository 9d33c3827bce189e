# lwIP 2.1.3, the user-space TCP/IP stack, built from Debian's source package
# (scripts/install-deps.sh fetches it) with the SDK's own options and system
# port (velmora_sdk/stack/lwip_port). Its source is unpacked into the build
# tree and never kept in the project.
#
#   velmora_lwip   static library: lwIP core, IPv4, the sequential and socket
#                  APIs, and the port. Links velmora_base.

set(VELMORA_LWIP_TARBALL /var/cache/velmora-deps/lwip/lwip_2.1.3+dfsg1.orig.tar.xz
    CACHE FILEPATH "lwIP source tarball from Debian's lwip source package")
if(NOT EXISTS ${VELMORA_LWIP_TARBALL})
  message(FATAL_ERROR
    "lwIP source not found at ${VELMORA_LWIP_TARBALL}: run scripts/install-deps.sh "
    "(as root) to fetch Debian's lwip source package.")
endif()

set(LWIP_DIR ${CMAKE_BINARY_DIR}/_deps/lwip-2.1.3)
if(NOT EXISTS ${LWIP_DIR}/src/Filelists.cmake)
  file(ARCHIVE_EXTRACT INPUT ${VELMORA_LWIP_TARBALL} DESTINATION ${CMAKE_BINARY_DIR}/_deps)
endif()
if(NOT EXISTS ${LWIP_DIR}/src/Filelists.cmake)
  message(FATAL_ERROR "${VELMORA_LWIP_TARBALL} did not unpack to ${LWIP_DIR}")
endif()
include(${LWIP_DIR}/src/Filelists.cmake)

set(VELMORA_LWIP_PORT ${CMAKE_CURRENT_LIST_DIR}/../velmora_sdk/stack/lwip_port)
set(velmora_lwip_upstream ${lwipcore_SRCS} ${lwipcore4_SRCS} ${lwipapi_SRCS})
add_library(velmora_lwip STATIC ${velmora_lwip_upstream} ${VELMORA_LWIP_PORT}/sys_arch.cpp)
target_include_directories(velmora_lwip SYSTEM PUBLIC ${VELMORA_LWIP_PORT} ${LWIP_DIR}/src/include)
target_link_libraries(velmora_lwip PUBLIC velmora_base)
# Not our code: its own warnings are not ours to fix, and never errors.
set_source_files_properties(${velmora_lwip_upstream} PROPERTIES COMPILE_OPTIONS "-w;-Wno-error")
