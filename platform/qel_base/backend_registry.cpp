#include <android/log.h>

#include <mutex>

#include "guarded_entry.h"
#include "llm_backend/common/llm_backend.h"
#include "qel_base.h"

namespace qel {

namespace {

constexpr char kTag[] = "qel_base";

// Plug-ins register from their static initialisers, before any of ours may run, and while memory may
// be short: the registry is a fixed table in static storage that asks the heap for nothing.
struct Registry {
  struct Entry {
    int id;
    const BackendCreator* creator;
  };
  static constexpr size_t kCapacity = 32;
  std::mutex mutex;
  Entry entries[kCapacity] = {};
  size_t size = 0;  // entries in registration order

  const BackendCreator* find(int id) const {
    for (size_t i = 0; i < size; ++i) {
      if (entries[i].id == id) return entries[i].creator;
    }
    return nullptr;
  }
};

Registry registry;

}  // namespace

void insertLLMBackendCreator(int id, const BackendCreator* creator) {
  if (creator == nullptr) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "null backend creator for id %d ignored", id);
    return;
  }
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (registry.find(id) != nullptr) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "backend id %d is already registered; later creator ignored", id);
    return;
  }
  if (registry.size == Registry::kCapacity) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "backend table is full; id %d not registered", id);
    return;
  }
  registry.entries[registry.size++] = {id, creator};
}

const BackendCreator* findLLMBackendCreator(int id) {
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.find(id);
}

LLMBackend* createLLMBackend(int id) {
  const BackendCreator* creator = findLLMBackendCreator(id);
  if (creator == nullptr) return nullptr;
  return guarded_entry("createLLMBackend", static_cast<LLMBackend*>(nullptr), [creator] { return creator->create(); });
}

std::vector<int> registeredLLMBackendIds() {
  return guarded_entry("registeredLLMBackendIds", std::vector<int>(), [] {
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::vector<int> ids;
    ids.reserve(registry.size);
    for (size_t i = 0; i < registry.size; ++i) ids.push_back(registry.entries[i].id);
    return ids;
  });
}

// The "</s>" id of the llama vocabularies the backends ship with.
int llm_token_eos() { return 2; }

}  // namespace qel
