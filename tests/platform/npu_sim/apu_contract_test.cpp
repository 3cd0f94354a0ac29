// Call contracts of the APU front: heap buffers, graph loading and the structural checks of an
// execution (descriptors, offsets, sizes), and the three execution forms.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "npu_sim/apu_front.h"
#include "npu_sim/formats.h"
#include "npu_sim/sim_control.h"
#include "tests/support/json_nesting.h"
#include "tests/support/npu_fixture/apu_reference.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace {

using npufixture::ApuModelConfig;

// One decode-graph call with nothing cached: valid as built; each case breaks one thing.
struct DecodeCall {
  ApuModelConfig cfg;
  npufixture::ApuModelFiles files;
  void* allocator = nullptr;
  void* graph = nullptr;
  std::vector<int> in_fds, offsets, sizes, out_fds;
  // Every descriptor this call allocated or opened, with its size; the destructor closes each one,
  // including any a breakage adds.
  std::vector<std::pair<int, size_t>> owned;

  // Builds a valid decode call in input order: embedding of token 5, mask, rope, the zeroed
  // caches, then the weights last. The breakages index these slots (0 embedding, 1 mask, 2 rope,
  // caches from 3, weights last), so the order must not change.
  DecodeCall() {
    files = npufixture::write_apu_model(npufixture::fixture_dir("contract"), cfg);
    npufixture::ApuReference ref(files, cfg);
    allocator = nolk_CreateDmabufHeapBufferAllocator();
    auto opts = npufixture::apu_load_options(100);
    EXPECT_EQ(nolk_npu_init_mtk_large_common(&graph, files.decode_graphs[0].c_str(), 0, "", 0, opts.data()), 0);
    // P is the byte size of one row of hd int16 values (hd 8 gives 16, the kRow below); cache is
    // the byte size of (H + 1) × ML such rows.
    const size_t P = cfg.hd * 2, cache = (cfg.H + 1) * cfg.ML * P;
    input(ref.embedding(5));
    // All ML + 1 positions start masked. Only the last, the position being decoded, is set
    // visible, since nothing is cached yet.
    std::vector<uint16_t> mask(cfg.ML + 1, npu_sim::kMaskedInt16);
    mask[cfg.ML] = 0;
    input(mask);
    input(ref.rope(0));
    // The cache vectors hold cache / 2 uint16 values, so each buffer is exactly cache bytes long.
    for (int kv = 0; kv < 2 * cfg.layers; ++kv) input(std::vector<uint16_t>(cache / 2, 0));
    std::string w = npufixture::read_file(files.weights[0]);
    add(in_fds, w.data(), w.size(), "mtk_mm-uncached");
    // Output 0 receives V int16 logits; the per-cache outputs hold H × hd int16 values each.
    out_fds.push_back(buffer(cfg.V * 2, "mtk_mm"));
    for (int kv = 0; kv < 2 * cfg.layers; ++kv) out_fds.push_back(buffer(cfg.H * cfg.hd * 2, "mtk_mm"));
    for (int fd : in_fds) {
      offsets.push_back(0);
      // lseek to SEEK_END returns the buffer's length, which makes each size match its whole
      // buffer. The moved file offset does not affect the mmap and pread used elsewhere.
      sizes.push_back(static_cast<int>(lseek(fd, 0, SEEK_END)));
    }
  }
  // graph may already be null after the null_handle breakage deinits it, since deinit clears the
  // slot, so it is deinited only when still set.
  ~DecodeCall() {
    if (graph) nolk_npu_deinit_common(&graph);
    for (auto& o : owned) close(o.first);
    nolk_FreeDmabufHeapBufferAllocator(allocator);
  }
  int buffer(size_t size, const char* heap) {
    int fd = nolk_DmabufHeapAlloc(allocator, heap, size, 0, 0);
    owned.emplace_back(fd, size);
    return fd;
  }
  // The mapping is MAP_SHARED, so the copied bytes reach the descriptor itself and stay there
  // after munmap.
  void add(std::vector<int>& list, const void* data, size_t size, const char* heap) {
    int fd = buffer(size, heap);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    std::memcpy(p, data, size);
    munmap(p, size);
    list.push_back(fd);
  }
  // Each uint16 is two bytes, so the buffer is twice the element count.
  void input(const std::vector<uint16_t>& v) { add(in_fds, v.data(), v.size() * 2, "mtk_mm-uncached"); }
  // The address arrays are all null and only the descriptors carry data. v3 is the one form that
  // also takes per-input sizes.
  int v3() {
    std::vector<void*> ia(in_fds.size()), oa(out_fds.size());
    return nolk_npu_excute_common_usefd_v3(graph, ia.data(), in_fds.data(), offsets.data(), sizes.data(),
                                           oa.data(), out_fds.data());
  }
  // pread reads from offset 0 regardless of the descriptor's file offset and returns the V × 2
  // logit bytes of output 0.
  std::string output0() {
    std::string s(cfg.V * 2, '\0');
    pread(out_fds[0], &s[0], s.size(), 0);
    return s;
  }
};

