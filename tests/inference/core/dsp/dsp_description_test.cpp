// The description text of a DSP model is untrusted: every field is checked, and counts must match lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inference/core/dsp_net_description.h"
#include "tests/support/log_capture.h"

namespace {

using nolkllm::DspNetDescription;
using nolkllm::parseDspNetDescription;

// Fields come in the order id, shape (four dims joined by '-'), s (scale), zp, name. The input
// counts 1*3*4*4 = 48 elements and the output 1*10*1*1 = 10.
const char kInLine[] = "NetIn id=3,shape=1-3-4-4,s=0.5,zp=10,name=data\n";
const char kOutLine[] = "NetOut id=7,shape=1-10-1-1,s=0.125,zp=0,name=prob\n";

TEST(DspNetDescription, ReadsInputAndOutputsInLineOrder) {
  DspNetDescription d;
  // "NetInfo=<inputs>-<outputs> " gives the line counts. The third line shows white space before a
  // number being accepted, "2--3" reading as 2 then -3, and text after the name being ignored. The
  // empty final line adds no entry.
  ASSERT_TRUE(parseDspNetDescription(std::string("NetInfo=1-2 \n") + kInLine + kOutLine +
                                         "NetOut id= -2,shape=2--3-1-1,s=1e-3,zp=255,name=box  trailing\n\n",
                                     d));
  EXPECT_EQ(d.input.id, 3);
  EXPECT_EQ(d.input.shape, (std::vector<int>{1, 3, 4, 4}));
  EXPECT_EQ(d.input.count, 48);
  // The scale is held as a float and the zero point as an int.
  EXPECT_FLOAT_EQ(d.input.scale, 0.5f);
  EXPECT_EQ(d.input.zero_point, 10);
  EXPECT_EQ(d.input.name, "data");
  ASSERT_EQ(d.outputs.size(), 2u);
  EXPECT_EQ(d.outputs[0].name, "prob");
  EXPECT_EQ(d.outputs[0].count, 10);
  // A negative dim counts by its magnitude; the name runs to the first white space.
  EXPECT_EQ(d.outputs[1].id, -2);
  EXPECT_EQ(d.outputs[1].shape, (std::vector<int>{2, -3, 1, 1}));
  EXPECT_EQ(d.outputs[1].count, 6);
  EXPECT_EQ(d.outputs[1].name, "box");
}

TEST(DspNetDescription, RefusesMalformedTexts) {
  const std::string info = "NetInfo=1-1 \n";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // 256 characters, one more than the 255 accepted at the end of this test.
  const std::string long_name(256, 'n');
  const Case cases[] = {
      {"empty", "", "line 0 is invalid."},
      {"no counts", "NetInfo=\n", "line 0 is invalid."},
      {"junk after counts", "NetInfo=1-1 x\n" + std::string(kInLine) + kOutLine, "line 0 is invalid."},
      {"more outputs than counted", info + kInLine + kOutLine + kOutLine, "holds 4 lines for NetInfo=1-1."},
      {"fewer outputs than counted", "NetInfo=1-3 \n" + std::string(kInLine) + kOutLine,
       "holds 3 lines for NetInfo=1-3."},
      {"two inputs counted", "NetInfo=2-1 \n" + std::string(kInLine) + kOutLine, "holds 3 lines for NetInfo=2-1."},
      {"no outputs", "NetInfo=1-0 \n" + std::string(kInLine), "holds 2 lines for NetInfo=1-0."},
      {"output where the input belongs", info + kOutLine + kOutLine, "line 1 is invalid."},
      {"zero scale", info + kInLine + "NetOut id=7,shape=1-1-1-1,s=0,zp=0,name=o\n", "line 2 is invalid."},
      {"negative scale", info + "NetIn id=3,shape=1-1-1-1,s=-0.5,zp=0,name=i\n" + kOutLine, "line 1 is invalid."},
      {"infinite scale", info + "NetIn id=3,shape=1-1-1-1,s=inf,zp=0,name=i\n" + kOutLine, "line 1 is invalid."},
      {"zero dim", info + kInLine + "NetOut id=7,shape=1-0-1-1,s=1,zp=0,name=o\n", "line 2 is invalid."},
      {"count past int", info + kInLine + "NetOut id=7,shape=65536-65536-1-1,s=1,zp=0,name=o\n",
       "line 2 is invalid."},
      {"three dims", info + kInLine + "NetOut id=7,shape=1-1-1,s=1,zp=0,name=o\n", "line 2 is invalid."},
      {"id out of range", info + "NetIn id=99999999999,shape=1-1-1-1,s=1,zp=0,name=i\n" + kOutLine,
       "line 1 is invalid."},
      {"empty name", info + kInLine + "NetOut id=7,shape=1-1-1-1,s=1,zp=0,name=\n", "line 2 is invalid."},
      {"name too long", info + kInLine + "NetOut id=7,shape=1-1-1-1,s=1,zp=0,name=" + long_name + "\n",
       "line 2 is invalid."},
      {"fields out of order", info + "NetIn shape=1-1-1-1,id=3,s=1,zp=0,name=i\n" + kOutLine, "line 1 is invalid."},
      {"extra field", info + kInLine + "NetOut id=7,shape=1-1-1-1,s=1,zp=0,name=o,x=1\n", "line 2 is invalid."},
  };
  // Each case gets its own trace label, capture and description, so one case's log line cannot
  // satisfy another case's check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nolktest::LogCapture log;
    DspNetDescription d;
    EXPECT_FALSE(parseDspNetDescription(c.text, d));
    // Every refusal is logged under parseDspNetDescription with this fixed prefix followed by the
    // case's reason.
    EXPECT_TRUE(log.contains("Func: parseDspNetDescription() --- dsp net description " + c.message)) << log.dump();
  }
  // A name of the longest accepted length passes.
  DspNetDescription d;
  // 255 characters pass while 256 fail, so the name limit is exactly 255.
  EXPECT_TRUE(parseDspNetDescription(info + kInLine + "NetOut id=7,shape=1-1-1-1,s=1,zp=0,name=" +
                                         std::string(255, 'n') + "\n",
                                     d));
}

