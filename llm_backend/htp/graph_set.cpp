/*
 * Turns the configured file lists into checked paths, parses the descriptions and orders the
 * graphs into prefill and kv run lists. load_graph_set runs its steps in a fixed order:
 * description paths with their context-length variants, then weight paths, then parsing into
 * set.graphs, then classification and sorting. Each file is opened only to see whether it can be.
 * The steps stop at the first failure and leave in set what was added before it.
 */
#include "llm_backend/htp/graph_set.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/file/open_file.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/htp/htp_trace.h"

namespace qel {

namespace {

using nolkfile::Opened;

// The stream closes when it leaves scope, and only the outcome of the open is kept.
Opened file_opens(const std::string& path) {
  std::ifstream file;
  return nolkfile::open_regular("llama_model_context", log_refused, file, path);
}

// Whether all three open: the first that does not gives the answer.
Opened all_open(const std::string& a, const std::string& b, const std::string& c) {
  for (const std::string* path : {&a, &b, &c}) {
    const Opened opened = file_opens(*path);
    if (opened != Opened::kYes) return opened;
  }
  return Opened::kYes;
}

uint64_t byte_sum(const std::string& s) {
  uint64_t sum = 0;
  for (unsigned char c : s) sum += c;
  return sum;
}

// A name containing "ar1" or "kv" anywhere is a kv graph, and every other name is a prefill graph.
bool is_kv_graph(const std::string& name) {
  return name.find("ar1") != std::string::npos || name.find("kv") != std::string::npos;
}

bool collect_param_paths(const llama_context_config& cfg, graph_set& set) {
  const std::string dir = cfg.model_dir;
  const std::string suffix = cfg.context_suffix;
  bool variants_complete = true;
  for (const std::string& entry : split_string(cfg.param_files, ", ")) {
    // The base is everything before the first '.', or the whole entry when there is none.
    const std::string base = entry.substr(0, entry.find('.'));
    // Example: model_dir "/m", entry "p1.param" and suffix "1024c" give "/m/p1-1024c.param". The
    // variants are "/m/p1-2048c.param", "/m/p1-1024c.param" and "/m/p1-512c.param", whatever the
    // suffix.
    const std::string path = dir + "/" + base + (suffix.empty() ? "" : "-" + suffix) + ".param";
    const Opened opened = file_opens(path);
    if (opened != Opened::kYes) {
      if (opened == Opened::kMissing) QEL_LOGE("%s: param file is invalid: %s", "llama_model_context", path.c_str());
      return false;
    }
    set.param_paths.push_back(path);
    const std::string p2048 = dir + "/" + base + "-2048c.param";
    const std::string p1024 = dir + "/" + base + "-1024c.param";
    const std::string p512 = dir + "/" + base + "-512c.param";
    const Opened variants = all_open(p2048, p1024, p512);
    // Variants memory ran short to open are not missing ones: the model is not loaded without them.
    if (variants == Opened::kNoMemory) return false;
    if (variants == Opened::kYes) {
      set.param_paths_2048.push_back(p2048);
      set.param_paths_1024.push_back(p1024);
      set.param_paths_512.push_back(p512);
    } else {
      // Any refusal other than running out of memory only drops the variants, and the model still
      // loads from the main descriptions.
      QEL_LOGW("%s: ctx param file is invalid: %s, %s, %s", "llama_model_context", p2048.c_str(),
               p1024.c_str(), p512.c_str());
      variants_complete = false;
    }
  }
  // One part without variants rules them out for the whole model.
  if (!variants_complete) {
    set.param_paths_2048.clear();
    set.param_paths_1024.clear();
    set.param_paths_512.clear();
  }
  return true;
}

bool collect_bin_paths(const llama_context_config& cfg, graph_set& set) {
  for (const std::string& entry : split_string(cfg.bin_files, ", ")) {
    // Weight file names are used whole, with no context suffix.
    const std::string path = std::string(cfg.model_dir) + "/" + entry;
    const Opened opened = file_opens(path);
    if (opened != Opened::kYes) {
      if (opened == Opened::kMissing)
        QEL_LOGE("%s: serialized.bin file is invalid: %s", "llama_model_context", path.c_str());
      return false;
    }
    set.bin_paths.push_back(path);
  }
  return true;
}

}  // namespace

std::vector<std::string> split_string(const std::string& s, const std::string& sep) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  for (size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, begin)) {
    pieces.push_back(s.substr(begin, at - begin));
    begin = at + sep.size();
  }
  pieces.push_back(s.substr(begin));
  return pieces;
}

void sort_graph_names(std::vector<std::string>& names) {
  // The full sum, not the sum mod 256: a wrap would run a later part first.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Example: "kv_1" sums to 369 and "kv_2" to 370, so kv_1 runs first. Equal sums fall back to
    // plain string order, which keeps the ordering strict.
    const uint64_t ka = byte_sum(a), kb = byte_sum(b);
    return ka != kb ? ka < kb : a < b;
  });
}

bool load_graph_set(const llama_context_config& cfg, graph_set& set) {
  // Only null is refused here. An empty list still splits into one empty entry, whose path must
  // then open.
  if (cfg.model_dir == nullptr || cfg.context_suffix == nullptr || cfg.param_files == nullptr ||
      cfg.bin_files == nullptr) {
    QEL_LOGE("%s: model files are not configured", "llama_model_context");
    return false;
  }
  if (!collect_param_paths(cfg, set)) return false;
  QEL_LOGD("%s: parsing param file name finished", "llama_model_context");
  if (!collect_bin_paths(cfg, set)) return false;

  QEL_LOGD("%s: start parsing param files", "llama_model_context");
  const auto start = std::chrono::steady_clock::now();
  // Only the main descriptions are parsed; the variant paths are only recorded.
  for (const std::string& path : set.param_paths) {
    if (parse_graph_info(path.c_str(), set.graphs) != 1) {
      QEL_LOGE("%s: parse file(%s) filed", "llama_model_context", path.c_str());
      return false;
    }
    QEL_LOGD("%s: param file(%s) parsed", "llama_model_context", path.c_str());
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  QEL_LOGT("%s: total param-parsing time: %f ms", "llama_model_context", ms);

  for (const std::string& name : set.graphs.graph_names) {
    auto& list = is_kv_graph(name) ? set.kv_graphs : set.prefill_graphs;
    // A graph described by several files is still one graph and runs once.
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  }
  sort_graph_names(set.prefill_graphs);
  sort_graph_names(set.kv_graphs);
  return true;
}

bool version_supports_inputs_only(const char* version) {
  int v[4] = {0, 0, 0, 0};
  if (version != nullptr) std::sscanf(version, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]);
  return v[0] == 1 && v[1] == 0 && v[2] > 1 && v[3] > 1;
}

int ctx_len_from_suffix(const std::string& suffix) {
  if (suffix.empty()) return 0;
  // Example: "512c" gives "512", and a one-character suffix gives an empty string and so 0.
  const std::string digits = suffix.substr(0, suffix.size() - 1);
  // strtol stops at the first non-digit and gives 0 for none; clamp so a long run cannot overflow.
  const long n = std::strtol(digits.c_str(), nullptr, 10);
  // Example: "-5c" and "20000000c" both give 0.
  return n < 0 || n > 1 << 24 ? 0 : static_cast<int>(n);
}

}  // namespace qel
