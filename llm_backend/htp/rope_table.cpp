#include "llm_backend/htp/rope_table.h"

#include <cmath>

namespace qel {

namespace {

struct RopeTables {
  RopeTable cos;
  RopeTable sin;

  RopeTables() {
    for (int i = 0; i < kRopeTableCols; ++i) {
      // The frequency and the angle are rounded to single precision before cos and sin are taken.
      const float theta = static_cast<float>(1.0 / std::pow(10000.0, i / static_cast<double>(kRopeTableCols)));
      for (int p = 0; p < kRopeTableRows; ++p) {
        const float angle = static_cast<float>(p) * theta;
        cos[p][i] = static_cast<float>(std::cos(static_cast<double>(angle)));
        sin[p][i] = static_cast<float>(std::sin(static_cast<double>(angle)));
      }
    }
  }
};

const RopeTables& tables() {
  static const RopeTables t;  // trivially destructible: safe to read from workers during exit
  return t;
}

}  // namespace

const RopeTable& rope_cos_table() { return tables().cos; }
const RopeTable& rope_sin_table() { return tables().sin; }

}  // namespace qel