// The weights checksum is the IEEE CRC-32, whatever the length and alignment of the range (the fast
// path takes eight bytes at a time).
TEST(WeightsChecksum, IsTheIeeeCrc32AtEveryLengthAndAlignment) {
  // The standard nine-digit check string fixes the variant before the alignment sweep.
  EXPECT_EQ(npu_sim::crc32("123456789", 9), 0xCBF43926u);
  // One-bit-at-a-time reference: start at all ones, shift right with the reflected polynomial on
  // each low bit, and invert at the end.
  auto bitwise = [](const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
  };
  uint8_t bytes[40];
  // A varying byte pattern, so every prefix length gives a different checksum.
  for (int i = 0; i < 40; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  // Start offsets 0 to 7 give every alignment against an eight-byte stride. Lengths 0 to 25 cover
  // empty input, tails under eight and several whole strides; the furthest read ends at byte 32 of
  // 40.
  for (size_t first = 0; first < 8; ++first)
    for (size_t n = 0; n <= 25; ++n) EXPECT_EQ(npu_sim::crc32(bytes + first, n), bitwise(bytes + first, n)) << first << " " << n;
}

TEST(ApuHeap, AllocatesMemfdsOnTheTwoHeapsOnly) {
  npu_sim::reset();
  void* a = nolk_CreateDmabufHeapBufferAllocator();
  ASSERT_NE(a, nullptr);
  struct Case {
    const char* heap;
    size_t size;
    unsigned flags;
    bool ok;
  } cases[] = {{"mtk_mm", 100, 0, true}, {"mtk_mm-uncached", 4096, 0, true}, {"system", 100, 0, false},
               {"mtk_mm", 0, 0, false},  {"mtk_mm", 100, 1, false}};
  // Only the two mtk_mm heaps with a nonzero size and zero flags hand out a descriptor; another
  // heap, size 0 or flags 1 are refused.
  for (const Case& c : cases) {
    int fd = nolk_DmabufHeapAlloc(a, c.heap, c.size, c.flags, 0);
    EXPECT_EQ(fd > 0, c.ok) << c.heap << " " << c.size;
    if (fd <= 0) continue;
    npu_sim::HeapBuffer b;
    ASSERT_TRUE(npu_sim::heap_buffer(fd, &b));
    EXPECT_EQ(b.heap, c.heap);
    EXPECT_EQ(b.size, c.size);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // The descriptor's own file size equals the requested size, not just the registry's record.
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.size);
    EXPECT_EQ(nolk_DmabufHeapCpuSyncStart(a, fd, 0), 0);
    EXPECT_EQ(nolk_DmabufHeapCpuSyncEnd(a, fd, 0), 0);
    close(fd);
    // Closing the descriptor drops it from the registry, and heap_buffer accepts a null out
    // pointer for this query.
    EXPECT_FALSE(npu_sim::heap_buffer(fd, nullptr)) << "a closed descriptor is no heap buffer";
  }
  // With an allocation failure armed, the allocation answers -1; the file-backend allocation
  // answers -1 too, and file backends are reported unsupported.
  npu_sim::fail_next("alloc", 1, 1);
  EXPECT_EQ(nolk_DmabufHeapAlloc(a, "mtk_mm", 64, 0, 0), -1);
  EXPECT_EQ(nolk_DmabufHeapAllocFileBackend(a, "mtk_mm", "/x", 0), -1);
  EXPECT_EQ(nolk_supportDmaFileBackend(), 0);
  nolk_FreeDmabufHeapBufferAllocator(a);
  // An armed allocator failure makes creation return null instead of an allocator.
  npu_sim::fail_next("allocator", 1, 1);
  EXPECT_EQ(nolk_CreateDmabufHeapBufferAllocator(), nullptr);
}

