// Numeric helpers after the functions of the same names in numerical
// environments: their edge behaviour (rounding of halves, interval clamping,
// extrapolation, the decimation filter and its edge extension, the random
// sequence) shapes every number the library produces.
#include "matlabfunctions.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "internal/randn_stream.h"
#include "internal/zero_phase_decimator.h"

namespace {

// Third-order recursive low-pass per decimation ratio r = 2..12:
// feedback a0, a1, a2 and feed-forward b0, b1 (numerator b0, b1, b1, b0).
struct DecimationFilter {
  double a0, a1, a2, b0, b1;
};

// Row r - 2 serves ratio r. With the feedback terms added, the gain at zero frequency is 2 (b0 +
// b1) / (1 - a0 - a1 - a2); for r = 2 that is 1.3438 / 1.3438 = 1, so a constant keeps its level.
// Changing one coefficient alone breaks this.
const DecimationFilter kDecimationFilters[11] = {
    {0.04115673456775719, -0.42599112459189636, 0.041037215479961225, 0.16797464681802227,
     0.5039239404540667},
    {0.9503937898323742, -0.6742914674152679, 0.15412211621346475, 0.07122194517117864,
     0.2136658355135359},
    {1.4499664446880227, -0.9894349708095058, 0.24578252340690215, 0.03671075033932261,
     0.11013225101796784},
    {1.7610939654280557, -1.2554914843859768, 0.3237186507788215, 0.021334858522387423,
     0.06400457556716227},
    {1.971535274951214, -1.4686795689225347, 0.3893908434965701, 0.013469181309343825,
     0.040407543928031475},
    {2.1225239019534703, -1.6395144861046302, 0.44469707800587366, 0.009036688268160842,
     0.027110064804482525},
    {2.2357462340187593, -1.7780899984041358, 0.4915255536596869, 0.006352276340711199,
     0.019056829022133598},
    {2.323600349175958, -1.8921545617463598, 0.5314892813372907, 0.004633116404138937,
     0.013899349212416812},
    {2.3936475118069387, -1.9873904075111861, 0.5658879979027055, 0.0034818622251927556,
     0.010445586675578267},
    {2.450743295230728, -2.06794904601978, 0.595747744383321, 0.0026822508007163792,
     0.008046752402149138},
    {2.4981398605924205, -2.1368928194784025, 0.6218751381622148, 0.0021097275904709,
     0.0063291827714127},
};

// The process-wide xorshift128 state, starting at the generator's published
// seed.
const uint32_t kSeedX = 123456789u;
const uint32_t kSeedY = 362436069u;
const uint32_t kSeedZ = 521288629u;
const uint32_t kSeedW = 88675123u;
// Oldest word first: each draw drops x, moves the others down and puts the new word in w. The four
// words must not all be zero, since xorshift would then yield zeros forever.
uint32_t g_randn_x = kSeedX;
uint32_t g_randn_y = kSeedY;
uint32_t g_randn_z = kSeedZ;
uint32_t g_randn_w = kSeedW;

}  // namespace

// Adding one half before truncation is the intended rounding rule: halves go
// away from zero, and a value just below one half whose sum with 0.5 rounds
// to 1.0 gives 1.
int matlab_round(double x) {
  // Beyond the int range the result saturates; NaN gives 0.
  if (x > 0.0)
    return x + 0.5 < 2147483648.0
               ? static_cast<int>(x + 0.5)  // NOLINT(bugprone-incorrect-roundings)
               : INT_MAX;
  // Truncation goes toward zero, so everything above INT_MIN - 1 still converts: -2147483648.2
  // becomes -2147483648.7 and then INT_MIN. NaN fails both comparisons and reaches the last
  // return.
  if (x - 0.5 > -2147483649.0)
    return static_cast<int>(x - 0.5);  // NOLINT(bugprone-incorrect-roundings)
  return std::isnan(x) ? 0 : INT_MIN;
}

void diff(const double *x, int x_length, double *y) {
  // Each step reads x[i] and x[i + 1] before writing y[i], and later steps read higher indices
  // only, so y may be x itself.
  for (int i = 0; i < x_length - 1; ++i) y[i] = x[i + 1] - x[i];
}

