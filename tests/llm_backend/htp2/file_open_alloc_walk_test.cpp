// The readers of an HTP model's files when memory runs out, the C library's own allocations counted too
// (the FILE each open makes): a file that could not be opened for want of memory is reported as memory
// running out, never as a missing or bad file, and the reader refuses instead of going on without it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "llm_backend/common/guarded_call.h"
#include "llm_backend/htp/graph_set.h"
#include "llm_backend/htp/htp_env.h"
#include "tests/support/alloc_walk.h"
#include "tests/support/test_paths.h"

namespace qel {
namespace {

// `call` under its entry guard; every refusal writes one of `opens` (the lines of the reader's own
// failed opens) or the entry's line when an allocation threw.
nolktest::AllocWalk whole_process_walk(const char* call, std::function<int()> run, std::vector<std::string> opens) {
  nolktest::AllocWalk w;
  w.call = call;
  w.run = [call, run] { return guard_entry(call, 1, [&] { return run(); }); };
  w.refusal_lines = std::move(opens);
  w.refusal_lines.push_back(std::string(call) + ": out of memory");
  w.reach = nolktest::FaultReach::kWholeProcess;
  return w;
}

// One part with all three context-length variants: the set opens every description and the weights.
TEST(FileOpenAllocWalk, TheGraphSetRefusesAsOutOfMemoryAndNeverDropsTheVariants) {
  const std::string dir = nolktest::scratchDir() + "/file_open_walk";
  mkdir(dir.c_str(), 0755);
  for (const std::string name : {"p", "p-2048c", "p-1024c", "p-512c"}) {
    std::ofstream(dir + "/" + name + ".param")
        << "npu_type:5\nv\ngraph_name:p\ngraph_type:1\ninput_output_num:1-0\n-\n"
        << "***input tensor dtype=1 config p_x***\ndims=1-1-1-4\n-\nid=1\nscale=1\noffset=0\n-\n";
  }
  std::ofstream(dir + "/p.bin") << "weights";
  llama_context_config cfg;
  cfg.model_dir = dir.c_str();
  cfg.context_suffix = "";
  cfg.param_files = "p";
  cfg.bin_files = "p.bin";
  graph_set clean;
  ASSERT_TRUE(load_graph_set(cfg, clean));
  ASSERT_EQ(clean.param_paths_512.size(), 1u);

  graph_set set;
  nolktest::AllocWalk w =
      whole_process_walk("load_graph_set", [&] { return load_graph_set(cfg, set) ? 0 : 1; },
                         {"llama_model_context: out of memory", "parse_graph_info: out of memory"});
  w.prepare = [&] { set = graph_set(); };
  w.on_success = [&] {
    EXPECT_EQ(set.param_paths, clean.param_paths);
    EXPECT_EQ(set.param_paths_2048, clean.param_paths_2048);
    EXPECT_EQ(set.param_paths_512, clean.param_paths_512);
    EXPECT_EQ(set.bin_paths, clean.bin_paths);
    EXPECT_EQ(set.prefill_graphs, clean.prefill_graphs);
  };
  nolktest::walkAllocations(w);
}

TEST(FileOpenAllocWalk, TheRuntimeCheckRefusesAsOutOfMemory) {
  const std::string library = nolktest::scratchDir() + "/file_open_walk_libQnnHtp.so";
  std::ofstream(library) << "library";
  const QnnPaths before = qnn_paths();
  qnn_paths().library_path = library;
  ASSERT_EQ(is_llm_7b_qnn_env_meet(), 0);
  nolktest::walkAllocations(
      whole_process_walk("is_llm_7b_qnn_env_meet", [] { return is_llm_7b_qnn_env_meet(); }, {}));
  qnn_paths() = before;
}

}  // namespace
}  // namespace qel
