// Rotary position tables of the HTP graphs: row p holds cos / sin(p × θi) for the 64 frequencies
// θi = 1 / 10000^(i/64). The inference step copies the rows of its positions into the graph inputs.
#pragma once

namespace qel {

constexpr int kRopeTableRows = 2048;
constexpr int kRopeTableCols = 64;

using RopeTable = float[kRopeTableRows][kRopeTableCols];

// Built once on first use; read-only afterwards.
const RopeTable& rope_cos_table();
const RopeTable& rope_sin_table();

}  // namespace qel