TEST(ApuHeap, NeverHandsOutDescriptorZero) {
  npu_sim::reset();
  void* a = nolk_CreateDmabufHeapBufferAllocator();
  int saved = dup(0);
  // With descriptor 0 closed, a plain open would receive 0; the allocator must still return a
  // positive descriptor, since callers treat fd > 0 as success.
  close(0);  // the next descriptor the process gets is 0
  int fd = nolk_DmabufHeapAlloc(a, "mtk_mm", 64, 0, 0);
  // stdin is restored before the check, so a failing expectation does not leave descriptor 0
  // closed for later tests.
  dup2(saved, 0);
  close(saved);
  EXPECT_GT(fd, 0);
  close(fd);
  nolk_FreeDmabufHeapBufferAllocator(a);
}

TEST(ApuLoad, ChecksArgumentsAndCountsLoads) {
  npu_sim::reset();
  ApuModelConfig cfg;
  auto files = npufixture::write_apu_model(npufixture::fixture_dir("load"), cfg);
  const std::string& path = files.decode_graphs[0];
  auto good = npufixture::apu_load_options(77);
  void* h = nullptr;
  ASSERT_EQ(nolk_npu_init_mtk_large_common(&h, path.c_str(), 0, "", 0, good.data()), 0);
  // The power value 77 given to apu_load_options is read back from the options.
  EXPECT_EQ(npu_sim::last_power(), 77);
  EXPECT_EQ(npu_sim::last_load_options(), good);
  EXPECT_EQ(npu_sim::counters(path).loads, 1);
  EXPECT_EQ(npu_sim::live_handles(), 1);
  ASSERT_EQ(nolk_npu_deinit_common(&h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(npu_sim::counters(path).deinits, 1);
  EXPECT_EQ(npu_sim::live_handles(), 0);

  std::string bytes = npufixture::read_file(path);
  // A nonzero size makes the second argument the graph bytes instead of a path, and the load is
  // counted under "<buffer>".
  ASSERT_EQ(nolk_npu_init_mtk_large_common(&h, bytes.data(), bytes.size(), "", 0, good.data()), 0);
  EXPECT_EQ(npu_sim::counters("<buffer>").loads, 1);
  nolk_npu_deinit_common(&h);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&, std::string&, int&)> change;
  } cases[] = {
      {"options word 8 not 5", [](auto& o, auto&, auto&) { o[8] = 4; }},
      {"options word 40 not 1", [](auto& o, auto&, auto&) { o[40] = 0; }},
      {"options stray byte", [](auto& o, auto&, auto&) { o[20] = 1; }},
      {"extra string", [](auto&, auto& extra, auto&) { extra = "x"; }},
      {"zero argument", [](auto&, auto&, auto& zero) { zero = 1; }},
  };
  // Each case changes one argument of an otherwise valid load: option bytes 8, 40 or 20, a
  // nonempty extra string, or a nonzero zero argument. Every one must fail and leave the slot
  // null.
  for (const auto& c : cases) {
    auto o = good;
    std::string extra;
    int zero = 0;
    c.change(o, extra, zero);
    void* bad = nullptr;
    EXPECT_NE(nolk_npu_init_mtk_large_common(&bad, path.c_str(), 0, extra.c_str(), zero, o.data()), 0) << c.name;
    EXPECT_EQ(bad, nullptr) << c.name;
  }
  // A graph that is not a simulator graph (a wrongly descrambled one) fails with the slot untouched.
  std::string scrambled = bytes;
  // Flipping the first byte breaks the graph magic.
  scrambled[0] ^= 0x5A;
  void* untouched = reinterpret_cast<void*>(0x1);
  // A bad graph answers -3 and does not write the slot, so the non-null marker 0x1 survives.
  EXPECT_EQ(nolk_npu_init_mtk_large_common(&untouched, scrambled.data(), scrambled.size(), "", 0, good.data()), -3);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1));
  EXPECT_TRUE(npu_sim::has_error("bad graph magic"));
  // A descriptor length beyond the file is refused, not read past.
  std::string truncated = bytes.substr(0, 40);
  EXPECT_EQ(nolk_npu_init_mtk_large_common(&h, truncated.data(), truncated.size(), "", 0, good.data()), -3);
  // An armed load failure makes the load answer the code passed to fail_next, here 7.
  npu_sim::fail_next("load", 1, 7);
  EXPECT_EQ(nolk_npu_init_mtk_large_common(&h, path.c_str(), 0, "", 0, good.data()), 7);
}

