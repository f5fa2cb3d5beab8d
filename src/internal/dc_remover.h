// The DC remover shared by the offline and the real-time synthesizer.
// Internal to the library.
#ifndef KALVO_SRC_INTERNAL_DC_REMOVER_H_
#define KALVO_SRC_INTERNAL_DC_REMOVER_H_

namespace kalvo_internal {

// Raised-cosine window of `length` points, 0.5 - 0.5 cos(2 pi (k + 1) /
// (length + 1)) mirrored about the centre and scaled to sum to 1: the shape
// along which the DC of a periodic response is taken out. Nothing is written
// for length < 2.
void GetDCRemover(int length, double *dc_remover);

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_DC_REMOVER_H_
