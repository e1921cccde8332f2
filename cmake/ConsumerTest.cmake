# The build as a host uses it. Installs the build into a scratch prefix and
# moves that prefix (nothing installed may depend on where it was put);
# then builds the C host in testing/consumer against the moved prefix once
# through find_package(morvane-telemetry) and once through pkg-config, and
# against the build tree's own package files, and runs each build. Their
# output must name no path of the build; they call the exports in the
# libraries' version nodes; the package refuses a request for an earlier
# minor version of a 0.x release. The installed libraries declare what they
# load at run time (.note.dlopen notes, Requires.private). A second install
# with --strip must leave no symbol table or debug information in the
# shipped binaries, and put that beside them in files named by build id.
#
# -D variables: BUILD_DIR, REPO_DIR, SOURCE_DIR (the consumer project),
# WORK_DIR, C_COMPILER, SANITIZE_FLAGS, SANITIZE_LINK_FLAGS, LIBDIR (the
# install's library folder, relative), BINDIR, DOCDIR, READELF, PKG_CONFIG,
# VERSION (the project's).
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

string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" version_prefix "${VERSION}")
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
consume_package(find-package -DCMAKE_PREFIX_PATH=${prefix} -DCONSUMER_VERSION=${major}.${minor})
run_consumer(find-package ${WORK_DIR}/find-package/consumer TRUE)

# The host's calls name the version nodes of the two libraries.
execute_process(COMMAND ${READELF} --dyn-syms --wide ${WORK_DIR}/find-package/consumer
                RESULT_VARIABLE rc OUTPUT_VARIABLE symbols)
foreach(call shutdown_recorder@DRAVOLK_${major}.${minor}
             register_crash_handler_with_version@SENTREL_${major}.${minor})
  string(FIND "${symbols}" " ${call}" at)
  if(rc OR at EQUAL -1)
    message(FATAL_ERROR "the consumer does not call ${call}:\n${symbols}")
  endif()
endforeach()

# Before 1.0 every minor version may change what the last offered: 0.1
# does not claim to meet a request for 0.0.
if(major EQUAL 0 AND minor GREATER 0)
  math(EXPR earlier "${minor} - 1")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/earlier -G Ninja
                          -DCMAKE_PREFIX_PATH=${prefix} -DCONSUMER_VERSION=0.${earlier}
                          -DCMAKE_C_COMPILER=${C_COMPILER}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc OR NOT out MATCHES "version: ${VERSION}")
    message(FATAL_ERROR "a request for 0.${earlier} was met by ${VERSION} (${rc}):\n${out}")
  endif()
endif()

# Each library names what it loads with dlopen(3) in ELF notes, kept by
# --strip (checked below for both installs).
set(dlopen_sonames_libdravolk.so libcurl.so.4 libssl.so.3 libcrypto.so.3 "libicuuc\\.so\\.[0-9]+"
    libdw.so.1)
set(dlopen_sonames_libsentrel.so libdw.so.1)
function(check_dlopen_notes file)
  get_filename_component(name ${file} NAME)
  # (readelf 2.40 exits 1 on FDO notes of a type it does not know.)
  execute_process(COMMAND ${READELF} -n --wide ${file} OUTPUT_VARIABLE notes)
  execute_process(COMMAND ${READELF} -p .note.dlopen ${file} OUTPUT_VARIABLE text)
  string(REGEX MATCHALL "FDO +0x[0-9a-f]+[ \t]+[^(\n]*\\(0x407c0c0a\\)" found "${notes}")
  list(LENGTH found count)
  list(LENGTH dlopen_sonames_${name} wanted)
  if(NOT count EQUAL wanted)
    message(FATAL_ERROR "${file}: ${count} FDO dlopen notes, not ${wanted}:\n${notes}")
  endif()
  foreach(soname IN LISTS dlopen_sonames_${name})
    if(NOT text MATCHES "\"soname\":\\[\"${soname}\"\\]")
      message(FATAL_ERROR "${file}: no dlopen note names ${soname}:\n${text}")
    endif()
  endforeach()
endfunction()

# pkg-config --static adds the libraries loaded at run time.
execute_process(COMMAND ${PKG_CONFIG} --variable=pc_path pkg-config
                OUTPUT_VARIABLE system_pc_path OUTPUT_STRIP_TRAILING_WHITESPACE)

