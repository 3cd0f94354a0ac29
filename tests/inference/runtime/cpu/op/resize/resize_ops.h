// The lite operator codes of the two resize operators, shared by the fp32 and 8-bit tests.
#pragma once

namespace nolktest {

enum ResizeOp { kBilinear = 18, kNearest = 77 };

}  // namespace nolktest
