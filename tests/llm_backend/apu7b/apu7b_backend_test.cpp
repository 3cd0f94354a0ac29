// The 7B backend created through the host under id 0, on the simulator: decoder mode against the
// reference, scripted mode for the streamed text, interrupts, clipping and resets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "llm_backend/apu/apu_7b_backend.h"
#include "npu_sim/sim_control.h"
#include "qel_base.h"
#include "tests/llm_backend/apu13b/apu_backend_test_support.h"
#include "tests/llm_backend/apu7b/apu7b_fixture.h"
#include "tests/support/npu_fixture/apu_reference.h"
#include "tests/support/npu_fixture/apu_tensors.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/tokenizer/vocab_files.h"
#include "kperfd/perf_lock_record.h"
#include "llm_backend/common/sampler.h"
#include "tests/support/log_capture.h"
#include "zelk_tokenizer.h"

namespace {

using apu7btest::Model7b;

constexpr char kLongPiece[] = "abcdefghijklmnopqrs\xE3";  // 20 bytes ending inside a character
constexpr int kBytes = 4;                                  // id of byte b is kBytes + b
// By the vocabulary's order, 4 named tokens come first, then bytes at ids 4 to 259, then the six
// role tags at 260 to 265, so the long piece lands at 266.
constexpr int kLongId = 266;

const std::vector<std::string> kRoleTags = {"[|Human|]:", "[|AI|]:", "[SEH]", "[SEA]", "[|Function|]:", "[|SYSTEM|]:"};

// <unk>, <s>, </s>, <pad>, the 256 bytes, the six role tags and one long piece.
zelktest::VocabEntries vocab() {
  zelktest::VocabEntries extra;
  for (const std::string& t : kRoleTags) extra.emplace_back(t, 0.0f);
  extra.emplace_back(kLongPiece, 0.0f);
  return apubackendtest::named_byte_vocab(extra);
}

// An empty script keeps the model in its default decoder mode; a non-empty one switches to
// scripted mode, and callers pass the prompt's token count as script_base. The vocabulary file is
// then overwritten with this test's vocabulary.
Model7b write_model(const std::string& name, std::vector<int> script, int script_base, int cache) {
  npufixture::ApuModelConfig cfg = apu7btest::small_7b_config();
  cfg.V = 270;
  cfg.ML = cache;
  if (!script.empty()) {
    cfg.mode = "scripted";
    cfg.script = std::move(script);
    cfg.script_base = script_base;
  }
  Model7b m = apu7btest::write_model_7b(name, cfg);
  npufixture::write_file(m.dir + "/llama7b_5w_vocab.bin", zelktest::llamaVocabBytes(vocab()));
  return m;
}

qel::llm_params greedy_params(const Model7b& m, int n_ctx, int max_out) {
  return apubackendtest::greedy_params(m.dir, n_ctx, max_out);
}

// Created through the host registry under the 7B id and downcast, on the premise that this id's
// creator builds an APUBackend7B; null when creation or init_base fails.
std::unique_ptr<qel::APUBackend7B> start(const qel::llm_params& p) {
  std::unique_ptr<qel::LLMBackend> b(qel::createLLMBackend(qel::LLM_BACKEND_APU_7B));
  if (!b || b->init_base(p) != 0) return nullptr;
  return std::unique_ptr<qel::APUBackend7B>(static_cast<qel::APUBackend7B*>(b.release()));
}

std::unique_ptr<qel::APUBackend7B> start(const Model7b& m, int n_ctx = 512, int max_out = 16) {
  return start(greedy_params(m, n_ctx, max_out));
}

std::vector<int> tokenize_like_backend(const Model7b& m, const std::string& text, bool add_bos) {
  return apubackendtest::tokenize_like_backend(m.dir + "/llama7b_5w_vocab.bin", kRoleTags, text, add_bos);
}

std::vector<std::string> run(qel::APUBackend7B* b, const std::string& prompt, bool add_bos = false) {
  std::vector<std::string> pieces;
  // Any nonzero return from forward fails the calling test here, as well as leaving the pieces
  // short.
  EXPECT_EQ(b->forward(prompt, add_bos, [&](const std::string& s, void*) { pieces.push_back(s); }, nullptr), 0);
  return pieces;
}

class Backend7bTest : public ::testing::Test {
 protected:
  void SetUp() override { npu_sim::reset(); }
};

// At each step the backend's logits must match the reference's bit for bit for the sequence so
// far, and the next token is chosen from the expected row.
TEST_F(Backend7bTest, GreedyGenerationFollowsTheReference) {
  const Model7b m = write_model("greedy", {}, 0, 64);
  const npufixture::ApuReference ref(m.files, m.cfg);
  auto b = start(m);
  ASSERT_TRUE(b);
  const std::string prompt = "hello there, model";
  std::vector<int> seq = tokenize_like_backend(m, prompt, true);
  std::string out;
  for (int step = 0; step < 6; ++step) {
    ASSERT_EQ(b->eval(prompt, out, step == 0, step == 0), 0);
    const std::vector<uint16_t> want = apu7btest::expected_logits(ref.last_logits(seq), m.cfg.output_scale);
    ASSERT_EQ(apu7btest::bits_of(b->context()->logits.data(), m.cfg.V), want) << "step " << step;
    // The greedy pick over the reference row (first largest) is what the backend feeds next.
    int best = 0;
    // The strict > keeps the lowest index among equal maxima, so the pick agrees with a greedy
    // choice that takes the first largest.
    for (int v = 1; v < m.cfg.V; ++v)
      if (npufixture::fp16_value(want[v]) > npufixture::fp16_value(want[best])) best = v;
    seq.push_back(best);
  }
  // The last picked token has been chosen but not fed yet, hence one less than the sequence
  // length.
  EXPECT_EQ(b->n_past(), static_cast<int>(seq.size()) - 1);
  // A second prompt without a reset is fed whole after the last picked token.
  const std::string again = "and again";
  // Token 2 is the end-of-sequence token in this vocabulary; before a new prompt the backend feeds
  // the newline token in its place, so the reference sequence does the same.
  if (seq.back() == 2) seq.back() = tokenize_like_backend(m, "\n", false).at(0);
  for (int id : tokenize_like_backend(m, again, false)) seq.push_back(id);
  ASSERT_EQ(b->eval(again, out, true, false), 0);
  EXPECT_EQ(apu7btest::bits_of(b->context()->logits.data(), m.cfg.V),
            apu7btest::expected_logits(ref.last_logits(seq), m.cfg.output_scale));
  EXPECT_EQ(b->n_past(), static_cast<int>(seq.size()));
}

// A token whose bytes stop inside a UTF-8 character streams an empty piece, and the held bytes
// come out later with a completed piece; token 2 ends the stream with "[end of text]".
TEST_F(Backend7bTest, StreamsHeldBackCharactersAndEndsWithEndOfText) {
  const std::vector<int> script = {kBytes + 'h', kBytes + 'i', kBytes + 0xC3, kBytes + 0xA9, kLongId,
                                   kBytes + 0x80, 2};
  const std::string prompt = "ab";
  Model7b probe = write_model("stream_probe", {}, 0, 64);
  // A model without a script is built only to count the prompt's tokens, which the scripted model
  // needs as its base.
  const int n = static_cast<int>(tokenize_like_backend(probe, prompt, false).size());
  const Model7b m = write_model("stream", script, n, 64);
  auto b = start(m);
  ASSERT_TRUE(b);
  const std::vector<std::string> want = {"h", "i", "", "\xC3\xA9", "", "abcdefghijklmnopqrs", "[end of text]"};
  EXPECT_EQ(run(b.get(), prompt), want);
  EXPECT_EQ(b->llm_inquery(), 0);
  // A new prompt without a reset replaces the end-of-sequence token by the newline token and feeds the
  // whole prompt: the script sees every position.
  const int newline = tokenize_like_backend(m, "\n", false).empty() ? 0 : 1;
  // The prompt's n tokens plus every scripted token except the final end token, which is never
  // fed.
  EXPECT_EQ(b->context()->total_tokens, n + static_cast<int>(script.size()) - 1);
  b->forward(prompt, false, nullptr, nullptr);  // an empty callback is skipped
  // The second forward adds the prompt again plus the newline token that replaced the end token.
  EXPECT_EQ(b->context()->total_tokens, 2 * n + static_cast<int>(script.size()) - 1 + newline);
}

// run_llm_backend writes the streamed text to the given file and the timing report to stdout; the
// script spells "ok", then a three-byte character, then end.
TEST_F(Backend7bTest, HostRunsOneGenerationUnderIdZero) {
  const std::vector<int> script = {kBytes + 'o', kBytes + 'k', kBytes + 0xE2, kBytes + 0x82, kBytes + 0xAC, 2};
  Model7b probe = write_model("host_probe", {}, 0, 64);
  const int n = static_cast<int>(tokenize_like_backend(probe, "ab", true).size());
  const Model7b m = write_model("host", script, n, 64);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel::run_llm_backend(qel::LLM_BACKEND_APU_7B, greedy_params(m, 512, 16), "ab", out), 0);
  const std::string report = testing::internal::GetCapturedStdout();
  std::rewind(out);
  char text[64] = {};
  // At most 63 bytes are read, so the zero-initialised buffer keeps its last byte as a terminator.
  const size_t got = std::fread(text, 1, sizeof text - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(text, got), "ok\xE2\x82\xAC[end of text]\n");
  EXPECT_NE(report.find("     model eval time = "), std::string::npos);
  // A full host run must give back every simulator handle it opened.
  EXPECT_EQ(npu_sim::live_handles(), 0);
}

