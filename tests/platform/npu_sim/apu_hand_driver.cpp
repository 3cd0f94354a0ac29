/*
 * Runs a multi-part model on the APU front by hand. The constructor loads a prompt graph and a
 * decode graph for each part and allocates dma-buf heap buffers for weights, adapters, per-layer
 * K/V caches and each graph's inputs and outputs; every buffer is recorded in buffers_ so the
 * destructor can unmap and close it. prefill and decode fill part 0's embedding, mask and RoPE
 * inputs, then run the parts in order, each reading the previous part's output. They copy logits
 * from the last part and append every part's new keys and values to its caches. offset_ and
 * cached_ advance together after each append, setting both the cache offset of the next execution
 * and the visible mask columns.
 */
#include "tests/platform/npu_sim/apu_hand_driver.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "npu_sim/apu_front.h"
#include "npu_sim/formats.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace npusimtest {
namespace {

// Index counts 16-bit elements, not bytes; memcpy avoids any alignment requirement on the mapped
// buffer.
void set16(const HeapBuffer& b, size_t index, uint16_t v) { std::memcpy(b.data + 2 * index, &v, 2); }

void* load(const std::string& path) {
  // A non-zero init result becomes an exception naming the path, so a graph that fails to load
  // never leaves a null handle in prompt_ or decode_.
  std::vector<uint8_t> options = npufixture::apu_load_options(100);
  void* h = nullptr;
  if (nolk_npu_init_mtk_large_common(&h, path.c_str(), 0, "", 0, options.data()) != 0)
    throw std::runtime_error("load failed: " + path);
  return h;
}

}  // namespace

int greedy(const std::vector<int16_t>& logits) {
  // Strict > keeps the earlier index on ties, and an empty vector returns 0.
  int best = 0;
  for (size_t i = 1; i < logits.size(); ++i)
    if (logits[i] > logits[best]) best = static_cast<int>(i);
  return best;
}

ApuHandDriver::ApuHandDriver(const npufixture::ApuModelFiles& files, const npufixture::ApuModelConfig& cfg,
                             const npufixture::ApuReference& reference, Fault fault)
    : cfg_(cfg), ref_(reference), fault_(fault) {
  allocator_ = nolk_CreateDmabufHeapBufferAllocator();
  // Bytes of one head's one position: hd elements of 2 bytes.
  const size_t P = static_cast<size_t>(cfg.hd) * 2;
  // Room for H+1 head blocks of ML positions because append writes head h at block h+1 past
  // offset_; e.g. H=2, ML=4, hd=8 gives P=16 and 3*4*16=192 bytes.
  const size_t cache = static_cast<size_t>(cfg.H + 1) * cfg.ML * P;
  for (const auto& path : files.adapters) {
    std::string bytes = npufixture::read_file(path);
    HeapBuffer a = alloc(bytes.size());
    std::memcpy(a.data, bytes.data(), bytes.size());
    adapters_.push_back(a);
  }
  for (int p = 0; p < cfg.parts; ++p) {
    std::string w = npufixture::read_file(files.weights[p]);
    HeapBuffer wb = alloc(w.size());
    std::memcpy(wb.data, w.data(), w.size());
    // kWrongWeights flips the low bit of byte 40 of part 0's weights only.
    if (fault == Fault::kWrongWeights && p == 0) wb.data[40] ^= 0x01;
    weights_.push_back(wb);
    k_cache_.emplace_back();
    v_cache_.emplace_back();
    for (int l = 0; l < cfg.part_layers(); ++l) {
      k_cache_[p].push_back(alloc(cache));
      v_cache_[p].push_back(alloc(cache));
    }
    for (int kind = 0; kind < 2; ++kind) {
      Graphs g;
      g.handle = load(kind == 0 ? files.prompt_graphs[p] : files.decode_graphs[p]);
      g.rows = kind == 0 ? cfg.prompt_rows : cfg.decode_rows;
      size_t R = g.rows;
      bool last = p == cfg.parts - 1;
      // The mask, embedding and RoPE inputs are shared by the parts (part 0's buffers).
      if (p == 0) {
        g.x = alloc(R * cfg.E * 2);
        g.mask = alloc(R * (cfg.ML + R) * 2);
        // With a single RoPE input, the sin rows are stored after R cos rows in the same buffer,
        // hence the doubled size; e.g. R=4, hd=8 gives cos rows in bytes 0..63 and sin rows in
        // 64..127.
        g.cos = alloc(R * cfg.hd * 2 * (cfg.rope_inputs == 1 ? 2 : 1));
        if (cfg.rope_inputs == 2) g.sin = alloc(R * cfg.hd * 2);
      } else {
        const Graphs& first = kind == 0 ? prompt_[0] : decode_[0];
        g.mask = first.mask, g.cos = first.cos, g.sin = first.sin;
        // Later parts take the previous part's out0 (E-wide rows) as input, so parts must run in
        // index order.
        g.x = (kind == 0 ? prompt_ : decode_)[p - 1].out0;
      }
      // Only the last part's output holds V logits per row; the others hold E-wide hidden rows for
      // the next part.
      g.out0 = alloc(R * (last ? cfg.V : cfg.E) * 2, "mtk_mm");
      for (int l = 0; l < cfg.part_layers(); ++l) {
        // Laid out head by head, R positions per head, which is the layout append reads with
        // src_rows.
        g.k_new.push_back(alloc(R * cfg.H * cfg.hd * 2, "mtk_mm"));
        g.v_new.push_back(alloc(R * cfg.H * cfg.hd * 2, "mtk_mm"));
      }
      (kind == 0 ? prompt_ : decode_).push_back(g);
    }
  }
}

