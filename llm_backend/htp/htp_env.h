// Library-wide set-up of the HTP backends: the context-length table, the QNN runtime paths chosen by
// SoC, the NPU and shared-memory environment shared by every backend, the runtime check and the check
// for a file's presence it shares with the 3B configuration.
#pragma once

#include <string>

#include "base/file/open_file.h"

namespace qel {

// The id of the first graph of a model compiled for a context length (0 -> 0, 2048 -> 0, 1024 -> 2,
// 512 -> 4); false for a length the table lacks.
bool base_graph_of_ctx_len(int ctx_len, int* base_graph_id);

// QNN HTP runtime library and its folder, handed to the NPU wrapper.
struct QnnPaths {
  std::string library_path;
  std::string directory;
};
QnnPaths& qnn_paths();

// Switches to the newer runtime folder when the platform name names a SoC that needs it; the choice
// stays for the whole process.
void select_qnn_paths_by_soc(const std::string& platform);

// Sets up the NPU wrapper and the shared-memory library: 1 ok, 0 failure. Every backend calls it
// from init; only the first successful call of a series brings the environment up for good.
int nolk_htp_init_env();
// Drops one user of the environment and tears it down with the last one: 1 ok, 0 when the NPU
// wrapper refused (the shared-memory library then stays loaded).
int nolk_htp_deinit_env();

// 0 when the QNN runtime library is present, -100 otherwise.
int is_llm_7b_qnn_env_meet();

// Whether `path` opens as an input file: the test of a file's presence, which a folder passes too (a
// reader of it refuses it later, and says so). A failure for want of memory writes "<entry>: out of
// memory".
nolkfile::Opened input_file_opens(const char* entry, const std::string& path) noexcept;

}  // namespace qel
