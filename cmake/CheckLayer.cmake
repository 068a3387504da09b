# Fails when a file of one folder of src/ includes a header of a folder that its library does
# not link: the layers' direction (base <- platform <- model <- store <- features <- service)
# is the build's to keep, not review's. Run as a script:
#   cmake -DSOURCE_DIR=src -DFOLDER=store -DALLOWED="base|mysql|..." [-DSTAMP=file] -P CheckLayer.cmake
# ALLOWED holds the folders whose headers FOLDER may include, FOLDER itself among them.
cmake_minimum_required(VERSION 3.25)

get_filename_component(SOURCE_DIR ${SOURCE_DIR} ABSOLUTE)
string(REPLACE "|" ";" allowed "${ALLOWED}")
file(GLOB files ${SOURCE_DIR}/${FOLDER}/*.h ${SOURCE_DIR}/${FOLDER}/*.cpp)
set(faults "")
foreach(path ${files})
  file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    get_filename_component(folder "${header}" DIRECTORY)
    if(NOT folder IN_LIST allowed)
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${path})
      string(APPEND faults "\n  ${shown} includes \"${header}\"")
    endif()
  endforeach()
endforeach()
if(faults)
  string(REPLACE ";" ", " shownAllowed "${allowed}")
  message(FATAL_ERROR "src/${FOLDER} may include headers of ${shownAllowed} only:${faults}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
