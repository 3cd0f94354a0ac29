// Shared value types of the tokenizer library.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace paddlenlp {
namespace fast_tokenizer {
namespace core {

// How a split pre-tokenizer treats the text its pattern matches.
enum class SplitMode {
  REMOVED = 0,               // matches are dropped
  ISOLATED = 1,              // every match and every gap is its own piece
  MERGED_WITH_PREVIOUS = 2,  // a match joins the piece before it
  MERGED_WITH_NEXT = 3,      // a match joins the piece after it
  CONTIGUOUS = 4,            // adjacent matches form one piece
};

// Which end truncation cuts.
enum class Direction { LEFT = 0, RIGHT = 1 };

// How a pair is cut down to the maximum length.
enum class TruncStrategy { LONGEST_FIRST = 0, ONLY_FIRST = 1, ONLY_SECOND = 2 };

struct Token {
  uint32_t id;
  std::string value;
};

// One sequence, or a pair of sequences.
using EncodeInput = std::variant<std::string, std::pair<std::string, std::string>>;

}  // namespace core
}  // namespace fast_tokenizer
}  // namespace paddlenlp
