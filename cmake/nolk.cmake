# Shared build helpers.

# Unity builds: every target but the engine's kernels (arm/) and the static libraries compiles its
# sources in batches (one generated file includes several .cpp files), so GoogleTest, JSON and the
# engine's headers are parsed once per batch rather than once per file. A compile error still names the
# real file and line. To find which file of a batch a clash or a run-time fault comes from, configure
# with -DNOLK_UNITY=OFF: every file then compiles alone. File-local names (anonymous namespaces,
# statics, macros) must be unique within a target.
option(NOLK_UNITY "Compile sources in batches (unity build), all but the engine's kernels" ON)
set(NOLK_UNITY_BATCH_SIZE 8)
# The time limit of a test that names none (seconds).
set(NOLK_TEST_TIMEOUT 900)
# scripts/test.sh runs the walks over failed allocations (label "fault") in the release tree only and the
# fuzz tests (label "fuzz") in the sanitizer tree only, so by default a tree does not build the programs
# of the label it never runs (nor the test libraries only they use).
option(NOLK_BUILD_UNRUN_TESTS "Build the test programs of the label this tree's passes do not run" OFF)
if(NOLK_SANITIZE)
  set(NOLK_UNRUN_LABEL fault)
else()
  set(NOLK_UNRUN_LABEL fuzz)
endif()

