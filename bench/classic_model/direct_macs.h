// The direct multiply-adds of one forward of a classic model, from its layer list: what a plain loop over
// each layer's weights would do, whatever the kernels really run. Convolutions (plain, grouped and
// depthwise) count out_h * out_w * out_c * in_c * kh * kw / groups; transposed convolutions the same over
// their input plane; fully connected layers a row's weights per output row; recurrent layers their gate
// matrices once per step. Other layers count nothing.
#pragma once

#include <cstdint>

#include "tests/support/classic_fixture/classic_model.h"

namespace nolkbench {

int64_t directMacs(const nolktest::ClassicModel& model);

}  // namespace nolkbench
