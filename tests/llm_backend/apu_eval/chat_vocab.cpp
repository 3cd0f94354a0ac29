/*
 * Builds the chat vocabulary as piece-and-score entries: special tokens and role tags score 0,
 * space and newline -1, letters -2, the full stop -3; 64 entries in all.
 */
#include "tests/llm_backend/apu_eval/chat_vocab.h"

namespace apuevaltest {

zelktest::VocabEntries chat_vocab_entries() {
  zelktest::VocabEntries v = {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}};
  for (const char* tag : {"[|Human|]:", "[|AI|]:", "[SEH]", "[SEA]", "[|Function|]:", "[|SYSTEM|]:"})
    v.push_back({tag, 0});
  v.push_back({" ", -1});
  v.push_back({"\n", -1});
  for (char c = 'a'; c <= 'z'; ++c) v.push_back({std::string(1, c), -2});
  for (char c = 'A'; c <= 'Z'; ++c) v.push_back({std::string(1, c), -2});
  v.push_back({".", -3});
  return v;
}

}  // namespace apuevaltest
