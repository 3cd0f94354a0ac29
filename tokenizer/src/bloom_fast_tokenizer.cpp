/*
 * Sets up the byte-level BPE pipeline of BloomFastTokenizer from a BPE vocabulary file and a
 * merges file. The model is installed first, because the slot ids are then looked up in its
 * vocabulary. Those ids feed both the added tokens and the RoBERTa post-processor, which is set
 * last. Text passes NFC normalization, then a regex split, then the byte-level pre-tokenizer.
 */
#include "bloom_fast_tokenizer.h"

#include "fast_tokenizer/models/bpe.h"
#include "fast_tokenizer/normalizers/unicode.h"
#include "fast_tokenizer/postprocessors/roberta.h"
#include "fast_tokenizer/pretokenizers/byte_level.h"
#include "fast_tokenizer/pretokenizers/split.h"
#include "tokenizer/tokenizer_log.h"

namespace ft = paddlenlp::fast_tokenizer;

namespace {

// Optional space, then text up to whitespace or sentence punctuation (36 bytes of UTF-8).
const char kSplitPattern[] = " ?[^(\\\\s|[.,!?…。，、।۔،]]+";
// The pattern holds multibyte punctuation, so this counts its UTF-8 bytes rather than characters,
// and the build fails if its length changes.
static_assert(sizeof(kSplitPattern) == 36 + 1, "the split pattern is 36 bytes");

}  // namespace

BloomFastTokenizer::BloomFastTokenizer(const std::string& vocab_file, const std::string& merges_file,
                                       const std::vector<std::string>& added_special_tokens, unsigned int max_len,
                                       const std::string& unk_token, const std::string& pad_token,
                                       const std::string& bos_token, const std::string& eos_token,
                                       bool add_prefix_space, const std::string& continuing_subword_prefix,
                                       const std::string& end_of_word_suffix, bool trim_offsets) {
  ft::models::BPE::Vocab vocab;
  ft::models::BPE::Merges merges;
  ft::models::BPE::GetVocabAndMergesFromFile(vocab_file, merges_file, &vocab, &merges);
  ZELK_LOGD("The vocab size of BloomFastTokenizer is %d", static_cast<int>(vocab.size()));
  ZELK_LOGD("The merges size of BloomFastTokenizer is %d", static_cast<int>(merges.size()));
  SetModel(
      ft::models::BPE(vocab, merges, 10000, {}, {unk_token}, {continuing_subword_prefix}, {end_of_word_suffix}, false));

  std::vector<ft::core::AddedToken> added;
  const struct {
    const std::string& text;
    std::string& slot;
    uint32_t& id;
  } slots[] = {{unk_token, unk_token_, unk_token_id_},
               {pad_token, pad_token_, pad_token_id_},
               {bos_token, bos_token_, bos_token_id_},
               {eos_token, eos_token_, eos_token_id_}};
  // Each slot keeps its text whatever happens; only a text the installed model knows gets its id
  // and is added with its first flag set, so an unknown slot text is never registered.
  for (const auto& s : slots) {
    s.slot = s.text;
    uint32_t id = 0;
    if (TokenToId(s.text, &id)) {
      added.emplace_back(s.text, true, false, false, false);
      s.id = id;
    }
  }
  for (const std::string& text : added_special_tokens) {
    ft::core::AddedToken token(text, false, false, false, false);
    // These extra tokens are matched against the text after normalization rather than the raw
    // input.
    token.SetUseNormalized(true);
    added.push_back(token);
  }
  AddSpecialTokens(added);

  ft::normalizers::NFCNormalizer nfc;
  SetNormalizer(ft::normalizers::SequenceNormalizer({&nfc}));
  ft::pretokenizers::SplitPreTokenizer split(kSplitPattern, ft::core::SplitMode(1), false);
  ft::pretokenizers::ByteLevelPreTokenizer byte_level(add_prefix_space, false);
  SetPreTokenizer(ft::pretokenizers::SequencePreTokenizer({&split, &byte_level}));
  // Reads the bos and eos ids set by the slot loop, so it must run after it; an absent one passes
  // UINT32_MAX.
  SetPostProcessor(ft::postprocessors::RobertaPostProcessor({eos_token_, eos_token_id_}, {bos_token_, bos_token_id_},
                                                            trim_offsets, add_prefix_space));
  if (max_len != 0) {
    EnableTruncMethod(max_len, 0, ft::core::Direction(1), ft::core::TruncStrategy(0));
  } else {
    DisableTruncMethod();
  }
}
