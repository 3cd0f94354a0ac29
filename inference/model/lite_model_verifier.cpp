#include "inference/model/lite_model_verifier.h"

#include <cstring>

#include "inference/model/lite_model_layout.h"

namespace nolkllm {

namespace {

using flatbuffers::soffset_t;
using flatbuffers::uoffset_t;
using flatbuffers::voffset_t;

constexpr size_t kMaxBufferSize = FLATBUFFERS_MAX_BUFFER_SIZE;

flatbuffers::Verifier::Options liteVerifierOptions() {
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.check_alignment = true;
  return options;
}

// Walks tables by their slot layouts. Every position is checked with the verifier object before the
// bytes there are read; reads copy, so a buffer at any address is read safely.
class LiteWalker {
 public:
  explicit LiteWalker(LiteModelVerifier& verifier)
      : buf_(verifier.buffer()), core_(verifier.core()), base_(reinterpret_cast<uintptr_t>(buf_)) {}

  // Position of `p` in the buffer; a pointer before the buffer gives a huge position that fails.
  size_t positionOf(const void* p) const { return reinterpret_cast<uintptr_t>(p) - base_; }

  bool table(size_t pos, const LiteTableLayout& layout) {
    if (!core_.Verify<soffset_t>(pos) || !core_.VerifyComplexity()) return false;
    // The vtable lies at the table position minus a signed offset; unsigned wrap-around gives the same.
    const size_t vtable = pos - static_cast<size_t>(load<int32_t>(pos));
    if (!core_.Verify<voffset_t>(vtable)) return false;
    const voffset_t vsize = load<voffset_t>(vtable);
    if (!core_.VerifyAlignment(vsize, sizeof(voffset_t)) || !core_.Verify(vtable, vsize)) return false;
    for (size_t k = 0; k < layout.count; ++k) {
      const LiteSlot& slot = layout.slots[k];
      if (slot.kind == LiteSlotKind::kUnionType) {
        // The type byte and the member offset occupy this slot and the next.
        if (!unionField(pos, entry(vtable, vsize, k), entry(vtable, vsize, k + 1))) return false;
        ++k;
        continue;
      }
      if (!field(pos, entry(vtable, vsize, k), slot)) return false;
    }
    return core_.EndTable();
  }

  bool opParam(bool has_member, size_t member, uint8_t type) {
    if (type == 0) return true;
    if (!core_.Check(type <= kLiteOpParamMaxType)) return false;
    if (!has_member) return true;
    return table(member, liteOpParamLayout(type));
  }

 private:
  template <typename T>
  T load(size_t pos) const {
    T value;
    std::memcpy(&value, buf_ + pos, sizeof(T));
    return value;
  }

  // Vtable entry of slot k: the field's offset from the table start, 0 when absent or past the vtable.
  voffset_t entry(size_t vtable, voffset_t vsize, size_t k) const {
    const size_t at = sizeof(voffset_t) * (2 + k);
    return at < vsize ? load<voffset_t>(vtable + at) : 0;
  }

  // Follows the 32-bit offset stored at `pos`: aligned, at least 1 read as signed, and landing inside.
  bool offset(size_t pos, size_t* target) const {
    if (!core_.Verify<uoffset_t>(pos)) return false;
    const uoffset_t value = load<uoffset_t>(pos);
    if (!core_.Check(static_cast<soffset_t>(value) >= 1) || !core_.Verify(pos + value, 1)) return false;
    *target = pos + value;
    return true;
  }

  bool vector(size_t pos, size_t element_size, uoffset_t* count) const {
    if (!core_.Verify<uoffset_t>(pos)) return false;
    *count = load<uoffset_t>(pos);
    if (!core_.Check(*count < kMaxBufferSize / element_size)) return false;
    return core_.Verify(pos, sizeof(uoffset_t) + element_size * *count);
  }

