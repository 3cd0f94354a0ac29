// Independent reference of the simulator's "decoder" model. It knows nothing of masks, cache offsets,
// chunks or graph IO: it walks a token sequence position by position, keeping every layer's quantised
// keys and values in plain per-head lists, and returns the int16 logits row of every position. Its
// arithmetic follows the same formulas in the same order as the simulator (built without contraction),
// so a correctly driven simulator matches it bit for bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/npu_fixture/apu_model_writer.h"

namespace npufixture {

class ApuReference {
 public:
  ApuReference(const ApuModelFiles& files, const ApuModelConfig& cfg);

  // Logits rows (raw int16 values) of every position of `tokens`.
  std::vector<std::vector<int16_t>> logits(const std::vector<int>& tokens) const;
  // The row of the last position only (logits(tokens).back() without the rows before it).
  std::vector<int16_t> last_logits(const std::vector<int>& tokens) const;

  // The key and value rows the model writes for every position of `tokens`, in the cache's element
  // type: rows[layer][head][position] holds hd raw elements.
  using CacheRows = std::vector<std::vector<std::vector<std::vector<uint16_t>>>>;
  struct KvRows {
    CacheRows keys, values;
  };
  KvRows kv_rows(const std::vector<int>& tokens) const;

  // One token of a sequence whose attention is limited: its rotary position and the earlier tokens of
  // the sequence it sees (indices, ascending); every token also sees itself.
  struct Step {
    int token = 0;
    int position = 0;
    std::vector<int> visible;
  };
  // Logits rows of every step; logits(tokens) is the case where step p sees all of 0 .. p - 1 at
  // position p.
  std::vector<std::vector<int16_t>> logits(const std::vector<Step>& steps) const;

  // The graph input rows a driver feeds: the embedding row of a token and the RoPE row of a position,
  // in the model's data type (RoPE: cos block then sin block, hd elements each).
  std::vector<uint16_t> embedding(int token) const;
  std::vector<uint16_t> rope(int position) const;

 private:
  std::vector<std::vector<int16_t>> run(const std::vector<Step>& steps, KvRows* rows, bool last_only) const;

  ApuModelConfig cfg_;
  std::string embedding_;
  std::vector<std::vector<float>> payloads_;  // weights payload per part, as values
  std::vector<std::string> adapters_;  // adapter inputs every graph receives
  std::vector<uint16_t> rope_table_;
};

// An overture file for `prefix`: for every layer the key cache as the graphs see it at offset 0 (n_head
// blocks of ML positions, the prefix's rows at the tail of each block), then every layer's value cache
// likewise.
std::string overture_file_bytes(const ApuReference& ref, const ApuModelConfig& cfg, const std::vector<int>& prefix);

}  // namespace npufixture
