// Byte-copy routines that move the keys and values a graph run produced into the KV-cache buffers.
//
// One buffer per layer and per K or V holds rows + 1 row blocks of S = cache_len * P bytes, where
// P = width * elem_size is one position of one row. The graph reads row h at [O + h*S, O + (h+1)*S) for
// the context's running byte offset O; new positions of row h go to (h+1)*S + start, just past the end
// of that view, and the caller then advances O so they become the newest positions of the row.
//
// start is O when use_offset is nonzero; otherwise 0 with append_past_end set and -n*P without it (the
// last positions of the view at offset 0). Sizes and offsets are 32-bit byte counts, so a buffer stays
// below 2 GiB; the caller keeps every region inside its buffer.
#pragma once

#include <cstdint>

namespace qel {

// Ring-buffer state of the sliding-window evaluation.
struct KvSlidingState {
  bool enabled = false;
  int32_t capacity = 0;  // positions the view may hold before a slide
  int32_t window = 0;    // positions a slide keeps, sink included
  int32_t sink = 0;      // leading positions of every row a slide never moves
  int32_t total = 0;     // positions appended so far (kept by the caller)
  int32_t shift = 0;     // positions removed by the last slide; the caller applies and clears it
};

// Copies n positions per row from src (row h at src + h*n*P). `chunk` does not affect the copy.
void append_kv_cache_rows(void* cache, const void* src, int O, int n, int use_offset, int cache_len,
                          int elem_size, int chunk, int width, int rows, bool append_past_end);
// The same with source row h at src + h*src_positions*P, of which the first n positions are copied.
void append_kv_cache_rows_strided(void* cache, const void* src, int O, int n, int use_offset, int cache_len,
                                  int elem_size, int src_positions, int width, int rows, bool append_past_end);
// The strided append of the sliding-window evaluation: when the view is full it first keeps the sink and
// the newest window - sink positions of every row and records the positions removed in state->shift.
void append_kv_cache_sliding(void* cache, const void* src, int* O, int n, int use_offset, int cache_len,
                             int elem_size, int src_positions, int width, int rows, bool append_past_end,
                             KvSlidingState* state);
// Copies, row by row, the region an append with the same arguments would write, between two buffers.
void copy_kv_cache_rows(void* dst_cache, const void* src_cache, int O, int n, int use_offset, int cache_len,
                        int elem_size, int width, int rows, bool append_past_end);
// Zeroes the n positions of every row that end at (h+1)*S + *O, when *O holds at least n positions.
void truncate_kv_cache(void* cache, const int* O, int n, int cache_len, int elem_size, int width, int rows);
// Zeroes the whole buffer, rows + 1 row blocks.
void clear_kv_cache(void* cache, int cache_len, int elem_size, int width, int rows);

// The 1B context's cache: n_layers * 32 blocks of 1024 positions * 128 two-byte elements. Moves every
// block toward its end by 32 - n_valid positions and zeroes the positions freed at its start, so the
// newest real token of a partial last chunk ends at position 1023.
constexpr int kKvChunk1b = 32;
constexpr int kKvBlocks1b = 32;  // per layer
constexpr int kKvPositions1b = 1024;
constexpr int kKvWidth1b = 128;
void shift_kv_cache_1b(int type, uint16_t* cache, int n_valid, int n_layers);

}  // namespace qel
