// Exported helper for hosts that run several classic models in groups (clusters) and want one scratch
// area per cluster: models are registered (as file paths or as buffers) under cluster ids, and finishing
// the registration sizes and allocates each cluster's area from the largest intermediate feature-map
// byte count among its models. The manager builds no nets.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "nolk_export.h"

class NOLK_EXPORT NOLKBusinessManager {
 public:
  // using_model_path: models are registered as NUL-terminated file paths (size 0) instead of buffers.
  explicit NOLKBusinessManager(bool using_model_path);
  ~NOLKBusinessManager();
  NOLKBusinessManager(const NOLKBusinessManager&) = delete;
  NOLKBusinessManager& operator=(const NOLKBusinessManager&) = delete;

  // Adds a model to a cluster. The path or buffer stays the caller's and must live until
  // finishRegistration has returned. Out of memory, the model is not added (logged).
  void registerModel(int cluster_id, const char* model, int model_size);
  // Only finishRegistration creates clusters and ends the registration, so this never changes a length.
  void setMaxFeatureLen(int cluster_id, unsigned int len);
  // The cluster's scratch length after finishRegistration, or -1.
  int getMaxFeatureLen(int cluster_id);
  // Checks every model and allocates the clusters' areas, in ascending cluster order; the first invalid
  // model, or memory running out, ends the call, leaving later clusters unknown. Runs once.
  void finishRegistration();
  void _releaseBuffer();

 private:
  struct ModelEntry {
    int size;
    const char* data;
  };
  struct FeatureBuffer {
    unsigned int length;
    void* buffer;  // owned, released with free()
  };

  std::unique_ptr<std::map<int, std::vector<const char*>>> model_map_;
  std::unique_ptr<std::map<const char*, ModelEntry>> model_size_map_;
  std::unique_ptr<std::map<int, FeatureBuffer>> model_id_feature_map;
  bool registration_finished_ = false;
  bool using_model_path;
  bool is_valid_ = false;
};