TEST_F(Backend7bTest, InterruptFromAnotherThreadThenContinue) {
  const std::vector<int> script = {kBytes + 'a', kBytes + 'b', kBytes + 'c', kBytes + 'd', 2};
  Model7b probe = write_model("interrupt_probe", {}, 0, 64);
  const int n = static_cast<int>(tokenize_like_backend(probe, "xy", false).size());
  const Model7b m = write_model("interrupt", script, n, 64);
  auto b = start(m);
  ASSERT_TRUE(b);
  std::vector<std::string> pieces;
  auto cb = [&](const std::string& s, void*) {
    pieces.push_back(s);
    // The interrupting thread is joined before the callback returns, so the flag is already set
    // when the backend checks for its next step, and generation stops after exactly two pieces.
    if (pieces.size() == 2) std::thread([&] { b->llm_interrupt(); }).join();
  };
  // 8 is the code forward returns when it is interrupted.
  EXPECT_EQ(b->forward("xy", false, cb, nullptr), 8);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b->forward("", false, cb, nullptr), 8);  // still interrupted, and no step runs
  EXPECT_EQ(pieces.size(), 2u);
  b->llm_continue();
  pieces.clear();
  // After llm_continue, an empty prompt resumes the script where it stopped, at 'c'.
  EXPECT_EQ(b->forward("", false, [&](const std::string& s, void*) { pieces.push_back(s); }, nullptr), 0);
  EXPECT_EQ(pieces, (std::vector<std::string>{"c", "d", "[end of text]"}));
}