ApuHandDriver::~ApuHandDriver() {
  // Graph handles are released before the buffers they were given are unmapped.
  for (auto* list : {&prompt_, &decode_})
    for (auto& g : *list) nolk_npu_deinit_common(&g.handle);
  // Shared inputs were allocated once and so appear once here, so each fd is closed once.
  for (auto& b : buffers_) {
    munmap(b.data, b.size);
    close(b.fd);
  }
  nolk_FreeDmabufHeapBufferAllocator(allocator_);
}

HeapBuffer ApuHandDriver::alloc(size_t size, const char* heap) {
  HeapBuffer b;
  b.fd = nolk_DmabufHeapAlloc(allocator_, heap, size, 0, 0);
  // An fd of 0 also counts as a failure.
  if (b.fd <= 0) throw std::runtime_error("heap allocation failed");
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
  b.data = static_cast<uint8_t*>(p);
  b.size = size;
  // Recorded before returning so the destructor releases it even if a later allocation throws.
  buffers_.push_back(b);
  return b;
}

int ApuHandDriver::Execution::call() {
  return nolk_npu_excute_common_usefd_v3(handle, in_addrs.data(), fds.data(), offsets.data(), sizes.data(),
                                         out_addrs.data(), out_fds.data());
}

int ApuHandDriver::run(Graphs* g, int part, int n_valid) {
  Execution e;
  e.handle = g->handle;
  // Size is the buffer size minus the offset, so the cache views shrink as offset_ grows; e.g. a
  // 192-byte cache at offset_ 32 is passed as offset 32, size 160.
  auto add = [&](const HeapBuffer& b, int offset) {
    e.fds.push_back(b.fd);
    e.offsets.push_back(offset);
    e.sizes.push_back(static_cast<int>(b.size) - offset);
  };
  add(g->x, 0);
  add(g->mask, 0);
  add(g->cos, 0);
  if (cfg_.rope_inputs == 2) add(g->sin, 0);
  for (auto& k : k_cache_[part]) add(k, offset_);
  for (auto& v : v_cache_[part]) add(v, offset_);
  std::vector<HeapBuffer> adapters = adapters_;
  // The swap happens on a copy, so adapters_ itself keeps its order; at() throws if fewer than
  // three adapters exist.
  if (fault_ == Fault::kAdaptersSwapped) std::swap(adapters.at(0), adapters.at(2));
  for (auto& a : adapters) add(a, 0);
  add(weights_[part], 0);
  e.out_fds.push_back(g->out0.fd);
  for (auto& k : g->k_new) e.out_fds.push_back(k.fd);
  for (auto& v : g->v_new) e.out_fds.push_back(v.fd);
  // Address arrays stay null-filled and only need matching lengths; every buffer is passed by fd.
  e.in_addrs.resize(e.fds.size());
  e.out_addrs.resize(e.out_fds.size());
  // Stored before the call so last_execution() can replay the arguments even when the call fails.
  last_ = std::move(e);
  return last_.call();
}

