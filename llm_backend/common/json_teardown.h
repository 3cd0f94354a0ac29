// Parsed configuration documents are taken apart bottom-up before they go. The JSON library's
// destructor allocates a work list for a non-empty array or object, and an allocation failing there
// ends the process; emptied containers are freed without one.
#pragma once

#include <nlohmann/json.hpp>

namespace qel {

// The configurations nest a few levels; deeper values are dropped while parsing, which bounds the
// recursion of json_dismantle. Pass json_within_depth as the parser's callback.
constexpr int kMaxJsonDepth = 32;

inline bool json_within_depth(int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
  return depth <= kMaxJsonDepth;
}

inline void json_dismantle(nlohmann::json& value) noexcept {
  if (value.is_array()) {
    for (nlohmann::json& element : value) json_dismantle(element);
    value.get_ref<nlohmann::json::array_t&>().clear();
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) json_dismantle(it.value());
    value.get_ref<nlohmann::json::object_t&>().clear();
  }
}

// Dismantles a parsed document on every way out of its reader.
struct JsonTeardown {
  nlohmann::json& value;
  ~JsonTeardown() { json_dismantle(value); }
};

}  // namespace qel