TEST_F(Backend7bTest, LongPromptsKeepTheirStartAndGainTheAnswerTag) {
  const Model7b m = write_model("clip", {}, 0, 512);  // n_ctx up to the cache is taken as given
  // extra is the number of tokens a one-character prompt adds beyond that character, so c.len -
  // extra letters tokenize to exactly c.len tokens, as asserted below.
  const int extra = static_cast<int>(tokenize_like_backend(m, "a", false).size()) - 1;
  // tail counts the tokens of the ending and answer tag that the backend appends to a clipped
  // prompt.
  const int tail = static_cast<int>(tokenize_like_backend(m, "\xE3\x80\x82\n[|AI|]:", false).size());
  struct Case {
    int n_ctx, len, fed;
  };
  const Case cases[] = {
      {512, 212, 212},
      {512, 213, 212 + tail},
      {300, 5, tail},  // no room is left for any of the prompt
      {299, 230, 230},  // the reserve exceeds the context: nothing is clipped
      {INT32_MIN, 5, 5},  // so does a host n_ctx at the bottom of the int range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n_ctx) + " / " + std::to_string(c.len));
    // max_out 0 means no generation steps, so total_tokens counts only what the prompt fed.
    auto b = start(m, c.n_ctx, 0);
    ASSERT_TRUE(b);
    const std::string prompt(static_cast<size_t>(c.len - extra), 'a');
    ASSERT_EQ(static_cast<int>(tokenize_like_backend(m, prompt, false).size()), c.len);
    run(b.get(), prompt);
    EXPECT_EQ(b->context()->total_tokens, c.fed);
  }
}