// A descriptor nested deeper than the simulator follows is refused with its line; up to the limit it is
// read (the deep value sits under a key no check reads).
TEST(ApuLoad, DescriptorNestedDeeperThanTheLimitIsRefused) {
  npu_sim::reset();
  auto files = npufixture::write_apu_model(npufixture::fixture_dir("load_deep"), ApuModelConfig{});
  const std::string bytes = npufixture::read_file(files.decode_graphs[0]);
  const auto options = npufixture::apu_load_options(77);
  for (const nolktest::NestingCase& c : nolktest::kNestingCases) {
    SCOPED_TRACE(c.levels);
    // Errors are cleared per case so the refusal check below sees exactly one line.
    npu_sim::clear_errors();
    const std::string deep = npufixture::with_nesting(bytes, c.levels);
    void* h = nullptr;
    const int rc = nolk_npu_init_mtk_large_common(&h, deep.data(), deep.size(), "", 0, options.data());
    if (c.read) {
      EXPECT_EQ(rc, 0);
      nolk_npu_deinit_common(&h);
    } else {
      EXPECT_EQ(rc, -3);
      EXPECT_EQ(h, nullptr);
      // The refused descriptor is read from memory, so the error names "<buffer>" and not a path.
      EXPECT_EQ(npu_sim::errors(), std::vector<std::string>{"<buffer>: graph descriptor nests deeper than 32 levels"});
    }
  }
}

TEST(ApuExecution, FormsAgreeOnAValidCall) {
  npu_sim::reset();
  DecodeCall call;
  // v3 runs first; its output is the reference that v2 and v1 must reproduce on the same buffers.
  ASSERT_EQ(call.v3(), 0) << (npu_sim::errors().empty() ? "" : npu_sim::errors()[0]);
  std::string v3 = call.output0();
  EXPECT_EQ(npu_sim::last_input_sizes(), call.sizes);
  std::vector<void*> ia(call.in_fds.size()), oa(call.out_fds.size());
  ASSERT_EQ(nolk_npu_excute_common_usefd_v2(call.graph, ia.data(), call.in_fds.data(), call.offsets.data(), oa.data(),
                                            call.out_fds.data()),
            0);
  EXPECT_EQ(call.output0(), v3);
  ASSERT_EQ(nolk_npu_excute_common_usefd(call.graph, ia.data(), call.in_fds.data(), oa.data(), call.out_fds.data()), 0);
  EXPECT_EQ(call.output0(), v3);
  EXPECT_EQ(npu_sim::counters(call.files.decode_graphs[0]).executions, 3);
  // The recorded sizes come from the last run, v1, which passes none, so each is -1; v3 recorded
  // the real sizes.
  EXPECT_EQ(npu_sim::last_input_sizes(), std::vector<int>(call.sizes.size(), -1)) << "v1 passes no sizes";
}

// One way to break a valid DecodeCall: change mutates it, and error is text the simulator's error
// log must contain after v3 runs.
struct Breakage {
  const char* name;
  std::function<void(DecodeCall&)> change;
  const char* error;
};

// Gives the parameterised tests a readable name instead of bytes.
void PrintTo(const Breakage& b, std::ostream* os) { *os << b.name; }

class ApuExecutionCheck : public ::testing::TestWithParam<Breakage> {};

// Each breakage must both fail the run and log its own error, so a failure from an unrelated check
// does not pass.
TEST_P(ApuExecutionCheck, FailsTheRun) {
  npu_sim::reset();
  DecodeCall call;
  GetParam().change(call);
  EXPECT_NE(call.v3(), 0);
  EXPECT_TRUE(npu_sim::has_error(GetParam().error)) << (npu_sim::errors().empty() ? "no error" : npu_sim::errors()[0]);
}

const int kRow = 16;  // hd 8 x 2 bytes

