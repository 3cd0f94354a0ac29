// Byte-level helpers for lite-model tests: patching crafted buffers and finding fields in built ones.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace nolktest {

using Bytes = std::vector<uint8_t>;

template <typename T>
void put(Bytes& b, size_t pos, T value) {
  std::memcpy(b.data() + pos, &value, sizeof(T));
}

template <typename T>
T get(const Bytes& b, size_t pos) {
  T value;
  std::memcpy(&value, b.data() + pos, sizeof(T));
  return value;
}

// Position of field `slot` of the table at `table`, or 0 when the field is absent.
inline size_t fieldAt(const Bytes& b, size_t table, int slot) {
  const size_t vtable = table - static_cast<size_t>(get<int32_t>(b, table));
  const size_t at = 4 + 2 * static_cast<size_t>(slot);
  if (at >= get<uint16_t>(b, vtable)) return 0;
  const uint16_t entry = get<uint16_t>(b, vtable + at);
  return entry == 0 ? 0 : table + entry;
}

// Target of the 32-bit offset stored at `pos`.
inline size_t follow(const Bytes& b, size_t pos) { return pos + get<uint32_t>(b, pos); }

inline size_t rootTable(const Bytes& b) { return follow(b, 0); }

// Table `index` of the vector of tables in field `slot` of the table at `table`.
inline size_t tableElement(const Bytes& b, size_t table, int slot, size_t index) {
  return follow(b, follow(b, fieldAt(b, table, slot)) + 4 + 4 * index);
}

}  // namespace nolktest
