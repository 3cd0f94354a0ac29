/*
 * Keeps one process-wide record of the stub's calls, plus the results its environment init and
 * release return. hexagonStubReset zeroes all of it. hexagonStubSetEnvResults picks those results
 * until the next reset.
 */
#include "hexagon_stub_state.h"

namespace {

HexagonStubRecord g_record{};
int g_env_init_result = 0;
int g_env_release_result = 0;

}  // namespace

HexagonStubRecord& hexagonStubRecord() { return g_record; }

void hexagonStubReset() {
  g_record = HexagonStubRecord{};
  g_env_init_result = 0;
  g_env_release_result = 0;
}

void hexagonStubSetEnvResults(int init_result, int release_result) {
  g_env_init_result = init_result;
  g_env_release_result = release_result;
}

int hexagonStubEnvInitResult() { return g_env_init_result; }
int hexagonStubEnvReleaseResult() { return g_env_release_result; }
