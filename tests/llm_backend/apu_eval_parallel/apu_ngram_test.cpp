/*
 * Table-driven tests of qel::NGram, a predictor that stores (key, successor) token pairs in a
 * table of 32 windows and chains them into draft guesses. Each Case builds a predictor and runs
 * its Ops through run(), which calls init_with_data, update, predict or reset and checks each
 * return value. It then compares the last prediction's count and output, the whole pair table, the
 * update count and the draft buffer with what the case lists. Further tests check how sizes follow
 * lookahead_num, that a predictor without a draft buffer refuses to predict, and the exact log
 * lines written.
 */
#include "llm_backend/apu/apu_ngram.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using Tokens = std::vector<int>;

// One operation on the predictor and the result it must give.
struct Op {
  enum Kind { Seed, Update, UpdateOne, EmptyUpdates, Predict, Reset } kind;
  Tokens a, b;    // Seed: a is the prompt; Update: a fed, b produced; UpdateOne: a alone
  int arg = 0;    // Update, UpdateOne: start; EmptyUpdates: how many; Predict: the token
  // want defaults to 1, the value every accepted operation returns; the cases give 0 where the
  // predictor must refuse.
  int want = 1;   // result of the operation
};

// Expected table entry: position, key, successor.
struct Entry {
  int at, key, next;
};

struct Case {
  const char* name;
  int lookahead;  // 0: the default-constructed predictor
  std::vector<Op> ops;
  // After the ops: the last prediction's count and output (when want_output is set), the table
  // entries that must hold pairs (every other entry must be (0, 0)), the update count and draft buffer.
  int want_count;
  Tokens want_output;
  std::vector<Entry> want_entries;
  int want_updates;
  // Draft entries past the new guesses keep what was there before. After seed({5, 6, 7}) alone the
  // draft is {5, 6, 0, 0}, and after seed({7, 8, 5, 7}) and predict(5) index 2 still holds 5.
  Tokens want_draft;
  // Fills the output vector before the ops run; a prediction keeps these tokens after the draft it
  // inserts, so {99} becomes {5, 6, 7, 0, 99}.
  Tokens output_before = {};
};

// Helpers for the usual ops, with want defaulting to 1; UpdateOne has no helper and is written out
// as an Op.
Op seed(Tokens t) { return {Op::Seed, std::move(t), {}, 0, 1}; }
Op update(Tokens fed, Tokens produced, int start, int want = 1) {
  return {Op::Update, std::move(fed), std::move(produced), start, want};
}
Op empty_updates(int n) { return {Op::EmptyUpdates, {}, {}, n, 1}; }
Op predict(int token, int want = 1) { return {Op::Predict, {}, {}, token, want}; }
Op reset(int want = 1) { return {Op::Reset, {}, {}, 0, want}; }

