// Harvest's private steps on small hand-made inputs: channel layout,
// decimation, the band-pass filter, official and neighbour candidates, the
// refinement (against a slow literal version), candidate removal, the four
// fixing steps, the merge order and the smoothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "harvest.cpp"

using kalvo_internal::harvest_refinement::GetRefinedF0;
using kalvo_internal::harvest_refinement::KeepRefinedCandidate;
using kalvo_internal::harvest_refinement::RefinementWork;
using kalvo_internal::harvest_refinement::WindowCache;
using namespace kalvo_internal::harvest_contour;  // NOLINT: the steps under test
#include "f0_reference.h"

namespace {

// A matrix as row pointers, built from rows of values (missing entries 0.0).
class TestMatrix {
 public:
  TestMatrix(int rows, int columns) : data_(rows, std::vector<double>(columns, 0.0)) { Link(); }
  explicit TestMatrix(const std::vector<std::vector<double>> &values) : data_(values) { Link(); }
  TestMatrix(const TestMatrix &other) : data_(other.data_) { Link(); }
  TestMatrix &operator=(const TestMatrix &) = delete;
  double **rows() { return pointers_.data(); }
  double &at(int row, int column) { return data_[row][column]; }

 private:
  void Link() {
    for (auto &row : data_) pointers_.push_back(row.data());
  }
  std::vector<std::vector<double>> data_;
  std::vector<double *> pointers_;
};

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Every decision reads the rows as they were before any removal. Frame i
// changes only row i, after row i + 1 is read and before rows i + 2 on are,
// so the snapshot needs only the unchanged copy of the previous row: the
// rows i - 1, i, i + 1 it presents are that copy, the current row (copied
// before it changes) and the untouched next row.
void RemoveUnreliableCandidates(CandidateRows *rows) {
  const int f0_length = rows->frames();
  if (f0_length < 3) return;
  std::vector<double> previous(rows->F0(0), rows->F0(0) + rows->Size(0));
  std::vector<double> current;
  for (int i = 1; i < f0_length - 1; ++i) {
    const int size = rows->Size(i);
    current.assign(rows->F0(i), rows->F0(i) + size);
    for (int j = 0; j < size; ++j)
      RemoveUnreliableCandidatesSub(i, j, rows->F0(i + 1), rows->Size(i + 1), previous.data(),
                                    static_cast<int>(previous.size()), rows);
    std::swap(previous, current);
  }
}

// The base contour of a whole contour.
void SearchF0Base(const CandidateRows &rows, double *base_f0_contour) {
  for (int i = 0; i < rows.frames(); ++i)
    base_f0_contour[i] = BestScoringCandidate(rows.F0(i), rows.Score(i), rows.Size(i));
}

// Step 1 over a whole contour: frames 0 and 1 cleared.
void FixStep1(const double *f0_base, int f0_length, double allowed_range, double *f0_step1) {
  for (int i = 0; i < f0_length && i < 2; ++i) f0_step1[i] = 0.0;
  for (int i = 2; i < f0_length; ++i)
    f0_step1[i] = Step1Value(f0_base[i], f0_base[i - 1], f0_base[i - 2], allowed_range);
}

// Voiced sections of a contour, the first and last frame treated as
// unvoiced: entry 2k is the first frame of section k, entry 2k + 1 its last.
int GetBoundaryList(const double *f0, int f0_length, int *boundary_list) {
  if (f0_length < 2) return 0;
  int number_of_boundaries = 0;
  int previous = 0;  // frame 0 counts as unvoiced
  for (int i = 1; i < f0_length; ++i) {
    const int current = (i == f0_length - 1) ? 0 : (f0[i] > 0.0 ? 1 : 0);
    if (current != previous) {
      boundary_list[number_of_boundaries] = i - number_of_boundaries % 2;
      number_of_boundaries++;
    }
    previous = current;
  }
  return number_of_boundaries;
}

// Step 2 over a whole contour: removes the sections of fewer than
// voice_range_minimum + 1 frames.
void FixStep2(const double *f0_step1, int f0_length, int voice_range_minimum, double *f0_step2) {
  for (int i = 0; i < f0_length; ++i) f0_step2[i] = f0_step1[i];
  std::vector<int> boundary_list(f0_length);
  const int number_of_boundaries = GetBoundaryList(f0_step1, f0_length, boundary_list.data());
  for (int i = 0; i < number_of_boundaries / 2; ++i) {
    if (boundary_list[i * 2 + 1] - boundary_list[i * 2] >= voice_range_minimum) continue;
    for (int j = boundary_list[i * 2]; j <= boundary_list[(i * 2) + 1]; ++j) f0_step2[j] = 0.0;
  }
}

// A stage that collects the frames it is given.
struct Collector : FrameSink {
  void Add(double value) override { frames.push_back(value); }
  void Finish() override { finished = true; }
  std::vector<double> frames;
  bool finished = false;
};

// The smoothing of a whole contour.
std::vector<double> SmoothF0Contour(const std::vector<double> &f0) {
  Collector out;
  Smoother smoother(static_cast<int>(f0.size()), &out);
  for (double v : f0) smoother.Add(v);
  smoother.Finish();
  return out.frames;
}

// The candidate rows of dense matrices (frames rows of `columns`), every
// column kept: the rules treat 0.0 entries as absent, so these rows behave
// as the dense matrices.
CandidateRows RowsOf(double **f0, double **scores, int frames, int columns) {
  CandidateRows rows;
  for (int i = 0; i < frames; ++i) rows.Append(f0[i], scores[i], columns);
  return rows;
}

// RemoveUnreliableCandidates on dense matrices, in place.
void RemoveUnreliableCandidates(int frames, int columns, double **f0, double **scores) {
  CandidateRows rows = RowsOf(f0, scores, frames, columns);
  RemoveUnreliableCandidates(&rows);
  for (int i = 0; i < frames; ++i) {
    std::copy(rows.F0(i), rows.F0(i) + columns, f0[i]);
    std::copy(rows.Score(i), rows.Score(i) + columns, scores[i]);
  }
}

// Seed for the randomised cases: KALVO_TEST_SEED when set, else a fixed one.
uint32_t TestSeed() {
  const char *text = std::getenv("KALVO_TEST_SEED");
  return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                          : 20240611u;
}

// A speech-like test signal: harmonics with a slowly moving F0 and a little
// deterministic noise.
std::vector<double> SpeechLikeSignal(double fs, int length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> noise(-0.01, 0.01);
  std::vector<double> x(length);
  double phase = 0.0;
  for (int n = 0; n < length; ++n) {
    const double t = n / fs;
    const double f0 = 140.0 + 40.0 * std::sin(2.0 * kPi * 1.3 * t);
    double v = 0.0;
    for (int h = 1; h <= 12 && h * f0 < fs / 2; ++h) v += std::sin(h * phase) / h;
    x[n] = 0.3 * v + noise(generator);
    phase += 2.0 * kPi * f0 / fs;
  }
  return x;
}

// ------------------------------------------------------------ channel layout

TEST(HarvestChannels, CountsAndCentresForSearchRanges) {
  struct Row {
    const char *name;
    double floor, ceil;
    int channels;        // 1 + trunc(40 log2(1.1 ceil / (0.9 floor)))
    int max_candidates;  // round(channels / 10) * 7
  };
  const Row rows[] = {
      {"defaults", 71.0, 800.0, 152, 105},       // 40 log2(880 / 63.9) = 151.3
      {"wide", 40.0, 1000.0, 198, 140},          // 40 log2(1100 / 36) = 197.3
      {"narrowest", 100.0, 100.5, 12, 7},        // 40 log2(110.55 / 90) = 11.9
      {"one_octave", 100.0, 200.0, 52, 35},      // 40 log2(220 / 90) = 51.6
      {"half_rounds_up", 80.0, 400.0, 105, 77},  // 40 log2(440 / 72) = 104.5; 10.5 -> 11
  };
  for (const Row &row : rows) {
    const int channels = GetNumberOfChannels(row.floor, row.ceil);
    EXPECT_EQ(channels, row.channels) << row.name;
    EXPECT_EQ(GetMaxCandidates(channels), row.max_candidates) << row.name;
  }

  std::vector<double> list(152);
  GetChannelList(71.0, 152, list.data());
  EXPECT_NEAR(list[0], 65.02, 0.01);  // one step of 2^(1/40) above 63.9 Hz
  EXPECT_NEAR(list[151], 890.0, 0.5);
  for (int i = 1; i < 152; ++i) EXPECT_NEAR(list[i] / list[i - 1], std::exp2(1.0 / 40.0), 1e-14);
}

// ---------------------------------------------------------------- decimation

TEST(HarvestDecimation, RatioAndLagBySamplingRate) {
  struct Row {
    int fs;
    int ratio;
    int lag;  // only used when ratio > 1
  };
  const Row rows[] = {
      {1000, 1, 0},                      // fs / 8000 rounds to 0: clamped to 1
      {3999, 1, 0},                      // rounds to 0
      {4000, 1, 0},                      // 0.5 rounds away from zero to 1
      {8000, 1, 0},      {11999, 1, 0},  // 1.49988 rounds to 1
      {12000, 2, 140},                   // 1.5 rounds to 2
      {16000, 2, 140},   {22050, 3, 141},  {44100, 6, 144},
      {48000, 6, 144},   {96000, 12, 144}, {99999, 12, 144},  // 12.4999 rounds to 12
      {100000, 12, 144},                                      // 12.5 rounds to 13: clamped to 12
      {192000, 12, 144},
  };
  const int x_length = 3001;
  std::vector<double> x(x_length);
  for (int i = 0; i < x_length; ++i) x[i] = std::sin(0.01 * i) + 0.5 * std::cos(0.37 * i + 1.0);

  for (const Row &row : rows) {
    const int ratio = GetDecimationRatio(matlab_round(row.fs / kTargetFs));
    ASSERT_EQ(ratio, row.ratio) << "fs " << row.fs;
    const int y_length = static_cast<int>(std::ceil(static_cast<double>(x_length) / ratio));
    const int lag = ratio > 1 ? GetDecimationLag(ratio) : 0;
    const kalvo_internal::DecimatedSignal signal(x.data(), x_length, ratio, lag, lag / ratio,
                                                 y_length);
    std::vector<double> y(y_length, -7.0);
    signal.Read(0, y_length, y.data());

    // The expected output, built from the ratio and lag of the row.
    std::vector<double> expected(y_length);
    if (ratio == 1) {
      expected = x;
    } else {
      EXPECT_EQ(GetDecimationLag(ratio), row.lag) << "fs " << row.fs;
      const int padded_length = x_length + 2 * row.lag;
      std::vector<double> padded(padded_length), decimated(padded_length, 0.0);
      for (int i = 0; i < padded_length; ++i)
        padded[i] = x[MyMinInt(x_length - 1, MyMaxInt(0, i - row.lag))];
      decimate(padded.data(), padded_length, ratio, decimated.data());
      for (int i = 0; i < y_length; ++i) expected[i] = decimated[row.lag / ratio + i];
    }
    // The mean, summed in sample order, leaves every sample.
    double mean = 0.0;
    for (int i = 0; i < y_length; ++i) mean += expected[i];
    mean /= y_length;
    for (int i = 0; i < y_length; ++i)
      ASSERT_TRUE(SameBits(y[i], expected[i] - mean)) << "fs " << row.fs << " sample " << i;
  }
}

// The decimated signal loses its mean and is zero outside its samples; a
// block read anywhere, in any order, gives the samples of one read of the
// whole (the blocks of the filter passes lie on a fixed grid), and they
// equal decimate() over the whole padded waveform bit for bit (each block's
// passes start from the states the passes over the whole signal reach).
TEST(HarvestDecimation, BlocksAreThoseOfTheWholeSignal) {
  const int x_length = 70001;  // several grid blocks at ratio 2
  std::vector<double> x(x_length);
  for (int i = 0; i < x_length; ++i) x[i] = 0.75 + std::sin(0.05 * i) + 0.3 * std::sin(0.71 * i);
  for (int ratio : {2, 3, 6, 12}) {
    const int y_length = static_cast<int>(std::ceil(static_cast<double>(x_length) / ratio));
    const int lag = GetDecimationLag(ratio);
    const kalvo_internal::DecimatedSignal signal(x.data(), x_length, ratio, lag, lag / ratio,
                                                 y_length);
    std::vector<double> whole(y_length + 20);
    signal.Read(-10, y_length + 20, whole.data());
    double sum = 0.0;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(whole[i], 0.0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(whole[y_length + 10 + i], 0.0);
    for (int i = 0; i < y_length; ++i) sum += whole[10 + i];
    EXPECT_NEAR(sum / y_length, 0.0, 1e-12) << "ratio " << ratio;

    const int padded_length = x_length + 2 * lag;
    std::vector<double> padded(padded_length), decimated(padded_length, 0.0);
    for (int i = 0; i < padded_length; ++i)
      padded[i] = x[MyMinInt(x_length - 1, MyMaxInt(0, i - lag))];
    decimate(padded.data(), padded_length, ratio, decimated.data());
    for (int i = 0; i < y_length; ++i)
      ASSERT_TRUE(SameBits(whole[10 + i], decimated[lag / ratio + i] - signal.mean()))
          << "ratio " << ratio << " sample " << i;

    for (int first : {y_length - 5, 0, 12345 % y_length, y_length / 2 - 3}) {
      std::vector<double> part(300);
      signal.Read(first, 300, part.data());
      for (int k = 0; k < 300 && first + k < y_length; ++k)
        ASSERT_TRUE(SameBits(part[k], whole[10 + first + k]))
            << "ratio " << ratio << " at " << first + k;
    }
  }
}

// ----------------------------------------------------------- band-pass filter

// Every channel's output of a filter bank over the whole signal, its blocks
// taken in the order given (each block's spectrum computed once).
std::vector<std::vector<double>> BankOutputs(const kalvo_internal::FilterBank &bank,
                                             const kalvo_internal::SampleSource &source,
                                             const std::vector<int64_t> &order) {
  const int64_t length = source.length();
  std::vector<std::vector<double>> out(bank.number_of_channels(), std::vector<double>(length));
  kalvo_internal::FilterScratch scratch(bank.fft_size());
  std::vector<fft_complex> spectrum(bank.spectrum_size());
  for (int64_t j : order) {
    bank.BlockSpectrum(source, j, &scratch, spectrum.data());
    for (int c = 0; c < bank.number_of_channels(); ++c) {
      const double *block = bank.Filter(c, spectrum.data(), &scratch);
      for (int t = 0; t < bank.block_length() && j * bank.block_length() + t < length; ++t)
        out[c][j * bank.block_length() + t] = block[t];
    }
  }
  return out;
}

std::vector<int64_t> BlocksInOrder(const kalvo_internal::FilterBank &bank) {
  std::vector<int64_t> order(bank.number_of_blocks());
  for (int64_t j = 0; j < bank.number_of_blocks(); ++j) order[j] = j;
  return order;
}

// A cosine at the centre frequency passes with a real gain and comes out one
// sample early: the delay compensation shifts by the window centre plus one.
TEST(HarvestChannels, BandPassIsZeroPhaseAroundTheCentreWithOneSampleAdvance) {
  const double fs = 8000.0;
  const double centre = 200.0;
  const int y_length = 40000;
  std::vector<double> y(y_length);
  for (int i = 0; i < y_length; ++i) y[i] = std::cos(2.0 * kPi * centre * i / fs);
  const kalvo_internal::ArraySource source(y);
  const kalvo_internal::FilterBank bank(y_length, nullptr, {GetBandPassTaps(centre, fs)});
  ASSERT_GT(bank.number_of_blocks(), 3);
  const std::vector<double> out = BankOutputs(bank, source, BlocksInOrder(bank))[0];
  const int middle = 2000;
  // Gain from a sample where the shifted cosine is 1.
  const double gain = out[middle - 1];  // cos(2 pi 200 (middle) / 8000) = 1 at middle = 2000
  ASSERT_GT(std::fabs(gain), 1.0);
  for (int i = 500; i < y_length - 500; ++i)
    ASSERT_NEAR(out[i], gain * std::cos(2.0 * kPi * centre * (i + 1) / fs), 1e-9 * std::fabs(gain))
        << i;
}

// The bank's outputs, on channels of very different lengths sharing block
// spectra and with the blocks taken in any order, are those of the literal
// filter: one transform of the whole zero-padded signal per channel, the
// window's spectrum times the signal's, and the inverse transform read
// from the window centre plus one. Only the rounding of the transforms
// differs (a few ulps of the largest output), and the scale of the
// unnormalised inverse transforms.
TEST(HarvestChannels, BankEqualsTheWholeSignalFilterToRounding) {
  const double fs = 8000.0;
  const int y_length = 23000;
  const std::vector<double> y = SpeechLikeSignal(fs, y_length, 7);
  const kalvo_internal::ArraySource source(y);
  const std::vector<double> centres = {65.0, 400.0, 90.0, 880.0, 66.5};
  std::vector<kalvo_internal::FirFilter> filters;
  for (double centre : centres) filters.push_back(GetBandPassTaps(centre, fs));
  const kalvo_internal::FilterBank bank(y_length, nullptr, filters);
  std::vector<int64_t> order = BlocksInOrder(bank);
  std::reverse(order.begin(), order.end());
  const std::vector<std::vector<double>> got = BankOutputs(bank, source, order);

  const int fft_size = GetSuitableFFTSize(y_length + 5 + 2 * static_cast<int>(2.0 * fs / 65.0));
  for (size_t c = 0; c < centres.size(); ++c) {
    const double centre = centres[c];
    const int half = matlab_round(fs / centre * 2.0);
    ForwardRealFFT signal, filter;
    InverseRealFFT inverse;
    InitializeForwardRealFFT(fft_size, &signal);
    InitializeForwardRealFFT(fft_size, &filter);
    InitializeInverseRealFFT(fft_size, &inverse);
    for (int i = 0; i < fft_size; ++i) signal.waveform[i] = i < y_length ? y[i] : 0.0;
    for (int i = 0; i < fft_size; ++i) filter.waveform[i] = 0.0;
    NuttallWindow(2 * half + 1, filter.waveform);
    for (int i = -half; i <= half; ++i)
      filter.waveform[i + half] *= std::cos(i * (2.0 * kPi * centre) / fs);
    fft_execute(signal.plan);
    fft_execute(filter.plan);
    for (int k = 0; k <= fft_size / 2; ++k) {
      const double ar = signal.spectrum[k][0], ai = signal.spectrum[k][1];
      const double br = filter.spectrum[k][0], bi = filter.spectrum[k][1];
      inverse.spectrum[k][0] = ar * br - ai * bi;
      inverse.spectrum[k][1] = ar * bi + ai * br;
    }
    fft_execute(inverse.plan);
    double largest = 0.0;
    for (int i = 0; i < y_length; ++i)
      largest = std::max(largest, std::fabs(inverse.waveform[i + half + 1]));
    // The inverse transforms are unnormalised: the outputs scale with the
    // transform length (a power of two, so the rescaling is exact).
    const double scale = static_cast<double>(fft_size) / bank.fft_size();
    for (int i = 0; i < y_length; ++i)
      ASSERT_NEAR(got[c][i] * scale, inverse.waveform[i + half + 1], 1e-12 * largest)
          << "centre " << centre << " sample " << i;
    DestroyForwardRealFFT(&signal);
    DestroyForwardRealFFT(&filter);
    DestroyInverseRealFFT(&inverse);
  }
}

// The filter taps equal the literal window-times-cosine formula bit for bit
// on every channel of wide search ranges at the decimated rates in use (one
// cosine serves the taps at -i and +i, which holds only while the phases of
// -i and +i are exact negations and the cosine is even).
TEST(HarvestChannels, BandPassTapsMatchTheLiteralFormula) {
  const struct {
    double fs, f0_floor, f0_ceil;
  } rows[] = {{8000.0, 71.0, 800.0},
              {8000.0, 40.0, 1600.0},
              {7350.0, 40.0, 1600.0},
              {11025.0, 50.0, 1200.0},
              {6000.0, 60.0, 900.0}};
  for (const auto &row : rows) {
    const int channels = GetNumberOfChannels(row.f0_floor, row.f0_ceil);
    std::vector<double> centres(channels);
    GetChannelList(row.f0_floor, channels, centres.data());
    for (double centre : centres) {
      const int half = matlab_round(row.fs / centre * 2.0);
      std::vector<double> want(2 * half + 1), got(2 * half + 1);
      NuttallWindow(2 * half + 1, want.data());
      for (int i = -half; i <= half; ++i)
        want[i + half] *= std::cos(i * (2.0 * kPi * centre) / row.fs);
      GetBandPassFilter(centre, row.fs, half, got.data());
      for (int i = 0; i <= 2 * half; ++i)
        ASSERT_TRUE(SameBits(got[i], want[i]))
            << "fs " << row.fs << " centre " << centre << " tap " << i;
    }
  }
}

// ----------------------------------------------------- channel candidates

TEST(HarvestChannels, AcceptanceLimitsAreInclusive) {
  const double b = 200.0;
  const double floor = 71.0, ceil = 800.0;
  struct Row {
    const char *name;
    double floor, ceil, rate;
    bool accepted;
  };
  const Row rows[] = {
      {"lower_edge", floor, ceil, b * 0.9, true},
      {"below_lower_edge", floor, ceil, std::nextafter(b * 0.9, 0.0), false},
      {"upper_edge", floor, ceil, b * 1.1, true},
      {"above_upper_edge", floor, ceil, std::nextafter(b * 1.1, 1e9), false},
      {"floor", 190.0, ceil, 190.0, true},
      {"below_floor", 190.0, ceil, std::nextafter(190.0, 0.0), false},
      {"ceil", floor, 210.0, 210.0, true},
      {"above_ceil", floor, 210.0, std::nextafter(210.0, 1e9), false},
  };
  for (const Row &row : rows) {
    // Four equal rates: their mean (4 r) * 0.25 is r exactly.
    std::vector<double> rates(1, row.rate);
    const double *set[4] = {rates.data(), rates.data(), rates.data(), rates.data()};
    double candidate = -1.0;
    GetF0CandidateContourSub(set, 1, row.floor, row.ceil, b, &candidate);
    EXPECT_EQ(candidate, row.accepted ? row.rate : 0.0) << row.name;
  }
}

// The streamed rate interpolation equals interp1 bit for bit, on grids with queries
// before, between, on and after the grid points (extrapolated from the end
// segments as interp1 does), and with queries that end before the points do.
TEST(HarvestChannels, RateInterpolationMatchesInterp1) {
  const uint32_t seed = TestSeed();
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> step(1e-4, 0.01), rate(60.0, 900.0);
  struct Row {
    const char *name;
    int points;
    double first_query, query_step;
    int queries;
    bool on_grid;  // queries placed exactly on the grid points
  };
  const Row rows[] = {
      {"two_points", 2, -0.01, 0.0007, 60, false},
      {"all_before", 50, -1.0, 0.001, 40, false},
      {"all_after", 50, 5.0, 0.001, 40, false},
      {"spanning", 400, -0.05, 0.001, 3000, false},
      {"sparse_queries", 400, 0.0, 0.3, 12, false},
      {"on_grid", 300, 0.0, 0.0, 300, true},
      {"ending_inside", 400, 0.0, 0.0005, 1000, false},
  };
  for (const Row &row : rows) {
    std::vector<double> x(row.points), y(row.points);
    double position = 0.0;
    for (int i = 0; i < row.points; ++i) {
      position += step(generator);
      x[i] = position;
      y[i] = rate(generator);
    }
    std::vector<double> xi(row.queries);
    for (int i = 0; i < row.queries; ++i)
      xi[i] = row.on_grid ? x[i] : row.first_query + i * row.query_step;
    std::vector<double> want(row.queries), got(row.queries);
    interp1(x.data(), y.data(), row.points, xi.data(), row.queries, want.data());
    // The track takes the rates as they come and answers each query as
    // soon as a later location is known (or the series has ended).
    kalvo_internal::RateTrack track;
    int added = 0;
    for (int i = 0; i < row.queries; ++i) {
      while (!track.CanAnswer(xi[i])) {
        if (added < row.points) {
          track.Add(x[added], y[added]);
          ++added;
        } else {
          track.End();
        }
      }
      got[i] = track.At(xi[i]);
    }
    for (int i = 0; i < row.queries; ++i)
      ASSERT_TRUE(SameBits(got[i], want[i]))
          << row.name << " seed " << seed << " query " << i << ": " << got[i] << " vs " << want[i];
  }
}

// ------------------------------------------------------ official candidates

TEST(HarvestCandidates, RunsOfTenChannelsBecomeOfficial) {
  const int channels = 30, frames = 4, max_candidates = 21;
  TestMatrix raw(channels, frames);
  // Frame 0: channels 1 .. 10, a run of exactly 10.
  for (int j = 1; j <= 10; ++j) raw.at(j, 0) = 100.0 + j;
  // Frame 1: channels 1 .. 9, a run of 9: no candidate.
  for (int j = 1; j <= 9; ++j) raw.at(j, 1) = 100.0;
  // Frame 2: channels 0 .. 12 and 18 .. 29; the first and last channel never
  // count, which leaves runs 1 .. 12 and 18 .. 28.
  for (int j = 0; j <= 12; ++j) raw.at(j, 2) = j == 0 ? 5000.0 : 200.0;
  for (int j = 18; j < channels; ++j) raw.at(j, 2) = j == channels - 1 ? 9000.0 : 400.0;
  // Frame 3: channels 0 .. 9 and 20 .. 29: 9 channels each once the edge
  // channels are dropped.
  for (int j = 0; j <= 9; ++j) raw.at(j, 3) = 150.0;
  for (int j = 20; j < channels; ++j) raw.at(j, 3) = 150.0;

  TestMatrix candidates(frames, max_candidates);
  for (int i = 0; i < frames; ++i)
    for (int j = 0; j < max_candidates; ++j) candidates.at(i, j) = -1.0;
  const int largest =
      DetectOfficialF0Candidates(raw.rows(), channels, frames, max_candidates, candidates.rows());
  EXPECT_EQ(largest, 2);
  EXPECT_EQ(candidates.at(0, 0),
            (101.0 + 102 + 103 + 104 + 105 + 106 + 107 + 108 + 109 + 110) / 10);
  EXPECT_EQ(candidates.at(2, 0), 200.0);
  EXPECT_EQ(candidates.at(2, 1), 400.0);
  const int used[frames] = {1, 0, 2, 0};
  for (int i = 0; i < frames; ++i)
    for (int j = used[i]; j < max_candidates; ++j)
      EXPECT_EQ(candidates.at(i, j), 0.0) << "frame " << i << " column " << j;
}

TEST(HarvestCandidates, NeighbourColumnsComeFromThreeFramesEitherSide) {
  const int frames = 8, n = 2, columns = 7 * n;
  TestMatrix candidates(frames, columns);
  auto own = [](int f, int j) { return 100.0 + 10.0 * f + j; };
  OfficialCandidates official;
  for (int f = 0; f < frames; ++f) {
    const double values[n] = {own(f, 0), own(f, 1)};
    official.Append(values, n);
  }
  FillCandidateColumns(official, 0, frames, frames, n, candidates.rows());
  for (int f = 0; f < frames; ++f) {
    for (int s = 1; s <= 3; ++s) {
      for (int j = 0; j < n; ++j) {
        EXPECT_EQ(candidates.at(f, j + n * s), f - s >= 0 ? own(f - s, j) : 0.0)
            << "frame " << f << " earlier " << s;
        EXPECT_EQ(candidates.at(f, j + n * (s + 3)), f + s < frames ? own(f + s, j) : 0.0)
            << "frame " << f << " later " << s;
      }
    }
  }
}

// -------------------------------------------------------------- refinement

// Refined values against the literal steps (whose spectra come from whole
// transforms): the same survival, and the values within rounding.
::testing::AssertionResult SameInEffect(double got_f0, double got_score, double want_f0,
                                        double want_score) {
  const auto close = [](double a, double b) {
    return (a == 0.0) == (b == 0.0) && std::fabs(a - b) <= 1e-10 * std::fabs(b);
  };
  if (close(got_f0, want_f0) && close(got_score, want_score)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "f0 " << got_f0 << " vs " << want_f0 << ", score " << got_score << " vs " << want_score;
}

TEST(HarvestRefinement, MatchesTheLiteralSteps) {
  const uint32_t seed = TestSeed();
  const double fs = 8000.0;
  const int length = 4000;
  const std::vector<double> x = SpeechLikeSignal(fs, length, seed);
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> f0_draw(60.0, 900.0);
  std::uniform_real_distribution<double> nudge(-0.004, 0.004);
  RefinementWork work(fs);
  work.CoverSamples(0, length);
  // Frames over the whole signal and beyond both ends (clamped samples),
  // candidates over and beyond the search range. Each frame holds groups of
  // nearby candidates, most of which share their window length and hence
  // their spectra, in an interleaved order.
  std::vector<int> frames;
  for (int frame = -3; frame <= 503; frame += 2) frames.push_back(frame);
  // Far outside the signal the sample times are not tabulated.
  for (int frame : {-200, 700}) frames.push_back(frame);
  for (int frame : frames) {
    const double t = frame / 1000.0;
    std::vector<double> candidates;
    for (int group = 0; group < 3; ++group) {
      const double f = f0_draw(generator);
      for (int k = 0; k < 3; ++k) candidates.push_back(f * (1.0 + nudge(generator)));
    }
    for (int k = 0; k < 3; ++k) std::swap(candidates[k], candidates[3 * k + 1]);
    candidates.push_back(0.0);
    for (double f : candidates) {
      double got_f0, got_score, want_f0, want_score;
      GetRefinedF0(SignalView::Of(x.data(), length), fs, t, f, 71.0, 800.0, &got_f0, &got_score,
                   &work);
      kalvo_reference::ReferenceHarvestRefinement(x, fs, t, f, 71.0, 800.0, &want_f0, &want_score);
      ASSERT_TRUE(SameInEffect(got_f0, got_score, want_f0, want_score))
          << "seed " << seed << " t " << t << " f " << f;
    }
  }
  // Both sides of the largest tabulated size: at 24 and 31 Hz windows of
  // 1003 and 777 samples on 2048 points, at 12 and 15 Hz windows of 2003 and
  // 1603 samples on 4096 points (the whole transform).
  for (int frame = 100; frame <= 400; frame += 50) {
    for (double f : {12.0, 15.0, 24.0, 31.0}) {
      double got_f0, got_score, want_f0, want_score;
      const double t = frame / 1000.0;
      GetRefinedF0(SignalView::Of(x.data(), length), fs, t, f, 10.0, 800.0, &got_f0, &got_score,
                   &work);
      kalvo_reference::ReferenceHarvestRefinement(x, fs, t, f, 10.0, 800.0, &want_f0, &want_score);
      ASSERT_TRUE(SameInEffect(got_f0, got_score, want_f0, want_score))
          << "seed " << seed << " t " << t << " f " << f;
    }
  }
}

// The whole candidate matrix refined in the production order (grouped by
// window length) against the literal steps cell by cell. At 7350 Hz the
// sample grid and the 1 ms frames line up only every 20 frames, so many
// distinct relative times occur and the memo grows several times.
TEST(HarvestRefinement, WholeMatrixMatchesTheLiteralSteps) {
  const uint32_t seed = TestSeed();
  const double fs = 7350.0;
  const int length = 3000;
  const std::vector<double> x = SpeechLikeSignal(fs, length, seed);
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> nudge(-0.003, 0.003);
  const int frames = 400, columns = 14;
  TestMatrix candidates(frames, columns), scores(frames, columns);
  for (int i = 0; i < frames; ++i) {
    const double f0 = 140.0 + 40.0 * std::sin(2.0 * kPi * 1.3 * i / 1000.0);
    for (int j = 0; j < columns; ++j) {
      const int harmonic = 1 + j % 4;
      candidates.at(i, j) = j % 5 == 4 ? 0.0 : harmonic * f0 * (1.0 + nudge(generator));
    }
  }
  TestMatrix inputs = candidates;
  std::vector<double> times(frames);
  for (int i = 0; i < frames; ++i) times[i] = i / 1000.0;
  RefineF0Candidates(SignalView::Of(x.data(), length), fs, times.data(), frames, columns, 71.0,
                     800.0, candidates.rows(), scores.rows());
  for (int i = 0; i < frames; ++i) {
    for (int j = 0; j < columns; ++j) {
      double want_f0, want_score;
      kalvo_reference::ReferenceHarvestRefinement(x, fs, times[i], inputs.at(i, j), 71.0, 800.0,
                                                  &want_f0, &want_score);
      ASSERT_TRUE(SameInEffect(candidates.at(i, j), scores.at(i, j), want_f0, want_score))
          << "seed " << seed << " frame " << i << " column " << j;
    }
  }
}

// Cached window values equal the formula bit for bit: positions see
// repeated times, times that alternate, a third time that replaces an entry
// and returns later, times of both zero signs, and changes of the window
// length (which must forget every entry).
TEST(HarvestRefinement, WindowCacheReturnsTheFormulaValues) {
  const uint32_t seed = TestSeed();
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> draw(-0.02, 0.02);
  const int positions = 37;
  // Per position three times (the first two alternate, the third comes in now
  // and then); position 0 also holds +0 and -0.
  std::vector<std::vector<double>> times(positions, std::vector<double>(3));
  for (auto &row : times)
    for (double &tau : row) tau = draw(generator);
  times[0] = {0.0, -0.0, draw(generator)};
  WindowCache cache;
  std::vector<double> sample_times(positions), window(positions);
  for (double length : {0.041, 0.0305, 0.041}) {
    cache.Use(positions, length);
    for (int round = 0; round < 40; ++round) {
      // The frame time is 0, so each sample time is the relative time.
      for (int i = 0; i < positions; ++i) {
        const int pick = round % 7 == 6 ? 2 : round % 2;
        sample_times[i] = times[i][(pick + i) % 3];
      }
      cache.Fill(sample_times.data(), 0.0, positions, window.data());
      for (int i = 0; i < positions; ++i) {
        const double tau = sample_times[i];
        const double want = 0.42 + 0.5 * std::cos(2.0 * kPi * tau / length) +
                            0.08 * std::cos(4.0 * kPi * tau / length);
        ASSERT_TRUE(SameBits(window[i], want))
            << "seed " << seed << " length " << length << " round " << round << " position " << i;
      }
    }
  }
}

TEST(HarvestRefinement, HarmonicSignalIsPulledToItsF0) {
  const double fs = 8000.0;
  const int length = 4000;
  std::vector<double> x(length);
  for (int n = 0; n < length; ++n)
    for (int h = 1; h <= 8; ++h) x[n] += std::sin(2.0 * kPi * 150.0 * h * n / fs) / h;
  RefinementWork work(fs);
  work.CoverSamples(0, length);
  struct Row {
    const char *name;
    double candidate, floor, ceil;
    bool survives;
  };
  const Row rows[] = {
      {"close_below", 147.0, 71.0, 800.0, true},
      {"close_above", 153.0, 71.0, 800.0, true},
      {"refined_below_floor", 153.0, 151.0, 800.0, false},
      {"refined_above_ceil", 147.0, 71.0, 149.0, false},
      {"zero", 0.0, 71.0, 800.0, false},
      {"negative", -150.0, 71.0, 800.0, false},
  };
  for (const Row &row : rows) {
    double refined = -1.0, score = -1.0;
    GetRefinedF0(SignalView::Of(x.data(), length), fs, 0.25, row.candidate, row.floor, row.ceil,
                 &refined, &score, &work);
    if (row.survives) {
      EXPECT_NEAR(refined, 150.0, 0.15) << row.name;
      EXPECT_GE(score, 2.5) << row.name;
    } else {
      EXPECT_EQ(refined, 0.0) << row.name;
      EXPECT_EQ(score, 0.0) << row.name;
    }
  }
}

TEST(HarvestRefinement, SurvivalLimitsAreInclusive) {
  const double kNaN = std::nan("");
  struct Row {
    const char *name;
    double f0, score;
    bool kept;
  };
  const Row rows[] = {
      {"score_exactly_2_5", 200.0, 2.5, true},
      {"score_just_below", 200.0, std::nextafter(2.5, 0.0), false},
      {"at_floor", 71.0, 10.0, true},
      {"below_floor", std::nextafter(71.0, 0.0), 10.0, false},
      {"at_ceil", 800.0, 10.0, true},
      {"above_ceil", std::nextafter(800.0, 1e9), 10.0, false},
      {"nan_f0", kNaN, 10.0, false},
      {"nan_score", 200.0, kNaN, false},
  };
  for (const Row &row : rows)
    EXPECT_EQ(KeepRefinedCandidate(row.f0, row.score, 71.0, 800.0), row.kept) << row.name;
}

// ------------------------------------------------------ contour fixing: A, B

TEST(HarvestFixing, SelectBestF0TiesGoToTheLaterColumn) {
  const double row[] = {0.0, 110.0, 90.0, 130.0};
  double error = -1.0;
  EXPECT_EQ(SelectBestF0(100.0, row, 4, 0.18, &error), 90.0);
  EXPECT_EQ(error, 0.1);
  // A zero candidate is exactly 1 away: chosen only with a tolerance of 1.
  const double zeros[] = {0.0, 0.0};
  EXPECT_EQ(SelectBestF0(100.0, zeros, 2, 1.0, &error), 0.0);
  EXPECT_EQ(error, 1.0);
  EXPECT_EQ(SelectBestF0(100.0, zeros, 2, 0.5, &error), 0.0);
  EXPECT_EQ(error, 0.5);
}

TEST(HarvestFixing, RemovalKeepsCandidatesWithinFivePercentOfANeighbour) {
  struct Row {
    const char *name;
    double neighbour;
    bool neighbour_before;  // on frame 1 instead of frame 3
    bool kept;
  };
  const Row rows[] = {
      {"five_percent_above", 105.0, false, true},
      {"five_percent_below", 95.0, true, true},
      {"five_point_one_percent", 105.1, false, false},
      {"four_point_nine_below", 95.1, true, true},
      {"no_neighbour", 0.0, false, false},
  };
  for (const Row &row : rows) {
    TestMatrix candidates(5, 2), scores(5, 2);
    candidates.at(2, 1) = 100.0;
    scores.at(2, 1) = 3.0;
    candidates.at(row.neighbour_before ? 1 : 3, 0) = row.neighbour;
    // The neighbour itself has no support of its own; frames 0 and 4 are
    // never examined, so lonely candidates there stay.
    candidates.at(0, 1) = 400.0;
    candidates.at(4, 0) = 500.0;
    RemoveUnreliableCandidates(5, 2, candidates.rows(), scores.rows());
    EXPECT_EQ(candidates.at(2, 1), row.kept ? 100.0 : 0.0) << row.name;
    EXPECT_EQ(scores.at(2, 1), row.kept ? 3.0 : 0.0) << row.name;
    EXPECT_EQ(candidates.at(0, 1), 400.0) << row.name;
    EXPECT_EQ(candidates.at(4, 0), 500.0) << row.name;
  }
}

// Decisions read the snapshot: 95.1 on frame 1 is removed (100 is 5.15 %
// away from it), yet it still supports 100 on frame 2 (4.9 % away from 100).
TEST(HarvestFixing, RemovalDecidesOnTheSnapshot) {
  TestMatrix candidates(4, 1), scores(4, 1);
  candidates.at(1, 0) = 95.1;
  candidates.at(2, 0) = 100.0;
  scores.at(1, 0) = scores.at(2, 0) = 3.0;
  RemoveUnreliableCandidates(4, 1, candidates.rows(), scores.rows());
  EXPECT_EQ(candidates.at(1, 0), 0.0);
  EXPECT_EQ(candidates.at(2, 0), 100.0);
}

// The removal against its literal definition (best errors from SelectBestF0
// with tolerance 1 on both snapshot neighbours) on random matrices whose
// candidates often sit near the 5 % limit.
TEST(HarvestFixing, RemovalMatchesTheBestErrorRule) {
  const uint32_t seed = TestSeed();
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> spread(0.9, 1.1);
  std::uniform_int_distribution<int> kind(0, 4);
  const int frames = 200, columns = 21;
  TestMatrix candidates(frames, columns), scores(frames, columns);
  for (int i = 0; i < frames; ++i)
    for (int j = 0; j < columns; ++j) {
      candidates.at(i, j) =
          kind(generator) == 0 ? 0.0 : (100.0 + 50.0 * (j % 3)) * spread(generator);
      scores.at(i, j) = 1.0 + j;
    }
  TestMatrix expected_candidates = candidates, expected_scores = scores;
  TestMatrix snapshot = candidates;
  for (int i = 1; i < frames - 1; ++i)
    for (int j = 0; j < columns; ++j) {
      const double r = snapshot.at(i, j);
      if (r == 0.0) continue;
      double e1, e2;
      SelectBestF0(r, snapshot.rows()[i + 1], columns, 1.0, &e1);
      SelectBestF0(r, snapshot.rows()[i - 1], columns, 1.0, &e2);
      if (MyMinDouble(e1, e2) <= 0.05) continue;
      expected_candidates.at(i, j) = 0.0;
      expected_scores.at(i, j) = 0.0;
    }
  RemoveUnreliableCandidates(frames, columns, candidates.rows(), scores.rows());
  int removed = 0;
  for (int i = 0; i < frames; ++i)
    for (int j = 0; j < columns; ++j) {
      ASSERT_EQ(candidates.at(i, j), expected_candidates.at(i, j)) << "seed " << seed << " " << i;
      ASSERT_EQ(scores.at(i, j), expected_scores.at(i, j)) << "seed " << seed << " " << i;
      removed += candidates.at(i, j) == 0.0 && snapshot.at(i, j) != 0.0;
    }
  EXPECT_GT(removed, 0);  // the table exercises both outcomes
}

// ---------------------------------------------- contour fixing: base, step 1

TEST(HarvestFixing, BaseContourTakesTheBestScoreWithTiesToTheEarlierColumn) {
  TestMatrix candidates({{100.0, 200.0, 300.0}, {100.0, 200.0, 300.0}, {100.0, 200.0, 300.0}});
  TestMatrix scores({{1.0, 3.0, 3.0}, {0.0, 0.0, 0.0}, {-1.0, 0.5, 0.2}});
  std::vector<double> base(3, -1.0);
  SearchF0Base(RowsOf(candidates.rows(), scores.rows(), 3, 3), base.data());
  EXPECT_EQ(base[0], 200.0);
  EXPECT_EQ(base[1], 0.0);  // no positive score
  EXPECT_EQ(base[2], 200.0);
}

TEST(HarvestFixing, Step1RemovesJumpsFromPredictionAndPredecessor) {
  struct Row {
    const char *name;
    double before2, before1, value;
    bool kept;
  };
  const Row rows[] = {
      {"steady", 100.0, 100.0, 100.0, true},
      {"jump_from_both", 100.0, 100.0, 102.0, false},      // 2 % from both
      {"on_the_prediction", 100.0, 101.0, 102.0, true},    // prediction 102
      {"near_the_prediction", 99.0, 100.0, 100.5, true},   // 0.5 % from 101
      {"near_the_predecessor", 99.0, 101.0, 101.5, true},  // 1.5 % / 0.5 %
      {"far_from_both", 99.0, 101.0, 105.0, false},        // 1.9 % / 4 %
      {"after_unvoiced", 100.0, 0.0, 100.0, false},        // first voiced frame
      {"unvoiced", 100.0, 100.0, 0.0, false},
  };
  for (const Row &row : rows) {
    const double base[4] = {row.before2, row.before2, row.before1, row.value};
    double out[4] = {-1.0, -1.0, -1.0, -1.0};
    FixStep1(base, 4, kJumpTolerance, out);
    EXPECT_EQ(out[0], 0.0) << row.name;
    EXPECT_EQ(out[1], 0.0) << row.name;
    EXPECT_EQ(out[3], row.kept ? row.value : 0.0) << row.name;
  }
  // Contours shorter than three frames: only frames 0 and 1 exist.
  const double one[1] = {100.0};
  double one_out[1] = {-1.0};
  FixStep1(one, 1, kJumpTolerance, one_out);
  EXPECT_EQ(one_out[0], 0.0);
}

// ------------------------------------------------ contour fixing: sections

std::vector<double> ContourWithSections(int length,
                                        const std::vector<std::pair<int, int>> &sections,
                                        double value) {
  std::vector<double> f0(length, 0.0);
  for (const auto &s : sections)
    for (int i = s.first; i <= s.second; ++i) f0[i] = value;
  return f0;
}

TEST(HarvestFixing, BoundaryListTreatsBothEndsAsUnvoiced) {
  const std::vector<double> all = ContourWithSections(10, {{0, 9}}, 100.0);
  std::vector<int> list(10);
  ASSERT_EQ(GetBoundaryList(all.data(), 10, list.data()), 2);
  EXPECT_EQ(list[0], 1);
  EXPECT_EQ(list[1], 8);
  const std::vector<double> two = ContourWithSections(12, {{2, 3}, {6, 6}}, 100.0);
  ASSERT_EQ(GetBoundaryList(two.data(), 12, list.data()), 4);
  EXPECT_EQ(std::vector<int>(list.begin(), list.begin() + 4), (std::vector<int>{2, 3, 6, 6}));
}

TEST(HarvestFixing, Step2RemovesSectionsOfSixFramesAndKeepsSeven) {
  const std::vector<double> in = ContourWithSections(40, {{3, 8}, {15, 21}, {30, 30}}, 120.0);
  std::vector<double> out(40, -1.0);
  FixStep2(in.data(), 40, kShortestSection, out.data());
  EXPECT_EQ(out, ContourWithSections(40, {{15, 21}}, 120.0));
}

// One-column candidate matrix from a list of frame values.
TestMatrix CandidateColumn(const std::vector<double> &values) {
  TestMatrix m(static_cast<int>(values.size()), 1);
  for (size_t i = 0; i < values.size(); ++i) m.at(static_cast<int>(i), 0) = values[i];
  return m;
}

TEST(HarvestFixing, ExtensionCrossesThreeMissesAndStopsAtTheFourth) {
  // Frames 7, 8 and 12 continue the section ending at frame 6; frames 9 .. 11
  // are three misses, frames 13 .. 16 the four that stop the tracking.
  std::vector<double> column(30, 0.0);
  column[7] = 101.0;
  column[8] = 104.0;
  column[12] = 110.0;
  column[20] = 110.0;  // beyond the stop
  TestMatrix candidates = CandidateColumn(column);
  SectionContour contour;
  contour.first = 0;
  contour.values.assign(30, -1.0);  // -1 marks frames never written
  contour.values[6] = 100.0;
  const CandidateRows rows = RowsOf(candidates.rows(), candidates.rows(), 30, 1);
  const int end = ExtendF0(6, 28, 1, RowWindow{&rows, 0}, kTrackingTolerance, &contour);
  EXPECT_EQ(end, 12);
  const double expected[] = {101.0, 104.0, 0.0, 0.0, 0.0, 110.0, 0.0, 0.0, 0.0, 0.0, -1.0};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(contour.values[7 + i], expected[i]) << "frame " << 7 + i;

  // Tracking follows the last value found: 18 % of 110 is the limit.
  std::vector<double> drift(30, 0.0);
  drift[5] = 110.0 * 1.18;
  drift[4] = 110.0 * 1.18 * 1.19;
  TestMatrix drift_candidates = CandidateColumn(drift);
  SectionContour back;
  back.first = 0;
  back.values.assign(30, 0.0);
  back.values[6] = 110.0;
  const CandidateRows drift_rows = RowsOf(drift_candidates.rows(), drift_candidates.rows(), 30, 1);
  EXPECT_EQ(ExtendF0(6, 1, -1, RowWindow{&drift_rows, 0}, kTrackingTolerance, &back), 5);
  EXPECT_EQ(back.values[5], 110.0 * 1.18);
  EXPECT_EQ(back.values[4], 0.0);
}

TEST(HarvestFixing, ExtensionReachesOneHundredAndOneFrames) {
  const int length = 400;
  TestMatrix candidates = CandidateColumn(std::vector<double>(length, 100.0));
  const CandidateRows rows = RowsOf(candidates.rows(), candidates.rows(), length, 1);
  struct Row {
    int start, end;
    int new_start, new_end;
  };
  const Row table[] = {
      {150, 160, 49, 261},   // 101 frames each way
      {50, 60, 0, 161},      // backwards down to frame 0
      {350, 390, 249, 399},  // forwards up to the last frame
  };
  for (const Row &row : table) {
    SectionContour back, forward;
    back.values.assign(length, 0.0);
    forward.values.assign(length, 0.0);
    back.values[row.start] = forward.values[row.end] = 100.0;
    EXPECT_EQ(ExtendF0(row.start, BackwardReach(row.start), -1, RowWindow{&rows, 0},
                       kTrackingTolerance, &back),
              row.new_start)
        << row.start;
    EXPECT_EQ(ExtendF0(row.end, ForwardReach(row.end, length), 1, RowWindow{&rows, 0},
                       kTrackingTolerance, &forward),
              row.new_end)
        << row.start;
  }
}

TEST(HarvestFixing, LengthRuleKeepsSectionsLongerThan2200OverTheirMean) {
  struct Row {
    double f0;
    int span;  // end - start
    bool kept;
  };
  const Row rows[] = {{100.0, 22, false}, {100.0, 23, true}, {200.0, 11, false}, {200.0, 12, true}};
  for (const Row &row : rows) {
    // The sum over frames start .. end - 1.
    double sum = 0.0;
    for (int i = 0; i < row.span; ++i) sum += row.f0;
    EXPECT_EQ(LongEnoughForItsMean(sum, 10, 10 + row.span), row.kept) << row.f0 << " " << row.span;
  }
}

TEST(HarvestFixing, MergeOrderIsNotAFullSort) {
  struct Row {
    std::vector<int> starts;
    std::vector<int> order;
    int last_final_at_25;  // the last position no later start of 25 or more moves
  };
  const Row rows[] = {
      {{30, 20, 10}, {1, 2, 0}, 1},  // a full sort would give 2, 1, 0
      {{10, 20, 30}, {0, 1, 2}, 1},        {{20, 10, 30}, {1, 0, 2}, 1},
      {{40, 30, 20, 10}, {1, 2, 3, 0}, 2}, {{40, 50}, {0, 1}, -1},
  };
  for (const Row &row : rows) {
    MergeOrder order;
    for (int start : row.starts) order.Insert(start);
    std::vector<int> got;
    for (int p = 0; p < order.size(); ++p) got.push_back(order[p]);
    EXPECT_EQ(got, row.order);
    EXPECT_EQ(order.LastFinal(25), row.last_final_at_25);
    // No insertion of a start of 25 or more changes a position up to there.
    for (int start : {25, 26, 100}) {
      MergeOrder more = order;
      more.Insert(start);
      for (int p = 0; p <= row.last_final_at_25; ++p) EXPECT_EQ(more[p], order[p]) << start;
    }
  }
}

// Sections given by their extended frames and one value and score each, as
// the merge sees them, and the merged contour.
class ArrayTarget : public MergeTarget {
 public:
  ArrayTarget(int length, const std::vector<std::pair<int, int>> &spans,
              const std::vector<double> &values, const std::vector<double> &scores)
      : spans_(spans), values_(values), scores_(scores), merged_(length, -1) {}
  int First(int k) const override { return spans_[k].first; }
  int Last(int k) const override { return spans_[k].second; }
  double Score(int k, int frame) const override {
    return frame >= spans_[k].first && frame <= spans_[k].second ? scores_[k] : 0.0;
  }
  double MergedScore(int frame) const override {
    return merged_[frame] < 0 ? 0.0 : Score(merged_[frame], frame);
  }
  void Take(int frame, int k) override { merged_[frame] = k; }
  std::vector<double> Contour() const {
    std::vector<double> f0(merged_.size(), 0.0);
    for (size_t j = 0; j < merged_.size(); ++j)
      if (merged_[j] >= 0) f0[j] = values_[merged_[j]];
    return f0;
  }

 private:
  std::vector<std::pair<int, int>> spans_;
  std::vector<double> values_, scores_;
  std::vector<int> merged_;
};

// Sections with their extended frames, one value and one score each.
struct MergeCase {
  int length;
  std::vector<std::pair<int, int>> spans;
  std::vector<double> values;
  std::vector<double> scores;
};

// The merge of every section in the merge order, from section 0.
std::vector<double> RunMerge(const MergeCase &c) {
  ArrayTarget target(c.length, c.spans, c.values, c.scores);
  MergeOrder order;
  for (const auto &span : c.spans) order.Insert(span.first);
  SectionMerger merger;
  merger.Start(&target);
  for (int p = 1; p < order.size(); ++p) merger.Merge(order[p], &target);
  return target.Contour();
}

TEST(HarvestFixing, MergeFollowsItsProcessingOrder) {
  // Starts increasing, no overlap: every section is copied.
  EXPECT_EQ(RunMerge({60, {{10, 15}, {20, 25}, {30, 40}}, {300, 200, 100}, {1, 1, 1}}), [] {
    std::vector<double> e = ContourWithSections(60, {{10, 15}}, 300.0);
    for (int i = 20; i <= 25; ++i) e[i] = 200.0;
    for (int i = 30; i <= 40; ++i) e[i] = 100.0;
    return e;
  }());
  // Starts 30, 20, 10: the merged span starts as section 0; order 1, 2, 0
  // processes section 2 (it loses on score over frames 10 .. 40 and leaves
  // the span at 30 .. 15) and then section 0 again; section 1 is never
  // merged. Only section 0 remains.
  EXPECT_EQ(RunMerge({60, {{30, 40}, {20, 25}, {10, 15}}, {100, 200, 300}, {1, 1, 1}}),
            ContourWithSections(60, {{30, 40}}, 100.0));
}

TEST(HarvestFixing, OverlapGoesToTheHigherTotalScore) {
  // Section 1 overlaps frames 25 .. 30 of section 0.
  const std::vector<double> section0_wins =
      RunMerge({50, {{10, 30}, {25, 40}}, {100.0, 110.0}, {2.0, 1.0}});
  std::vector<double> expected = ContourWithSections(50, {{10, 29}}, 100.0);
  for (int i = 30; i <= 40; ++i) expected[i] = 110.0;  // copied from the end of the span on
  EXPECT_EQ(section0_wins, expected);

  const std::vector<double> section1_wins =
      RunMerge({50, {{10, 30}, {25, 40}}, {100.0, 110.0}, {1.0, 2.0}});
  expected = ContourWithSections(50, {{10, 24}}, 100.0);
  for (int i = 25; i <= 40; ++i) expected[i] = 110.0;
  EXPECT_EQ(section1_wins, expected);

  // Equal totals over the overlap: the merged span must win strictly to
  // keep its frames, so the new section takes the overlap, as when it wins.
  EXPECT_EQ(RunMerge({50, {{10, 30}, {25, 40}}, {100.0, 110.0}, {1.5, 1.5}}), section1_wins);

  // A section inside the merged span changes nothing.
  EXPECT_EQ(RunMerge({50, {{10, 40}, {20, 30}}, {100.0, 110.0}, {1.0, 9.0}}),
            ContourWithSections(50, {{10, 40}}, 100.0));
}

// Step 4 between consecutive sections only: gaps of 8 frames are bridged,
// 9 are not; frame 0 and the last frame count as unvoiced, so a value there
// neither starts nor ends a section.
TEST(HarvestFixing, Step4BridgesGapsOfEightFramesButNotNine) {
  std::vector<double> in(70, 0.0);
  in[0] = 90.0;  // not a section: nothing bridged towards frame 5
  for (int i = 5; i <= 10; ++i) in[i] = 100.0;
  for (int i = 19; i <= 25; ++i) in[i] = 120.0;  // gap 11 .. 18: 8 frames
  for (int i = 35; i <= 40; ++i) in[i] = 130.0;  // gap 26 .. 34: 9 frames
  for (int i = 45; i <= 50; ++i) in[i] = 140.0;  // gap 41 .. 44
  in[69] = 150.0;                                // the last frame: not a section
  Collector out;
  GapBridge bridge(70, &out);
  for (double v : in) bridge.Add(v);
  bridge.Finish();
  ASSERT_EQ(out.frames.size(), in.size());
  EXPECT_TRUE(out.finished);
  // From 100 + 1 to 120 - 1 in 9 steps of 2.
  for (int m = 1; m <= 8; ++m) EXPECT_EQ(out.frames[10 + m], 101.0 + 2.0 * m) << m;
  for (int i = 26; i <= 34; ++i) EXPECT_EQ(out.frames[i], 0.0) << i;
  for (int m = 1; m <= 4; ++m) EXPECT_EQ(out.frames[40 + m], 131.0 + (8.0 / 5.0) * m) << m;
  for (int i : {1, 2, 3, 4, 51, 60, 68}) EXPECT_EQ(out.frames[i], 0.0) << i;
  for (int i : {0, 5, 10, 19, 25, 35, 40, 45, 50, 69}) EXPECT_EQ(out.frames[i], in[i]) << i;
}

TEST(HarvestFixing, NoVoicedFrameGivesAnAllZeroContour) {
  for (double frame_period : {1.0, 5.0}) {
    const int out_length = frame_period == 1.0 ? 50 : 10;
    std::vector<double> out(out_length, -1.0);
    ContourFixer fixer(50, frame_period, out_length, out.data());
    TestMatrix candidates(50, 7), scores(50, 7);
    fixer.Add(RowsOf(candidates.rows(), scores.rows(), 50, 7));
    fixer.Finish();
    EXPECT_EQ(out, std::vector<double>(out_length, 0.0));
  }
}

// ---------------------------------------------------------------- smoothing

TEST(HarvestSmoothing, ConstantSectionsComeOutUnchanged) {
  // Unit gain at 0 Hz, the constant extension of each section and the 300
  // frames of zero padding leave a constant section constant; neighbouring
  // sections do not leak into each other. Rounding of the recursion over
  // some 1000 frames stays far below 1e-12 relative.
  std::vector<double> f0 = ContourWithSections(500, {{2, 120}, {200, 260}, {480, 498}}, 0.0);
  for (int i = 2; i <= 120; ++i) f0[i] = 150.0;
  for (int i = 200; i <= 260; ++i) f0[i] = 320.0;
  for (int i = 480; i <= 498; ++i) f0[i] = 90.0;
  const std::vector<double> smoothed = SmoothF0Contour(f0);
  ASSERT_EQ(smoothed.size(), f0.size());
  for (int i = 0; i < 500; ++i) {
    if (f0[i] == 0.0)
      EXPECT_EQ(smoothed[i], 0.0) << i;
    else
      EXPECT_NEAR(smoothed[i], f0[i], 1e-12 * f0[i]) << i;
  }
}

// The literal filter runs both passes over the whole padded length; the
// library skips the constant stretches once the recursion stands still, which
// must not change a bit: on short contours, on sections far from both ends of
// long ones (where the skips are long), with varying and constant values.
TEST(HarvestSmoothing, MatchesTheFullLengthFilterPasses) {
  const uint32_t seed = TestSeed();
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> draw(80.0, 300.0);
  struct Row {
    int length, st, ed;
    bool constant;
  };
  const Row rows[] = {{900, 310, 700, false},       {900, 300, 301, false},
                      {60000, 30000, 30040, false}, {60000, 300, 59699, false},
                      {60000, 20000, 20500, true},  {5000, 4000, 4698, false}};
  for (const Row &row : rows) {
    const int length = row.length, st = row.st, ed = row.ed;
    std::vector<double> section(length, 0.0);
    const double level = draw(generator);
    for (int i = st; i <= ed; ++i) section[i] = row.constant ? level : draw(generator);

    std::vector<double> x = section;
    for (int i = 0; i < st; ++i) x[i] = x[st];
    for (int i = ed + 1; i < length; ++i) x[i] = x[ed];
    std::vector<double> tmp(length), want(length);
    for (int pass = 0; pass < 2; ++pass) {
      const std::vector<double> &in = pass == 0 ? x : tmp;
      std::vector<double> &out = pass == 0 ? tmp : want;
      std::vector<double> result(length);
      double w1 = 0.0, w2 = 0.0;
      for (int i = 0; i < length; ++i) {
        const double w = (kSmoothingA1 * w1 + in[i]) + kSmoothingA2 * w2;
        result[length - 1 - i] = (kSmoothingB1 * w1 + kSmoothingB0 * w) + kSmoothingB0 * w2;
        w2 = w1;
        w1 = w;
      }
      out = result;
    }

    std::deque<double> got(section.begin() + st, section.begin() + ed + 1);
    std::vector<double> tail;
    FilteringF0(&got, st, length, &tail);
    for (int i = st; i <= ed; ++i)
      ASSERT_TRUE(SameBits(got[i - st], want[i]))
          << "seed " << seed << " length " << length << " frame " << i;
  }
}

}  // namespace

namespace {

// Rows of a made-up candidate stream: voiced stretches (a smooth track with
// a strong candidate near it, and weaker distractors) separated by
// unvoiced stretches with scattered weak candidates. `stretches` lists
// (voiced frames, unvoiced frames) pairs in order; the track's F0 is
// `level` times a slow wave. With glitch_every > 0, the strong candidate
// jumps away from the track for two frames every glitch_every voiced
// frames while a weak one stays on it, so that step 1 cuts the voicing
// into many sections whose extensions overlap and are merged by score.
CandidateRows MadeUpRows(const std::vector<std::pair<int, int>> &stretches, double level,
                         uint32_t seed, int *length, int glitch_every = 0) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  CandidateRows rows;
  int frame = 0, since_voiced = 1000;
  std::vector<double> f0, score;
  const auto add = [&](bool voiced) {
    f0.clear();
    score.clear();
    const double track = level * (1.0 + 0.2 * std::sin(frame * 0.003));
    const bool glitch = voiced && glitch_every > 0 && frame % glitch_every < 2;
    if (glitch) {
      f0.push_back(track * (1.4 + 0.1 * u(g)));
      score.push_back(8.0 + u(g));
      f0.push_back(track * (1.0 + 0.004 * (u(g) - 0.5)));
      score.push_back(2.6 + u(g));
    } else if (voiced) {
      f0.push_back(track * (1.0 + 0.002 * (u(g) - 0.5)));
      score.push_back(8.0 + u(g));
    }
    // The first 150 unvoiced frames after a voiced stretch often keep a
    // weak candidate near the track, which extension can follow far.
    if (!voiced && since_voiced < 150 && u(g) < 0.9) {
      f0.push_back(track * (1.0 + 0.05 * (u(g) - 0.5)));
      score.push_back(2.5 + 0.1 * u(g));
    }
    since_voiced = voiced ? 0 : since_voiced + 1;
    const int distractors = static_cast<int>(g() % 3);
    for (int k = 0; k < distractors; ++k) {
      f0.push_back(voiced && k == 0 ? track * (1.0 + 0.01 * u(g)) : 80.0 + 300.0 * u(g));
      score.push_back(2.5 + 4.0 * u(g));
    }
    rows.Append(f0.data(), score.data(), static_cast<int>(f0.size()));
    ++frame;
  };
  for (const auto &stretch : stretches) {
    for (int i = 0; i < stretch.first; ++i) add(true);
    for (int i = 0; i < stretch.second; ++i) add(false);
  }
  *length = frame;
  return rows;
}

// A stream in which a later stretch's first kept section is not the first
// in the merge order: after a kept section and a long unvoiced stretch, a
// short section A at 250 Hz and, after a jumpy gap, a long section B at
// 200 Hz whose backward extension tracks a weak 200 Hz candidate through
// the gap and A's frames to 120 frames before A's start. B merges first and
// A, inside it, changes nothing.
CandidateRows OutOfOrderRows(int *length) {
  CandidateRows rows;
  int frame = 0;
  const auto add = [&](std::vector<double> f0, std::vector<double> score, int n) {
    for (int i = 0; i < n; ++i, ++frame) {
      std::vector<double> f = f0;
      // Values that jump every frame (so step 1 clears them all) yet keep a
      // neighbour within 5 % (so the removal keeps them).
      for (double &v : f)
        if (v < 0.0) v = (frame % 4 < 2 ? 400.0 : 600.0) * (frame % 2 ? 1.025 : 1.0);
      rows.Append(f.data(), score.data(), static_cast<int>(f.size()));
    }
  };
  add({}, {}, 1000);
  add({150.0}, {5.0}, 500);
  add({}, {}, 3800);
  add({200.0, -1.0}, {3.0, 9.0}, 100);
  add({250.0, 200.0}, {9.0, 3.0}, 11);
  add({200.0, -1.0}, {3.0, 9.0}, 11);
  add({200.0}, {5.0}, 278);
  add({}, {}, 500);
  *length = frame;
  return rows;
}

// The whole-contour result at frame_period: removal, fixing, smoothing of
// all frames at once (the straightforward reference), then nearest-frame
// sampling.
std::vector<double> WholeContour(const CandidateRows &rows, int length, double frame_period,
                                 int out_length) {
  int columns = 1;
  for (int i = 0; i < length; ++i) columns = std::max(columns, rows.Size(i));
  std::vector<std::vector<double>> f0(length, std::vector<double>(columns, 0.0)), scores = f0;
  for (int i = 0; i < length; ++i)
    for (int j = 0; j < rows.Size(i); ++j) {
      f0[i][j] = rows.F0(i)[j];
      scores[i][j] = rows.Score(i)[j];
    }
  const std::vector<double> smoothed =
      kalvo_reference::ReferenceHarvestContour(f0, scores, columns);
  if (frame_period == 1.0) return smoothed;
  std::vector<double> out(out_length);
  for (int k = 0; k < out_length; ++k)
    out[k] = smoothed[MyMinInt(length - 1, matlab_round(k * frame_period / 1000.0 * 1000.0))];
  return out;
}

}  // namespace

// The contour fixing run on a stream of rows, frame after frame, gives the
// whole-contour result bit for bit: on speech-like stretches, on one long
// voiced stretch (plain, and cut by glitches into many overlapping
// sections), when only a late stretch keeps a section (the earlier frames
// wait, then come out unvoiced), when no section survives anywhere (step
// 2's contour stays), and when the merge order of a later stretch does not
// start with its first section; rows fed in chunks of any size, output at
// 1 ms and at coarser frame periods. However long the voicing, the rows
// held stay a few thousand.
TEST(HarvestFixing, StreamedFixingGivesTheWholeContour) {
  const uint32_t seed = TestSeed();
  struct Row {
    const char *name;
    std::vector<std::pair<int, int>> stretches;
    double level;
    int glitch_every;
  };
  std::vector<std::pair<int, int>> speech, short_then_long, all_short;
  std::mt19937 g(seed);
  for (int i = 0; i < 60; ++i)
    speech.push_back({40 + static_cast<int>(g() % 400), 1 + static_cast<int>(g() % 700)});
  // Sections of 10 frames at 100 Hz never pass the length rule (22 frames).
  for (int i = 0; i < 20; ++i) short_then_long.push_back({10, 300 + static_cast<int>(g() % 300)});
  all_short = short_then_long;
  short_then_long.push_back({2000, 500});
  const Row rows[] = {{"speech", speech, 150.0, 0},
                      {"speech_with_glitches", speech, 150.0, 37},
                      {"one_long_stretch", {{3, 0}, {30000, 5}}, 200.0, 0},
                      {"long_stretch_with_glitches", {{3, 0}, {30000, 5}}, 200.0, 61},
                      {"late_kept_section", short_then_long, 100.0, 0},
                      {"nothing_kept", all_short, 100.0, 0},
                      {"out_of_order", {}, 0.0, 0}};
  for (const Row &row : rows) {
    int length = 0;
    const CandidateRows stream =
        row.level > 0.0 ? MadeUpRows(row.stretches, row.level, seed, &length, row.glitch_every)
                        : OutOfOrderRows(&length);
    for (double frame_period : {1.0, 5.0, 2.3}) {
      // As the frame counts of the 1 ms grid and of the output relate.
      const int out_length =
          frame_period == 1.0 ? length : static_cast<int>((length - 1) / frame_period) + 1;
      const std::vector<double> want = WholeContour(stream, length, frame_period, out_length);
      std::vector<double> got(out_length, -1.0);
      ContourFixer fixer(length, frame_period, out_length, got.data());
      std::mt19937 chunks(seed + 1);
      int held = 0;
      for (int first = 0; first < length;) {
        const int most = chunks() % 2 ? 3000 : 40;
        const int n = MyMinInt(length - first, 1 + static_cast<int>(chunks() % most));
        CandidateRows part;
        for (int i = first; i < first + n; ++i)
          part.Append(stream.F0(i), stream.Score(i), stream.Size(i));
        fixer.Add(part);
        held = std::max(held, fixer.RowsHeld());
        first += n;
      }
      fixer.Finish();
      int voiced = 0;
      for (int k = 0; k < out_length; ++k) {
        voiced += want[k] > 0.0;
        ASSERT_TRUE(SameBits(got[k], want[k]))
            << row.name << " seed " << seed << " period " << frame_period << " frame " << k << ": "
            << got[k] << " vs " << want[k] << " length " << length;
      }
      if (std::string(row.name) != "nothing_kept") {
        EXPECT_GT(voiced, 0) << row.name;
      }
      if (std::string(row.name) == "out_of_order" && frame_period == 1.0) {
        // B's extension reaches back before A, and B's values replace A's.
        EXPECT_GT(want[5330], 0.0);
        EXPECT_NEAR(want[5405], 200.0, 1.0);
      }
      // The chunks add up to 3000 rows; a few thousand more wait to be
      // dropped, many at a time.
      EXPECT_LT(held, 9000) << row.name;
    }
  }
}

namespace {

// A continuous voice: a harmonic tone whose F0 wanders slowly around f0,
// with light noise; with `glitch_every` > 0 s, a 10 ms burst of noise at
// that interval breaks the voicing briefly.
std::vector<double> Hum(int fs, double seconds, double f0, double glitch_every) {
  std::mt19937 g(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x(static_cast<size_t>(seconds * fs));
  double phase = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / fs;
    const double f =
        f0 * (1.0 + 0.05 * std::sin(2.0 * kPi * 0.2 * t) + 0.02 * std::sin(2.0 * kPi * 5.3 * t));
    double v = 0.0;
    for (int h = 1; h <= 8 && h * f < fs / 2; ++h) v += std::sin(h * phase) / h;
    const bool glitch = glitch_every > 0.0 && std::fmod(t, glitch_every) < 0.010;
    x[i] = 0.25 * v + (glitch ? 0.4 : 0.003) * u(g);
    phase += 2.0 * kPi * f / fs;
  }
  return x;
}

}  // namespace

// Two minutes of continuous voicing (plain, sampled at 5 ms frames, and
// broken every 0.3 s, at 1 ms): Harvest's contour, fixed as the candidates
// arrive, equals the fixing of the whole candidate matrix at once (the
// straightforward reference, on the library's own refined candidates) bit
// for bit.
TEST(HarvestFixing, ContinuousVoicingEqualsTheWholeMatrixFixing) {
  const int fs = 16000;
  for (double glitch_every : {0.0, 0.3}) {
    const std::vector<double> x = Hum(fs, 120.0, 140.0, glitch_every);
    const int x_length = static_cast<int>(x.size());
    HarvestOption option;
    InitializeHarvestOption(&option);
    const int channels = GetNumberOfChannels(option.f0_floor, option.f0_ceil);
    std::vector<double> centres(channels);
    GetChannelList(option.f0_floor, channels, centres.data());
    const int ratio = GetDecimationRatio(matlab_round(fs / kTargetFs));
    const int lag = GetDecimationLag(ratio);
    const int y_length = static_cast<int>(std::ceil(static_cast<double>(x_length) / ratio));
    const kalvo_internal::DecimatedSignal y(x.data(), x_length, ratio, lag, lag / ratio, y_length);
    const int frames = GetSamplesForHarvest(fs, x_length, 1.0);
    std::vector<std::vector<double>> f0, scores;
    int columns = 1;
    GetRefinedCandidates(y, static_cast<double>(fs) / ratio, centres.data(), channels, frames,
                         option.f0_floor, option.f0_ceil, [&](const CandidateRows &part) {
                           for (int i = 0; i < part.frames(); ++i) {
                             f0.emplace_back(part.F0(i), part.F0(i) + part.Size(i));
                             scores.emplace_back(part.Score(i), part.Score(i) + part.Size(i));
                             columns = std::max(columns, part.Size(i));
                           }
                         });
    ASSERT_EQ(static_cast<int>(f0.size()), frames);
    for (int i = 0; i < frames; ++i) {
      f0[i].resize(columns, 0.0);
      scores[i].resize(columns, 0.0);
    }
    const std::vector<double> want = kalvo_reference::ReferenceHarvestContour(f0, scores, columns);
    int voiced = 0;
    for (double v : want) voiced += v > 0.0;
    EXPECT_GT(voiced, frames * 9 / 10) << glitch_every;
    {
      const double frame_period = glitch_every > 0.0 ? 1.0 : 5.0;
      option.frame_period = frame_period;
      const int n = GetSamplesForHarvest(fs, x_length, frame_period);
      std::vector<double> t(n), got(n, -1.0);
      Harvest(x.data(), x_length, fs, &option, t.data(), got.data());
      for (int k = 0; k < n; ++k) {
        const int source =
            frame_period == 1.0 ? k : MyMinInt(frames - 1, matlab_round(t[k] * 1000.0));
        ASSERT_TRUE(SameBits(got[k], want[source]))
            << "glitches every " << glitch_every << " s, period " << frame_period << ", frame " << k
            << ": " << got[k] << " vs " << want[source];
      }
    }
  }
}
