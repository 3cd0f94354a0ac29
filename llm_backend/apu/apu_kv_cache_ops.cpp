/*
 * Copies new key and value positions into per-layer cache buffers, and copies, zeroes or shifts
 * regions already there. Each append turns its 32-bit arguments into a 64-bit Geometry and picks
 * the byte start of the region with region_start. copy_rows then writes row h at (h+1)*S + start,
 * and the appends differ only in source stride. The sliding append first compacts each full row
 * and reports the dropped positions in KvSlidingState::shift.
 */
#include "llm_backend/apu/apu_kv_cache_ops.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "llm_backend/common/qel_log.h"

namespace qel {
namespace {

// Byte arithmetic is done in 64 bits; only the inputs are 32-bit.
struct Geometry {
  ptrdiff_t P;  // one position of one row
  ptrdiff_t S;  // one row block
};

// Example: width 128, elem_size 2 and cache_len 1024 give P = 256 bytes and S = 262144 bytes;
// width is widened before the multiply, so S is a 64-bit product.
Geometry geometry(int cache_len, int elem_size, int width) {
  const ptrdiff_t P = static_cast<ptrdiff_t>(width) * elem_size;
  return {P, P * cache_len};
}

// Start of the written region inside each row block.
ptrdiff_t region_start(int O, ptrdiff_t seg, int use_offset, bool append_past_end) {
  // Without an offset the region is either the first n positions at the row's block start
  // (append_past_end) or the n positions just before it, a negative start.
  if (use_offset) return O;
  return append_past_end ? 0 : -seg;
}

void copy_rows(char* cache, const char* src, ptrdiff_t start, ptrdiff_t seg, ptrdiff_t src_stride,
               const Geometry& g, int rows) {
  // A zero or negative count copies nothing.
  if (seg <= 0) return;
  for (int h = 0; h < rows; ++h) std::memcpy(cache + (h + 1) * g.S + start, src + h * src_stride, seg);
}

}  // namespace

void append_kv_cache_rows(void* cache, const void* src, int O, int n, int use_offset, int cache_len,
                          int elem_size, int chunk, int width, int rows, bool append_past_end) {
  const Geometry g = geometry(cache_len, elem_size, width);
  // seg is n positions of one row, e.g. n = 4 with P = 256 gives 1024 bytes, used here as both the
  // copy length and the packed source's row stride.
  const ptrdiff_t seg = n * g.P;
  copy_rows(static_cast<char*>(cache), static_cast<const char*>(src),
            region_start(O, seg, use_offset, append_past_end), seg, seg, g, rows);
}

void append_kv_cache_rows_strided(void* cache, const void* src, int O, int n, int use_offset, int cache_len,
                                  int elem_size, int src_positions, int width, int rows, bool append_past_end) {
  const Geometry g = geometry(cache_len, elem_size, width);
  const ptrdiff_t seg = n * g.P;
  copy_rows(static_cast<char*>(cache), static_cast<const char*>(src),
            region_start(O, seg, use_offset, append_past_end), seg, src_positions * g.P, g, rows);
}

void append_kv_cache_sliding(void* cache, const void* src, int* O, int n, int use_offset, int cache_len,
                             int elem_size, int src_positions, int width, int rows, bool append_past_end,
                             KvSlidingState* state) {
  if (state == nullptr) {
    QEL_LOGE("append cache ring buffer sliding state is nullptr");
    return;
  }
  const Geometry g = geometry(cache_len, elem_size, width);
  char* base_ptr = static_cast<char*>(cache);
  const ptrdiff_t offset = *O;
  ptrdiff_t shift = 0;
  // A slide needs an offset, an enabled state, a nonzero P and offset/P plus the n new positions
  // above capacity; otherwise shift stays 0 and this is a plain strided append.
  if (use_offset && state->enabled && g.P > 0 && offset / g.P + n > state->capacity) {
    const ptrdiff_t W = state->window * g.P;
    const ptrdiff_t K = state->sink * g.P;
    // Example: P = 256, window 8, sink 2 and *O = 16 positions (4096 bytes) give W = 2048, K = 512
    // and 2048 bytes to drop; an offset of W or less moves nothing.
    if (offset - W > 0) {
      for (int h = 0; h < rows; ++h) {
        char* base = base_ptr + (h + 1) * g.S + g.P;
        // Relative to base, one position into the row block, the example moves positions 10..15
        // down to 2..7 and keeps 0..1 as the sink, then zeroes 8..15; memmove because the ranges
        // can overlap.
        std::memmove(base + K, base + (offset - W + K), W - K);
        std::memset(base + W, 0, offset - W);
      }
      // shift is 8 in the example; *O itself is not changed here, and the write start below is
      // pulled back by the same count.
      shift = (offset - W) / g.P;
      state->shift = static_cast<int32_t>(shift);
    }
  }
  const ptrdiff_t seg = n * g.P;
  const ptrdiff_t start = region_start(*O, seg, use_offset, append_past_end) - shift * g.P;
  copy_rows(base_ptr, static_cast<const char*>(src), start, seg, src_positions * g.P, g, rows);
}

void copy_kv_cache_rows(void* dst_cache, const void* src_cache, int O, int n, int use_offset, int cache_len,
                        int elem_size, int width, int rows, bool append_past_end) {
  const Geometry g = geometry(cache_len, elem_size, width);
  const ptrdiff_t seg = n * g.P;
  if (seg <= 0) return;
  const ptrdiff_t start = region_start(O, seg, use_offset, append_past_end);
  for (int h = 0; h < rows; ++h) {
    // One byte offset addresses both buffers, so they must share the geometry.
    const ptrdiff_t at = (h + 1) * g.S + start;
    std::memcpy(static_cast<char*>(dst_cache) + at, static_cast<const char*>(src_cache) + at, seg);
  }
}

void truncate_kv_cache(void* cache, const int* O, int n, int cache_len, int elem_size, int width, int rows) {
  const Geometry g = geometry(cache_len, elem_size, width);
  const ptrdiff_t seg = n * g.P;
  // Nothing is zeroed when *O is below seg, e.g. *O = 512 bytes with n = 4 and P = 256 (seg 1024),
  // so the region never starts before its row block.
  if (seg <= 0 || *O < seg) return;
  for (int h = 0; h < rows; ++h) std::memset(static_cast<char*>(cache) + (h + 1) * g.S + *O - seg, 0, seg);
}

void clear_kv_cache(void* cache, int cache_len, int elem_size, int width, int rows) {
  if (rows < 0) return;
  const Geometry g = geometry(cache_len, elem_size, width);
  // Example: rows 8 with S = 262144 clears 9 blocks, 2359296 bytes, computed in 64 bits because S
  // is.
  std::memset(cache, 0, (rows + 1) * g.S);
}

void shift_kv_cache_1b(int type, uint16_t* cache, int n_valid, int n_layers) {
  if (n_layers <= 0) return;
  // A count outside the chunk would move data past the block or leave no token in it.
  const ptrdiff_t shift = kKvChunk1b - std::min(std::max(n_valid, 0), kKvChunk1b);
  // Example: n_valid 20 gives shift 12, so each block's first 1012 positions move to 12..1023 and
  // 0..11 are zeroed; 32 or more returns here, and 0 or less shifts by 32.
  if (shift == 0) return;
  const ptrdiff_t block = static_cast<ptrdiff_t>(kKvPositions1b) * kKvWidth1b;
  const ptrdiff_t moved = (kKvPositions1b - shift) * kKvWidth1b;
  for (ptrdiff_t b = 0; b < static_cast<ptrdiff_t>(n_layers) * kKvBlocks1b; ++b) {
    uint16_t* blk = cache + b * block;
    // memmove because the source and destination ranges overlap inside the block.
    std::memmove(blk + shift * kKvWidth1b, blk, moved * sizeof(uint16_t));
    std::fill_n(blk, shift * kKvWidth1b, uint16_t{0});
  }
}

}  // namespace qel
