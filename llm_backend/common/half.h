// IEEE 754 binary16, the element type of the APU logits rows. Conversions to and from float are part
// of the base ARMv8-A instruction set; only arithmetic in half precision needs the FP16 extension.
#pragma once

namespace qel {

using half = __fp16;

}  // namespace qel
