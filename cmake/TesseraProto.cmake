# tessera_proto_library(NAME PROTOS a.proto ... [DEPS lib ...])
#
# Compiles schema files (named by their path under protos/) with the
# project's schema compiler into NAME.pb.h / NAME.pb.cc sources under
# ${PROJECT_BINARY_DIR}/protos, included as "protos/<path>.pb.h". The
# compiler reruns only when a schema file or the compiler itself changes.
#
# The generated classes are built into an mv_library with load-time registration
# (TESSERA_BUILD_GENERATED, on by default); with it off only the sources and
# serialized descriptions are generated.

option(TESSERA_BUILD_GENERATED "Build the generated message classes" ON)

# Runtime libraries every generated library links.
set(TESSERA_PROTO_RUNTIME_DEPS tessera_generated_message_reflection tessera_generated_file_registry
    tessera_message tessera_tcparser tessera_extension_set tessera_unknown_field_set
    tessera_wire_format_lite tessera_message_lite tessera_parse_context tessera_fields
    tessera_arena tessera_io keel_log)

# Every generated schema library but the test schemas, for the tests and
# benchmarks that need all compiled-in schema files registered (see
# tessera_link_all_schemas below).
if(TESSERA_BUILD_GENERATED)
  add_library(tessera_all_schemas INTERFACE)
endif()

# Globbed at configure time only (no CONFIGURE_DEPENDS, whose check would
# run in every build): a new schema file comes with a CMakeLists.txt line,
# which configures again; a new compiler file needs a configure of its own.
file(GLOB_RECURSE TESSERA_COMPILER_SOURCES ${PROJECT_SOURCE_DIR}/tools/tessera_compiler/*.py)
list(FILTER TESSERA_COMPILER_SOURCES EXCLUDE REGEX "/tests/")

function(tessera_proto_library name)
  cmake_parse_arguments(A "" "" "PROTOS;DEPS" ${ARGN})
  set(root ${PROJECT_SOURCE_DIR}/protos)
  set(out ${PROJECT_BINARY_DIR}/protos)
  # Imports may come from any schema file of the tree.
  file(GLOB_RECURSE all_protos ${root}/*.proto)
  set(sources "")
  set(descriptions "")
  foreach(proto IN LISTS A_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    list(APPEND sources ${out}/${base}.pb.h ${out}/${base}.pb.cc)
    list(APPEND descriptions ${out}/${base}.pb.bin)
  endforeach()
  add_custom_command(
    OUTPUT ${sources} ${descriptions}
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}/tools
            PYTHONDONTWRITEBYTECODE=1
            ${Python3_EXECUTABLE} -m tessera_compiler -I ${root}
            --cpp_out ${out} --descriptor_out ${out} ${A_PROTOS}
    DEPENDS ${all_protos} ${TESSERA_COMPILER_SOURCES}
    WORKING_DIRECTORY ${root}
    COMMENT "Compiling schema files of ${name}"
    VERBATIM)
  add_custom_target(${name}_generate ALL DEPENDS ${sources} ${descriptions})
  if(TESSERA_BUILD_GENERATED)
    mv_library(${name} LOAD_TIME_REGISTRATION SRCS ${sources}
      DEPS ${A_DEPS} ${TESSERA_PROTO_RUNTIME_DEPS})
    add_dependencies(${name} ${name}_generate)
    # Test schemas (under protos/testing/) are not compiled-in files.
    set(test_only TRUE)
    foreach(proto IN LISTS A_PROTOS)
      if(NOT proto MATCHES "^testing/")
        set(test_only FALSE)
      endif()
    endforeach()
    if(NOT test_only)
      set_property(TARGET tessera_all_schemas APPEND PROPERTY MV_SCHEMA_ARCHIVES
                   $<TARGET_FILE:${name}>)
      target_link_libraries(tessera_all_schemas INTERFACE ${name})
    endif()
  endif()
endfunction()

# tessera_link_all_schemas(TARGET): links every generated schema library
# whole into TARGET, so that all compiled-in schema files register at load,
# as they do in dravolk (the list is complete at generate time).
function(tessera_link_all_schemas target)
  target_link_libraries(${target} PRIVATE
    -Wl,--whole-archive "$<GENEX_EVAL:$<TARGET_PROPERTY:tessera_all_schemas,MV_SCHEMA_ARCHIVES>>"
    -Wl,--no-whole-archive tessera_all_schemas)
endfunction()