  bool string(size_t pos) const {
    uoffset_t length = 0;
    if (!vector(pos, 1, &length)) return false;
    const size_t end = pos + sizeof(uoffset_t) + length;
    return core_.Verify(end, 1) && core_.Check(buf_[end] == 0);
  }

  bool field(size_t table_pos, voffset_t field_offset, const LiteSlot& slot) {
    if (field_offset == 0) return true;  // absent
    const size_t at = table_pos + field_offset;
    if (slot.kind == LiteSlotKind::kScalar) return core_.Verify(at, slot.width);  // unaligned is fine
    size_t target = 0;
    if (!offset(at, &target)) return false;
    uoffset_t count = 0;
    switch (slot.kind) {
      case LiteSlotKind::kString:
        return string(target);
      case LiteSlotKind::kVector:
        return vector(target, slot.width, &count);
      case LiteSlotKind::kTable:
        return table(target, liteTableLayout(slot.table));
      case LiteSlotKind::kStrings:
      case LiteSlotKind::kTables: {
        if (!vector(target, sizeof(uoffset_t), &count)) return false;
        for (uoffset_t i = 0; i < count; ++i) {
          const size_t element = target + sizeof(uoffset_t) * (1 + size_t{i});
          const size_t element_target = element + load<uoffset_t>(element);
          const bool ok = slot.kind == LiteSlotKind::kStrings
                              ? string(element_target)
                              : table(element_target, liteTableLayout(slot.table));
          if (!ok) return false;
        }
        return true;
      }
      default:
        return false;  // union slots are handled in pairs by table()
    }
  }

  bool unionField(size_t table_pos, voffset_t type_offset, voffset_t member_offset) {
    uint8_t type = 0;
    if (type_offset != 0) {
      if (!core_.Verify(table_pos + type_offset, 1)) return false;
      type = buf_[table_pos + type_offset];
    }
    size_t member = 0;
    if (member_offset != 0 && !offset(table_pos + member_offset, &member)) return false;
    return opParam(member_offset != 0, member, type);
  }

  const uint8_t* buf_;
  flatbuffers::Verifier& core_;
  uintptr_t base_;
};

}  // namespace

// A buffer too large for the FlatBuffers verifier is checked as an empty one, so it fails.
LiteModelVerifier::LiteModelVerifier(const uint8_t* buffer, size_t size)
    : buffer_(buffer),
      size_(buffer != nullptr && size < kMaxBufferSize ? size : 0),
      core_(buffer, size_, liteVerifierOptions()) {}

const lite::LiteNet* checkLiteModelBuffer(LiteModelVerifier& verifier) {
  const size_t size = verifier.size();
  if (size < 5) return nullptr;
  int32_t root = 0;
  std::memcpy(&root, verifier.buffer(), sizeof(root));
  if (root < 1 || static_cast<size_t>(root) > size - 1) return nullptr;
  const auto* net = reinterpret_cast<const lite::LiteNet*>(verifier.buffer() + root);
  return verifyLiteModel(net, verifier) ? net : nullptr;
}

bool verifyLiteModel(const lite::LiteNet* net, LiteModelVerifier& verifier) {
  LiteWalker walker(verifier);
  return walker.table(walker.positionOf(net), liteTableLayout(LiteTableId::kNet));
}

bool verifyLiteSubTable(const lite::LiteShape* shape, LiteModelVerifier& verifier) {
  LiteWalker walker(verifier);
  return shape == nullptr || walker.table(walker.positionOf(shape), liteTableLayout(LiteTableId::kShape));
}

bool verifyLiteSubTable(const lite::LiteQuantInfo* quant, LiteModelVerifier& verifier) {
  LiteWalker walker(verifier);
  return quant == nullptr ||
         walker.table(walker.positionOf(quant), liteTableLayout(LiteTableId::kQuantInfo));
}

bool verifyLiteOpParam(LiteModelVerifier& verifier, const void* member, uint8_t type) {
  LiteWalker walker(verifier);
  return walker.opParam(member != nullptr, walker.positionOf(member), type);
}

}  // namespace nolkllm
