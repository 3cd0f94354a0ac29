// A net that runs whole on the Hexagon DSP through the stub library: the engine keeps one 8-bit feature
// map with its own memory per DSP input and output, quantises float inputs and dequantises the outputs
// on the CPU.
//
// DSP model bytes (little-endian): int32 param_len, int32 bin_len, the parameter blob, the binary blob,
// then the description text (see dsp_net_description.h).
#pragma once

#include <malloc.h>

#include <cstring>
#include <map>
#include <string>

#include "base/config/build_record.h"
#include "base/log/nolk_log.h"

namespace nolkllm {

class FeatureMap;
struct DspTensorDescription;

// Zero-filled 16-byte-aligned memory of a DSP tensor, released with free(); null (logged) on failure.
inline void* allocateMemory(int bytes) {
  void* data = memalign(16, static_cast<size_t>(bytes));
  if (data == nullptr) {
    NOLK_LOGE("aligned alloc memory with %d bytes failed", bytes);
    return nullptr;
  }
  std::memset(data, 0, static_cast<size_t>(bytes));
  return data;
}

class DspNet {
 public:
  // Binds the stub library from the record's DSP library directory and initialises the DSP engine from
  // the record's model bytes; ready() tells whether everything succeeded (failures are logged).
  explicit DspNet(const BuildRecord& record);
  ~DspNet();
  DspNet(const DspNet&) = delete;
  DspNet& operator=(const DspNet&) = delete;

  bool ready() const { return ready_; }

  // 0; -9 for an unknown name or a missing block; 100 when data_size is neither the input's element count
  // (bytes, copied) nor four times it (floats, quantised); -4 when the block does not hold the input.
  // A given shape other than the net's is only logged: the net's shape stays.
  int setInput(const char* name, const void* data, int n, int c, int h, int w, int data_size);
  // Dequantises `length` elements of the output, from element `offset` on in NCHW order, into `out` as
  // floats; a length of 0 or less means the whole tensor. 0; -9 for an unknown name or a missing block;
  // -4 for a slice outside the tensor or a block that does not hold the tensor.
  int getOutput(const char* name, void* out, int offset = 0, int length = 0);
  FeatureMap* getInputTensor(const char* name);
  FeatureMap* getOutputTensor(const char* name);
  // Runs the single-input single-output net on the DSP. 0, or -9 (including nets with other than one
  // input and one output, which the DSP road cannot run).
  int forward();

 private:
  bool create(const BuildRecord& record);
  bool addTensor(bool input, int index, const DspTensorDescription& description);

  bool valid_ = false;  // the stub library is bound
  void* engine_ = nullptr;
  std::map<std::string, FeatureMap*> input_features_;   // owned, with their blocks and data
  std::map<std::string, FeatureMap*> output_features_;  // owned, with their blocks and data
  bool holds_env_ = false;  // counted among the users of the DSP environment
  bool ready_ = false;
};

// A ready DSP net, or null after logging why (the half-built net is destroyed).
DspNet* createDspNet(const BuildRecord& record);

// Whether the DSP environment is initialised, and how many live nets use it.
bool dspEnvironmentUp();
int dspEnvironmentUsers();

}  // namespace nolkllm
