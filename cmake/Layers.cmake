# One static library per folder of src/, named ambrel_NAME, that links only the layers it
# names. A file that includes a header of a folder outside them fails the configure step and
# the build (CheckLayer.cmake runs at both, and again whenever a file of the folder changes).
set(AMBREL_LAYER_CHECK ${CMAKE_CURRENT_LIST_DIR}/CheckLayer.cmake)

# ambrel_layer(NAME FOLDER [LAYERS name...] [LIBRARIES target...])
function(ambrel_layer name folder)
  cmake_parse_arguments(PARSE_ARGV 2 LAYER "" "" "LAYERS;LIBRARIES")
  set(dir ${PROJECT_SOURCE_DIR}/src/${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  set(target ambrel_${name})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${AMBREL_WARNINGS})
  target_link_libraries(${target} PUBLIC ${LAYER_LIBRARIES})

  set(allowed ${folder})
  foreach(layer ${LAYER_LAYERS})
    if(NOT TARGET ambrel_${layer})
      message(FATAL_ERROR "layer ${name}: the layer ${layer} must be declared before it")
    endif()
    target_link_libraries(${target} PUBLIC ambrel_${layer})
    get_property(below GLOBAL PROPERTY AMBREL_LAYER_FOLDERS_${layer})
    list(APPEND allowed ${below})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY AMBREL_LAYER_FOLDERS_${name} ${allowed})

  if(name STREQUAL "base")
    # Parsing the standard headers takes a large part of each file's compile time.
    target_precompile_headers(${target} PRIVATE <expected> <functional> <memory> <optional>
      <string> <string_view> <vector>)
  else()
    target_precompile_headers(${target} REUSE_FROM ambrel_base)
  endif()

  string(REPLACE ";" "|" allowedArgument "${allowed}")
  set(checkArguments -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src -DFOLDER=${folder}
    -DALLOWED=${allowedArgument})
  execute_process(COMMAND ${CMAKE_COMMAND} ${checkArguments} -P ${AMBREL_LAYER_CHECK}
    RESULT_VARIABLE checked)
  if(NOT checked EQUAL 0)
    message(FATAL_ERROR "layer ${name}: includes outside its layers (see above)")
  endif()
  # Make does not create the folders of a command's outputs.
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/layers)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/layers/${name}.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} ${checkArguments} -DSTAMP=${stamp} -P ${AMBREL_LAYER_CHECK}
    DEPENDS ${sources} ${headers} ${AMBREL_LAYER_CHECK}
    COMMENT "Checking the includes of src/${folder}" VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()