// With lookahead 4 the table has 96 entries in 32 windows of 3, and window k begins at 3k. So
// after 31 empty updates the next one writes window 31: its pairs land on 93, 94 and 95, and the
// fourth, at 96, is dropped. In the ring case lookahead 2 gives 32 entries, and 34 tokens give 33
// pairs. The last pair, (132, 133), overwrites position 0, so 100 is no longer a key and
// predict(100) counts 0.
const Case kCases[] = {
    {"seeded chain stops at a token that is no key", 4, {seed({5, 6, 7}), predict(5)},
     2, {5, 6, 7, 0}, {{0, 5, 6}, {1, 6, 7}}, 0, {5, 6, 7, 0}},
    {"chain is cut where the next pair lies at a lower position", 4, {seed({7, 8, 5, 7}), predict(5)},
     1, {5, 7, 5, 0}, {{0, 7, 8}, {1, 8, 5}, {2, 5, 7}}, 0, {5, 7, 5, 0}},
    {"chain stops after lookahead_num - 1 guesses", 4, {seed({1, 2, 3, 4, 5, 6}), predict(1)},
     3, {1, 2, 3, 4}, {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}, {4, 5, 6}}, 0, {1, 2, 3, 4}},
    {"first of several matching keys wins", 2, {seed({3, 4, 9, 3, 5}), predict(3)},
     1, {3, 4}, {{0, 3, 4}, {1, 4, 9}, {2, 9, 3}, {3, 3, 5}}, 0, {3, 4}},
    {"fresh table matches its zero pairs", 4, {predict(0)}, 3, {0, 0, 0, 0}, {}, 0, {0, 0, 0, 0}},
    {"one-token prompt seeds nothing", 4, {seed({5}), predict(5)}, 0, {5, 0, 0, 0}, {}, 0, {5, 0, 0, 0}},
    {"lookahead_num 1 has no table", 1, {seed({5, 6, 7}), update({5, 6}, {6, 7}, 0), predict(5)},
     0, {5}, {}, 1, {5}},
    {"earlier output stays behind the guesses", 4, {seed({5, 6, 7}), predict(5)},
     2, {5, 6, 7, 0, 99}, {{0, 5, 6}, {1, 6, 7}}, 0, {5, 6, 7, 0}, {99}},
    {"seeding wraps round the ring, later pairs overwriting", 2,
     {seed({100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116,
            117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133}),
      predict(100)},
     0, {100, 101},
     {{0, 132, 133},  {1, 101, 102},  {2, 102, 103},  {3, 103, 104},  {4, 104, 105},  {5, 105, 106},
      {6, 106, 107},  {7, 107, 108},  {8, 108, 109},  {9, 109, 110},  {10, 110, 111}, {11, 111, 112},
      {12, 112, 113}, {13, 113, 114}, {14, 114, 115}, {15, 115, 116}, {16, 116, 117}, {17, 117, 118},
      {18, 118, 119}, {19, 119, 120}, {20, 120, 121}, {21, 121, 122}, {22, 122, 123}, {23, 123, 124},
      {24, 124, 125}, {25, 125, 126}, {26, 126, 127}, {27, 127, 128}, {28, 128, 129}, {29, 129, 130},
      {30, 130, 131}, {31, 131, 132}},
     0, {100, 101}},
    {"negative token is refused and changes nothing", 4, {seed({5, 6, 7}), predict(-1, 0)},
     -7, {}, {{0, 5, 6}, {1, 6, 7}}, 0, {5, 6, 0, 0}},
    {"update fills its window from start on", 4, {update({1, 2, 3, 4}, {2, 3, 4, 5}, 1)},
     -7, {}, {{0, 2, 3}, {1, 3, 4}, {2, 4, 5}}, 1, {3, 4, 5, 0}},
    {"update of four pairs runs into the next window; the chain follows it", 4,
     {update({10, 11, 12, 13}, {11, 12, 13, 14}, 0), predict(10)},
     3, {10, 11, 12, 13}, {{0, 10, 11}, {1, 11, 12}, {2, 12, 13}, {3, 13, 14}}, 1, {10, 11, 12, 13}},
    {"start at the end writes nothing but uses up window 0", 4,
     {update({1, 2, 3}, {2, 3, 4}, 3), update({7, 8}, {8, 9}, 0)},
     -7, {}, {{3, 7, 8}, {4, 8, 9}}, 2, {8, 9, 0, 0}},
    {"a shorter produced sequence bounds the pairs", 4, {update({1, 2, 3, 4}, {2, 3}, 0)},
     -7, {}, {{0, 1, 2}, {1, 2, 3}}, 1, {2, 3, 0, 0}},
    {"the 33rd update writes window 0 again", 4, {empty_updates(32), update({7}, {8}, 0)},
     -7, {}, {{0, 7, 8}}, 33, {8, 0, 0, 0}},
    {"pairs past the table's end are dropped, the draft buffer still filled", 4,
     {empty_updates(31), update({1, 2, 3, 4}, {2, 3, 4, 5}, 0)},
     -7, {}, {{93, 1, 2}, {94, 2, 3}, {95, 3, 4}}, 32, {2, 3, 4, 5}},
    {"more pairs than the draft buffer holds", 4, {update({1, 2, 3, 4, 5, 6}, {2, 3, 4, 5, 6, 7}, 0)},
     -7, {}, {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}, {4, 5, 6}, {5, 6, 7}}, 1, {2, 3, 4, 5}},
    {"negative start is refused", 4, {seed({5, 6}), update({1, 2}, {2, 3}, -1, 0)},
     -7, {}, {{0, 5, 6}}, 0, {5, 0, 0, 0}},
    {"a single sequence is refused", 4, {Op{Op::UpdateOne, {1, 2}, {}, 0, 0}},
     -7, {}, {}, 0, {0, 0, 0, 0}},
    {"reset clears the pairs, keeps the update count and draft buffer", 4,
     {seed({5, 6, 7}), update({5, 6}, {6, 8}, 0), reset(), predict(5)},
     0, {5, 8, 0, 0}, {}, 1, {5, 8, 0, 0}},
    {"default-constructed predictor refuses all but seeding", 0,
     {seed({5, 6, 7}), predict(5, 0), update({5, 6}, {6, 7}, 0, 0), reset(0)},
     -7, {}, {}, 0, {}},
};

// Applies one op to ngram, with predictions writing into the test's count and output, and checks
// the op's return value against op.want.
void run(const Op& op, qel::NGram& ngram, int* count, Tokens* output) {
  // -1 is a value no op expects, so a kind the switch misses fails the check.
  int got = -1;
  switch (op.kind) {
    case Op::Seed: got = ngram.init_with_data(op.a); break;
    // update takes a list of sequences, the fed tokens then the produced ones, plus the start
    // index arg.
    case Op::Update: got = ngram.update({op.a, op.b}, op.arg); break;
    case Op::UpdateOne: got = ngram.update({op.a}, op.arg); break;
    case Op::EmptyUpdates:
      // Each empty update advances the update count, and with it the window the next update
      // writes, without storing pairs. ASSERT_EQ leaves run at the first refusal.
      for (int i = 0; i < op.arg; ++i) ASSERT_EQ(ngram.update({{}, {}}, 0), 1);
      got = 1;
      break;
    case Op::Predict: got = ngram.predict(op.arg, count, output); break;
    case Op::Reset: got = ngram.reset(); break;
  }
  // op.kind prints as its enum number; with the case name from SCOPED_TRACE this locates the
  // failing op.
  EXPECT_EQ(got, op.want) << "operation " << op.kind;
}

