# One ctest test per case of a Python suite, so that `ctest -j` runs the
# cases at once.
#
#   quarvel_add_cases(<prefix> <script> <result-variable>
#                     [ARGS <argument>...]          how the script runs a case
#                     [LIST_ARGS <argument>...]     how it lists them
#                     [ENVIRONMENT <VAR=value>...]
#                     [TIMEOUT <seconds>])
#
# The script lists its cases (`<script> --list LIST_ARGS`) when the build is
# configured: one a line, the name, then what the case needs to itself if
# anything (the mount table, say), which becomes its RESOURCE_LOCK. Each
# case is registered as <prefix>.<name>, running `<script> ARGS --case
# <name>`; the names go to <result-variable>. A script changed (a case
# added, say) has the build configured again.
function(quarvel_add_cases prefix script result)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "TIMEOUT" "ARGS;LIST_ARGS;ENVIRONMENT")
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${script} --list ${arg_LIST_ARGS}
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${script} --list failed (${status}):\n${errors}")
  endif()
  # The script, and what it imports from beside it (the fault cases use the
  # end-to-end helpers).
  get_filename_component(folder ${script} DIRECTORY)
  file(GLOB sources ${folder}/*.py ${PROJECT_SOURCE_DIR}/tests/e2e/*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})

  set(names)
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    string(REPLACE " " ";" fields "${line}")
    list(POP_FRONT fields name)
    set(test ${prefix}.${name})
    add_test(NAME ${test}
      COMMAND ${Python3_EXECUTABLE} ${script} ${arg_ARGS} --case ${name})
    # 77: every case chosen was skipped (root or a tool missing, say).
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
    if(arg_TIMEOUT)
      set_tests_properties(${test} PROPERTIES TIMEOUT ${arg_TIMEOUT})
    endif()
    if(arg_ENVIRONMENT)
      set_property(TEST ${test} PROPERTY ENVIRONMENT ${arg_ENVIRONMENT})
    endif()
    if(fields)
      set_property(TEST ${test} PROPERTY RESOURCE_LOCK ${fields})
    endif()
    list(APPEND names ${test})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "${script} --list named no case")
  endif()
  set(${result} ${names} PARENT_SCOPE)
endfunction()
