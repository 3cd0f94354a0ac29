// Seeded mutations of valid models (byte flips, truncations, rewritten offsets and counts): the check
// must never read outside the buffer, and whatever it accepts must be safe to walk through the
// generated accessors. Meant to run in the sanitizer build, where a stray read is reported.
#include "inference/model/lite_model_verifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "tests/inference/model/lite/lite_test_buffers.h"
#include "tests/support/lite_model/sample_lite_model.h"

namespace {

namespace lite = nolkllm::lite;
using nolktest::Bytes;

constexpr int kMutationsPerModel = 5000;

// Reads everything a verified model reaches through offsets (strings, vectors, sub-tables, members).
size_t walk(const lite::LiteNet* net) {
  size_t sum = 0;
  auto str = [&sum](const flatbuffers::String* s) {
    if (s != nullptr) sum += s->str().size();
  };
  auto ints = [&sum](const flatbuffers::Vector<int32_t>* v) {
    if (v != nullptr) for (int32_t x : *v) sum += static_cast<size_t>(x);
  };
  auto quant = [&](const lite::LiteQuantInfo* q) {
    if (q == nullptr) return;
    ints(q->param_0());
    ints(q->param_1());
    ints(q->zero_point());
    if (q->scale() != nullptr) for (float f : *q->scale()) sum += f > 0;
  };
  str(net->framework());
  str(net->name());
  ints(net->input_ids());
  ints(net->output_ids());
  if (net->layers() != nullptr) {
    for (const lite::LiteLayer* l : *net->layers()) {
      str(l->name());
      str(l->type());
      if (l->bottom_name() != nullptr) for (const auto* s : *l->bottom_name()) str(s);
      if (l->top_name() != nullptr) for (const auto* s : *l->top_name()) str(s);
      ints(l->input_ids());
      ints(l->bottom_index());
      ints(l->weight_ids());
      if (l->outputs() != nullptr) for (const auto* shape : *l->outputs()) ints(shape->dims());
      quant(l->quant());
      if (const auto* conv = l->param_as_Conv2dParam()) {
        if (conv->pads() != nullptr) sum += conv->pads()->size();
      }
      if (const auto* split = l->param_as_SplitVParam()) {
        if (split->split_size() != nullptr) for (uint32_t x : *split->split_size()) sum += x;
      }
    }
  }
  if (net->tensors() != nullptr) {
    for (const lite::LiteTensor* t : *net->tensors()) {
      if (t->shape() != nullptr) ints(t->shape()->dims());
      quant(t->quant());
    }
  }
  if (net->mem_blocks() != nullptr) for (const auto* m : *net->mem_blocks()) ints(m->layer_ids());
  if (net->opencl_mem_blocks() != nullptr) {
    for (const auto* m : *net->opencl_mem_blocks()) ints(m->extent());
  }
  if (const auto* w = net->weights()) {
    if (w->data_1() != nullptr) for (uint8_t x : *w->data_1()) sum += x;
    if (w->data_9() != nullptr) for (uint8_t x : *w->data_9()) sum += x;
    ints(w->data_10());
  }
  return sum;
}

// The mutated bytes in an allocation of exactly their size, so any read past the end is caught.
bool checkExact(const Bytes& bytes, size_t* walked) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  nolkllm::LiteModelVerifier verifier(exact.get(), bytes.size());
  const lite::LiteNet* net = nolkllm::checkLiteModelBuffer(verifier);
  if (net == nullptr || !nolkllm::verifyLiteModel(net, verifier)) return false;
  *walked += walk(net);
  return true;
}

// Aligned words that look like offsets, counts or lengths: non-zero and below the buffer size.
std::vector<size_t> lengthFields(const Bytes& b) {
  std::vector<size_t> words;
  for (size_t at = 0; at + 4 <= b.size(); at += 4) {
    const uint32_t v = nolktest::get<uint32_t>(b, at);
    if (v != 0 && v < b.size()) words.push_back(at);
  }
  return words;
}

Bytes mutate(const Bytes& valid, const std::vector<size_t>& length_fields, std::mt19937& rng) {
  Bytes b = valid;
  std::uniform_int_distribution<size_t> position(0, b.size() - 1);
  switch (rng() % 3) {
    case 0: {  // flip one to four bytes
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) b[position(rng)] ^= static_cast<uint8_t>(1 + rng() % 255);
      break;
    }
    case 1:  // truncate
      b.resize(position(rng));
      break;
    default: {  // change an offset, count or length
      const size_t at = length_fields[rng() % length_fields.size()];
      const uint32_t old = nolktest::get<uint32_t>(b, at);
      const auto size = static_cast<uint32_t>(b.size());
      const uint32_t values[] = {0u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, size, size - static_cast<uint32_t>(at),
                                 old + 1, old + 4, old + 64, old - 4, static_cast<uint32_t>(rng() % size)};
      nolktest::put<uint32_t>(b, at, values[rng() % (sizeof(values) / sizeof(values[0]))]);
      break;
    }
  }
  return b;
}

TEST(LiteMutation, MutatedModelsAreRejectedOrSafeToRead) {
  for (uint8_t weights_kind : {1, 10}) {
    const Bytes valid = nolktest::sampleLiteModel(weights_kind);
    size_t walked = 0;
    ASSERT_TRUE(checkExact(valid, &walked));
    const std::vector<size_t> length_fields = lengthFields(valid);
    std::mt19937 rng(20261214u + weights_kind);
    int accepted = 0;
    for (int i = 0; i < kMutationsPerModel; ++i) accepted += checkExact(mutate(valid, length_fields, rng), &walked);
    // Both outcomes must occur, or the mutations did not exercise the check.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, kMutationsPerModel);
  }
}

}  // namespace
