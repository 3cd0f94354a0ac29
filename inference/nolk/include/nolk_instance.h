// Exported engine API: one NolkLLMInstance holds one built model.
#pragma once

#include "nolk_build_config.h"
#include "nolk_export.h"

namespace nolkllm {
class NetSpaceObject;
class DspNet;
}  // namespace nolkllm

class NOLK_EXPORT NolkLLMInstance {
 public:
  NolkLLMInstance() = default;
  ~NolkLLMInstance();
  NolkLLMInstance(const NolkLLMInstance&) = delete;
  NolkLLMInstance& operator=(const NolkLLMInstance&) = delete;

  // Builds the model the configuration describes. 0 on success; otherwise 100 invalid configuration,
  // 101 net space or reader missing, 200 model file, 201/202 invalid lite model, 300 net description,
  // 301 net-space initialisation (or an unsupported weights-file count), 302 DSP net.
  // A failed build leaves a previously built graph in place.
  int createNeuralNetwork(nolkllm::NolkBuildConfig& config);

  // Version text of the engine, "4.0.0.0".
  const char* getNolkVersion();

  // Gives an input of a classic or DSP net: n*c*h*w bytes (8-bit) or four times as many (floats).
  int setInput(const char* name, const void* data, int n, int c, int h, int w, int data_size);
  // Gives an input of an LLM net for one step: `ndims` sizes in `shape`, data of as many bytes or four
  // times as many; step_a..step_d and n_past (positions already in the KV cache) go to the runtime.
  int setInput(const char* name, const void* data, int* shape, int ndims, int data_size, int step_a, int step_b,
               bool step_c, bool step_d, int n_past);
  // Asks the next classic setInput to reallocate the memory blocks.
  void releaseFeatureMap();
  // Copies a whole output into `out`.
  int getOutput(const char* name, void* out);
  // Copies `length` elements of an output, from element `offset` on, into `out`.
  int getOutput(const char* name, void* out, int offset, int length);
  // Not supported: -10.
  int getTensor(const char* name, void* data);
  int reservedNetSetting(int a, int b, void* c, long d);
  int getOutputShape(const char* name, int& n, int& c, int& h, int& w);
  int getInputShape(const char* name, int& n, int& c, int& h, int& w);
  // Runs the net once.
  int forward();

 private:
  nolkllm::NetSpaceObject* net_space_ = nullptr;  // owned
  nolkllm::DspNet* dsp_net_ = nullptr;            // owned; set only by the Hexagon DSP road
  int realloc_pending_ = 0;
};
