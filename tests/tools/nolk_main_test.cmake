# Script of nolk_main_test (see CMakeLists.txt).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(model ${WORK_DIR}/decoder.pb)
set(weights ${WORK_DIR}/decoder.bin)
execute_process(COMMAND ${EMULATOR} ${FIXTURE_GEN} ${model} ${weights} RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "llm_fixture_gen failed: ${result}")
endif()

# Runs nolk_main with the given arguments; sets `out` (stdout and stderr together) and `err` (stderr).
function(run_main)
  execute_process(COMMAND ${EMULATOR} ${NOLK_MAIN} ${model} ${weights} ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "nolk_main ${ARGN} failed (${result}):\n${stdout}\n${stderr}")
  endif()
  set(out "${stdout}${stderr}" PARENT_SCOPE)
  set(err "${stderr}" PARENT_SCOPE)
endfunction()

function(expect_match text regex what)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "expected ${what}:\n${text}")
  endif()
endfunction()

# Default: only the tool's own summary, with the profile table, in at most 40 lines.
run_main()
string(REGEX MATCHALL "\n" lines "${out}")
list(LENGTH lines count)
if(count GREATER 40)
  message(FATAL_ERROR "${count} lines by default:\n${out}")
endif()
expect_match("${out}" "generated \\(20\\):( [0-9]+)+\n" "20 generated ids")
expect_match("${out}" "prefill: 12 tokens, [0-9.]+ tokens/s\ndecode: 19 tokens, [0-9.]+ tokens/s\n" "both speeds")
expect_match("${out}" "\nMatMul +[0-9.]+ +[0-9.]+% +[0-9.]+ +[0-9.]+% +[0-9.]+\n" "a profile row")
expect_match("${out}" "\nall keys +[0-9.]+ +[0-9.]+ +[0-9.]+\n" "the profile's total")
if(out MATCHES "_Q_NOLK")
  message(FATAL_ERROR "the engine's log shows by default:\n${out}")
endif()

# --log-level 0: the engine's own log, one line per message, and still the summary.
run_main(2 --log-level 0)
expect_match("${err}" "\nE/_Q_NOLK-: File: [^\n]*, Func: printTimeProfiling\\(\\) --- \\[MatMul\\] cost time"
             "the engine's profile lines")
expect_match("${err}" "\nD/_Q_NOLK-: [A-Za-z0-9]+::forward\n" "debug lines")
if(err MATCHES "\n\n")
  message(FATAL_ERROR "an empty line in the engine's log:\n${err}")
endif()
expect_match("${out}" "generated \\(2\\):( [0-9]+)+\n" "2 generated ids")
expect_match("${out}" "\nall keys " "the profile's total")