// Copies the first n positions of each head block (src_rows positions each) of every layer's new keys
// and values just past the end of that head's view, as the cache append routines do.
void ApuHandDriver::append(const Graphs& g, int part, int n, int src_rows, int extra_offset) {
  const size_t P = static_cast<size_t>(cfg_.hd) * 2, S = static_cast<size_t>(cfg_.ML) * P;
  for (int l = 0; l < cfg_.part_layers(); ++l)
    for (int kv = 0; kv < 2; ++kv) {
      const HeapBuffer& src = kv == 0 ? g.k_new[l] : g.v_new[l];
      const HeapBuffer& dst = kv == 0 ? k_cache_[part][l] : v_cache_[part][l];
      for (int h = 0; h < cfg_.H; ++h) {
        // E.g. S=64, offset_=32: head 0 lands at 96 and head 1 at 160, each just past its
        // ML-position view that starts at offset_ + h*S.
        size_t at = offset_ + (h + 1) * S + extra_offset;
        if (fault_ == Fault::kWrongHeadStride) at += h * P;
        // The source head block holds src_rows positions, of which only the first n are copied.
        std::memcpy(dst.data + at, src.data + h * src_rows * P, n * P);
      }
    }
}

int ApuHandDriver::prefill(const std::vector<int>& tokens, std::vector<std::vector<int16_t>>* logits) {
  const int R = cfg_.prompt_rows, ML = cfg_.ML, hd = cfg_.hd, cols = ML + R;
  // The masked value depends on data_type: 1 selects the fp16 constant, anything else the int16
  // one.
  const uint16_t masked = cfg_.data_type == 1 ? npu_sim::kMaskedFp16 : npu_sim::kMaskedInt16;
  Graphs& g0 = prompt_[0];
  const size_t P = static_cast<size_t>(hd) * 2;
  // Causal chunk mask, once per request.
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < cols; ++c) set16(g0.mask, static_cast<size_t>(r) * cols + c, c >= ML && c - ML <= r ? 0 : masked);
  for (size_t start = 0; start < tokens.size(); start += R) {
    // E.g. 5 tokens with R=2 give chunks of 2, 2 and 1; empty tokens skip the loop and return 0.
    int n = static_cast<int>(std::min<size_t>(R, tokens.size() - start));
    // Cleared each chunk so the padding rows of a partial chunk carry zeros, not the previous
    // chunk's values.
    std::memset(g0.x.data, 0, g0.x.size);
    std::memset(g0.cos.data, 0, g0.cos.size);
    if (g0.sin.data) std::memset(g0.sin.data, 0, g0.sin.size);
    for (int j = 0; j < n; ++j) {
      std::vector<uint16_t> e = ref_.embedding(tokens[start + j]);
      std::memcpy(g0.x.data + static_cast<size_t>(j) * cfg_.E * 2, e.data(), e.size() * 2);
      // The RoPE row is for absolute position cached_+j: first hd values are cos, the next hd are
      // sin.
      std::vector<uint16_t> rope = ref_.rope(cached_ + j);
      uint8_t* sin_base = cfg_.rope_inputs == 2 ? g0.sin.data : g0.cos.data + static_cast<size_t>(R) * hd * 2;
      std::memcpy(g0.cos.data + static_cast<size_t>(j) * hd * 2, rope.data(), hd * 2);
      std::memcpy(sin_base + static_cast<size_t>(j) * hd * 2, rope.data() + hd, hd * 2);
    }
    // Cached positions visible to every row; surplus rows of a partial chunk fully masked.
    for (int r = 0; r < R; ++r) {
      // Cache columns are right-aligned against ML; e.g. cached_=3, ML=4 opens columns 1..3.
      for (int c = ML - cached_; c < ML; ++c) set16(g0.mask, static_cast<size_t>(r) * cols + c, 0);
      if (r >= n)
        for (int c = 0; c < cols; ++c) set16(g0.mask, static_cast<size_t>(r) * cols + c, masked);
    }
    // kWrongMaskValue puts 1 into row 0's first chunk column.
    if (fault_ == Fault::kWrongMaskValue) set16(g0.mask, ML, 1);
    for (int p = 0; p < cfg_.parts; ++p)
      if (int rc = run(&prompt_[p], p, n)) return rc;
    const HeapBuffer& out = prompt_[cfg_.parts - 1].out0;
    for (int j = 0; j < n; ++j) {
      std::vector<int16_t> row(cfg_.V);
      std::memcpy(row.data(), out.data + static_cast<size_t>(j) * cfg_.V * 2, cfg_.V * 2);
      logits->push_back(row);
    }
    // Only real rows are appended; kPaddingVisible also appends the padding rows.
    int keep = fault_ == Fault::kPaddingVisible ? R : n;
    // kOffByOneRow shifts only the second chunk (chunks_ == 1) by one position.
    int extra = fault_ == Fault::kOffByOneRow && chunks_ == 1 ? static_cast<int>(P) : 0;
    for (int p = 0; p < cfg_.parts; ++p) append(prompt_[p], p, keep, R, extra);
    // Both counters advance before the next chunk builds its mask and offsets.
    offset_ += keep * static_cast<int>(P);
    cached_ += keep;
    ++chunks_;
  }
  return 0;
}