void fftshift(const double *x, int x_length, double *y) {
  if (x_length < 2) return;
  // {1, 2, 3, 4} becomes {3, 4, 1, 2}. y must not overlap x, because y[i] is overwritten before
  // the second half is filled.
  const int half = x_length / 2;
  for (int i = 0; i < half; ++i) {
    y[i] = x[i + half];
    y[i + half] = x[i];
  }
}

// A single merge pass: neither the query index nor the grid index moves back, so the cost grows
// with the sum of the two lengths, and unsorted queries would get wrong intervals.
void histc(const double *x, int x_length, const double *edges, int edges_length, int *index) {
  int i = 0;
  for (; i < edges_length; ++i) {
    index[i] = 1;
    // Queries below x[0] keep interval 1; the first one at or above it is left to the main loop.
    if (edges[i] >= x[0]) break;
  }
  int count = 1;
  bool reached_end = false;
  while (i < edges_length) {
    if (edges[i] < x[count]) {
      index[i] = count;
      ++i;
    } else {
      // Provisional, as the query may lie beyond this interval. For grid {0, 1, 2}, query 1 first
      // gets 1, then 2 once count has moved on.
      index[i] = count;
      ++count;
    }
    // Must come before the next comparison, which would read x[x_length].
    if (count == x_length) {
      reached_end = true;
      break;
    }
  }
  if (reached_end) {
    for (; i < edges_length; ++i) index[i] = x_length - 1;
  }
}

void interp1(const double *x, const double *y, int x_length, const double *xi, int xi_length,
             double *yi) {
  std::vector<double> h(x_length > 1 ? x_length - 1 : 1);
  std::vector<int> k(xi_length > 0 ? xi_length : 1, 0);
  diff(x, x_length, h.data());
  histc(x, x_length, xi, xi_length, k.data());
  for (int i = 0; i < xi_length; ++i) {
    // The fraction s is not clamped, which gives the extrapolation: with x = {0, 1, 2}, y = {0,
    // 10, 30} and query 3, k is 2, s is 2 and the result 20 * 2 + 10 = 50.
    const double s = (xi[i] - x[k[i] - 1]) / h[k[i] - 1];
    yi[i] = (y[k[i]] - y[k[i] - 1]) * s + y[k[i] - 1];
  }
}

void interp1Q(double origin, double step, const double *y, int y_length, const double *xi,
              int xi_length, double *yi) {
  if (y_length < 1) return;
  for (int i = 0; i < xi_length; ++i) {
    const double t = (xi[i] - origin) / step;
    // The cast truncates toward zero, so t = -0.5 gives k = 0 and f = -0.5, extending the first
    // interval's line to the left instead of reading y[-1].
    const int k = static_cast<int>(t);
    const double f = t - k;
    // The slope past the last grid point is zero, which holds the value.
    const double d = k < y_length - 1 ? y[k + 1] - y[k] : 0.0;
    yi[i] = d * f + y[k];
  }
}

void decimate(const double *x, int x_length, int r, double *y) {
  if (x_length <= 0 || r < 1) return;
  if (x_length < 10) {  // too short for the reflected extension
    // Fills the full output length the caller allocated: 9 samples at r = 2 give 4 + 1 + 4 = 9
    // zeros.
    std::fill(y, y + (x_length - 1) / r + 1 + 8 / r, 0.0);
    return;
  }
  const kalvo_internal::ZeroPhaseDecimator decimator(
      x_length, r,
      [x](int64_t first, int count, double *out) { std::copy(x + first, x + first + count, out); });
  decimator.Read(0, decimator.length(), y);
}

