// CPU routines that fill the inputs of the compiled APU graphs besides the KV caches: attention masks,
// the rotary position (RoPE) table and its gathers, and the int4 dequantisation of embedding rows. They
// work on caller-owned memory (usually mapped dma-bufs), allocate nothing and report nothing.
//
// Every routine takes the graph input's data type: 1 is IEEE fp16, anything else int16 fixed point.
// Elements are 2 bytes and handled as raw bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "llm_backend/common/half.h"

namespace qel {

// The data type of graphs that take int16 fixed point.
constexpr int kInt16Type = 2;

// Masked value of an attention mask element (added to the scores of positions that must not be seen).
constexpr uint16_t kMaskedFp16 = 0xF0E2;   // -10000.0
constexpr uint16_t kMaskedInt16 = 0x8000;  // -32768
inline uint16_t masked_value(int type) { return type == 1 ? kMaskedFp16 : kMaskedInt16; }

// Chunk masks have `chunk` rows of cache_len + chunk columns: column c < cache_len is KV-cache slot c,
// column cache_len + j is token j of the chunk. The decode mask is one row of cache_len + 1 columns.

// Masks the first `count` elements, then lets every chunk row i see the chunk tokens j <= i.
void init_causal_mask(int type, uint16_t* mask, int count, int cache_len, int chunk);
// Opens the n_cached cache columns just before column cache_len in every row, then masks the rows of
// the chunk past its n_valid real tokens (fp16: their chunk columns; int16: the whole row).
void unmask_cached_positions(int type, uint16_t* mask, int n_cached, int n_valid, int cache_len, int chunk);
// Fills `count` elements with the masked value.
void fill_mask(int type, uint16_t* mask, int count);
// Opens the n elements of a decode row ending at column cache_len inclusive.
void unmask_cached_positions_row(int type, uint16_t* row, int n, int cache_len);

// The 1B context's fixed geometry: chunk 32, cache 1024.
constexpr int kChunk1b = 32;
constexpr int kCacheLen1b = 1024;
void init_causal_mask_1b(int type, uint16_t* mask, int count);
void unmask_cached_positions_1b(int type, uint16_t* mask, int n_cached, int n_valid);
void unmask_cached_positions_row_1b(int type, uint16_t* row, int n);

// RoPE table of `rows` positions, each a cos block of d elements then a sin block of d elements; both
// halves of each block hold the d/2 frequencies.
void build_rope_table(int type, uint16_t* table, size_t rows, size_t d, float scale);
// Copies the cos blocks of positions start .. start + count - 1 to out, then their sin blocks from
// out + count * d.
void gather_rope_rows(int type, int d, const uint16_t* table, uint16_t* out, size_t start, size_t count);
void gather_rope_rows_split(int type, int d, const uint16_t* table, uint16_t* cos_out, uint16_t* sin_out,
                            size_t start, size_t count);

// Int4 blocks: 32 values in 16 bytes (value 2b in the low nibble of byte b, 2b + 1 in the high one) and
// one fp16 scale per block in a separate array. Dequantises the n / 32 whole blocks of a row; int16
// outputs are scaled by `factor`.
void dequant_int4_embedding_row(int type, const uint8_t* packed, const half* scales, uint16_t* out, int n,
                                float factor);
// The same with the 1B context's fixed int16 factor.
constexpr uint32_t kInt4RowsFactorBits = 0x47A4A9CF;  // 84307.62f
void dequant_int4_rows(int type, const uint8_t* packed, const half* scales, uint16_t* out, int n);

}  // namespace qel