// The model cannot tell what the net produces, so the tensors' elements together are capped: a few
// bytes of text must not make the engine allocate gigabytes.
TEST(DspNetDescription, BoundsTheElementsOfItsTensors) {
  // in4 adds 4 elements. half is kDspMaxElements / 2 = 33554432, so two such outputs plus the
  // input total 67108868, just past the cap of 67108864. The cap counts the input and every output
  // together.
  const std::string in4 = "NetIn id=3,shape=1-1-1-4,s=1,zp=0,name=i\n";
  const std::string half = "shape=1-1-1-" + std::to_string(nolkllm::kDspMaxElements / 2);
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: accepted
  };
  // The message gives the running total at the line that crosses the cap. An output of 2^30 plus
  // the 4-element input makes 1073741828. Negative dims count by magnitude: 2048*32768 + 4 =
  // 67108868. The last case gives 4*16777215 + 4 = 67108864, which is accepted, so the cap is
  // inclusive.
  const Case cases[] = {
      {"output of 2^30", "NetInfo=1-1 \n" + in4 + "NetOut id=7,shape=1-1-1-1073741824,s=0.5,zp=10,name=out\n",
       "line 2 brings its tensors to 1073741828 elements, more than 67108864."},
      {"input past the cap", "NetInfo=1-1 \nNetIn id=3,shape=1-1-1-67108865,s=1,zp=0,name=i\n" + std::string(kOutLine),
       "line 1 brings its tensors to 67108865 elements, more than 67108864."},
      {"outputs past the cap together",
       "NetInfo=1-2 \n" + in4 + "NetOut id=7," + half + ",s=1,zp=0,name=a\nNetOut id=8," + half + ",s=1,zp=0,name=b\n",
       "line 3 brings its tensors to 67108868 elements, more than 67108864."},
      {"negative dims past the cap", "NetInfo=1-1 \n" + in4 + "NetOut id=7,shape=-2048-1-1-32768,s=1,zp=0,name=o\n",
       "line 2 brings its tensors to 67108868 elements, more than 67108864."},
      {"exactly the cap", "NetInfo=1-1 \n" + in4 + "NetOut id=7,shape=1-1-4-16777215,s=1,zp=0,name=o\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nolktest::LogCapture log;
    DspNetDescription d;
    // A case passes when the parse result matches whether a message is expected: accepted exactly
    // when the message is empty.
    EXPECT_EQ(parseDspNetDescription(c.text, d), c.message.empty());
    if (!c.message.empty()) {
      EXPECT_TRUE(log.contains("Func: parseDspNetDescription() --- dsp net description " + c.message)) << log.dump();
    }
  }
}

}  // namespace
