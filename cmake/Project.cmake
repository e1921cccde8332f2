# Build helpers shared by every folder.
#
# How the tree becomes two shared libraries
# -----------------------------------------
# Every folder declares static libraries with mv_library(), and tests,
# benchmarks and programs beside them. The top-level CMakeLists.txt adds the
# folders in one ordered list and then defines each shared library in one
# place, from its top libraries (those that hold its exports):
#
#   mv_shared_library(sentrel MAP include/sentrel/sentrel.map TOP crash_report)
#
# A shared library holds its top libraries whole and every static library
# they reach through DEPS, which the linker pulls in as usual (only the
# objects something calls). So the one step that puts a new static library
# into libdravolk.so is to name it in the DEPS of the library that calls it;
# a library that nothing calls yet but whose code must ship (it holds
# exports) is named in that shared library's TOP list instead.
#
# A library whose objects register themselves at load time (generated
# message files, flag catalogues: static objects nobody names) is declared
# with LOAD_TIME_REGISTRATION; the shared libraries link such libraries
# whole, and no others.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(MV_WARNINGS -Wall -Wextra ${MV_EXTRA_WARNINGS})
if(MV_WERROR)
  list(APPEND MV_WARNINGS -Werror)
endif()

# The crash handler's symbolizer (libdw of elfutils 0.188) finds the line
# of an address through .debug_aranges, which clang writes only when asked.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-gdwarf-aranges)
endif()

