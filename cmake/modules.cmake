# The modules of src/ and the rule that keeps their graph one-way.
#
# bootmgr_module(NAME [DEPENDENCY...] [SOURCES extra...]) makes the object library bootmgr_NAME
# from src/NAME/*.cpp (src/boot/main.cpp, the program's entry, stays out) and adds it to
# BOOTMGR_MODULE_TARGETS, which bootcore is made of. A module may include its own headers, the
# OS seam (src/os), the printable names (src/text) and the modules it names, with theirs in
# turn; a dependency must be a module made before it, so the graph has no cycle. The module compiles against an include folder in
# the build tree that holds links to just those folders of src/: an include of any other
# module (one above it) fails to compile. Each header is also compiled on its own in its
# module's folder (bootmgr_NAME_headers), so that a header included only from above is held
# to the same rule, and stands alone.
set(BOOTMGR_MODULE_TARGETS "")

function(bootmgr_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
  set(visible ${name})
  foreach(dependency IN LISTS arg_UNPARSED_ARGUMENTS)
    if(NOT TARGET bootmgr_${dependency})
      message(FATAL_ERROR "module ${name}: ${dependency} is not a module made before it")
    endif()
    get_property(below GLOBAL PROPERTY bootmgr_visible_${dependency})
    list(APPEND visible ${below})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY bootmgr_visible_${name} ${visible})

  set(root ${CMAKE_BINARY_DIR}/modules/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(folder IN LISTS visible ITEMS os text)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/src/boot/main.cpp)
  add_library(bootmgr_${name} OBJECT ${sources} ${arg_SOURCES})
  target_include_directories(bootmgr_${name} PRIVATE ${root})
  list(TRANSFORM arg_UNPARSED_ARGUMENTS PREPEND bootmgr_)
  target_link_libraries(bootmgr_${name} PUBLIC ${arg_UNPARSED_ARGUMENTS} PRIVATE bootmgr_warning_flags)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.h)
  set(header_checks "")
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH included ${CMAKE_SOURCE_DIR}/src ${header})
    string(MAKE_C_IDENTIFIER ${included} stem)
    set(check ${CMAKE_BINARY_DIR}/modules/headers/${stem}.cpp)
    file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${included}\"\n")
    list(APPEND header_checks ${check})
  endforeach()
  add_library(bootmgr_${name}_headers OBJECT ${header_checks})
  target_include_directories(bootmgr_${name}_headers PRIVATE ${root})
  target_link_libraries(bootmgr_${name}_headers PRIVATE bootmgr_warning_flags)

  set(BOOTMGR_MODULE_TARGETS ${BOOTMGR_MODULE_TARGETS} bootmgr_${name} PARENT_SCOPE)
endfunction()
