// The configuration reader walked over each of its allocations, one failing and then every one from
// there on: it gives the whole record, or refuses (a logged failure or std::bad_alloc, which the
// backend's guard turns into a refused init_base) holding nothing, and never ends the process. The
// document is taken apart without allocating however far the parse got. And a file the C library cannot
// open, or whose contents cannot be held, for want of memory is reported as memory that ran out, not as
// a missing file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "base/file/open_file.h"
#include "llm_backend/apu/apu_eval_files.h"
#include "llm_backend/apu/apu_int4_embedding.h"
#include "llm_backend/apu/apu_lora_weights.h"
#include "llm_backend/apu/apu_memory_pressure.h"
#include "llm_backend/apu/apu_model_config.h"
#include "llm_backend/apu/apu_weights_io.h"
#include "llm_backend/common/cpu_ranking.h"
#include "tests/llm_backend/apu_eval/eval_fixture.h"
#include "tests/llm_backend/apu_eval/fixture_json.h"
#include "tests/support/alloc_walk.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace {

TEST(ApuConfigWalk, TheReaderGivesTheRecordOrRefusesHoldingNothing) {
  const apuevaltest::EvalModel model = apuevaltest::write_model("config_walk", apuevaltest::small_config(2, 1));
  nlohmann::json llm = apuevaltest::fixture_model_entry(model.cfg, model.files, "tiny-plain");
  llm["n_vocab_size"] = model.cfg.V;
  llm["vocab_bin"] = "vocab.bin";
  llm["chunk_num"] = 1;
  llm["lora_params"] = nlohmann::json::array();
  const std::string path = model.dir + "/" + qel::kApuJsonConfigName;
  npufixture::write_file(path, nlohmann::json{{"llm_model", llm}}.dump());
  const qel::apu_json_config clean = qel::MTKJsonConfigParser::parseModelConfig(path);
  ASSERT_TRUE(clean.success);

  qel::apu_json_config read;
  nolktest::AllocWalk w;
  w.call = "MTKJsonConfigParser::parseModelConfig";
  w.prepare = [&] { read = qel::apu_json_config(); };
  w.run = [&] {
    try {
      qel::apu_json_config c = qel::MTKJsonConfigParser::parseModelConfig(path);
      if (!c.success) return 1;
      read = std::move(c);
      return 0;
    } catch (const std::bad_alloc&) {
      return 2;
    }
  };
  w.refusal_codes = {1, 2};
  w.kept = nolktest::keep([] { return nolktest::heldBytes(); });
  w.on_success = [&] {
    EXPECT_EQ(read.main_params.version, clean.main_params.version);
    EXPECT_EQ(read.main_params.share_weights_bins, clean.main_params.share_weights_bins);
    ASSERT_EQ(read.main_params.base_params_map.size(), 1u);
    EXPECT_EQ(read.main_params.base_params_map.begin()->second.prompt_models,
              clean.main_params.base_params_map.begin()->second.prompt_models);
  };
  nolktest::walkAllocationsInBothModes(w);
}

// Each allocation of the process inside the call fails in turn, the C library's own (the open's FILE)
// included: an open, or a buffer for the contents, that fails so writes "<entry>: out of memory". An
// allocation that raises is the caller's guard's to report.
TEST(ApuFileOpenWalk, AnOpenThatCannotAllocateSaysOutOfMemory) {
  const std::string dir = npufixture::fixture_dir("open_walk");
  const std::string path = dir + "/weights.bin";
  npufixture::write_file(path, std::string(64, 'w'));
  const std::string cpufreq = dir + "/sys/devices/system/cpu/cpu0/cpufreq";
  std::filesystem::create_directories(cpufreq);
  npufixture::write_file(cpufreq + "/cpuinfo_max_freq", "1800000\n");
  qel::MemoryPressureFiles pressure;
  pressure.trigger = dir + "/trigger";
  const struct {
    const char* call;
    std::function<bool()> opens;  // whether the file was opened (and read, where the site reads it)
  } sites[] = {
      {"get_file_size", [&] { return qel::get_file_size(path.c_str()) == 64; }},
      {"load_lora_bin",
       [&] {
         std::ifstream in;
         qel::load_lora_bin(in, path);
         return in.is_open();
       }},
      {"read_whole_file",
       [&] {
         std::vector<uint8_t> contents;
         return qel::read_whole_file(path, &contents) == qel::ReadResult::kOk;
       }},
      {"load_scrambled_graph_file",
       [&] {
         std::vector<char> graph;  // no room yet: the contents ask for it
         void* handle = nullptr;
         qel::load_scrambled_graph_file(path, &graph, 100, &handle);
         return graph.size() == 64;
       }},
      {"read_int4_embedding",
       [&] {
         std::vector<uint8_t> table;
         return qel::read_int4_embedding(path.c_str(), 2, 16, &table);
       }},
      {"set_memory_pressure_trigger",
       [&] {
         std::remove(pressure.trigger.c_str());
         qel::set_memory_pressure_trigger(pressure);
         return nolkfile::regular_file(pressure.trigger);
       }},
      {"getMaxFreqKHZ", [&] { return qel::getMaxFreqKHZ(0, dir) == 1800000; }},
  };
  for (const auto& site : sites) {
    nolktest::AllocWalk w;
    w.call = site.call;
    w.reach = nolktest::FaultReach::kWholeProcess;
    w.run = [&] {
      try {
        return site.opens() ? 0 : 1;
      } catch (const std::bad_alloc&) {
        return 0;
      }
    };
    w.refusal_codes = {1};
    w.refusal_lines = {std::string(site.call) + ": out of memory"};
    EXPECT_GT(nolktest::walkAllocations(w).refused, 0) << site.call << ": no open failed";
  }
}

}  // namespace
