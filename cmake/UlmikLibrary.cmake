# ulmik_library(<name> SOURCES <files...> [PUBLIC <targets...>] [PRIVATE <targets...>]
#               [MAY_INCLUDE <folders...>])
#
# A static library of src/ whose headers are included as "<folder>/<file>.h".
# Its sources and the headers beside them may include only from their own
# folders and the MAY_INCLUDE folders (the layers below); the build checks
# this before compiling the library and stops on an include that points up.
function(ulmik_library name)
  cmake_parse_arguments(LIB "" "" "SOURCES;PUBLIC;PRIVATE;MAY_INCLUDE" ${ARGN})
  add_library(${name} STATIC ${LIB_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${LIB_PUBLIC} PRIVATE ${LIB_PRIVATE})

  set(own_folders "")
  set(checked_files "")
  foreach(source IN LISTS LIB_SOURCES)
    get_filename_component(absolute "${source}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src "${absolute}")
    get_filename_component(folder "${relative}" DIRECTORY)
    list(APPEND own_folders "${folder}")
    list(APPEND checked_files "${absolute}")
  endforeach()
  list(REMOVE_DUPLICATES own_folders)
  foreach(folder IN LISTS own_folders)
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.h)
    list(APPEND checked_files ${headers})
  endforeach()

  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.includes.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DFILES=${checked_files}" "-DALLOWED=${own_folders};${LIB_MAY_INCLUDE}"
            -DLIBRARY=${name} -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${checked_files} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking that ${name} includes no layer above it"
    VERBATIM)
  add_custom_target(${name}_layering DEPENDS ${stamp})
  add_dependencies(${name} ${name}_layering)
endfunction()
