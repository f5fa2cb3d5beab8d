// The one rule for the option records of every estimator: a NULL option
// stands for the defaults of its initialisation function (the result is the
// one of an initialised record, bit for bit), and an initialisation function
// given NULL does nothing.
#include <gtest/gtest.h>
#include <kalvo/cheaptrick.h>
#include <kalvo/d4c.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/voicing.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "matrix.h"
#include "test_support.h"

namespace {

using kalvo_test::RowMatrix;

// Comparing bytes is stricter than comparing doubles: 0.0 and -0.0 differ, while a NaN equals a
// NaN of the same bits. The size test comes first, so memcmp never reads past the shorter vector.
bool SameBits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// A voiced stretch between two silences, so that every estimator has voiced
// and unvoiced frames.
std::vector<double> Speechlike(int fs) {
  // Between the silences the value rises with time, from 146 just after t = 0.1 to 167 just before
  // t = 0.45.
  return kalvo_test::HarmonicSignal(
      fs, 0.6, [](double t) { return t > 0.1 && t < 0.45 ? 140.0 + 60.0 * t : 0.0; }, 12, 0.4);
}

struct Contour {
  std::vector<double> t, f0;
};

TEST(OptionRecords, NullOptionIsTheDefaults) {
  for (int fs : {8000, 16000, 44100}) {
    SCOPED_TRACE(::testing::Message() << "fs " << fs);
    const std::vector<double> x = Speechlike(fs);
    const int x_length = static_cast<int>(x.size());
    // Both estimators size their frames with the default 5 ms.
    const int frames = GetSamplesForDIO(fs, x_length, 5.0);
    // This has to be an ASSERT, because both estimators write through raw pointers into vectors of
    // this one length.
    ASSERT_EQ(GetSamplesForHarvest(fs, x_length, 5.0), frames);

    struct Estimator {
      const char *name;
      std::function<void(bool null_option, Contour *)> run;
    };
    const Estimator estimators[] = {
        {"Dio",
         [&](bool null_option, Contour *c) {
           // The record is initialised in both runs; only the pointer handed to the estimator
           // changes.
           DioOption option;
           InitializeDioOption(&option);
           Dio(x.data(), x_length, fs, null_option ? nullptr : &option, c->t.data(), c->f0.data());
         }},
        {"Harvest", [&](bool null_option, Contour *c) {
           HarvestOption option;
           InitializeHarvestOption(&option);
           Harvest(x.data(), x_length, fs, null_option ? nullptr : &option, c->t.data(),
                   c->f0.data());
         }}};
    Contour reference;
    for (const Estimator &e : estimators) {
      Contour with, without;
      // The equal fill makes a frame that only one of the two runs writes show up as a difference.
      for (Contour *c : {&with, &without}) c->t.assign(frames, -1.0), c->f0.assign(frames, -1.0);
      e.run(false, &with);
      e.run(true, &without);
      EXPECT_TRUE(SameBits(with.t, without.t)) << e.name;
      EXPECT_TRUE(SameBits(with.f0, without.f0)) << e.name;
      // The Harvest contour is kept as the input of CheapTrick and D4C below. The name goes
      // through std::string because == on two char pointers would compare addresses.
      if (std::string(e.name) == "Harvest") reference = with;
    }
    // Each comparison adds 0 or 1. A contour without voiced frames would leave the spectral
    // comparisons below with little to tell apart.
    int voiced = 0;
    for (double v : reference.f0) voiced += v > 0.0;
    EXPECT_GT(voiced, 10);

    CheapTrickOption cheaptrick;
    InitializeCheapTrickOption(fs, &cheaptrick);
    // The matrix for the null run gets its width from the initialised record, so both ways of
    // choosing the FFT size must agree.
    EXPECT_EQ(GetFFTSizeForCheapTrick(fs, nullptr), cheaptrick.fft_size);
    const int bins = cheaptrick.fft_size / 2 + 1;
    RowMatrix with(frames, bins, -1.0), without(frames, bins, -1.0);
    CheapTrick(x.data(), x_length, fs, reference.t.data(), reference.f0.data(), frames, &cheaptrick,
               with.out());
    CheapTrick(x.data(), x_length, fs, reference.t.data(), reference.f0.data(), frames, nullptr,
               without.out());
    EXPECT_TRUE(with.BitwiseEquals(without)) << "CheapTrick";
    // Both matrices start at -1.0 and would also be equal if neither call wrote anything; a
    // positive value shows that one did.
    EXPECT_GT(with[0][0], 0.0);

    D4COption d4c;
    InitializeD4COption(&d4c);
    RowMatrix ap_with(frames, bins, -1.0), ap_without(frames, bins, -1.0);
    D4C(x.data(), x_length, fs, reference.t.data(), reference.f0.data(), frames,
        cheaptrick.fft_size, &d4c, ap_with.out());
    D4C(x.data(), x_length, fs, reference.t.data(), reference.f0.data(), frames,
        cheaptrick.fft_size, nullptr, ap_without.out());
    EXPECT_TRUE(ap_with.BitwiseEquals(ap_without)) << "D4C";
    EXPECT_GT(ap_with[0][0], 0.0);
  }
}

TEST(OptionRecords, InitialisingNothingDoesNothing) {
  // There is nothing to assert here: the test passes when all five calls return without crashing.
  InitializeDioOption(nullptr);
  InitializeHarvestOption(nullptr);
  InitializeCheapTrickOption(16000, nullptr);
  InitializeD4COption(nullptr);
  InitializeVoicingOption(nullptr);
}

}  // namespace