# The static libraries of the tools, tests and benchmarks (and the tests' one object library) keep one
# object per source: a program takes from an archive only the objects it needs, and a batch would drag in
# helpers that need the engine's internal objects into programs that link only the shipped library. They
# are built only for the programs that link them, so a tree that leaves a label's programs out leaves
# out what only they use. Called on a folder after its subfolders are added.
function(nolk_archives_as_needed dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      set_target_properties(${t} PROPERTIES UNITY_BUILD OFF EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    nolk_archives_as_needed(${d})
  endforeach()
endfunction()

# Sources that use FP16 arithmetic or the dot-product instructions carry the extension flags; everything
# else stays on the baseline so no extension instruction reaches a core without it. Such files are named
# with the ISA they need: *_asimdhp.cpp, *_asimddp.cpp, or assembly kernels named *-neondot* / *-neonfp16*,
# and everything under a llm_fp16/ folder. DIRECTORY names the folder of the target that compiles them
# when it is not the current one.
function(nolk_mark_isa_sources)
  cmake_parse_arguments(M "" "DIRECTORY" "" ${ARGN})
  if(NOT M_DIRECTORY)
    set(M_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  foreach(src IN LISTS M_UNPARSED_ARGUMENTS)
    if(src MATCHES "(_asimdhp|_asimddp)\\.(cpp|c)$" OR src MATCHES "-neon(dot|fp16)[^/]*\\.S$"
       OR src MATCHES "/llm_fp16/")
      # Compiled alone, never in a unity batch with baseline code, and without the tests' precompiled
      # header (built for the baseline target).
      set_source_files_properties(${src} DIRECTORY ${M_DIRECTORY} PROPERTIES COMPILE_OPTIONS "-march=armv8.2-a+fp16+dotprod"
                                  SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# Collects the sources of a library from folders (recursively), marking ISA-specific files.
function(nolk_collect_sources out)
  set(all)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${dir}/*.cpp ${dir}/*.cc ${dir}/*.c ${dir}/*.S)
    list(APPEND all ${found})
  endforeach()
  nolk_mark_isa_sources(${all})
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Adds every subfolder (at any depth) of the current folder that has a CMakeLists.txt of its own.
# Such folders must not add their own subfolders.
function(nolk_add_all_subdirectories)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${d})
    add_subdirectory(${d} ${CMAKE_CURRENT_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# A test program's build settings, shared by the tests and the holder of their precompiled header.
function(nolk_test_executable name)
  add_executable(${name} ${ARGN})
  target_compile_definitions(${name} PRIVATE
      NOLK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NOLK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)
endfunction()

# A test program's own code (its checks, inputs and small references) is compiled for build speed: it is
# most of what the build compiles and little of what the tests run. The engine, the support libraries
# and their reference models keep the build's optimisation; so does a program marked OPTIMIZED, whose
# own loops take a measurable part of the run. The sanitizer tree takes no optimisation here at all
# (instrumented code is where the compile time goes), the release tree -Og.
if(NOLK_SANITIZE)
  set(NOLK_TEST_PROGRAM_OPT -O0)
else()
  set(NOLK_TEST_PROGRAM_OPT -Og)
endif()

# nolk_add_gtest(name SOURCES ... LIBS ... [LABELS ...] [OPTIMIZED] [PROGRAM executable] [TIMEOUT seconds])
# One test program, run by CTest through the emulator. Test binaries run from the build folder so
# fixtures can be found relative to it through NOLK_TEST_DATA_DIR / NOLK_BINARY_DIR.
#
# With PROGRAM, the sources join an executable shared by several test programs, and the CTest entry `name`
# runs only the tests written in its own sources, each entry still in a process of its own (see
# tests/support/shared_program_main.cpp). Most of a small test program's compile is what every test
# source parses and instantiates alike, so the build pays it once per batch of the shared executable
# rather than once per program, and links once. Programs join only where nothing else in the executable
# changes what they see: the same OPTIMIZED, definitions and link options (set on the executable), no
# library loaded that one of them must run without, no test creators registered at load.
#
# GoogleTest and the standard headers are most of what a test source parses, so every test reuses one
# precompiled header. GCC takes it only where what shaped it matches: the same -fpie, the threads and
# OpenMP macros, the sanitizers, and no definition the test lacks. So its holder is a program with only
# the definitions every test has, and every test is built with OpenMP on, as the engine's tests are
# anyway; a mismatch shows as a -Winvalid-pch warning and a full parse, never a wrong build.
function(nolk_add_gtest name)
  cmake_parse_arguments(T "OPTIMIZED" "PROGRAM;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(sources)
  set(files)
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(path ${src} ABSOLUTE)
    list(APPEND sources ${path})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    list(APPEND files ${rel})
  endforeach()
  if(T_PROGRAM)
    # One of the programs sharing an executable: its entry runs the tests written in its own files.
    set(exe ${T_PROGRAM})
    list(JOIN files "," file_list)
    set(selection --nolk_sources=${file_list})
    if(NOT TARGET ${exe})
      nolk_gtest_executable(${exe} "${T_OPTIMIZED}" nolk_shared_program_main)
      set_property(TARGET ${exe} PROPERTY NOLK_OPTIMIZED "${T_OPTIMIZED}")
    endif()
    get_target_property(optimized ${exe} NOLK_OPTIMIZED)
    if(NOT "${optimized}" STREQUAL "${T_OPTIMIZED}")
      message(FATAL_ERROR "${name}: every program of ${exe} must be OPTIMIZED alike")
    endif()
  else()
    set(exe ${name})
    set(selection)
    nolk_gtest_executable(${exe} "${T_OPTIMIZED}" GTest::gtest_main)
  endif()
  # Source properties belong to the folder that made the target.
  get_target_property(exe_dir ${exe} SOURCE_DIR)
  nolk_mark_isa_sources(${sources} DIRECTORY ${exe_dir})
  target_sources(${exe} PRIVATE ${sources})
  target_link_libraries(${exe} PRIVATE ${T_LIBS})
  add_test(NAME ${name} COMMAND ${exe} --gtest_color=no ${selection})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${NOLK_TEST_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  # A program of its own whose one entry this tree never runs is built only when asked for.
  if(NOT T_PROGRAM AND NOLK_UNRUN_LABEL IN_LIST T_LABELS AND NOT NOLK_BUILD_UNRUN_TESTS)
    set_target_properties(${exe} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# A test executable with no sources yet: GoogleTest with the given main, the precompiled header unless
# optimized (it is built at the test programs' optimisation, which GCC requires of its users).
function(nolk_gtest_executable exe optimized main)
  nolk_test_executable(${exe})
  target_link_libraries(${exe} PRIVATE ${main} GTest::gmock GTest::gtest OpenMP::OpenMP_CXX Threads::Threads)
  if(NOT TARGET nolk_test_pch)
    set(holder ${PROJECT_BINARY_DIR}/nolk_test_pch.cpp)
    file(WRITE ${holder} "int main() { return 0; }\n")
    nolk_test_executable(nolk_test_pch ${holder})
    target_compile_options(nolk_test_pch PRIVATE ${NOLK_TEST_PROGRAM_OPT})
    target_link_libraries(nolk_test_pch PRIVATE GTest::gtest OpenMP::OpenMP_CXX Threads::Threads)
    target_precompile_headers(nolk_test_pch PRIVATE <gtest/gtest.h> <algorithm> <cmath> <cstdint> <cstring>
                              <functional> <map> <memory> <string> <thread> <vector>)
  endif()
  if(optimized)
    set_target_properties(${exe} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  else()
    target_compile_options(${exe} PRIVATE ${NOLK_TEST_PROGRAM_OPT})
    target_precompile_headers(${exe} REUSE_FROM nolk_test_pch)
  endif()
endfunction()
