// Draft-token predictor of the lookahead evaluation: guesses the tokens that follow the one being
// decoded, so one decode run can check several of them at once.
#pragma once

#include <vector>

namespace qel {

class Predictor {
 public:
  // Learns from a prompt. Always 1.
  virtual int init_with_data(const std::vector<int>& tokens) = 0;
  // Inserts `token` and its guessed successors at the front of `output` and stores the number of real
  // guesses in `count`; 1 done, 0 refused.
  virtual int predict(int token, int* count, std::vector<int>* output) = 0;
  // Learns from a verified step: sequences[0] the tokens fed, sequences[1] what the model produced for
  // them, from index `start` on; 1 done, 0 refused.
  virtual int update(const std::vector<std::vector<int>>& sequences, int start) = 0;
  // Forgets everything learnt; 1 done, 0 refused.
  virtual int reset() = 0;
  virtual ~Predictor() = default;
};

}  // namespace qel