// The first call of a conversation lowers keep_tokens to its prompt's length, never raises it; later
// calls, which bring no prompt, lower it to 0.
TEST_F(Backend7bTest, KeepTokensIsLoweredToThePromptLength) {
  const Model7b m = write_model("keep", {}, 0, 64);
  const std::string prompt = "hello there";
  const int len = static_cast<int>(tokenize_like_backend(m, prompt, true).size());
  // A keep_tokens above the prompt length is lowered to it, while one at or below it stays as it
  // was.
  const struct {
    int before, after;
  } cases[] = {{64, len}, {3, 3}, {len, len}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    auto b = start(m);
    ASSERT_TRUE(b);
    b->record()->keep_tokens = c.before;
    std::string out;
    ASSERT_EQ(b->eval(prompt, out, true, true), 0);
    EXPECT_EQ(b->record()->keep_tokens, c.after);
    ASSERT_EQ(b->eval(prompt, out, false, false), 0);
    EXPECT_EQ(b->record()->keep_tokens, 0);
  }
}

// llm_reset deinitialises decode graph 0 and clears total_tokens; the next run loads decode graph
// 1 and prompt graph 0 a second time, and config_default loads prompt graph 0 a third time.
TEST_F(Backend7bTest, ResetReloadsTheDecodeGraphsAndPrintsTheModelEvalLine) {
  const Model7b m = write_model("reset", {}, 0, 64);
  auto b = start(m, 512, 3);
  ASSERT_TRUE(b);
  run(b.get(), "one");
  EXPECT_EQ(b->llm_reset(), 0);
  EXPECT_EQ(npu_sim::counters(m.files.decode_graphs[0]).deinits, 1);
  EXPECT_EQ(b->context()->total_tokens, 0);
  EXPECT_EQ(b->llm_reset(qel::llm_params()), 0);
  run(b.get(), "two");
  EXPECT_EQ(npu_sim::counters(m.files.decode_graphs[1]).loads, 2);
  EXPECT_EQ(npu_sim::counters(m.files.prompt_graphs[0]).loads, 2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(b->print_timing(), 0);
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_NE(report.find("     model eval time = "), std::string::npos) << report;
  // The plain eval time line must come before the model eval time line.
  EXPECT_LT(report.find("        eval time = "), report.find("     model eval time = "));
  EXPECT_EQ(b->config_default("/any/path"), 0);
  EXPECT_EQ(npu_sim::counters(m.files.prompt_graphs[0]).loads, 3);
  qel::LoRA_config lora;
  lora.name = "never";
  // An adapter name that was never started gives 6, and an empty name gives 9.
  EXPECT_EQ(b->release_lora(lora), 6);
  lora.name.clear();
  EXPECT_EQ(b->release_lora(lora), 9);
  EXPECT_EQ(b->release(), 0);
  EXPECT_EQ(npu_sim::live_handles(), 0);
  EXPECT_EQ(b->init(), 1);  // release dropped the parameters record
}

TEST_F(Backend7bTest, SeededSamplingDrawsAsTheReferenceDoes) {
  const Model7b m = write_model("sampled", {}, 0, 64);
  const npufixture::ApuReference ref(m.files, m.cfg);
  // n_ctx 40 sets both the sampler's window length and the repeat window below.
  qel::llm_params p = greedy_params(m, 40, 16);
  p.temperature = 0.8f;
  p.repeat_penalty = 1.1f;
  auto b = start(p);
  ASSERT_TRUE(b);
  const std::string prompt = "sample me";
  std::vector<int> seq = tokenize_like_backend(m, prompt, false);
  // The sampler sees a window of n_ctx entries (zeros first) and a repeat window of the tokens so far.
  std::vector<int> window(40, 0);
  window.insert(window.end(), seq.begin(), seq.end());
  window.erase(window.begin(), window.end() - 40);
  std::mt19937 rng(5);
  std::string out;
  for (int step = 0; step < 8; ++step) {
    ASSERT_EQ(b->eval(prompt, out, step == 0, false), 0);
    std::vector<uint16_t> want = apu7btest::expected_logits(ref.last_logits(seq), m.cfg.output_scale);
    ASSERT_EQ(apu7btest::bits_of(b->context()->logits.data(), m.cfg.V), want) << "step " << step;
    std::vector<qel::half> row(want.size());
    std::memcpy(row.data(), want.data(), 2 * want.size());
    const int n_past = static_cast<int>(seq.size());
    // The draw uses the same seed and advances the rng exactly as the backend's own does; the
    // backend's choice is never read here, so a different draw only shows up as a logit mismatch
    // at the next step.
    const int id = qel::llm_sample_top_k_top_p_internal_v2<qel::half>(
        static_cast<int>(vocab().size()), row.data(), window, std::min(n_past, 40), 40, 0.95f, 0.8f, 1.1f, rng);
    window.erase(window.begin());
    window.push_back(id);
    seq.push_back(id);
  }
}

TEST_F(Backend7bTest, OutputLimitBoundsTheSteps) {
  std::vector<int> script(20, kBytes + 'z');
  Model7b probe = write_model("limit_probe", {}, 0, 64);
  const int n = static_cast<int>(tokenize_like_backend(probe, "go", false).size());
  const Model7b m = write_model("limit", script, n, 64);
  auto b = start(m, 512, 3);
  ASSERT_TRUE(b);
  // A limit of 3 output tokens yields four pieces, because the prompt's own step also emits one.
  EXPECT_EQ(run(b.get(), "go").size(), 4u);  // the prompt's step and three more
  EXPECT_EQ(b->llm_inquery(), 0);
}

TEST_F(Backend7bTest, FailuresReportTheirCodes) {
  const Model7b m = write_model("failures", {}, 0, 16);
  {
    // A backend with no parameters refuses init with 1 and every call that needs a context with 2.
    qel::APUBackend7B b;
    nolktest::LogCapture logs;
    EXPECT_EQ(b.init(), 1);
    EXPECT_TRUE(logs.contains("params ptr is null, please set config first."));
    std::string out;
    EXPECT_EQ(b.eval("x", out, true, false), 2);
    EXPECT_EQ(b.forward("x", false, nullptr, nullptr), 2);
    EXPECT_EQ(b.config_default(nullptr), 2);
    qel::LoRA_config lora;
    EXPECT_EQ(b.start_lora(lora), 2);
  }
  struct Case {
    const char* what;
    std::string dir;
    const char* message;
  };
  const Model7b no_vocab = write_model("no_vocab", {}, 0, 16);
  std::remove((no_vocab.dir + "/llama7b_5w_vocab.bin").c_str());
  const Case cases[] = {
      {"no model", m.dir + "/none", "failed to load model"},
      {"no vocabulary", no_vocab.dir, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The perf-lock counter is cleared for each case, so a failed init must leave no lock held, no
    // context and no open simulator handles.
    kperfd::reset();
    qel::llm_params p = greedy_params(m, 512, 4);
    p.model_dir = c.dir.c_str();
    qel::APUBackend7B b;
    nolktest::LogCapture logs;
    EXPECT_EQ(b.init_base(p), 1);
    EXPECT_TRUE(logs.contains(c.message));
    EXPECT_EQ(b.context(), nullptr);
    EXPECT_EQ(kperfd::held(), 0);
    EXPECT_EQ(npu_sim::live_handles(), 0);
  }
  auto b = start(m, 512, 4);
  ASSERT_TRUE(b);
  nolktest::LogCapture logs;
  // 20 prompt tokens do not fit a cache of 16; forward returns 4 and logs the same code.
  EXPECT_EQ(b->forward(std::string(20, 'q'), false, nullptr, nullptr), 4);  // more than the cache holds
  EXPECT_TRUE(logs.contains("LLM eval failed 4\n"));
  qel::LoRA_config lora;
  lora.name = "adapter";
  // An adapter id of -1 is refused with 9.
  lora.id = -1;
  EXPECT_EQ(b->start_lora(lora), 9);
}

// The merged weights file: version 1, the section count and sizes, then the sections.
std::string merged_file(const std::vector<std::string>& sections) {
  std::string out;
  // Each value is appended as its 4 raw bytes in host byte order.
  auto put = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  put(1);
  put(static_cast<uint32_t>(sections.size()));
  for (const std::string& s : sections) put(static_cast<uint32_t>(s.size()));
  for (const std::string& s : sections) out += s;
  return out;
}

TEST_F(Backend7bTest, AdapterRunsItsGraphsAndReleaseReverts) {
  const Model7b m = write_model("lora_base", {}, 0, 64);
  npufixture::ApuModelConfig acfg = m.cfg;
  // Two adapter tensors per layer, each E * H values of 2 bytes.
  acfg.adapter_bytes.assign(2 * acfg.layers, static_cast<uint64_t>(acfg.E) * acfg.H * 2);
  const Model7b a = apu7btest::write_model_7b("lora_dir", acfg);
  std::vector<std::string> sections;
  for (const std::string& f : a.files.adapters) sections.push_back(npufixture::read_file(f));
  // Both graph halves get the same merged file, holding every adapter section.
  for (int h = 0; h < 2; ++h)
    npufixture::write_file(a.dir + "/zelk-qa-rank64_lora_weights_chunk_" + std::to_string(h) + "_merged.bin",
                           merged_file(sections));
  const npufixture::ApuReference base(m.files, m.cfg), adapted(a.files, acfg);
  auto b = start(m);
  ASSERT_TRUE(b);
  const std::string prompt = "adapt this";
  const std::vector<int> seq = tokenize_like_backend(m, prompt, false);
  // Without this guard the test could not tell the adapted graphs from the base ones.
  ASSERT_NE(adapted.last_logits(seq), base.last_logits(seq));
  // Resets first, so each check evaluates the prompt from an empty cache and compares only the
  // prompt's logits.
  auto logits_after_prompt = [&]() {
    std::string out;
    b->llm_reset();
    EXPECT_EQ(b->eval(prompt, out, true, false), 0);
    return apu7btest::bits_of(b->context()->logits.data(), m.cfg.V);
  };
  qel::LoRA_config lora;
  lora.name = "qa";
  lora.lora_dir = a.dir;
  lora.id = 3;
  ASSERT_EQ(b->start_lora(lora), 0);
  EXPECT_EQ(b->n_past(), 3);
  EXPECT_EQ(npu_sim::counters(a.files.decode_graphs[1]).loads, 1);
  EXPECT_EQ(logits_after_prompt(), apu7btest::expected_logits(adapted.last_logits(seq), m.cfg.output_scale));
  EXPECT_EQ(npu_sim::last_input_offsets().size(), 10u);  // 2 x 2 layers of adapter inputs per half
  ASSERT_EQ(b->release_lora(lora), 0);
  EXPECT_EQ(logits_after_prompt(), apu7btest::expected_logits(base.last_logits(seq), m.cfg.output_scale));
  // Once released, the adapter counts as unknown, and a second release gives 6 as for a name never
  // started.
  EXPECT_EQ(b->release_lora(lora), 6);

  // An adapter folder without merged files is refused and leaves the model running as before.
  lora.lora_dir = m.dir;
  nolktest::LogCapture logs;
  EXPECT_EQ(b->start_lora(lora), 9);
  EXPECT_TRUE(logs.contains("start_lora: lora merge dmabuf alloc error."));
  EXPECT_EQ(logits_after_prompt(), apu7btest::expected_logits(base.last_logits(seq), m.cfg.output_scale));
  // So is a folder without the adapter's graphs.
  lora.name = "no graphs";
  lora.lora_dir = m.dir + "/none";
  EXPECT_EQ(b->start_lora(lora), 1);
  EXPECT_TRUE(logs.contains("start_lora: nolk_load_model_internal failed"));
  EXPECT_EQ(logits_after_prompt(), apu7btest::expected_logits(base.last_logits(seq), m.cfg.output_scale));
  npu_sim::clear_errors();  // the simulator records the missing graph file

  // config_default drops an active adapter as release_lora does: the model's own graphs run without
  // adapter inputs.
  lora.name = "qa again";  // the refused "qa" above stays known with the folder it was refused with
  lora.lora_dir = a.dir;
  ASSERT_EQ(b->start_lora(lora), 0);
  ASSERT_EQ(b->config_default(nullptr), 0);
  EXPECT_TRUE(b->context()->current_adapter.empty());
  EXPECT_EQ(logits_after_prompt(), apu7btest::expected_logits(base.last_logits(seq), m.cfg.output_scale));
  // Six graph inputs with no adapter, against ten while the adapter is active.
  EXPECT_EQ(npu_sim::last_input_offsets().size(), 6u);
  // The streamed message is evaluated only when the check fails, that is when the list is not
  // empty.
  EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
}

// A host n_ctx beyond the model's cache is capped with a warning (prompts are clipped to it and must
// fit the cache); a second init replaces the running context, its tokenizer included.
TEST_F(Backend7bTest, ContextLengthIsCappedAndReinitReplacesTheContext) {
  const Model7b m = write_model("reinit", {}, 0, 64);
  nolktest::LogCapture log;
  // 1 << 20 is 1048576, well above the model's cache of 64, so n_ctx is capped to 64 with a
  // warning.
  auto b = start(m, 1 << 20);
  ASSERT_TRUE(b) << log.dump();
  EXPECT_EQ(b->context()->n_ctx, 64);
  EXPECT_TRUE(log.contains("n_ctx 1048576 is larger than the model cache 64, using 64")) << log.dump();
  apubackendtest::expect_reinit_replaces_the_context(*b, m.dir + "/llama7b_5w_vocab.bin");
  EXPECT_FALSE(run(b.get(), "hi").empty());
}

}  // namespace