# MV_SANITIZE_FLAGS: what a program that loads the instrumented libraries
# must be built with too (the consumer test's).
set(MV_SANITIZE_FLAGS "")
if(MV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(MV_SANITIZE_FLAGS "-fsanitize=address,undefined")
elseif(MV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(MV_SANITIZE_FLAGS "-fsanitize=thread")
endif()

# A fuzzing build with clang instruments all of the project's code for the
# fuzzers' coverage, not only the fuzzers' own files: the libraries under
# test are where the paths are found.
if(MV_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
  string(APPEND MV_SANITIZE_FLAGS " -fsanitize=fuzzer-no-link")
endif()

# A C program that loads the libraries also needs the runtime's C++ parts.
set(MV_SANITIZE_LINK_FLAGS "${MV_SANITIZE_FLAGS}")
if(MV_SANITIZE_FLAGS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  string(APPEND MV_SANITIZE_LINK_FLAGS " -fsanitize-link-c++-runtime -lstdc++")
endif()

# Undefined symbols are link errors of the shared libraries, except where
# clang's instrumentation is on: its runtime (sanitizers, fuzzer coverage)
# is linked into the executables only, so the libraries leave it undefined.
set(MV_SHARED_NO_UNDEFINED -Wl,--no-undefined -Wl,-z,defs)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (MV_SANITIZE OR MV_BUILD_FUZZERS))
  set(MV_SHARED_NO_UNDEFINED "")
endif()

# Code size of the shared libraries: each function and object in a section
# of its own, so that the linker keeps only what the exports, the load-time
# registrations and what they call reach; relative relocations packed, which
# also makes loading cheaper. Uninstrumented ELF builds only: instrumented
# builds (sanitizers, fuzzer coverage) keep their sections whole.
set(MV_SHARED_SIZE_OPTIONS "")
if(NOT WIN32 AND NOT MV_SANITIZE AND NOT MV_BUILD_FUZZERS)
  add_compile_options(-ffunction-sections -fdata-sections)
  set(MV_SHARED_SIZE_OPTIONS -Wl,--gc-sections)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" MV_LINKER_PACKS_RELOCATIONS)
  if(MV_LINKER_PACKS_RELOCATIONS)
    list(APPEND MV_SHARED_SIZE_OPTIONS -Wl,-z,pack-relative-relocs)
  endif()
endif()

# Code size: most of the shared libraries' code runs rarely (descriptor
# building, flags, settings, HTTP, the upload client, the options and
# annotation schemas), so the static libraries a shared library holds are
# compiled for size. The paths whose speed counts keep the build type's
# optimisation: parsing and serializing messages (the table-driven parser,
# streams, fields, the record schema, reflection and the text format),
# recording and cutting records, and what those call per record or field
# (clocks, locks, per-thread storage, hashing, number formatting, field
# descriptors). MV_SPEED_LIBRARIES names whole libraries, MV_SPEED_SOURCES
# single sources as <library>:<file name>. Libraries that no shared library
# holds (test and benchmark fixtures) and Debug builds are left alone.
set(MV_SPEED_LIBRARIES
  platform_thread platform_time platform_sync
  keel_base keel_hash keel_synchronization keel_container util_coding util_time
  tessera_arena tessera_parse_context tessera_wire_format_lite tessera_message_lite
  tessera_message tessera_unknown_field_set tessera_tokenizer tessera_text_format
  morvane_records_proto
  metricsrecorder_metrics_recorder metricsrecorder_metrics_queue metricsrecorder_histogram
  metricsrecorder_message_hashing metricsrecorder_session
  morvane_recorder morvane_recorder_base morvane_record_manager)
set(MV_SPEED_SOURCES
  keel_time:clock.cc keel_time:time.cc
  keel_strings:numbers.cc keel_strings:charconv.cc keel_strings:charconv_parse.cc
  keel_strings:str_cat.cc keel_strings:escaping.cc
  tessera_io:zero_copy_stream.cc tessera_io:zero_copy_stream_impl.cc tessera_io:coded_stream.cc
  tessera_fields:repeated_ptr_field.cc tessera_fields:arena_string_ptr.cc
  tessera_extension_set:extension_set.cc tessera_tcparser:generated_message_tctable_lite.cc
  tessera_reflection:reflection_object.cc tessera_reflection:wire_format_plan.cc
  tessera_reflection:dynamic_message.cc tessera_reflection:text_format_plan.cc
  dist_proc_aggregation_protos:aggregator.pb.cc dist_proc_aggregation_protos:kll-quantiles.pb.cc
  tessera_descriptor:descriptor.cc tessera_descriptor:any.cc
  morvane_recorder_delegate:dravolk_exports.cc morvane_recorder_delegate:morvane_recorder_delegate.cc)

# GCC: the kept paths start functions, jump targets and loops where they
# fall instead of padding them to 16 bytes, and keep a function's unlikely
# blocks at its end rather than in a separate part with unwind entries of
# its own.
set(MV_SPEED_OPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  foreach(option -falign-functions=1 -falign-jumps=1 -falign-loops=1
                 -fno-reorder-blocks-and-partition)
    list(APPEND MV_SPEED_OPTIONS $<$<NOT:$<CONFIG:Debug>>:${option}>)
  endforeach()
endif()

# mv_optimize_for_size(LIB): compiles the sources of static library LIB for
# size, except those the lists above keep (once per library).
function(mv_optimize_for_size lib)
  get_target_property(done ${lib} MV_OPTIMIZED_FOR_SIZE)
  if(done)
    return()
  endif()
  set_target_properties(${lib} PROPERTIES MV_OPTIMIZED_FOR_SIZE TRUE)
  if(lib IN_LIST MV_SPEED_LIBRARIES)
    target_compile_options(${lib} PRIVATE ${MV_SPEED_OPTIONS})
    return()
  endif()
  get_target_property(dir ${lib} SOURCE_DIR)
  get_target_property(srcs ${lib} SOURCES)
  foreach(src IN LISTS srcs)
    get_filename_component(file ${src} NAME)
    if(NOT file MATCHES "\\.(cc|cpp|c)$")
      continue()
    endif()
    set(options $<$<NOT:$<CONFIG:Debug>>:-Os>)
    if("${lib}:${file}" IN_LIST MV_SPEED_SOURCES)
      set(options ${MV_SPEED_OPTIONS})
    endif()
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
    set_property(SOURCE ${path} TARGET_DIRECTORY ${lib} APPEND PROPERTY COMPILE_OPTIONS ${options})
  endforeach()
endfunction()

# The platform layers' implementation files: foo_linux.cc on Linux, foo_win.cc
# in the Windows build (platform/README.md).
if(WIN32)
  set(MV_OS win)
  set(MV_SHARED_NO_UNDEFINED -Wl,--no-undefined)
  # Programs and DLLs in one folder: a program finds the DLLs beside it, and
  # sentrel.dll its handler program.
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  # Programs and DLLs carry their C++ runtime and winpthreads, so a host
  # needs no compiler DLLs beside them.
  add_link_options(-static)
  # Each program and DLL gets a debug directory with a CodeView record (a
  # GUID from a hash of the file, and an age), the identity crash reports
  # and debuggers match a module by.
  add_link_options(-Wl,--build-id)
  # Windows 10 is the oldest system the libraries support.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
                          WIN32_LEAN_AND_MEAN NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS
                          _USE_MATH_DEFINES)
else()
  set(MV_OS linux)
endif()

# mv_library(NAME SRCS ... [DEPS ...] [PUBLIC_DEPS ...] [LOAD_TIME_REGISTRATION])
# A static library of the project (an interface library when SRCS holds
# only headers). LOAD_TIME_REGISTRATION: see the top of this file.
function(mv_library name)
  cmake_parse_arguments(A "LOAD_TIME_REGISTRATION;DRAVOLK;SENTREL" "" "SRCS;DEPS;PUBLIC_DEPS"
                        ${ARGN})
  if(A_DRAVOLK OR A_SENTREL)
    message(FATAL_ERROR "mv_library(${name}): DRAVOLK and SENTREL are gone. A library belongs to a "
            "shared library when that library's TOP list in the top-level CMakeLists.txt reaches "
            "it through DEPS (see the top of cmake/Project.cmake).")
  endif()
  set(has_sources FALSE)
  foreach(src IN LISTS A_SRCS)
    if(src MATCHES "\\.(cc|c|cpp|S)$")
      set(has_sources TRUE)
    endif()
  endforeach()
  if(has_sources)
    add_library(${name} STATIC ${A_SRCS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_compile_options(${name} PRIVATE ${MV_WARNINGS})
    target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} ${A_DEPS} Threads::Threads)
    if(A_LOAD_TIME_REGISTRATION)
      set_target_properties(${name} PROPERTIES MV_LOAD_TIME_REGISTRATION TRUE)
    endif()
  else()
    add_library(${name} INTERFACE ${A_SRCS})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_DEPS} ${A_DEPS} Threads::Threads)
  endif()
endfunction()

# mv_test(NAME [PORTABLE] SRCS ... [DEPS ...] [LABELS ...] [NO_MAIN] [TIMEOUT s])
# A GoogleTest binary registered with ctest, test by test, and with
# MV_TEST_WHOLE_BINARIES once more as whole.NAME, all its cases in one
# process: a case that passes only alone, or only after another, fails one
# of the two. PORTABLE: the Windows build builds it too and runs it under
# Wine; say it for binaries whose tests exercise portable code or the Win32
# layers. The rest test Linux layers (descriptors, sockets, signals, /proc)
# or fork, and run on Linux only.
function(mv_test name)
  if(NOT MV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NO_MAIN;PORTABLE" "TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  # In the Windows build the others exist as targets only.
  if(WIN32 AND NOT A_PORTABLE)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock Threads::Threads)
    return()
  endif()
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock Threads::Threads)
  if(NOT A_NO_MAIN)
    target_link_libraries(${name} PRIVATE mv_test_main)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT A_LABELS)
    get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(A_LABELS ${area})
  endif()
  if(WIN32)
    # One Wine process per test binary: a Wine start costs far more than a
    # test, so the binary runs all its tests at once.
    add_test(NAME ${name} COMMAND ${name})
    mv_wine_test_properties(${name})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  # Discovery flattens its property list, so a second label would become a
  # property name; the labels go on in a file read after the test list.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_file}"
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${A_LABELS}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  if(MV_TEST_WHOLE_BINARIES)
    add_test(NAME whole.${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(whole.${name} PROPERTIES LABELS "${A_LABELS};whole" TIMEOUT ${A_TIMEOUT})
  endif()
endfunction()

# mv_wine_test_properties(TEST ...): a test that runs Windows programs under
# Wine: in the build's own Wine prefix, with the server of the fixture
# wine.start.
function(mv_wine_test_properties)
  if(NOT WIN32)
    return()
  endif()
  set_tests_properties(${ARGN} PROPERTIES
    ENVIRONMENT "WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix;WINEDEBUG=-all;MV_WINE=${MV_WINE}"
    FIXTURES_REQUIRED wine_prefix)
endfunction()

# mv_benchmark(NAME SRCS ... [DEPS ...]) : a Google Benchmark driver.
function(mv_benchmark name)
  if(NOT MV_BUILD_BENCHMARKS OR (WIN32 AND NOT name IN_LIST MV_WINDOWS_BENCHMARKS))
    return()
  endif()
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY MV_BENCHMARKS ${name})
endfunction()

# mv_executable(NAME SRCS ... [DEPS ...]) : a program of the project (tools, demos).
function(mv_executable name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${A_SRCS})
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
endfunction()

# The static libraries of the project that target reaches through its
# link dependencies, target included, into the variable out.
function(mv_reachable_libraries target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      set(t ${aliased})
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    string(FIND "${dir}" "${PROJECT_SOURCE_DIR}" at)
    if(NOT at EQUAL 0)
      continue()  # imported or outside the project
    endif()
    list(APPEND seen ${t})
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    get_target_property(interface_deps ${t} INTERFACE_LINK_LIBRARIES)
    foreach(d IN LISTS deps interface_deps)
      if(d AND TARGET ${d})
        list(APPEND queue ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# mv_names_other_than(NAMES OUT): version-script patterns that match every
# symbol name except NAMES, into OUT. For each prefix p of a name: p
# followed by a character no name continues p with, and p itself unless it
# is one of NAMES.
function(mv_names_other_than names out)
  set(patterns "")
  set(queue "^")  # prefixes still to visit, each after a "^"
  while(queue)
    list(POP_FRONT queue entry)
    string(SUBSTRING "${entry}" 1 -1 prefix)
    string(LENGTH "${prefix}" length)
    set(next "")
    set(whole FALSE)
    foreach(n IN LISTS names)
      string(LENGTH "${n}" n_length)
      if(n_length LESS length)
        continue()
      endif()
      string(SUBSTRING "${n}" 0 ${length} head)
      if(NOT head STREQUAL prefix)
        continue()
      endif()
      if(n_length EQUAL length)
        set(whole TRUE)
      else()
        string(SUBSTRING "${n}" ${length} 1 c)
        list(APPEND next ${c})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES next)
    if(next)
      list(JOIN next "" chars)
      list(APPEND patterns "${prefix}[!${chars}]*")
    else()
      list(APPEND patterns "${prefix}?*")
    endif()
    if(NOT prefix STREQUAL "" AND NOT whole)
      list(APPEND patterns "${prefix}")
    endif()
    foreach(c IN LISTS next)
      list(APPEND queue "^${prefix}${c}")
    endforeach()
  endwhile()
  set(${out} ${patterns} PARENT_SCOPE)
endfunction()

# mv_shared_library(NAME MAP version-script TOP lib ... [LINK_OPTIONS ...]
#                   [ELF_EXPORTS name ...] [ALIASES second=first ...])
# The shared library NAME, exporting exactly what the version script lists
# (and, in an ELF build, the ELF_EXPORTS too, unversioned; the properties
# MV_EXPORT_MAP and MV_UNVERSIONED_EXPORTS name the script in force and
# those): the top libraries whole, the libraries they
# reach with load-time registration whole, the rest as the linker needs it.
# Each of the ALIASES exports the function `first` under the listed name
# `second` too, at the same address (a symbol the linker defines in an ELF
# build, an export of the module-definition file in a DLL). Undefined
# symbols are link errors. Also defines the ALIAS morvane::NAME.
function(mv_shared_library name)
  cmake_parse_arguments(A "" "MAP" "TOP;LINK_OPTIONS;ELF_EXPORTS;ALIASES" ${ARGN})
  if(NOT IS_ABSOLUTE "${A_MAP}")
    set(A_MAP ${PROJECT_SOURCE_DIR}/${A_MAP})
  endif()
  if(A_ELF_EXPORTS AND NOT WIN32)
    # The ELF_EXPORTS stand in for the C library's functions, so they stay
    # unversioned: a host's reference carries the C library's version, which
    # only an unversioned definition satisfies. The node's "local: *"
    # becomes the patterns of every other name.
    file(READ ${A_MAP} text)
    mv_names_other_than("${A_ELF_EXPORTS}" others)
    list(JOIN others "; " others)
    string(REGEX REPLACE "(local[ \t\n]*:)[ \t\n]*\\*" "\\1 ${others}" text "${text}")
    set(elf_map ${PROJECT_BINARY_DIR}/${name}.map)
    file(CONFIGURE OUTPUT ${elf_map} CONTENT "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${A_MAP})
    set(A_MAP ${elf_map})
  endif()
  set(whole "")
  set(reached "")
  foreach(top IN LISTS A_TOP)
    mv_reachable_libraries(${top} libs)
    list(APPEND reached ${libs})
  endforeach()
  list(REMOVE_DUPLICATES reached)
  foreach(lib IN LISTS reached)
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      mv_optimize_for_size(${lib})
    endif()
    get_target_property(registers ${lib} MV_LOAD_TIME_REGISTRATION)
    if(type STREQUAL "STATIC_LIBRARY" AND (registers OR lib IN_LIST A_TOP))
      list(APPEND whole ${lib})
    endif()
  endforeach()
  if(WIN32)
    # The DLL exports what a module-definition file made from the version
    # script lists, and nothing else.
    set(def ${PROJECT_BINARY_DIR}/${name}.def)
    mv_def_from_version_script(${A_MAP} ${def} ${name} "${A_ALIASES}")
    add_library(${name} SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cc ${def})
    set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
    list(FILTER A_LINK_OPTIONS EXCLUDE REGEX "^-Wl,-z,")
    set(version_script "")
  else()
    add_library(${name} SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
    set(version_script -Wl,--version-script=${A_MAP})
    foreach(alias IN LISTS A_ALIASES)
      list(APPEND version_script -Wl,--defsym=${alias})
    endforeach()
  endif()
  add_library(morvane::${name} ALIAS ${name})
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive
                        ${A_TOP} Threads::Threads)
  target_link_options(${name} PRIVATE
    ${version_script} ${MV_SHARED_NO_UNDEFINED} ${MV_SHARED_SIZE_OPTIONS} ${A_LINK_OPTIONS})
  set(unversioned "")
  if(NOT WIN32)
    set(unversioned "${A_ELF_EXPORTS}")
  endif()
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${A_MAP} MV_STATIC_LIBRARIES "${reached}"
                        MV_EXPORT_MAP ${A_MAP} MV_UNVERSIONED_EXPORTS "${unversioned}")
endfunction()

# mv_def_from_version_script(MAP DEF NAME ALIASES): the module-definition
# file that exports the global names of a linker version script, each name
# of ALIASES (second=first) as the function it names.
function(mv_def_from_version_script map def name aliases)
  file(READ ${map} text)
  string(REGEX MATCH "global[ \t\n]*:([^}]*)local" body "${text}")
  string(REGEX REPLACE "[ \t\n]" "" names "${CMAKE_MATCH_1}")
  string(REPLACE ";;" ";" names "${names}")
  set(out "LIBRARY ${name}\nEXPORTS\n")
  foreach(n IN LISTS names)
    if(NOT "${n}" STREQUAL "")
      foreach(alias IN LISTS aliases)
        if(alias MATCHES "^${n}=")
          set(n ${alias})
        endif()
      endforeach()
      string(APPEND out "  ${n}\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${def} CONTENT "${out}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${map})
endfunction()

# Schema files compiled into generated message classes.
include(${CMAKE_CURRENT_LIST_DIR}/TesseraProto.cmake)
