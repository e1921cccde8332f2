# The build as a host uses it. Installs the build into a scratch prefix and
# moves that prefix (nothing installed may depend on where it was put);
# then builds the C host in testing/consumer against the moved prefix once
# through find_package(morvane-telemetry) and once through pkg-config, and
# against the build tree's own package files, and runs each build. Their
# output must name no path of the build. A second install with --strip
# must leave no symbol table or debug information in the shipped binaries.
#
# -D variables: BUILD_DIR, REPO_DIR, SOURCE_DIR (the consumer project),
# WORK_DIR, C_COMPILER, SANITIZE_FLAGS, SANITIZE_LINK_FLAGS, LIBDIR (the
# install's library folder, relative), READELF, PKG_CONFIG.
file(REMOVE_RECURSE ${WORK_DIR})
set(staging ${WORK_DIR}/staging)
set(prefix ${WORK_DIR}/moved)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staging}
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
file(RENAME ${staging} ${prefix})
separate_arguments(sanitize_flags UNIX_COMMAND "${SANITIZE_FLAGS}")
separate_arguments(sanitize_link_flags UNIX_COMMAND "${SANITIZE_LINK_FLAGS}")

# A private data, runtime and registry folder for each run, outside the
# build and source trees so that a build path in the output stands out.
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(tmp "$ENV{TMPDIR}")
else()
  set(tmp /tmp)
endif()
string(RANDOM LENGTH 10 tag)
set(data_root ${tmp}/mv-consumer-${tag})

# Runs the consumer program of build `name`; fails on a failed check, or
# when `check_paths` is set and its output names a build path.
function(run_consumer name program check_paths)
  set(data ${data_root}/${name})
  file(MAKE_DIRECTORY ${data})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env XDG_DATA_HOME=${data} XDG_RUNTIME_DIR=${data}
                          DRAVOLK_REGISTRY_ROOT=${data}
                          SENTREL_CRASH_UPLOAD_URL=https://127.0.0.1:9/cr/report ${program}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE_RECURSE ${data_root})
  if(rc)
    message(FATAL_ERROR "consumer (${name}) failed: ${rc}\n--- stdout:\n${out}\n--- stderr:\n${err}")
  endif()
  if(check_paths)
    # dump_status's ERROR line names where its error was made, from the
    # repository root.
    if(NOT err MATCHES "dump_status: failed [^\n]*\n=== Source Location Trace: ===[ ]?\n([^\n]*)\n")
      message(FATAL_ERROR "consumer (${name}): no dump_status line with a source location:\n${err}")
    endif()
    set(location "${CMAKE_MATCH_1}")
    if(NOT location MATCHES "^crash_report/[a-z_]+\\.cc:[0-9]+$")
      message(FATAL_ERROR "consumer (${name}): dump_status's error names ${location}")
    endif()
    foreach(path ${REPO_DIR} ${BUILD_DIR})
      string(FIND "${out}${err}" "${path}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "consumer (${name}) printed the build path ${path}:\n${out}${err}")
      endif()
    endforeach()
  endif()
endfunction()

# Through a CMake package: configure, build and run testing/consumer.
function(consume_package name)
  set(build ${WORK_DIR}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G Ninja ${ARGN}
                          -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}"
                          "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_LINK_FLAGS}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc)
    message(FATAL_ERROR "configure of the consumer (${name}) failed: ${rc}\n${out}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc)
    message(FATAL_ERROR "build of the consumer (${name}) failed: ${rc}\n${out}")
  endif()
endfunction()

consume_package(find-package -DCMAKE_PREFIX_PATH=${prefix})
run_consumer(find-package ${WORK_DIR}/find-package/consumer TRUE)

# Through pkg-config alone, as a Makefile would: only the moved prefix's
# files are searched.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
foreach(query "--cflags;--libs;dravolk;sentrel" "--modversion;dravolk" "--variable=libdir;sentrel")
  execute_process(COMMAND ${PKG_CONFIG} ${query} RESULT_VARIABLE rc OUTPUT_VARIABLE answer
                  ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc)
    message(FATAL_ERROR "pkg-config ${query} failed: ${rc}\n${err}")
  endif()
  list(APPEND answers "${answer}")
endforeach()
list(GET answers 0 pc_flags)
list(GET answers 1 pc_version)
list(GET answers 2 pc_libdir)
file(REAL_PATH ${pc_libdir} pc_libdir)
file(REAL_PATH ${prefix}/${LIBDIR} want_libdir)
if(NOT pc_libdir STREQUAL want_libdir)
  message(FATAL_ERROR "pkg-config names the library folder ${pc_libdir}, not ${want_libdir}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
file(MAKE_DIRECTORY ${WORK_DIR}/pkg-config)
execute_process(COMMAND ${C_COMPILER} ${sanitize_flags} "-DEXPECTED_VERSION=\"${pc_version}\""
                        ${SOURCE_DIR}/main.c -o ${WORK_DIR}/pkg-config/consumer ${pc_flags}
                        -Wl,-rpath,${pc_libdir} ${sanitize_link_flags}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "build of the consumer through pkg-config (${pc_flags}) failed: ${rc}\n${out}")
endif()
run_consumer(pkg-config ${WORK_DIR}/pkg-config/consumer TRUE)

# The build tree as a package.
consume_package(build-tree -Dmorvane-telemetry_DIR=${BUILD_DIR})
run_consumer(build-tree ${WORK_DIR}/build-tree/consumer FALSE)

# --strip strips the libraries and the handler program; the plain install
# keeps their symbols (so the check below can fail).
set(stripped ${WORK_DIR}/stripped)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stripped} --strip
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "install --strip failed: ${rc}")
endif()
foreach(file libdravolk.so libsentrel.so crashkit_handler)
  foreach(root ${prefix} ${stripped})
    if(NOT EXISTS ${root}/${LIBDIR}/${file})
      message(FATAL_ERROR "${root}/${LIBDIR}/${file} was not installed")
    endif()
    execute_process(COMMAND ${READELF} --section-headers --wide ${root}/${LIBDIR}/${file}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE sections)
    if(rc)
      message(FATAL_ERROR "readelf of ${root}/${LIBDIR}/${file} failed: ${rc}")
    endif()
    string(REGEX MATCHALL "\\.(symtab|debug_[a-z_]+)" found "${sections}")
    if(root STREQUAL stripped AND found)
      message(FATAL_ERROR "install --strip left ${found} in ${file}")
    elseif(root STREQUAL prefix AND NOT found)
      message(FATAL_ERROR "the plain install of ${file} has no symbol table to strip")
    endif()
  endforeach()
endforeach()