INSTANTIATE_TEST_SUITE_P(
    Contracts, ApuExecutionCheck,
    ::testing::Values(
        Breakage{"not_a_heap_buffer",
                 [](DecodeCall& c) {
                   // A real open descriptor that the heap never allocated. It is added to owned so
                   // the destructor closes it.
                   c.in_fds[0] = open("/proc/self/exe", O_RDONLY);
                   c.owned.emplace_back(c.in_fds[0], 0);
                 }, "is not a live heap buffer"},
        Breakage{"cache_offset_not_a_row", [](DecodeCall& c) { c.offsets[3] = c.offsets[4] = c.offsets[5] = c.offsets[6] = 8; },
                 "is not a whole cache row"},
        Breakage{"cache_offsets_differ",
                 [](DecodeCall& c) {
                   // Three caches start one row in, with sizes shrunk to match, while the fourth
                   // stays at offset 0, so the offsets disagree.
                   c.offsets[3] = c.offsets[4] = c.offsets[5] = kRow;
                   c.sizes[3] -= kRow, c.sizes[4] -= kRow, c.sizes[5] -= kRow;
                 },
                 "differs from the other caches"},
        Breakage{"cache_size_not_less_offset",
                 [](DecodeCall& c) {
                   // All four caches start one row in, but their sizes still cover the whole
                   // buffer.
                   for (int i = 3; i < 7; ++i) c.offsets[i] = kRow;
                 },
                 "is not the cache size less the offset"},
        Breakage{"offset_on_mask", [](DecodeCall& c) { c.offsets[1] = 2; }, "must be 0"},
        Breakage{"size_not_buffer_size", [](DecodeCall& c) { c.sizes[0] -= 2; }, "is not the buffer size"},
        Breakage{"weights_of_wrong_part",
                 [](DecodeCall& c) {
                   // Same buffer, header rewritten to part 1.
                   void* p = mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, c.in_fds.back(), 0);
                   // Writing 1 at byte 4 makes the weights claim part 1 while the graph loaded
                   // part 0, as the expected error text shows.
                   static_cast<uint8_t*>(p)[4] = 1;
                   munmap(p, 8);
                 },
                 "weights of part 1 given to part 0"},
        Breakage{"output_too_small", [](DecodeCall& c) { c.out_fds[0] = c.buffer(16, "mtk_mm"); }, "needs"},
        Breakage{"null_handle", [](DecodeCall& c) { nolk_npu_deinit_common(&c.graph); }, "null graph handle"}),
    [](const ::testing::TestParamInfo<Breakage>& info) { return std::string(info.param.name); });

TEST(ApuFront, VariantWithoutV3LacksOnlyThatSymbol) {
  std::string path = std::string(NOLK_BINARY_DIR) + "/platform/npu_sim/libnolk_npu_network_v1_nov3.so";
  // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here with dlerror's
  // text.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Only v3 is absent; every other front entry, listed below, must still resolve.
  EXPECT_EQ(dlsym(lib, "nolk_npu_excute_common_usefd_v3"), nullptr);
  for (const char* name :
       {"nolk_npu_env_init", "nolk_npu_env_unsignedinit", "nolk_npu_env_deinit", "nolk_npu_init",
        "nolk_npu_init_common", "nolk_npu_init_mtk_large_common", "nolk_npu_deinit", "nolk_npu_deinit_common",
        "nolk_npu_excute", "nolk_npu_excute_usefd", "nolk_npu_excute_common", "nolk_npu_excute_common_usefd",
        "nolk_npu_excute_common_usefd_v2", "nolk_npu_version", "nolk_npu_debug_level", "nolk_supportDmaFileBackend",
        "nolk_CreateDmabufHeapBufferAllocator", "nolk_FreeDmabufHeapBufferAllocator", "nolk_DmabufHeapAlloc",
        "nolk_DmabufHeapCpuSyncEnd", "nolk_DmabufHeapCpuSyncStart", "nolk_DmabufHeapAllocFileBackend"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  dlclose(lib);
}

TEST(ApuFront, EnvironmentStartsForTheNeuronBackend) {
  npu_sim::reset();
  EXPECT_EQ(nolk_npu_env_init(1, "/vendor/lib64/libneuron_runtime.7.so", ""), 0);
  npu_sim::EnvCall env = npu_sim::env_calls();
  // env_calls records the last call's backend, runtime path and directory, and counts the calls.
  EXPECT_EQ(env.backend, 1);
  EXPECT_EQ(env.runtime, "/vendor/lib64/libneuron_runtime.7.so");
  EXPECT_EQ(env.dir, "");
  EXPECT_EQ(env.calls, 1);
  // An armed env failure makes init answer the code given to fail_next, 9.
  npu_sim::fail_next("env", 1, 9);
  EXPECT_EQ(nolk_npu_env_init(1, "/vendor/lib64/libneuron_runtime.7.so", ""), 9);
  EXPECT_STRNE(nolk_npu_version(), "");
}

}  // namespace
