# The private jemalloc (scripts/build-jemalloc) and the link recipe of objects that
# route all of their C++ storage through the allocator hook.

set(DRUVO_JEMALLOC_PREFIX "${PROJECT_SOURCE_DIR}/.deps/jemalloc" CACHE PATH
  "Install prefix of the private jemalloc built by scripts/build-jemalloc")
set(_jemalloc_lib "${DRUVO_JEMALLOC_PREFIX}/lib/libjemalloc_pic.a")
set(_jemalloc_header "${DRUVO_JEMALLOC_PREFIX}/include/jemalloc/jemalloc.h")
if(NOT EXISTS "${_jemalloc_lib}" OR NOT EXISTS "${_jemalloc_header}")
  message(FATAL_ERROR "jemalloc not found under DRUVO_JEMALLOC_PREFIX=${DRUVO_JEMALLOC_PREFIX}; "
    "run scripts/build-jemalloc (JEMALLOC_PREFIX=... selects where it installs)")
endif()
file(STRINGS "${_jemalloc_header}" _jemalloc_version REGEX "^#define JEMALLOC_VERSION \"5\\.3\\.0-")
if(NOT _jemalloc_version)
  message(FATAL_ERROR "${_jemalloc_header} is not jemalloc 5.3.0")
endif()
add_library(druvo_jemalloc STATIC IMPORTED GLOBAL)
set_target_properties(druvo_jemalloc PROPERTIES
  IMPORTED_LOCATION "${_jemalloc_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${DRUVO_JEMALLOC_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")

# druvo_link_module_allocator(target)
# For a shared object loaded into someone else's process (the extension module): links
# the module-local operator new/delete (src/base/module_alloc) and a private static C++
# runtime, so that every C++ allocation of the object goes through the hook while the
# rest of the process keeps its own allocators. The target must also hide everything
# but its entry points (version script and -Wl,--exclude-libs,ALL).
function(druvo_link_module_allocator target)
  target_link_libraries(${target} PRIVATE druvo_module_alloc)
  target_link_options(${target} PRIVATE -static-libstdc++)
endfunction()
