# Script of nolk_install_host_test (see CMakeLists.txt); every step must succeed.
function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${step} failed (${result}):\n${out}\n${err}")
  endif()
  message(STATUS "${step}: ok\n${out}")
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(lib nolk_llm zelk_tokenizer qel_apu qel_htp)
  if(NOT EXISTS ${prefix}/lib/lib${lib}.so)
    message(FATAL_ERROR "lib${lib}.so is not installed in lib/")
  endif()
endforeach()

# The host program's whole build description, as an app developer writes it: it knows only the prefix.
# (Written here: a CMakeLists.txt in the tree would join the project's own build.)
set(host ${WORK_DIR}/host_app)
configure_file(${HOST_SOURCE}/host_app.cpp ${host}/host_app.cpp COPYONLY)
file(WRITE ${host}/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.20)
project(nolk_host_app CXX)
set(CMAKE_CXX_STANDARD 17)
add_executable(host_app host_app.cpp)
target_include_directories(host_app PRIVATE ${NOLK_PREFIX}/include)
target_link_libraries(host_app PRIVATE ${NOLK_PREFIX}/lib/libnolk_llm.so ${NOLK_PREFIX}/lib/libzelk_tokenizer.so)
]=])

# The libraries' own dependencies on platform libraries are resolved at link time like on a device.
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=address,undefined")
endif()
run("configure" ${CMAKE_COMMAND} -S ${host} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DNOLK_PREFIX=${prefix}
    "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags} -Wl,-rpath-link,${PLATFORM_LIBS}")
run("build" ${CMAKE_COMMAND} --build ${WORK_DIR}/build -j1)

run("fixture" ${EMULATOR} ${FIXTURE_GEN} ${WORK_DIR}/decoder.pb ${WORK_DIR}/decoder.bin)
set(ENV{LD_LIBRARY_PATH} "${prefix}/lib:${PLATFORM_LIBS}")
run("host_app" ${EMULATOR} ${WORK_DIR}/build/host_app ${WORK_DIR}/decoder.pb ${WORK_DIR}/decoder.bin)
