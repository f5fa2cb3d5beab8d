// Offline synthesis fed with frames in order, delivering the output in
// order, in blocks. Internal to the library: Synthesis is built on it, and
// the command-line tool streams long inputs through it.
//
// The stream computes exactly what Synthesis computes on the whole
// matrices, bit for bit, its noise included: the F0 contour is known in full
// from the start (it fixes the pulses), the spectrogram and aperiodicity
// rows arrive in frame order, and an output sample is delivered once every
// pulse whose segment reaches it has been added. A pulse needs the rows of
// the two frames around it and the position of the next pulse (its noise
// lasts until then); the rows of frames no pending pulse needs any more are
// released, so the working memory holds the rows of the frames one batch of
// pulses reads, the output those pulses reach (at most 512 transform
// lengths past what has been delivered) and the segments of the runs of
// pulses in flight, whatever the length. The noise values of each pulse
// come from its own position in
// the sequence Synthesis draws from the seed (private generator state; the
// process-wide generator is neither read nor changed), so pulses are
// synthesized on several threads with the same bits.
//
// One stream is used by one thread at a time; the contour array stays valid
// and unchanged while the stream lives.
#ifndef KALVO_SRC_INTERNAL_SYNTHESIS_STREAM_H_
#define KALVO_SRC_INTERNAL_SYNTHESIS_STREAM_H_

#include <memory>

#include "internal/randn_stream.h"

namespace kalvo_internal {

class SynthesisStream {
 public:
  // The arguments of Synthesis without the matrices; y_length >= 1.
  SynthesisStream(const double *f0, int f0_length, int fft_size, double frame_period, int fs,
                  int y_length);
  ~SynthesisStream();
  SynthesisStream(const SynthesisStream &) = delete;
  SynthesisStream &operator=(const SynthesisStream &) = delete;

  int frames() const;        // f0_length
  int frames_added() const;  // rows added so far
  int y_length() const;
  int delivered() const;   // output samples read so far
  int row_length() const;  // fft_size / 2 + 1

  // Appends the rows of the next `count` frames (count <= frames() -
  // frames_added()), each row_length() doubles: copied, or referenced (the
  // caller keeps each row valid and unchanged until first_frame_needed()
  // has passed its frame).
  void AddFrames(const double *const *spectrogram, const double *const *aperiodicity, int count);
  void AddFrameReferences(const double *const *spectrogram, const double *const *aperiodicity,
                          int count);

  // Rows of frames before this one are no longer read.
  int first_frame_needed() const;

  // Synthesizes what the frames added so far allow and writes the next
  // output samples that are complete, at most `capacity`, to y; returns how
  // many. Once every frame is added, repeated reads deliver all y_length
  // samples. Uses up to the process-wide number of threads.
  int Read(double *y, int capacity);

  // The generator state after the noise of the pulses synthesized so far;
  // after the last sample, where Synthesis leaves the generator.
  RandnState State() const;

 private:
  void Add(const double *const *spectrogram, const double *const *aperiodicity, int count,
           bool copy);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_SYNTHESIS_STREAM_H_
