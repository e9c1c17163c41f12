# Compiles and runs the C and the C++ program of README.md with the README's
# own compile lines, as they stand there.  The lines name include/ and
# build/release/libkivf.a under $KIVF, the source tree's absolute path; here
# $KIVF is a scratch folder with links of those names to this tree's headers
# and this build's library, so that the lines run unchanged from any build
# folder.
#
#   cmake -DSOURCE_DIR=<tree> -DLIBRARY=<libkivf.a> -DWORK_DIR=<scratch> -P readme_lines.cmake

file(READ ${SOURCE_DIR}/README.md readme)

# The text of the first fenced block that opens with ```<language>.
function(fenced_block language result)
  string(FIND "${readme}" "\n```${language}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md has no ```${language} block")
  endif()
  string(LENGTH "\n```${language}\n" opening)
  math(EXPR start "${start} + ${opening}")
  string(SUBSTRING "${readme}" ${start} -1 rest)
  string(FIND "${rest}" "\n```" length)
  string(SUBSTRING "${rest}" 0 ${length} block)
  set(${result} "${block}\n" PARENT_SCOPE)
endfunction()

# The README line that begins with `compiler `, as an argument list.
function(compile_line compiler result)
  string(REGEX MATCH "\n *${compiler} [^\n]*" line "${readme}")
  if(NOT line)
    message(FATAL_ERROR "README.md has no line that starts with ${compiler}")
  endif()
  string(STRIP "${line}" line)
  separate_arguments(arguments UNIX_COMMAND "${line}")
  # What the shell would make of the README's KIVF=... line.
  list(TRANSFORM arguments REPLACE "\\$KIVF" "${WORK_DIR}")
  set(${result} "${arguments}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/build/release)
file(CREATE_LINK ${SOURCE_DIR}/include ${WORK_DIR}/include SYMBOLIC)
file(CREATE_LINK ${LIBRARY} ${WORK_DIR}/build/release/libkivf.a SYMBOLIC)

foreach(pair "c;gcc;prog.c" "cpp;g\\+\\+;prog.cpp")
  list(GET pair 0 language)
  list(GET pair 1 compiler)
  list(GET pair 2 source)
  fenced_block(${language} program)
  file(WRITE ${WORK_DIR}/${source} "${program}")
  compile_line("${compiler}" command)
  list(JOIN command " " shown)
  message(STATUS "${shown}")
  file(REMOVE ${WORK_DIR}/prog)
  execute_process(COMMAND ${command} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the README's line failed for ${source}: ${shown}")
  endif()
  execute_process(COMMAND ${WORK_DIR}/prog WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the README's ${source} exited with ${status}")
  endif()
endforeach()
