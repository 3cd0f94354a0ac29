// Reading JSON documents without the JSON library's own teardown. Its destructor allocates a work list
// for a non-empty array or object, and an allocation failing inside a destructor ends the process; so
// does its parse, which frees a half-built document that way when an allocation fails while it reads.
// Here a document is built by an event handler into storage the caller owns, and taken apart bottom-up
// before it goes: emptied containers are freed without allocating.
//
// Use:
//   nlohmann::json doc;
//   const nolkjson::Teardown teardown{doc};  // declared before the parse: it runs on every way out
//   if (nolkjson::parse(text, &doc) != nolkjson::Parsed::kOk) ...refuse...
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nolkjson {

// The documents read with this helper nest a few levels. One with more than kMaxDepth nested arrays and
// objects is refused whole, which also bounds the recursion of dismantle.
constexpr std::size_t kMaxDepth = 32;

enum class Parsed {
  kOk,
  kMalformed,  // not one JSON value (or text after it)
  kTooDeep,    // more than kMaxDepth nested arrays and objects
};

// Empties `value` bottom-up; afterwards its own destruction allocates nothing.
inline void dismantle(nlohmann::json& value) noexcept {
  if (value.is_array()) {
    for (nlohmann::json& element : value) dismantle(element);
    value.get_ref<nlohmann::json::array_t&>().clear();
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) dismantle(it.value());
    value.get_ref<nlohmann::json::object_t&>().clear();
  }
}

// Dismantles a document on every way out of its reader.
struct Teardown {
  nlohmann::json& value;
  ~Teardown() { dismantle(value); }
};

namespace detail {

// Builds the document one event at a time. Every container is made empty and then filled, so a failed
// allocation leaves a consistent document that dismantle takes apart; no non-empty value is ever
// destroyed here.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(nlohmann::json& root) : root_(root) {}

  bool null() override { return place(nullptr); }
  bool boolean(bool v) override { return place(v); }
  bool number_integer(number_integer_t v) override { return place(v); }
  bool number_unsigned(number_unsigned_t v) override { return place(v); }
  bool number_float(number_float_t v, const string_t&) override { return place(v); }
  bool string(string_t& v) override { return place(v); }
  bool binary(binary_t& v) override { return place(nlohmann::json::binary(v)); }
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    slot_ = &(*open_.back())[k];
    dismantle(*slot_);  // a repeated key: its earlier value goes when the new one is placed
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

  bool too_deep() const { return too_deep_; }

 private:
  // Puts `v` where the document expects its next value and returns it there.
  nlohmann::json* put(nlohmann::json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    nlohmann::json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool place(nlohmann::json&& v) {
    put(std::move(v));
    return true;
  }
  bool open(nlohmann::json&& container) {
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  nlohmann::json& root_;
  std::vector<nlohmann::json*> open_;  // the containers being filled, outermost first
  nlohmann::json* slot_ = nullptr;     // the member named by the last key
  bool too_deep_ = false;
};

inline Parsed result(bool complete, const Builder& builder, nlohmann::json* out) noexcept {
  if (complete) return Parsed::kOk;
  dismantle(*out);
  *out = nullptr;
  return builder.too_deep() ? Parsed::kTooDeep : Parsed::kMalformed;
}

}  // namespace detail

// Parses `input` (a string, a stream, or anything else nlohmann::json::sax_parse reads) into `*out`,
// which must be null and guarded by a Teardown. Comments are refused. The JSON library's exceptions are
// never thrown: a refused text leaves `*out` null. std::bad_alloc is, with `*out` half built.
template <typename Input>
Parsed parse(Input&& input, nlohmann::json* out) {
  detail::Builder builder(*out);
  const bool complete = nlohmann::json::sax_parse(std::forward<Input>(input), &builder);
  return detail::result(complete, builder, out);
}

// The same for the text between two iterators.
template <typename Iterator>
Parsed parse(Iterator first, Iterator last, nlohmann::json* out) {
  detail::Builder builder(*out);
  const bool complete = nlohmann::json::sax_parse(first, last, &builder);
  return detail::result(complete, builder, out);
}

}  // namespace nolkjson
