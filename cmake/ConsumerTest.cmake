# Installs the build into a scratch prefix, then configures, builds and runs
# the small outside project in testing/consumer against it; then the same
# against the build tree's own package files.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()

function(consume name)
  set(build ${WORK_DIR}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G Ninja ${ARGN}
                          -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}"
                          "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_LINK_FLAGS}"
                  RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "configure of the consumer (${name}) failed: ${rc}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "build of the consumer (${name}) failed: ${rc}")
  endif()
  # A private data folder, so that nothing of the caller's is touched.
  file(MAKE_DIRECTORY ${build}/data)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env XDG_DATA_HOME=${build}/data
                          XDG_RUNTIME_DIR=${build}/data ${build}/consumer
                  RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "consumer (${name}) failed: ${rc}")
  endif()
endfunction()

consume(installed -DCMAKE_PREFIX_PATH=${prefix})
consume(build-tree -Dmorvane-telemetry_DIR=${BUILD_DIR})
