// What the tokenizer benchmarks feed the library: the text (English, digits, accents, CJK, emoji and role
// tags, repeated to any length) and the llama parameters the backends pass.
#pragma once

#include <cstddef>
#include <string>

#include "zelk_tokenizer.h"

namespace zelkbench {

inline std::string mixedText(size_t bytes) {
  static const char* kLines[] = {
      "[|Human|]:What time is it?  [|AI|]:It is a quarter past nine in the morning.\n",
      "The little cat watches the wooden table again and again. Order 12345 costs 67.89 euros.\n",
      "Grüße aus Zürich, naïve façade déjà vu. Café au lait, s'il vous plaît.\n",
      "你好，世界。今天天气很好。こんにちは、元気ですか。안녕하세요\n",
      "Emoji time 🙂 🚀 👍 🎉 and   runs   of    spaces\tand tabs.\n",
      "[|SYSTEM|]:Be brief.[SEH]Can you help me?[SEA] Sure, here is the map of the town.\n",
  };
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) text += kLines[i % 6];
  text.resize(bytes);
  return text;
}

inline tokenizer_param llamaBackendParams(const std::string& vocab_file) {
  tokenizer_param p;
  p.vocab_file = vocab_file;
  p.unk_token = "<unk>";
  p.bos_token = "<s>";
  p.eos_token = "</s>";
  p.pad_token = "<pad>";
  p.special_tokens = {"[|Human|]:", "[|AI|]:", "[SEH]", "[SEA]", "[|Function|]:", "[|SYSTEM|]:"};
  return p;
}

}  // namespace zelkbench
