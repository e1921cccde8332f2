# Build helpers shared by every folder.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(MV_WARNINGS -Wall -Wextra)
if(MV_WERROR)
  list(APPEND MV_WARNINGS -Werror)
endif()

if(MV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(MV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

set_property(GLOBAL PROPERTY MV_DRAVOLK_LIBS "")
set_property(GLOBAL PROPERTY MV_SENTREL_LIBS "")

# mv_library(NAME [DRAVOLK] [SENTREL] SRCS ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library of the project. DRAVOLK / SENTREL link it (whole) into
# the shared library of that name.
function(mv_library name)
  cmake_parse_arguments(A "DRAVOLK;SENTREL" "" "SRCS;DEPS;PUBLIC_DEPS" ${ARGN})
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
    if(A_DRAVOLK)
      set_property(GLOBAL APPEND PROPERTY MV_DRAVOLK_LIBS ${name})
    endif()
    if(A_SENTREL)
      set_property(GLOBAL APPEND PROPERTY MV_SENTREL_LIBS ${name})
    endif()
  else()
    add_library(${name} INTERFACE ${A_SRCS})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_DEPS} ${A_DEPS} Threads::Threads)
  endif()
endfunction()

# mv_test(NAME SRCS ... [DEPS ...] [LABELS ...] [NO_MAIN] [TIMEOUT s])
# A GoogleTest binary registered with ctest, test by test.
function(mv_test name)
  if(NOT MV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NO_MAIN" "TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SRCS})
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
  # A list of labels must reach set_tests_properties as one value.
  string(REPLACE ";" "\\;" labels "${A_LABELS}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# mv_benchmark(NAME SRCS ... [DEPS ...]) : a Google Benchmark driver.
function(mv_benchmark name)
  if(NOT MV_BUILD_BENCHMARKS)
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

# Adds every folder below the source tree that has a CMakeLists.txt, parents
# before children, skipping build trees and the consumer test project.
function(mv_add_all_subdirectories)
  file(GLOB_RECURSE lists RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/CMakeLists.txt)
  list(REMOVE_ITEM lists CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    if(f MATCHES "^(build|out|\\.git|testing/consumer)(/|$)" OR f MATCHES "/(build|out)[^/]*/")
      continue()
    endif()
    get_filename_component(dir ${f} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# The shared library NAME from every static library registered under KIND,
# exporting exactly what MAP lists.
function(mv_shared_library name kind map)
  get_property(libs GLOBAL PROPERTY MV_${kind}_LIBS)
  add_library(${name} SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  target_link_libraries(${name} PRIVATE
    -Wl,--whole-archive ${libs} -Wl,--no-whole-archive
    ${libs} Threads::Threads)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${map} -Wl,--no-undefined -Wl,-z,defs)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${map})
endfunction()

# Schema files compiled into generated message classes.
include(${CMAKE_CURRENT_LIST_DIR}/TesseraProto.cmake)
