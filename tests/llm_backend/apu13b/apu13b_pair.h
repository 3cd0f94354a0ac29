// The 13B backend's model folder as its tests write it: a small target and draft pair under the pair's
// file names in one folder, and a vocabulary of the special tokens, the 256 bytes and one long piece.
#pragma once

#include <string>
#include <vector>

#include "tests/llm_backend/apu13b/apu13b_fixture.h"
#include "tests/tokenizer/vocab_files.h"

namespace apu13btest {

constexpr float kTargetScale = 0.0012030441f;
constexpr float kDraftScale = 0.0014282279f;
constexpr char kLongPiece[] = "abcdefghijklmnopqrs\xE3";  // 20 bytes ending inside a character
constexpr int kBytes = 4;                                   // id of byte b is kBytes + b
constexpr int kLongId = 260;

// <unk>, <s>, </s>, <pad>, the 256 bytes and kLongPiece.
zelktest::VocabEntries pair_vocab();

struct Pair {
  std::string dir;
  SpecModel target, draft;
};

// A target of two parts (V 50004) and a draft of one (V 50048) in one model folder. A script makes the
// target's logits one-hot; `cache` shrinks both caches.
Pair write_pair(const std::string& name, std::vector<int> script = {}, int script_base = 0, int cache = 1024);

}  // namespace apu13btest
