/*
 * Builds an open-addressed hash table over the vocabulary's texts that points at the map's own
 * keys. Alongside it go a table of single-byte ids and a bitset of byte pairs found inside texts.
 * Lookups hash the byte view and probe linearly until they reach a match or an empty slot.
 */
#include "tokenizer/src/llama_token_index.h"

#include <cstring>

namespace {

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

}  // namespace

LlamaTokenIndex::LlamaTokenIndex(const LlamaVocab& vocab) {
  size_t count = 2;
  while (count < 2 * vocab.token_to_id.size()) count *= 2;
  shift_ = 64;
  for (size_t c = count; c > 1; c >>= 1) --shift_;
  slots_.assign(count, Slot{nullptr, 0, -1});
  const size_t mask = count - 1;
  for (const auto& entry : vocab.token_to_id) {
    const std::string& text = entry.first;
    const uint64_t hash = hash_bytes(text.data(), text.size());
    size_t i = first_slot(hash);
    while (slots_[i].text) i = (i + 1) & mask;
    slots_[i] = {&text, static_cast<uint32_t>(hash), entry.second};
    for (size_t b = 1; b < text.size(); ++b) {
      // The text "ab" sets bit 0x6162.
      inner_pairs_.set((size_t{static_cast<unsigned char>(text[b - 1])} << 8) | static_cast<unsigned char>(text[b]));
    }
  }
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    byte_ids_[b] = find_slot(&byte, 1);
  }
}

uint64_t LlamaTokenIndex::hash_bytes(const char* text, size_t n) {
  uint64_t h = n * kMul;
  for (; n >= 8; n -= 8, text += 8) {
    uint64_t word;
    std::memcpy(&word, text, 8);
    h = (h ^ word) * kMul;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  // Bytes left after the 8-byte words are packed into tail; the length in the seed keeps "a" and
  // "\0a" apart despite equal tails.
  for (; n > 0; --n) tail = (tail << 8) | static_cast<unsigned char>(*text++);
  // The slot comes from the well-mixed high bits; the low half, folded with them, filters comparisons.
  h = (h ^ tail) * kMul;
  return h ^ (h >> 32);
}

int LlamaTokenIndex::find_slot(const char* text, size_t n) const {
  const uint64_t hash = hash_bytes(text, n);
  const size_t mask = slots_.size() - 1;
  for (size_t i = first_slot(hash);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.text) return -1;
    if (slot.hash == static_cast<uint32_t>(hash) && slot.text->size() == n &&
        std::memcmp(slot.text->data(), text, n) == 0) {
      return slot.id;
    }
  }
}
