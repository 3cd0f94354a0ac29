// Scalar int4 kernel: the fp16 product of two fp16 values is exact in fp32, so one rounding of it to
// fp16 gives the same bits as a half-precision multiply.
#include "llm_backend/apu/apu_int4_dequant.h"

#include <sys/auxv.h>

#include <asm/hwcap.h>

#include <cmath>
#include <cstring>

namespace qel {
namespace {

uint16_t bits_of(half h) {
  uint16_t b;
  std::memcpy(&b, &h, sizeof(b));
  return b;
}

// fp16 to int16 rounding to nearest with ties to even, saturating; NaN gives 0 (as FCVTNS does).
int16_t fp16_to_int16_rne(half h) {
  const float f = static_cast<float>(h);
  if (std::isnan(f)) return 0;
  if (f >= 32767.0f) return 32767;
  if (f <= -32768.0f) return -32768;
  return static_cast<int16_t>(std::nearbyint(f));
}

}  // namespace

void dequant_int4_blocks_scalar(int type, const uint8_t* packed, const half* scales, uint16_t* out,
                                int blocks, float factor) {
  for (int b = 0; b < blocks; ++b) {
    const float s = static_cast<float>(scales[b]);
    for (int i = 0; i < 32; ++i) {
      const uint8_t byte = packed[b * 16 + i / 2];
      const int nibble = (i & 1) ? byte >> 4 : byte & 0xF;
      const half w = static_cast<half>(static_cast<float>(nibble - 8) * s);
      uint16_t& dst = out[b * 32 + i];
      if (type == 1) {
        dst = bits_of(w);
      } else {
        const half h = static_cast<half>(static_cast<float>(w) * factor);
        dst = static_cast<uint16_t>(fp16_to_int16_rne(h));
      }
    }
  }
}

bool cpu_has_fp16_arith() {
  const unsigned long hw = getauxval(AT_HWCAP);
  return (hw & HWCAP_FPHP) && (hw & HWCAP_ASIMDHP);
}

}  // namespace qel
