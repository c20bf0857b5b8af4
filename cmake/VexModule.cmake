# vex_module(<target> DIRS <dir>... [DEPS <target>...] [SOURCES <file>...])
#
# One module, one static library. DIRS are folders below vexdplus/; their
# .cpp/.cu/.cc files (not recursive) build the library, except the entry-point
# files (*_entry.cpp), which only the shared library compiles. Sources include
# headers by their path from vexdplus/ ("inc/vexentry.h", "vexsvm/rssolver.h").
# A module sees only its own headers and those of the modules it links: its
# include root under build/include/<target> holds links to its own headers,
# so including a header of a module it does not depend on fails to compile.
set(VEX_LIBRARY_ROOT ${CMAKE_SOURCE_DIR}/vexdplus)
set_property(GLOBAL PROPERTY VEX_ENTRY_SOURCES "")
set_property(GLOBAL PROPERTY VEX_MODULES "")

function(vex_module target)
  cmake_parse_arguments(M "" "" "DIRS;DEPS;SOURCES" ${ARGN})
  set(incroot ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${incroot})
  set(sources ${M_SOURCES})
  set(entries)
  foreach(dir ${M_DIRS})
    file(GLOB found CONFIGURE_DEPENDS
      ${VEX_LIBRARY_ROOT}/${dir}/*.cpp ${VEX_LIBRARY_ROOT}/${dir}/*.cu ${VEX_LIBRARY_ROOT}/${dir}/*.cc)
    foreach(src ${found})
      if(src MATCHES "_entry\\.cpp$")
        list(APPEND entries ${src})
      else()
        list(APPEND sources ${src})
      endif()
    endforeach()
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${VEX_LIBRARY_ROOT}
      ${VEX_LIBRARY_ROOT}/${dir}/*.h ${VEX_LIBRARY_ROOT}/${dir}/*.cuh)
    foreach(h ${headers})
      get_filename_component(hdir ${incroot}/${h} DIRECTORY)
      file(MAKE_DIRECTORY ${hdir})
      file(CREATE_LINK ${VEX_LIBRARY_ROOT}/${h} ${incroot}/${h} SYMBOLIC)
    endforeach()
  endforeach()
  file(MAKE_DIRECTORY ${incroot})
  if(sources)
    set(cu ${sources})
    list(FILTER cu INCLUDE REGEX "\\.cu$")
    if(cu)
      vex_cuda_sources(${cu})
    endif()
    add_library(${target} STATIC ${sources})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(${target} PUBLIC ${incroot})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    # Headers only (or not written yet): still a node of the dependency graph.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${incroot})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VEX_ENTRY_SOURCES ${entries})
  set_property(GLOBAL APPEND PROPERTY VEX_MODULES ${target})
endfunction()
