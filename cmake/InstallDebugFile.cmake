# Part of the install script: with --strip, the debug information of
# mv_binary (a file of the build) goes to
# PREFIX/lib/debug/.build-id/xx/yyyy.debug, named by the binary's build id.
# Set before: mv_binary, mv_readelf, mv_objcopy.
if(NOT CMAKE_INSTALL_DO_STRIP)
  return()
endif()
get_filename_component(mv_name "${mv_binary}" NAME)
# (Not readelf's exit status: binutils 2.40 fails on the FDO notes of
# types it does not know, such as the .note.dlopen ones.)
execute_process(COMMAND "${mv_readelf}" -n "${mv_binary}" OUTPUT_VARIABLE mv_notes ERROR_QUIET)
if(NOT mv_notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${mv_name} has no build id, so no debug file can be named for it")
endif()
set(mv_debug_file
    "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
get_filename_component(mv_debug_dir "${mv_debug_file}" DIRECTORY)
file(MAKE_DIRECTORY "${mv_debug_dir}")
message(STATUS "Installing: ${mv_debug_file} (debug information of ${mv_name})")
execute_process(COMMAND "${mv_objcopy}" --only-keep-debug --compress-debug-sections "${mv_binary}"
                        "${mv_debug_file}"
                RESULT_VARIABLE mv_rc)
if(mv_rc)
  message(FATAL_ERROR "objcopy --only-keep-debug of ${mv_name} failed: ${mv_rc}")
endif()
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${mv_debug_file}")
