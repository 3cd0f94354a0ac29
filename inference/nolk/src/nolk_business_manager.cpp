#include "nolk_business_manager.h"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/file/file_reader.h"
#include "base/log/nolk_log.h"
#include "inference/model/lite_model_verifier.h"

namespace {

// getMaxFeatureLen reports the length as an int: a length of 2 GiB or more is refused.
constexpr unsigned int kMaxFeatureBytes = INT_MAX;

// Broken preconditions of the caller are printed, as the engine's asserts do, and the call returns.
void assertFailed(int line) { std::printf("Error in assert %s, %d\n", __FILE__, line); }

// The verified root of a lite model buffer, or null (logged).
const nolkllm::lite::LiteNet* getMirnliteNet(nolkllm::LiteModelVerifier& verifier) {
  const nolkllm::lite::LiteNet* net = nolkllm::checkLiteModelBuffer(verifier);
  if (net == nullptr) {
    NOLK_LOGE("Invalid flatbuffers model, model_size = %d", static_cast<int>(verifier.size()));
    return nullptr;
  }
  if (net->name() != nullptr) NOLK_LOGD("net name = %s", net->name()->c_str());
  // The second pass reuses the verifier, whose table count carries over.
  if (!nolkllm::verifyLiteModel(net, verifier)) {
    NOLK_LOGE("Invalid net attribute.");
    return nullptr;
  }
  return net;
}

}  // namespace

NOLKBusinessManager::NOLKBusinessManager(bool using_model_path) : using_model_path(using_model_path) {
  NOLK_LOGD("using_model_path : %d\n", using_model_path ? 1 : 0);
  model_map_.reset(new (std::nothrow) std::map<int, std::vector<const char*>>);
  model_size_map_.reset(new (std::nothrow) std::map<const char*, ModelEntry>);
  model_id_feature_map.reset(new (std::nothrow) std::map<int, FeatureBuffer>);
  is_valid_ = model_map_ && model_size_map_ && model_id_feature_map;
  if (!is_valid_) {
    NOLK_REFUSED_LINE("NOLKBusinessManager", "out of memory");
    NOLK_LOGE("Failure on construction of NOLKBusinessManager!");
  }
}

NOLKBusinessManager::~NOLKBusinessManager() {
  // The areas were never handed out, so they go with the manager.
  if (model_id_feature_map) {
    for (auto& entry : *model_id_feature_map) std::free(entry.second.buffer);
  }
}

void NOLKBusinessManager::registerModel(int cluster_id, const char* model, int model_size) try {
  if (!is_valid_) {
    NOLK_LOGE("Can not register model, NOLKBusinessManager is invalid!");
    return;
  }
  if (model == nullptr) {
    assertFailed(41);
    return;
  }
  if (using_model_path ? model_size != 0 : model_size < 1) {
    assertFailed(42);
    return;
  }
  // A registration that runs out of memory leaves the clusters as they were.
  std::vector<const char*>& models = (*model_map_)[cluster_id];
  const size_t registered = models.size();
  try {
    models.push_back(model);
    if (!using_model_path) model_size_map_->emplace(model, ModelEntry{model_size, model});
  } catch (...) {
    models.resize(registered);
    if (models.empty()) model_map_->erase(cluster_id);
    throw;
  }
} catch (...) {
  NOLK_LOG_CAUGHT(__func__);
}

void NOLKBusinessManager::setMaxFeatureLen(int cluster_id, unsigned int len) {
  if (!is_valid_) {
    NOLK_LOGE("Can not set max_feature_map_len, NOLKBusinessManager is invalid!");
    return;
  }
  if (len == 0) {
    assertFailed(61);
    return;
  }
  if (len > kMaxFeatureBytes) {
    NOLK_LOGE("max_feature_map_len %u of cluster %d is 2 GiB or more!", len, cluster_id);
    return;
  }
  if (registration_finished_) {
    NOLK_LOGE("Can not set max_feature_map_len after registration finished!");
    return;
  }
  auto it = model_id_feature_map->find(cluster_id);
  if (it == model_id_feature_map->end()) {
    NOLK_LOGE("Model cluster id %d not found in model_id_feature_map!", cluster_id);
    return;
  }
  it->second.length = len;
}

int NOLKBusinessManager::getMaxFeatureLen(int cluster_id) {
  if (!is_valid_) {
    NOLK_LOGE("Can not get max_feature_map_len, NOLKBusinessManager is invalid!");
    return -1;
  }
  auto it = model_id_feature_map->find(cluster_id);
  if (it == model_id_feature_map->end()) {
    NOLK_LOGE("Model cluster id %d not found in model_id_feature_map!", cluster_id);
    return -1;
  }
  return static_cast<int>(it->second.length);
}

void NOLKBusinessManager::finishRegistration() try {
  if (!is_valid_) {
    NOLK_LOGE("NOLKBusinessManager is invalid!");
    return;
  }
  if (registration_finished_) return;
  registration_finished_ = true;
  for (const auto& cluster : *model_map_) {
    unsigned int max = 0;
    for (const char* model : cluster.second) {
      std::unique_ptr<nolkllm::ModelFileReader> reader;
      const char* bytes = model;
      size_t size = 0;
      if (using_model_path) {
        reader.reset(new (std::nothrow) nolkllm::ModelFileReader);
        if (!reader) NOLK_REFUSED_LINE(__func__, "out of memory");
        uint64_t length = 0;
        bytes = reader ? reader->createModel(model, length) : nullptr;
        // A length an int cannot describe counts as no model.
        if (bytes == nullptr || length > static_cast<uint64_t>(INT_MAX)) length = 0;
        size = static_cast<size_t>(length);
        model_size_map_->emplace(model, ModelEntry{static_cast<int>(size), nullptr});
      } else {
        size = static_cast<size_t>(model_size_map_->at(model).size);
      }
      nolkllm::LiteModelVerifier verifier(reinterpret_cast<const uint8_t*>(bytes), size);
      const nolkllm::lite::LiteNet* net = getMirnliteNet(verifier);
      if (net == nullptr) {
        NOLK_LOGE("Failed to get mirnlite net!");
        return;
      }
      if (flatbuffers::IsFieldPresent(net, nolkllm::lite::LiteNet::VT_FEATURE_MAP_BYTES)) {
        if (net->feature_map_bytes() > kMaxFeatureBytes) {
          NOLK_LOGE("feature map bytes %u of a model of cluster %d are 2 GiB or more!", net->feature_map_bytes(),
                    cluster.first);
        } else {
          max = std::max(max, net->feature_map_bytes());
        }
      }
      if (reader) reader->_unmapModelFile();
    }
    // The area is asked for once its entry stands, so that it always has an owner.
    FeatureBuffer& area = model_id_feature_map->emplace(cluster.first, FeatureBuffer{max, nullptr}).first->second;
    area.buffer = memalign(16, max);
    if (area.buffer == nullptr && max > 0) NOLK_LOGE("The area of %u bytes of cluster %d cannot be allocated.", max, cluster.first);
  }
} catch (...) {
  // Like an invalid model, running out of memory ends the registration; clusters not reached stay unknown.
  NOLK_LOG_CAUGHT(__func__);
}

// Kept for hosts that call it; the areas go with the manager.
void NOLKBusinessManager::_releaseBuffer() {}