TEST(NGram, EveryEdgeCase) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // lookahead 0 selects the default constructor rather than NGram(0). The two differ: the
    // default predictor has no table rows, while NGram(0) has two empty rows.
    qel::NGram ngram = c.lookahead > 0 ? qel::NGram(c.lookahead) : qel::NGram();
    // -7 is a sentinel that only a predict call overwrites.
    int count = -7;
    Tokens output = c.output_before;
    for (const Op& op : c.ops) run(op, ngram, &count, &output);
    EXPECT_EQ(count, c.want_count);
    // If no prediction set the count, the output must be untouched as well.
    if (c.want_count != -7) EXPECT_EQ(output, c.want_output);
    else EXPECT_EQ(output, c.output_before);

    // The expected table has two rows of length() zeros, keys in row 0 and successors in row 1,
    // with the listed entries written over them; the default predictor expects no rows.
    std::vector<Tokens> want_table(c.lookahead > 0 ? 2 : 0, Tokens(ngram.length(), 0));
    for (const Entry& e : c.want_entries) {
      want_table[0][e.at] = e.key;
      want_table[1][e.at] = e.next;
    }
    EXPECT_EQ(ngram.table(), want_table);
    EXPECT_EQ(ngram.updates(), c.want_updates);
    EXPECT_EQ(ngram.draft(), c.want_draft);
  }
}

TEST(NGram, SizesFollowLookaheadNum) {
  struct Size {
    int lookahead, len;
  };
  // length is 32 × (lookahead − 1), so 4 gives 96, 2 gives 32 and 6 gives 160, while 1, 0 and −3
  // give 0. The draft buffer holds lookahead zeros, and none when lookahead is not positive.
  for (Size s : {Size{4, 96}, Size{1, 0}, Size{2, 32}, Size{6, 160}, Size{0, 0}, Size{-3, 0}}) {
    SCOPED_TRACE(s.lookahead);
    qel::NGram ngram(s.lookahead);
    EXPECT_EQ(ngram.windows(), 32);
    EXPECT_EQ(ngram.length(), s.len);
    EXPECT_EQ(ngram.table(), std::vector<Tokens>(2, Tokens(s.len, 0)));
    EXPECT_EQ(ngram.draft(), Tokens(s.lookahead > 0 ? s.lookahead : 0, 0));
    EXPECT_EQ(ngram.updates(), 0);
  }
}

// A broken decode width leaves nothing to predict into: refused, never a write outside the buffers.
TEST(NGram, NoDraftBufferRefusesPrediction) {
  qel::NGram ngram(0);
  int count = -7;
  Tokens output;
  EXPECT_EQ(ngram.init_with_data({1, 2, 3}), 1);
  // NGram(0) still accepts seeding, but predict returns 0 and writes neither count nor output.
  EXPECT_EQ(ngram.predict(1, &count, &output), 0);
  EXPECT_EQ(count, -7);
  EXPECT_TRUE(output.empty());
}

// Captures the log while a lookahead-4 predictor is built, seeded and asked about -1, and a
// default one predicts and then seeds. Every line must carry the same tag and match the list in
// order, and the two refused predictions are logged as errors.
TEST(NGram, LogLines) {
  nolktest::LogCapture log;
  qel::NGram ngram(4);
  ngram.init_with_data({5, 6, 7});
  int count = 0;
  Tokens output;
  ngram.predict(-1, &count, &output);
  qel::NGram empty;
  empty.predict(3, &count, &output);
  empty.init_with_data({1});

  std::vector<std::pair<int, std::string>> got;
  for (const nolktest::LogLine& l : log.lines()) {
    EXPECT_EQ(l.tag, "_Q_llm_util-");
    got.emplace_back(l.priority, l.text);
  }
  const std::vector<std::pair<int, std::string>> want = {
      {ANDROID_LOG_DEBUG, "NGram: 111 ngram_win: 32, ngram_len: 96, lookahead_num: 4"},
      {ANDROID_LOG_DEBUG, "init_with_data: ngram_win: 32, ngram_len: 96, lookahead_num: 4"},
      {ANDROID_LOG_DEBUG, "init_with_data: input embds.size: 3, 96 , 96"},
      {ANDROID_LOG_ERROR, "predict_2gram: input token is illegal: -1"},
      {ANDROID_LOG_ERROR, "predict_2gram: ngram_table_.size: 0 || ngram_table_[0].size: 0"},
      {ANDROID_LOG_DEBUG, "init_with_data: ngram_win: 32, ngram_len: 0, lookahead_num: 0"},
      {ANDROID_LOG_DEBUG, "init_with_data: input embds.size: 1, 0 , 0"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
