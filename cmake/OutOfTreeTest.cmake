# The project configured and built in a folder outside its source tree (a
# common layout: cmake -S SRC -B DIR), whose shipped binaries must name no
# path of either folder. Builds the crash reporter and its handler program
# (the smaller library; every object gets the same path maps), checks them
# with scripts/check_build_paths.py and removes the folder.
#
# -D variables: SOURCE_DIR, BUILD_DIR (the build running the test, whose
# compilers and build type are used), C_COMPILER, CXX_COMPILER,
# C_LAUNCHER, CXX_LAUNCHER, BUILD_TYPE, PYTHON.
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(tmp "$ENV{TMPDIR}")
else()
  set(tmp /tmp)
endif()
# One folder per build running the test, the same each time: a compiler
# cache finds the objects of the last run.
string(MD5 tag "${BUILD_DIR}")
string(SUBSTRING "${tag}" 0 12 tag)
set(out ${tmp}/mv-out-of-tree-${tag})
file(REAL_PATH ${SOURCE_DIR} source)
file(REAL_PATH ${tmp} real_tmp)
string(FIND "${real_tmp}/" "${source}/" at)
if(at EQUAL 0)
  message(FATAL_ERROR "the temporary folder ${tmp} lies in the source tree")
endif()
file(REMOVE_RECURSE ${out})

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${out} -G Ninja
                        -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_C_COMPILER=${C_COMPILER}
                        -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_C_COMPILER_LAUNCHER=${C_LAUNCHER}"
                        "-DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_LAUNCHER}" -DMV_BUILD_TESTS=OFF
                        -DMV_BUILD_BENCHMARKS=OFF
                RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(rc)
  file(REMOVE_RECURSE ${out})
  message(FATAL_ERROR "configure in ${out} failed: ${rc}\n${log}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${out} --target sentrel sentrel_handler_copy
                RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(rc)
  file(REMOVE_RECURSE ${out})
  message(FATAL_ERROR "build in ${out} failed: ${rc}\n${log}")
endif()
execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/scripts/check_build_paths.py ${SOURCE_DIR} ${out}
                        ${out}/libsentrel.so ${out}/crashkit_handler
                RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
file(REMOVE_RECURSE ${out})
message("${log}")
if(rc)
  message(FATAL_ERROR "a binary of the build in ${out} names a build path")
endif()