void fast_fftfilt(const double *x, int x_length, const double *h, int h_length, int fft_size,
                  const ForwardRealFFT *forward_real_fft, const InverseRealFFT *inverse_real_fft,
                  double *y) {
  // Real and imaginary parts of the fft_size / 2 + 1 bins, kept aside because the transform of h
  // reuses the same record and overwrites its spectrum.
  std::vector<double> spectrum_x(2 * (fft_size / 2 + 1));

  // x and h are each divided by fft_size and the unnormalised inverse multiplies by it once, which
  // leaves the net factor 1 / fft_size.
  for (int i = 0; i < x_length; ++i) forward_real_fft->waveform[i] = x[i] / fft_size;
  for (int i = x_length; i < fft_size; ++i) forward_real_fft->waveform[i] = 0.0;
  fft_execute(forward_real_fft->plan);
  for (int i = 0; i <= fft_size / 2; ++i) {
    spectrum_x[2 * i] = forward_real_fft->spectrum[i][0];
    spectrum_x[2 * i + 1] = forward_real_fft->spectrum[i][1];
  }

  for (int i = 0; i < h_length; ++i) forward_real_fft->waveform[i] = h[i] / fft_size;
  for (int i = h_length; i < fft_size; ++i) forward_real_fft->waveform[i] = 0.0;
  fft_execute(forward_real_fft->plan);

  for (int i = 0; i <= fft_size / 2; ++i) {
    const double xr = spectrum_x[2 * i], xi = spectrum_x[2 * i + 1];
    const double hr = forward_real_fft->spectrum[i][0], hi = forward_real_fft->spectrum[i][1];
    inverse_real_fft->spectrum[i][0] = xr * hr - xi * hi;
    inverse_real_fft->spectrum[i][1] = xi * hr + xr * hi;
  }
  fft_execute(inverse_real_fft->plan);
  for (int i = 0; i < fft_size; ++i) y[i] = inverse_real_fft->waveform[i];
}

double matlab_std(const double *x, int x_length) {
  double mean = 0.0;
  for (int i = 0; i < x_length; ++i) mean += x[i];
  mean /= x_length;
  double s = 0.0;
  for (int i = 0; i < x_length; ++i) s += (x[i] - mean) * (x[i] - mean);
  // One value makes this 0 / 0, hence NaN.
  return std::sqrt(s / (x_length - 1));
}

namespace kalvo_internal {

void DecimationFilterCoefficients(int r, double *a0, double *a1, double *a2, double *b0,
                                  double *b1) {
  *a0 = *a1 = *a2 = *b0 = *b1 = 0.0;
  // Unsupported ratios keep the zeros set above; the check also keeps r - 2 within the eleven
  // rows.
  if (r < 2 || r > 12) return;
  const DecimationFilter &f = kDecimationFilters[r - 2];
  *a0 = f.a0;
  *a1 = f.a1;
  *a2 = f.a2;
  *b0 = f.b0;
  *b1 = f.b1;
}

RandnState GetRandnState() { return RandnState{{g_randn_x, g_randn_y, g_randn_z, g_randn_w}}; }

RandnState RandnSeedState() { return RandnState{{kSeedX, kSeedY, kSeedZ, kSeedW}}; }

// Takes the words in the order GetRandnState stores them, so restoring a snapshot resumes the
// sequence exactly where it was taken.
void SetRandnState(const RandnState &state) {
  g_randn_x = state.word[0];
  g_randn_y = state.word[1];
  g_randn_z = state.word[2];
  g_randn_w = state.word[3];
}

}  // namespace kalvo_internal

void randn_reseed(void) {
  g_randn_x = kSeedX;
  g_randn_y = kSeedY;
  g_randn_z = kSeedZ;
  g_randn_w = kSeedW;
}

double randn(void) {
  uint32_t sum = 0;
  // Every value costs exactly twelve generator steps; code that skips ahead in the sequence
  // depends on that count.
  for (int i = 0; i < 12; ++i) {
    const uint32_t t = g_randn_x ^ (g_randn_x << 11);
    g_randn_x = g_randn_y;
    g_randn_y = g_randn_z;
    g_randn_z = g_randn_w;
    g_randn_w = g_randn_w ^ (g_randn_w >> 19) ^ t ^ (t >> 8);
    // Dropping four bits leaves 28, so twelve draws sum to at most 12 * (2^28 - 1) = 3221225460,
    // which fits in 32 bits.
    sum += g_randn_w >> 4;
  }
  // The factor is 2^-28, scaling each draw to [0, 1); a sum of 0 gives -6, and the largest sum
  // stays just below 6.
  return sum * 3.725290298461914e-09 - 6.0;
}
