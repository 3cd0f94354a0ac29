// Entry points of the Hexagon DSP stub library (libnolk_hexagon_stub.so). The engine never links it: it
// opens the library from the configured directory and binds these names. All int results are 0 on
// success.
#pragma once

extern "C" {

// A new engine handle.
void* create_nolk_dsp_engine(void);
int nolk_hexagon_env_init(int session, int timeout_ms, int level);
int nolk_hexagon_env_release(void);
int nolk_dsp_config(void* engine, int mode, int timeout_ms, int level, int flags);
// Initialises the engine from the net's two blobs; the engine keeps its own copies.
int nolk_dsp_init(void* engine, const void* param, int param_len, const void* bin, int bin_len);
int nolk_dsp_init_from_path(void* engine, const char* path);
// Runs the net on one 8-bit input and writes one 8-bit output.
int nolk_dsp_forward_single_in_single_out(void* engine, const void* input, int input_id, int input_count,
                                          void* output, int output_id, int output_count);
int nolk_dsp_forward_single_in_multi_out(void* engine, const void* input, int input_id, int input_count,
                                         void** outputs, const int* output_ids, const int* output_counts,
                                         int output_num);
int nolk_dsp_release(void* engine);

}  // extern "C"
