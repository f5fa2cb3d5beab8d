// Offline synthesis as a stream: frames fed in blocks and output read in
// blocks of any size give Synthesis's output bit for bit and leave the
// generator where Synthesis leaves it; rows the stream has released are
// never read again; 1, 2, 3 and 8 threads give the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "internal/randn_stream.h"
#include "internal/synthesis_stream.h"
#include "matlabfunctions.h"
#include "support/matrix.h"
#include "synthesis.h"
#include "threads.h"

namespace {

using kalvo_internal::GetRandnState;
using kalvo_internal::RandnState;
using kalvo_internal::SynthesisStream;
using kalvo_test::RowMatrix;

bool SameState(const RandnState &a, const RandnState &b) {
  return std::memcmp(a.word, b.word, sizeof a.word) == 0;
}

// Parameters of a synthesis: smooth envelopes with a formant-like bump,
// aperiodicity rising with frequency, and a contour with voiced and
// unvoiced runs, a frame below the lowest F0, a low voiced stretch and a
// fall toward 0 Hz at the end (pulses further apart than the transform).
struct Parameters {
  Parameters(int fs, int fft_size, int frames, double y_seconds);
  int fs;
  int fft_size;
  double frame_period = 5.0;
  int y_length;
  std::vector<double> f0;
  RowMatrix spectrogram;
  RowMatrix aperiodicity;
  int frames() const { return static_cast<int>(f0.size()); }
};

Parameters::Parameters(int fs, int fft_size, int frames, double y_seconds)
    : fs(fs),
      fft_size(fft_size),
      y_length(static_cast<int>(fs * y_seconds)),
      spectrogram(frames, fft_size / 2 + 1),
      aperiodicity(frames, fft_size / 2 + 1) {
  Parameters &p = *this;
  const int bins = fft_size / 2 + 1;
  for (int i = 0; i < frames; ++i) {
    double f;
    if (i % 23 < 5)
      f = 0.0;
    else if (i % 23 == 7)
      f = 5.0;  // below the lowest F0: unvoiced
    else if (i % 41 > 35)
      f = 35.0 + i % 3;
    else
      f = 110.0 + 60.0 * std::sin(0.07 * i);
    p.f0.push_back(f);
    for (int k = 0; k < bins; ++k) {
      const double hz = static_cast<double>(k) * fs / fft_size;
      const double bump = std::exp(-std::pow((hz - 700.0 - 5.0 * (i % 40)) / 300.0, 2));
      p.spectrogram[i][k] = 1e-4 * (0.05 + bump) / (1.0 + hz / 2000.0);
      p.aperiodicity[i][k] = std::min(1.0, 0.001 + hz / (fs / 2.0) * (0.3 + 0.01 * (i % 7)));
    }
  }
  if (frames >= 4) {
    p.f0[frames - 3] = 60.0;
    p.f0[frames - 2] = 40.0;
    p.f0[frames - 1] = 20.0;
  }
}

struct Output {
  std::vector<double> y;
  RandnState state;
};

Output WholeCall(const Parameters &p) {
  Output out;
  out.y.assign(static_cast<size_t>(p.y_length), 7.0);
  Synthesis(p.f0.data(), p.frames(), p.spectrogram.in(), p.aperiodicity.in(), p.fft_size,
            p.frame_period, p.fs, p.y_length, out.y.data());
  out.state = GetRandnState();
  return out;
}

// Feeds `feed` frames at a time (copied, or referenced and then spoilt as
// soon as the stream has released them) and reads `read` samples at a time,
// feeding only when a read returns nothing new.
Output Streamed(const Parameters &p, int feed, int read, bool references) {
  RowMatrix spectrogram(p.spectrogram), aperiodicity(p.aperiodicity);
  SynthesisStream stream(p.f0.data(), p.frames(), p.fft_size, p.frame_period, p.fs, p.y_length);
  Output out;
  out.y.assign(static_cast<size_t>(p.y_length), 7.0);
  int done = 0, fed = 0, spoilt = 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  while (done < p.y_length) {
    const int got = stream.Read(out.y.data() + done, std::min(read, p.y_length - done));
    done += got;
    if (references) {
      for (; spoilt < std::min(fed, stream.first_frame_needed()); ++spoilt) {
        std::fill(spectrogram[spoilt].begin(), spectrogram[spoilt].end(), nan);
        std::fill(aperiodicity[spoilt].begin(), aperiodicity[spoilt].end(), nan);
      }
    }
    if (got > 0 || done >= p.y_length) continue;
    if (fed >= p.frames()) break;  // no progress with every frame in: a fault
    const int count = std::min(feed, p.frames() - fed);
    if (references)
      stream.AddFrameReferences(spectrogram.in() + fed, aperiodicity.in() + fed, count);
    else
      stream.AddFrames(spectrogram.in() + fed, aperiodicity.in() + fed, count);
    fed += count;
  }
  EXPECT_EQ(done, p.y_length);
  EXPECT_EQ(stream.delivered(), done);
  out.state = stream.State();
  return out;
}

std::string FirstDifference(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size()) return "lengths differ";
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0)
      return "sample " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " +
             std::to_string(b[i]);
  return "";
}

