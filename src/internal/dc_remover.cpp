/*
 * Computes half of a symmetric window, mirrors each value, and normalises in a second pass once
 * the sum is known.
 */
#include "internal/dc_remover.h"

#include <cmath>

namespace kalvo_internal {

void GetDCRemover(int length, double *dc_remover) {
  if (length < 2) return;
  const double kTwoPi = 6.283185307179586;
  double sum = 0.0;
  for (int i = 0; i < length / 2; ++i) {
    dc_remover[i] = 0.5 - 0.5 * std::cos((i + 1.0) * kTwoPi / (length + 1.0));
    dc_remover[length - i - 1] = dc_remover[i];
    sum += dc_remover[i] * 2.0;
  }
  // For length 4, the raw values 0.3455 and 0.9045, each counted twice, sum to 2.5 and become
  // 0.1382 and 0.3618.
  for (int i = 0; i < length / 2; ++i) {
    dc_remover[i] /= sum;
    dc_remover[length - i - 1] = dc_remover[i];
  }
}

}  // namespace kalvo_internal