# Through pkg-config alone, as a Makefile would: only the moved prefix's
# files are searched.
# (The system's folders come after it, for the modules of Requires.private.)
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig:${system_pc_path})
foreach(query "--cflags;--libs;dravolk;sentrel" "--modversion;dravolk" "--variable=libdir;sentrel"
              "--static;--libs;dravolk" "--static;--libs;sentrel")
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
list(GET answers 3 pc_static_dravolk)
list(GET answers 4 pc_static_sentrel)
if(NOT pc_static_dravolk MATCHES "-lcurl" OR NOT pc_static_dravolk MATCHES "-licuuc"
   OR NOT pc_static_dravolk MATCHES "-lssl" OR NOT pc_static_sentrel MATCHES "-ldw")
  message(FATAL_ERROR "pkg-config --static leaves out the libraries loaded at run time: "
          "dravolk: ${pc_static_dravolk}; sentrel: ${pc_static_sentrel}")
endif()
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
foreach(file ${LIBDIR}/libdravolk.so ${LIBDIR}/libsentrel.so ${LIBDIR}/crashkit_handler
             ${BINDIR}/crashview)
  foreach(root ${prefix} ${stripped})
    if(NOT EXISTS ${root}/${file})
      message(FATAL_ERROR "${root}/${file} was not installed")
    endif()
    execute_process(COMMAND ${READELF} --section-headers --wide ${root}/${file}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE sections)
    if(rc)
      message(FATAL_ERROR "readelf of ${root}/${file} failed: ${rc}")
    endif()
    execute_process(COMMAND ${READELF} --notes --wide ${root}/${file} OUTPUT_VARIABLE notes)
    string(REGEX MATCHALL "\\.(symtab|debug_[a-z_]+)" found "${sections}")
    if(root STREQUAL stripped AND found)
      message(FATAL_ERROR "install --strip left ${found} in ${file}")
    elseif(root STREQUAL prefix AND NOT found)
      message(FATAL_ERROR "the plain install of ${file} has no symbol table to strip")
    endif()
    if(file MATCHES "\\.so$")
      check_dlopen_notes(${root}/${file})
    endif()
    # The stripped install's debug information, in the file its build id names.
    if(root STREQUAL stripped)
      if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
        message(FATAL_ERROR "${file} has no build id:\n${notes}")
      endif()
      set(debug_file ${stripped}/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
      execute_process(COMMAND ${READELF} --section-headers --wide ${debug_file}
                      RESULT_VARIABLE rc OUTPUT_VARIABLE debug_sections ERROR_VARIABLE debug_sections)
      if(rc OR NOT debug_sections MATCHES "\\.debug_info" OR NOT debug_sections MATCHES "\\.symtab")
        message(FATAL_ERROR "no debug file ${debug_file} for ${file}:\n${debug_sections}")
      endif()
    endif()
  endforeach()
endforeach()

# The report reader runs from the moved prefix, and the pages the headers
# cite are installed.
execute_process(COMMAND ${prefix}/${BINDIR}/crashview --version RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc OR NOT out STREQUAL "crashview ${VERSION}\n")
  message(FATAL_ERROR "the installed crashview --version: ${rc}: ${out}")
endif()
foreach(page crash_reports.md settings.md)
  if(NOT EXISTS ${prefix}/${DOCDIR}/${page})
    message(FATAL_ERROR "${DOCDIR}/${page} was not installed")
  endif()
endforeach()

# Reports of a host of the stripped install still name functions and lines
# of libsentrel.so: its handler finds the debug files by build id (clang
# names the files of its line tables below "./").
set(data ${data_root}/stripped)
file(MAKE_DIRECTORY ${data})
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${stripped}/${LIBDIR}
                        XDG_DATA_HOME=${data} XDG_RUNTIME_DIR=${data} DRAVOLK_REGISTRY_ROOT=${data}
                        SENTREL_CRASH_UPLOAD_URL=https://127.0.0.1:9/cr/report
                        ${WORK_DIR}/find-package/consumer
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB_RECURSE reports ${data}/*.dmp)
set(text "")
if(reports)
  execute_process(COMMAND ${stripped}/${BINDIR}/crashview ${reports} OUTPUT_VARIABLE text
                  ERROR_VARIABLE text)
endif()
file(REMOVE_RECURSE ${data_root})
if(rc OR NOT text MATCHES "DumpWithoutCrashHere[^\n]*stripped/${LIBDIR}/libsentrel[^\n]* at (\\./)?crash_report/")
  message(FATAL_ERROR "the stripped install's report has no names or lines of libsentrel.so "
          "(${rc}):\n${out}\n${text}")
endif()