class SynthesisStreamTest : public ::testing::Test {
 protected:
  void TearDown() override { KalvoSetNumberOfThreads(0); }
};

// Feeding 1, 7, a count that ends exactly at the last frame, and more than
// every frame at once; reading 1, 7, 4096 samples and the whole output at
// a time; rows copied or referenced (and spoilt once released). Outputs
// longer than the frames (the contour's straight continuation) and shorter
// than them (the tail of frames never read).
TEST_F(SynthesisStreamTest, EveryBlockingGivesTheOutputOfTheWholeCall) {
  struct Case {
    const char *name;
    int fs, fft_size, frames;
    double seconds;
  };
  const Case cases[] = {{"16 kHz", 16000, 1024, 120, 0.7},
                        {"16 kHz, short output", 16000, 1024, 120, 0.2},
                        {"44.1 kHz", 44100, 2048, 45, 0.25},
                        {"output shorter than the transform", 16000, 1024, 30, 0.03}};
  for (const Case &c : cases) {
    const Parameters p = Parameters(c.fs, c.fft_size, c.frames, c.seconds);
    const Output whole = WholeCall(p);
    int divisor = 2;
    while (p.frames() % divisor != 0) ++divisor;
    struct Blocking {
      int feed, read;
      bool references;
    };
    const Blocking blockings[] = {{1, 1, false},
                                  {7, 7, true},
                                  {divisor, 4096, false},
                                  {p.frames() + 10, p.y_length, true},
                                  {3, 333, true}};
    for (const Blocking &b : blockings) {
      SCOPED_TRACE(std::string(c.name) + ": feed " + std::to_string(b.feed) + ", read " +
                   std::to_string(b.read) + (b.references ? ", referenced" : ", copied"));
      const Output streamed = Streamed(p, b.feed, b.read, b.references);
      EXPECT_EQ(FirstDifference(streamed.y, whole.y), "");
      EXPECT_TRUE(SameState(streamed.state, whole.state));
    }
  }
}

// Where Synthesis writes only zeros (one output sample, one frame, a
// frame period that is not positive) the stream delivers zeros and leaves
// the seed.
TEST_F(SynthesisStreamTest, DegenerateArgumentsGiveZerosAndTheSeed) {
  struct Case {
    const char *name;
    int frames, fft_size, y_length;
    double frame_period;
  };
  const Case cases[] = {{"one sample", 10, 1024, 1, 5.0},
                        {"one frame", 1, 1024, 500, 5.0},
                        {"zero frame period", 10, 1024, 500, 0.0},
                        {"transform of one", 10, 1, 500, 5.0}};
  for (const Case &c : cases) {
    Parameters p = Parameters(16000, 1024, std::max(c.frames, 2), 0.01);
    p.f0.resize(static_cast<size_t>(c.frames));
    p.fft_size = c.fft_size;
    p.y_length = c.y_length;
    p.frame_period = c.frame_period;
    const Output whole = WholeCall(p);
    EXPECT_EQ(whole.y, std::vector<double>(static_cast<size_t>(c.y_length), 0.0)) << c.name;
    const Output streamed = Streamed(p, 3, 17, false);
    EXPECT_EQ(FirstDifference(streamed.y, whole.y), "") << c.name;
    EXPECT_TRUE(SameState(streamed.state, kalvo_internal::RandnSeedState())) << c.name;
  }
}

