// Runs a whole classic net of natural weights through the exported instance and compares its logits with
// the double reference and with the logits PyTorch computed for the same weights and images
// (tools/classic_fixture_gen/make_vision_net_golden.py).
#pragma once

#include <string>

#include "tools/classic_fixture_gen/natural_net.h"

namespace nolktest {

// The golden file holds one case, [2, seed]: two images seededImages(2, 3, size, seed) and their logits.
// The net runs on four threads with batch 1 (its planned shape), 2 and 1 again, then on one thread with
// batch 2; every logit must lie within `tolerance` times the largest reference logit of both.
void expectNetMatches(const nolkfixture::NaturalNet& net, const std::string& golden_path, double tolerance);

}  // namespace nolktest