int ApuHandDriver::decode(int token, std::vector<std::vector<int16_t>>* logits) {
  const int ML = cfg_.ML, hd = cfg_.hd;
  const uint16_t masked = cfg_.data_type == 1 ? npu_sim::kMaskedFp16 : npu_sim::kMaskedInt16;
  Graphs& g0 = decode_[0];
  if (!decode_mask_ready_) {
    // Built once for the lifetime of the driver: all ML+1 columns of the single row start masked.
    for (int c = 0; c <= ML; ++c) set16(g0.mask, c, masked);
    decode_mask_ready_ = true;
  }
  // The decoded token and every cached position before it become visible.
  for (int c = ML - cached_; c <= ML; ++c) set16(g0.mask, c, 0);
  std::vector<uint16_t> e = ref_.embedding(token);
  std::memcpy(g0.x.data, e.data(), e.size() * 2);
  std::vector<uint16_t> rope = ref_.rope(fault_ == Fault::kRopeFromZero ? 0 : cached_);
  // With one RoPE input, sin follows the single cos row in the same buffer.
  uint8_t* sin_base = cfg_.rope_inputs == 2 ? g0.sin.data : g0.cos.data + hd * 2;
  std::memcpy(g0.cos.data, rope.data(), hd * 2);
  std::memcpy(sin_base, rope.data() + hd, hd * 2);
  for (int p = 0; p < cfg_.parts; ++p)
    if (int rc = run(&decode_[p], p, 1)) return rc;
  std::vector<int16_t> row(cfg_.V);
  std::memcpy(row.data(), decode_[cfg_.parts - 1].out0.data, cfg_.V * 2);
  logits->push_back(row);
  for (int p = 0; p < cfg_.parts; ++p) append(decode_[p], p, 1, 1, 0);
  // One position of hd*2 bytes, the same P that append used.
  offset_ += static_cast<int>(hd) * 2;
  ++cached_;
  return 0;
}

}  // namespace npusimtest
