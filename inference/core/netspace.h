// The executable graph behind one engine instance, seen through NetSpaceObject, and the process-wide
// registry of net-space creators by net-space type (0 classic, 1 LLM multi-graph).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/file/file_reader.h"
#include "base/config/build_record.h"
#include "inference/core/layer.h"
#include "inference/core/runtime.h"
#include "nolk_export.h"

namespace nolkllm {

class FeatureMap;
class MemBlockSet;
class IntermediateBuffer;
struct NetInfo;

class NOLK_EXPORT NetSpaceObject {
 public:
  NetSpaceObject();
  virtual ~NetSpaceObject();
  NetSpaceObject(const NetSpaceObject&) = delete;
  NetSpaceObject& operator=(const NetSpaceObject&) = delete;

  // Runs the graph once.
  virtual bool forward() = 0;
  virtual FeatureMap* getInputTensor(const char* name);
  virtual FeatureMap* getOutputTensor(const char* name);
  virtual bool resizeMemBlock(FeatureMap* input, const std::vector<int>& dims, bool realloc) = 0;
  virtual void releaseFeatureMap() = 0;
  // The host's data was copied into `input`; a net space that tracks its inputs' data takes note.
  virtual void inputGiven(const FeatureMap* /*input*/) {}
  // Whether the outputs hold what a run computed, not memory laid out since (logged when not).
  virtual bool outputsReadable() const { return true; }

  ModelFileReader* fileReader() const { return reader_; }
  bool initialized() const { return initialized_; }
  const std::shared_ptr<Runtime>& runtime() const { return runtime_; }

 protected:
  // Creates the runtime for the record's device type, falling back once to the ARM CPU; the result,
  // even null, replaces the runtime held.
  void _createRuntime(BuildRecord& record);
  bool checkInitialized(const char* func) const;
  // A graph input (or output) by name, or null with the lookup's message.
  FeatureMap* findFeature(bool input, const char* name, const char* func) const;

  int framework_id_ = -1;
  int64_t reserved_ = 0;
  int device_type_ = 0;
  IntermediateBuffer* intermediate_buffer_ = nullptr;  // borrowed from the runtime
  ModelFileReader* reader_;                            // owned
  bool initialized_ = false;
  std::map<std::string, FeatureMap*> inputs_;
  std::map<std::string, FeatureMap*> outputs_;
  std::shared_ptr<Runtime> runtime_;
};

// The classic graph built from a lite model. Its graph is filled by init from the classic net
// description; until then it stays in its constructed state and refuses to run.
class NetSpace : public NetSpaceObject {
 public:
  NetSpace() = default;
  ~NetSpace() override;

  // Builds the graph once; the build counts it only when this returns true and initialized() holds.
  // May set the record's device type to 0 when no runtime exists for it.
  bool init(NetInfo& info, BuildRecord& record);

  bool forward() override;
  bool resizeMemBlock(FeatureMap* input, const std::vector<int>& dims, bool realloc) override;
  void releaseFeatureMap() override;

  // The host's data is in the input again; see releaseMemory.
  void inputGiven(const FeatureMap* input) override;
  bool outputsReadable() const override;

  const std::vector<std::shared_ptr<LayerObject>>& layers() const { return layers_; }
  MemBlockSet* memBlockSet() const { return mem_block_set_; }

 private:
  bool insertFeatures(const NetInfo& info);
  bool createLayers(const NetInfo& info);
  // Block memory is (re)allocated; remembers the sizes it was allocated for.
  bool allocBlocks();
  // Whether a resize without reallocation left a block larger than its memory.
  bool blocksOutgrown() const;
  // Resizes every layer in order; on a failure the scratch plan is dropped (logged).
  bool resizeLayers();
  // What a resize changes before a step can fail: every feature map's shape and count, every CPU
  // block's planned size.
  struct ShapeState {
    struct Block {
      int size;
      bool resized;
      bool size_reset;
    };
    std::vector<std::pair<std::vector<int>, int>> maps;
    std::vector<Block> blocks;
  };
  ShapeState saveShapes() const;
  // The resize itself; false (or a throw) leaves the net at the refused shape, which restoreShapes
  // takes back.
  bool resizeTo(FeatureMap* input, const std::vector<int>& dims, bool realloc);
  // A refused shape leaves the net as it was before the call, or, when the call took block memory
  // away, released and refusing to run until the host sets its inputs again. Asks for no memory but
  // the scratch plan's.
  void restoreShapes(ShapeState& before, bool was_runnable);
  void releaseMemory();

  std::vector<std::pair<int, std::shared_ptr<Tensor>>> tensors_;
  std::vector<std::shared_ptr<FeatureMap>> feature_maps_;
  std::vector<std::shared_ptr<LayerObject>> layers_;
  MemBlockSet* mem_block_set_ = nullptr;  // owned
  std::vector<int64_t> allocated_bytes_;   // per CPU block, at the last allocation
  // Cleared by a failed resize, after which the operators have no scratch memory.
  bool runnable_ = true;
  // Whether the resize under way came to allocating the blocks' memory.
  bool blocks_allocated_ = false;
  // Each graph input and whether it holds the host's data: not after its memory was released.
  std::vector<std::pair<const FeatureMap*, bool>> input_given_;
  // Cleared when the memory is released, set by a run.
  bool outputs_computed_ = true;
};

class NOLK_EXPORT NetSpaceCreator {
 public:
  virtual ~NetSpaceCreator() = default;
  // A new classic net space in its constructed state.
  virtual NetSpaceObject* create() const;
};

class MultiNetSpaceCreator : public NetSpaceCreator {
 public:
  // A new LLM multi-graph net space in its constructed state.
  NetSpaceObject* create() const override;
};

// Bytes each CPU block of a set needs by its size, in list order: what an allocation gives it.
std::vector<int64_t> cpuBlockBytes(MemBlockSet* set);
// Whether a CPU block of the set grew past the bytes `allocated` (from cpuBlockBytes at its last
// allocation) recorded for it, or past the memory it holds, so that running on it would write past it.
bool blocksOutgrown(MemBlockSet* set, const std::vector<int64_t>& allocated);

// Tells a runtime in one-by-one allocation mode which sizes its memory-option blocks keep across the
// next allocation: the resized input's block gets the new count, the others their current size.
void recordMemBlockSizes(Runtime* runtime, MemBlockSet* set, int device_type, const std::vector<int>& dims,
                         int layer_id);

// First registration of a type wins; the registry never frees its creators. It has room for 8 types:
// a type beyond them is refused with an error line. Both make the library's start-up registrations
// first when they are not made yet (see startup.h).
NOLK_EXPORT bool insertNolkNetSpaceCreator(int type, const NetSpaceCreator* creator);
NOLK_EXPORT const NetSpaceCreator* getNolkNetSpaceCreator(int type);
// The insert itself, for the start-up registrations.
bool storeNetSpaceCreator(int type, const NetSpaceCreator* creator);

// A new net space of the given type through its registered creator, or null (logged).
NetSpaceObject* createNetSpace(int type);

}  // namespace nolkllm
