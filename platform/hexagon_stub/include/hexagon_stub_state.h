// What the Hexagon stub stand-in has been asked to do, for tests; it lives in its own library so a test
// sees the same record as the stub the engine opened. Test support only.
//
// Behaviour of the stand-in:
// - The parameter blob may carry words "init=<n>", "forward=<n>" and "release=<n>": the engine's init,
//   forward and release then return n.
// - Forward writes output[i] = input[i mod input_count] + bin[i mod bin_len] (mod 256); an empty binary
//   blob adds 0.
// - Environment init and release return the results set with hexagonStubSetEnvResults.
#pragma once

struct HexagonStubRecord {
  int env_init_calls;
  int env_init_args[3];
  int env_release_calls;
  bool env_up;
  int engines_created;
  int config_calls;
  int config_args[4];
  int init_calls;
  int init_param_len;
  int init_bin_len;
  int forward_calls;
  int forward_args[4];  // input id, input count, output id, output count
  int release_calls;
};

HexagonStubRecord& hexagonStubRecord();
// Clears the record (the environment state included) and the chosen environment results.
void hexagonStubReset();
void hexagonStubSetEnvResults(int init_result, int release_result);
// Results the environment calls return (read by the stub).
int hexagonStubEnvInitResult();
int hexagonStubEnvReleaseResult();