// The stream holds only the frames its pending pulses read: fed all frames
// of 40 s at once (by reference), it lets them go as the output advances,
// and the frames it still needs stay within a window around the output
// that does not grow with the input: the span of one batch of pulses (512
// transform lengths of 256 samples, 8.2 s here) and a few frames.
TEST_F(SynthesisStreamTest, FramesNeededFollowTheOutput) {
  const Parameters p(16000, 256, 8000, 40.0);
  const int window = static_cast<int>(512 * 256 / (p.fs * p.frame_period / 1000.0)) + 4;
  for (int threads : {1, 8}) {
    KalvoSetNumberOfThreads(threads);
    SynthesisStream stream(p.f0.data(), p.frames(), p.fft_size, p.frame_period, p.fs, p.y_length);
    stream.AddFrameReferences(p.spectrogram.in(), p.aperiodicity.in(), p.frames());
    std::vector<double> y(40000);
    int done = 0;
    while (done < p.y_length) {
      const int got = stream.Read(y.data(), std::min<int>(40000, p.y_length - done));
      ASSERT_GT(got, 0);
      done += got;
      const int frame_of_output = static_cast<int>(done / (p.fs * p.frame_period / 1000.0));
      if (done < p.y_length) {
        EXPECT_LE(std::abs(stream.first_frame_needed() - frame_of_output), window)
            << threads << " threads, at sample " << done;
      }
    }
    EXPECT_EQ(stream.first_frame_needed(), p.frames());
  }
}

// 1, 2, 3 and 8 threads, and more threads than pulses: the same output and
// the same generator state, for the whole call and for the stream.
TEST_F(SynthesisStreamTest, ConcurrencyThreadCountsGiveTheSameBitsAndGeneratorState) {
  for (const Parameters &p :
       {Parameters(16000, 1024, 60, 0.3), Parameters(16000, 1024, 4, 0.004)}) {
    std::vector<Output> wholes, streams;
    for (int threads : {1, 2, 3, 8, 64}) {
      KalvoSetNumberOfThreads(threads);
      wholes.push_back(WholeCall(p));
      streams.push_back(Streamed(p, 5, 700, true));
    }
    for (size_t k = 0; k < wholes.size(); ++k) {
      SCOPED_TRACE("run " + std::to_string(k) + ", " + std::to_string(p.y_length) + " samples");
      EXPECT_EQ(FirstDifference(wholes[k].y, wholes[0].y), "");
      EXPECT_EQ(FirstDifference(streams[k].y, wholes[0].y), "");
      EXPECT_TRUE(SameState(wholes[k].state, wholes[0].state));
      EXPECT_TRUE(SameState(streams[k].state, wholes[0].state));
    }
  }
}

// Streams on two of the caller's threads and one on its own thread at once
// share the pool and get what each gets alone.
TEST_F(SynthesisStreamTest, ConcurrencyStreamsOnSeveralThreadsShareThePool) {
  KalvoSetNumberOfThreads(4);
  const Parameters inputs[] = {Parameters(16000, 1024, 50, 0.25), Parameters(22050, 1024, 40, 0.2),
                               Parameters(8000, 512, 60, 0.3)};
  std::vector<Output> alone;
  for (const Parameters &p : inputs) alone.push_back(Streamed(p, 8, 1000, false));
  std::vector<std::string> differences(3);
  auto work = [&](int k) {
    for (int round = 0; round < 3; ++round) {
      const Output out = Streamed(inputs[k], 1 + round * 4, 300 + round * 500, round == 1);
      const std::string d = FirstDifference(out.y, alone[k].y);
      if (!d.empty()) differences[k] = d;
    }
  };
  std::thread first(work, 0), second(work, 1);
  work(2);
  first.join();
  second.join();
  for (int k = 0; k < 3; ++k) EXPECT_EQ(differences[k], "") << "input " << k;
}

}  // namespace
