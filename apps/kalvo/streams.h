// Parameter streams a block of frames at a time: the rows of the spectral
// envelope and the aperiodicity flow from the analysis or from parameter
// files, through the transformations, into parameter files or into the
// synthesis, and the synthesized samples into the WAV file, so that no
// command holds a whole envelope, aperiodicity or output of a long input.
// Every value is the one the computation on whole matrices gives.
#ifndef KALVO_APPS_KALVO_STREAMS_H_
#define KALVO_APPS_KALVO_STREAMS_H_

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "audio.h"
#include "parameters.h"

namespace kalvo_cli {

class OutputFile;

// Frames handed along at a time: 512, fewer for rows so long that a block
// of envelope and aperiodicity rows would pass 8 MiB (at least one).
int BlockFrames(int bins);
// Output samples written at a time.
constexpr int kBlockSamples = 1 << 16;

// Envelope and aperiodicity rows (full rows of fft_size / 2 + 1 values) of
// frames in order: each kind is asked for consecutive blocks from frame 0
// on, independently of the other.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Rows of frames first .. first + count - 1 into rows[0 .. count - 1].
  virtual void Envelope(int first, int count, double *const *rows) = 0;
  virtual void Aperiodicity(int first, int count, double *const *rows) = 0;
};

// The rows of one kind of a source, held for frames first() .. end() - 1 and
// fetched from it a block at a time as the window moves on.
class RowWindow {
 public:
  RowWindow(RowSource *source, bool envelope, int frames, int bins);
  // Makes frames from .. to - 1 available (from never decreasing), dropping
  // the ones before `from`.
  void Cover(int from, int to);
  const double *Row(int frame) const;

 private:
  RowSource *source_;
  bool envelope_;
  int frames_;
  int bins_;
  int first_ = 0;
  int fetched_ = 0;  // frames taken from the source so far
  std::deque<std::vector<double>> rows_;
};

// Mono audio written into an output's temporary file as the samples come,
// byte for byte what writing the whole waveform at once writes: 16-bit WAV
// through the library's layout (that of wavwrite), other formats through
// libsndfile.
class AudioStreamWriter {
 public:
  AudioStreamWriter(const OutputFile &output, int fs, long long samples, const AudioFormat &format);
  ~AudioStreamWriter();
  AudioStreamWriter(const AudioStreamWriter &) = delete;
  AudioStreamWriter &operator=(const AudioStreamWriter &) = delete;

  void Write(const double *x, int count);
  // Checks that every sample announced was written and notes the clipped
  // ones (not for float formats).
  void Finish();

 private:
  void Fail(const std::string &reason) const;
  void Close();

  const OutputFile &output_;
  AudioFormat format_;
  FILE *file_ = nullptr;     // the library's WAV layout
  void *sndfile_ = nullptr;  // SNDFILE *, the other formats
  long long samples_;
  long long written_ = 0;
  long long clipped_ = 0;
  std::vector<unsigned char> bytes_;
};

// A parameter file (the envelope or the aperiodicity, full or coded rows)
// written as the rows come, byte for byte what WriteSpectralEnvelope and
// WriteAperiodicity write.
class ParameterStreamWriter {
 public:
  ParameterStreamWriter(const OutputFile &output, ParameterKind kind, int frames,
                        double frame_period, int fft_size, int dimensions, int fs);
  ~ParameterStreamWriter();
  ParameterStreamWriter(const ParameterStreamWriter &) = delete;
  ParameterStreamWriter &operator=(const ParameterStreamWriter &) = delete;

  void Write(const double *const *rows, int count);
  void Finish();

 private:
  void Fail() const;

  const OutputFile &output_;
  FILE *file_ = nullptr;
  int frames_;
  int row_length_;
  int written_ = 0;
};

// The rows of a parameter file in order, as stored (full or coded), after
// the header checks of ReadParameterHeader. Every value must be finite; full
// envelope rows must be positive.
class ParameterStreamReader {
 public:
  ParameterStreamReader(const std::string &path, ParameterKind kind);
  ~ParameterStreamReader();
  ParameterStreamReader(const ParameterStreamReader &) = delete;
  ParameterStreamReader &operator=(const ParameterStreamReader &) = delete;

  const ParameterHeader &header() const { return header_; }
  // The next count rows, header().row_length values each; throws on a bad
  // value.
  void Read(int count, double *const *rows);
  // Reads every row once, throws for the first value that is not finite,
  // and returns the first frame of a full envelope with a value that is not
  // positive (-1: none), for the caller to report in its turn.
  int CheckValues();

 private:
  void ReadRaw(int count, double *const *rows);

  std::string path_;
  ParameterKind kind_;
  ParameterHeader header_;
  FILE *file_ = nullptr;
  int read_ = 0;
};

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_STREAMS_H_
