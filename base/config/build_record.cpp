/*
 * Fills a build record field by field from the host configuration and splits it into top-level
 * build settings and the runtime part a creator receives. Fields the configuration does not carry,
 * such as framework_id, keep_model and the file lengths, keep the defaults declared with
 * RuntimeConfig.
 */
#include "base/config/build_record.h"

#include <cstring>

namespace nolkllm {

BuildRecord makeBuildRecord(const NolkBuildConfig& config) {
  BuildRecord record;
  record.device_type = config.device_type;
  record.model = config.model;
  record.output_format = config.output_format;
  record.log_level = config.log_level;
  record.model_size = config.model_size;
  record.security_container = config.security_container;

  RuntimeConfig& rc = record.runtime_config;
  rc.power_mode = config.power_mode;
  rc.reserved0 = config.reserved0;
  rc.opencl_priority = config.opencl_priority;
  rc.reserved1 = config.reserved1;
  // The reserved arrays are copied at the record's own sizes, so the configuration's arrays must
  // be at least that long.
  std::memcpy(rc.reserved2, config.reserved2, sizeof(rc.reserved2));
  rc.num_threads = config.num_threads;
  std::memcpy(rc.reserved3, config.reserved3, sizeof(rc.reserved3));
  rc.dsp_lib_path = config.dsp_lib_path;
  std::memcpy(rc.reserved4, config.reserved4, sizeof(rc.reserved4));
  rc.max_seq_len = config.max_seq_len;
  rc.llm_compute_type = config.llm_compute_type;
  rc.data_type = config.data_type;
  rc.netspace_type = config.netspace_type;
  rc.llm_model_file = config.llm_model_file;
  rc.llm_weights_files = config.llm_weights_files;
  rc.llm_weights_num = config.llm_weights_num;
  return record;
}

}  // namespace nolkllm
