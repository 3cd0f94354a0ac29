# Shared build helpers.

# Unity builds: the test, benchmark and tool targets compile their sources in batches (one generated
# file includes several .cpp files), so GoogleTest and the engine's headers are parsed once per batch
# rather than once per file. A compile error still names the real file and line. To find which file of a
# batch a clash or a run-time fault comes from, configure with -DNOLK_UNITY=OFF: every file then
# compiles alone. File-local names (anonymous namespaces, statics, macros) must be unique within a target.
option(NOLK_UNITY "Compile test, benchmark and tool sources in batches (unity build)" ON)
set(NOLK_UNITY_BATCH_SIZE 8)

# Static libraries keep one object per source: a program takes from an archive only the objects it
# needs, and a batch would drag in helpers that need the engine's internal objects into programs that
# link only the shipped library. Called on a folder after its subfolders are added.
function(nolk_archives_without_unity dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      set_target_properties(${t} PROPERTIES UNITY_BUILD OFF)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    nolk_archives_without_unity(${d})
  endforeach()
endfunction()

# Sources that use FP16 arithmetic or the dot-product instructions carry the extension flags; everything
# else stays on the baseline so no extension instruction reaches a core without it. Such files are named
# with the ISA they need: *_asimdhp.cpp, *_asimddp.cpp, or assembly kernels named *-neondot* / *-neonfp16*,
# and everything under a llm_fp16/ folder.
function(nolk_mark_isa_sources)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "(_asimdhp|_asimddp)\\.(cpp|c)$" OR src MATCHES "-neon(dot|fp16)[^/]*\\.S$"
       OR src MATCHES "/llm_fp16/")
      # Compiled alone, never in a unity batch with baseline code.
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-march=armv8.2-a+fp16+dotprod"
                                  SKIP_UNITY_BUILD_INCLUSION ON)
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

# nolk_add_gtest(name SOURCES ... LIBS ... [LABELS ...])
# One test executable, run by CTest through the emulator. Test binaries run from the build folder so
# fixtures can be found relative to it through NOLK_TEST_DATA_DIR / NOLK_BINARY_DIR.
function(nolk_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  nolk_mark_isa_sources(${T_SOURCES})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
      NOLK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" NOLK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
