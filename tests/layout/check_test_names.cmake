# Test sources are named <what>_test.cpp: fails on a test_<what>.cpp under the given folder,
# naming each.
#
#   cmake -D TESTS=<tests folder> -P check_test_names.cmake
cmake_minimum_required(VERSION 3.25)

file(GLOB_RECURSE misnamed LIST_DIRECTORIES false RELATIVE ${TESTS} ${TESTS}/*.cpp)
list(FILTER misnamed INCLUDE REGEX "(^|/)test_[^/]*\\.cpp$")
if(misnamed)
  foreach(file IN LISTS misnamed)
    message(NOTICE "tests/${file}: a test source is named <what>_test.cpp")
  endforeach()
  message(FATAL_ERROR "check_test_names: rename the files above")
endif()
