#include <android/log.h>

#include <map>
#include <mutex>

#include "llm_backend/common/llm_backend.h"
#include "qel_base.h"

namespace qel {

namespace {

constexpr char kTag[] = "qel_base";

struct Registry {
  std::mutex mutex;
  std::map<int, const BackendCreator*> creators;
  std::vector<int> order;
};

// Created on first use: plug-ins register from their static initialisers, before any of ours may run.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void insertLLMBackendCreator(int id, const BackendCreator* creator) {
  if (creator == nullptr) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "null backend creator for id %d ignored", id);
    return;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.creators.emplace(id, creator).second) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "backend id %d is already registered; later creator ignored", id);
    return;
  }
  r.order.push_back(id);
}

const BackendCreator* findLLMBackendCreator(int id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.creators.find(id);
  return it == r.creators.end() ? nullptr : it->second;
}

LLMBackend* createLLMBackend(int id) {
  const BackendCreator* creator = findLLMBackendCreator(id);
  return creator == nullptr ? nullptr : creator->create();
}

std::vector<int> registeredLLMBackendIds() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.order;
}

// The "</s>" id of the llama vocabularies the backends ship with.
int llm_token_eos() { return 2; }

}  // namespace qel
