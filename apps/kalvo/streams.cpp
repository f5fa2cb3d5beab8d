/*
 * Moves frame rows and audio samples through bounded memory. A window pulls consecutive blocks
 * from a row source and recycles its buffers, writers append to an output's temporary file, and a
 * reader hands back stored rows after checking them. Each writer is told its total when it is
 * constructed, because the header goes out first; its Finish then compares that total with what
 * was written and checks the close. Destructors only release the handle, so an output whose Finish
 * was not called has not been verified. Errors surface as Failure exceptions.
 */
#include "streams.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "cli.h"
#include "internal/file_headers.h"
#include "internal/file_writers.h"
#include "outputs.h"

#if KALVO_CLI_WITH_SNDFILE
#include <sndfile.h>
#endif

namespace kalvo_cli {

// Counts 8 bytes for each value of two rows, envelope and aperiodicity. 513 bins take 8208 bytes a
// frame, so the cap of 512 applies; 2049 bins take 32784, which gives 255 frames.
int BlockFrames(int bins) {
  const long long per_frame = 2LL * 8 * std::max(bins, 1);
  return static_cast<int>(std::max(1LL, std::min(512LL, (8LL << 20) / per_frame)));
}

namespace {

kalvo_internal::ParameterKind InternalKind(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::kF0:
      return kalvo_internal::ParameterKind::kF0;
    case ParameterKind::kSpectralEnvelope:
      return kalvo_internal::ParameterKind::kSpectralEnvelope;
    case ParameterKind::kAperiodicity:
      return kalvo_internal::ParameterKind::kAperiodicity;
    default:
      return kalvo_internal::ParameterKind::kUnknown;
  }
}

FILE *OpenTemporary(const OutputFile &output) {
  FILE *file = std::fopen(output.temporary_path().c_str(), "wb");
  if (file == nullptr) {
    // errno is saved first because building the message may change it. The message names the final
    // path, not the temporary one.
    const int error = errno;
    throw Failure(Format("cannot write %s: %s", output.path().c_str(), ErrnoText(error).c_str()));
  }
  return file;
}

// Closes the file and checks that it holds `expected` bytes.
void CloseAndCheck(FILE **file, const OutputFile &output, long long expected) {
  // Buffered bytes reach the file only at the flush, so a full disk may first show here. The file
  // is closed even after a failure, and the caller's pointer is cleared so that its destructor
  // does not close it again.
  const bool failed = std::fflush(*file) != 0 || std::ferror(*file) != 0;
  const bool closed = std::fclose(*file) == 0;
  *file = nullptr;
  if (failed || !closed || FileSize(output.temporary_path()) != expected)
    throw Failure(Format("cannot write %s: the disk may be full", output.path().c_str()));
}

}  // namespace

// ---------------------------------------------------------------- RowWindow

RowWindow::RowWindow(RowSource *source, bool envelope, int frames, int bins)
    : source_(source), envelope_(envelope), frames_(frames), bins_(bins) {}

// Keeps first_ + rows_.size() == fetched_, which is what lets Row index the deque by frame -
// first_. Sources must be read in order, so when `from` lies beyond fetched_ the frames between
// are still fetched and stay until a later call drops them.
void RowWindow::Cover(int from, int to) {
  // Dropped rows lend their storage to the rows fetched below, so a steadily moving window rarely
  // allocates. Those left over are freed on return.
  std::vector<std::vector<double>> spare;
  while (first_ < from && !rows_.empty()) {
    spare.push_back(std::move(rows_.front()));
    rows_.pop_front();
    ++first_;
  }
  if (rows_.empty()) first_ = std::max(first_, std::min(from, fetched_));
  to = std::min(to, frames_);
  while (fetched_ < to) {
    // Fetches at least a whole block, even past `to`, but not past the last frame. With 512-frame
    // blocks and 600 frames, Cover(0, 10) fetches 512 and a later Cover(500, 520) the remaining
    // 88.
    const int count = std::min(std::max(BlockFrames(bins_), to - fetched_), frames_ - fetched_);
    std::vector<double *> pointers(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      if (!spare.empty()) {
        rows_.push_back(std::move(spare.back()));
        spare.pop_back();
      } else {
        rows_.emplace_back(static_cast<size_t>(bins_));
      }
      pointers[i] = rows_.back().data();
    }
    if (envelope_)
      source_->Envelope(fetched_, count, pointers.data());
    else
      source_->Aperiodicity(fetched_, count, pointers.data());
    fetched_ += count;
  }
}

// Valid only for a frame inside the window of the last Cover; there is no bounds check. A later
// Cover may hand the row's storage to another frame, so the pointer should not be kept across
// calls.
const double *RowWindow::Row(int frame) const {
  return rows_[static_cast<size_t>(frame - first_)].data();
}

// ---------------------------------------------------------------- AudioStreamWriter

AudioStreamWriter::AudioStreamWriter(const OutputFile &output, int fs, long long samples,
                                     const AudioFormat &format)
    : output_(output), format_(format), samples_(samples) {
  // A zero sndfile_format selects the built-in 16-bit WAV path. The length is checked before the
  // file is opened and before it is narrowed to int for the header.
  if (format.sndfile_format == 0) {
    if (samples < 0 || samples > kalvo_internal::kMaxWavWriteLength)
      throw Failure(
          Format("%s: the output would be %lld samples, more than the %d a 16-bit WAV "
                 "file holds",
                 output.path().c_str(), samples, kalvo_internal::kMaxWavWriteLength));
    file_ = OpenTemporary(output);
    kalvo_internal::WriteWavHeader(file_, fs, static_cast<int>(samples));
    return;
  }
#if KALVO_CLI_WITH_SNDFILE
  sndfile_ = OpenSndfileOutput(fs, format, output);
#endif
}

AudioStreamWriter::~AudioStreamWriter() { Close(); }

// Can be called repeatedly, as each handle is cleared once released. It ignores close errors,
// which Finish is there to catch.
void AudioStreamWriter::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
#if KALVO_CLI_WITH_SNDFILE
  if (sndfile_ != nullptr) sf_close(static_cast<SNDFILE *>(sndfile_));
#endif
  sndfile_ = nullptr;
}

void AudioStreamWriter::Write(const double *x, int count) {
  if (count <= 0) return;
  if (format_.sndfile_format == 0) {
    for (int i = 0; i < count; ++i) {
      const double v = x[i];
      // Counts values that leave -32768..32767 once scaled and truncated toward zero: 1.0 scales
      // to 32767 and is not counted, 1.001 scales to about 32799.8 and is. NaN fails both
      // comparisons, hence its own test.
      if (v * 32767.0 >= 32768.0 || v * 32767.0 <= -32769.0 || std::isnan(v)) ++clipped_;
    }
    bytes_.resize(2 * static_cast<size_t>(count));
    kalvo_internal::EncodeWavSamples(x, count, bytes_.data());
    if (std::fwrite(bytes_.data(), 1, bytes_.size(), file_) != bytes_.size())
      Fail("the disk may be full");
  } else {
#if KALVO_CLI_WITH_SNDFILE
    // The negated comparison counts NaN as clipped too. Float formats can hold values beyond 1.0,
    // so they are left out.
    if (format_.bits != "float")
      for (int i = 0; i < count; ++i)
        if (!(std::fabs(x[i]) <= 1.0)) ++clipped_;
    SNDFILE *file = static_cast<SNDFILE *>(sndfile_);
    if (sf_writef_double(file, x, count) != count) Fail(sf_strerror(file));
#endif
  }
  written_ += count;
}

void AudioStreamWriter::Finish() {
  if (written_ != samples_) Fail("the output is incomplete");
  if (format_.sndfile_format == 0) {
    // A 44-byte header and two bytes a sample: 1000 samples must give 2044 bytes.
    CloseAndCheck(&file_, output_, 44 + 2 * samples_);
  } else {
#if KALVO_CLI_WITH_SNDFILE
    SNDFILE *file = static_cast<SNDFILE *>(sndfile_);
    // The error text and code are taken while the handle still exists, since sf_close destroys it.
    // sndfile_ is cleared before closing so that the destructor does not close it a second time
    // when Fail throws.
    const std::string reason = sf_strerror(file);
    const int error = sf_error(file);
    sndfile_ = nullptr;
    if (sf_close(file) != 0 || error != 0) Fail(reason);
#endif
  }
  if (clipped_ > 0)
    Note(Format("%s: %lld samples clipped to full scale", output_.path().c_str(), clipped_));
}

void AudioStreamWriter::Fail(const std::string &reason) const {
  throw Failure(Format("cannot write %s: %s", output_.path().c_str(), reason.c_str()));
}

// ---------------------------------------------------------------- ParameterStreamWriter

ParameterStreamWriter::ParameterStreamWriter(const OutputFile &output, ParameterKind kind,
                                             int frames, double frame_period, int fft_size,
                                             int dimensions, int fs)
    : output_(output),
      frames_(frames),
      row_length_(dimensions == 0 ? fft_size / 2 + 1 : dimensions) {
  // The header states the frame count before any row exists, and Finish holds the writer to it.
  // Zero dimensions mean full rows, so an fft_size of 1024 gives 513 values a row.
  file_ = OpenTemporary(output);
  kalvo_internal::WriteParameterHeader(file_, InternalKind(kind), frames, frame_period, fft_size,
                                       dimensions, fs);
}

ParameterStreamWriter::~ParameterStreamWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void ParameterStreamWriter::Write(const double *const *rows, int count) {
  for (int i = 0; i < count; ++i)
    if (std::fwrite(rows[i], sizeof(double), static_cast<size_t>(row_length_), file_) !=
        static_cast<size_t>(row_length_))
      Fail();
  written_ += count;
}

void ParameterStreamWriter::Finish() {
  if (written_ != frames_) Fail();
  // 8LL keeps the product in 64 bits. 200 frames of 513 values must give 48 + 820800 = 820848
  // bytes.
  CloseAndCheck(&file_, output_, 48 + 8LL * frames_ * row_length_);
}

void ParameterStreamWriter::Fail() const {
  throw Failure(Format("cannot write %s: the disk may be full", output_.path().c_str()));
}

// ---------------------------------------------------------------- ParameterStreamReader

ParameterStreamReader::ParameterStreamReader(const std::string &path, ParameterKind kind)
    : path_(path), kind_(kind), header_(ReadParameterHeader(path)) {
  if (header_.kind != kind)
    throw Failure(Format("%s: holds a %s, not a %s", path.c_str(), ParameterKindName(header_.kind),
                         ParameterKindName(kind)));
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    const int error = errno;
    throw Failure(Format("cannot open %s: %s", path.c_str(), ErrnoText(error).c_str()));
  }
  // Skips the 48-byte header, already parsed into header_, so that the first fread starts at frame
  // 0.
  if (std::fseek(file_, 48, SEEK_SET) != 0)
    throw Failure(Format("cannot read %s: read error", path.c_str()));
}

ParameterStreamReader::~ParameterStreamReader() {
  if (file_ != nullptr) std::fclose(file_);
}

// Leaves read_ alone: the callers advance it after their checks, so that read_ + i names the
// offending frame. Asking for more frames than the header states fails even if the file has
// further bytes.
void ParameterStreamReader::ReadRaw(int count, double *const *rows) {
  const size_t n = static_cast<size_t>(header_.row_length);
  for (int i = 0; i < count; ++i)
    if (read_ + i >= header_.frames || std::fread(rows[i], sizeof(double), n, file_) != n)
      throw Failure(Format(
          "cannot read %s: %s", path_.c_str(),
          kalvo_internal::ParameterStatusText(kalvo_internal::ParameterStatus::kValuesMissing)));
}

void ParameterStreamReader::Read(int count, double *const *rows) {
  ReadRaw(count, rows);
  // Only full envelopes hold powers; coded rows may legitimately contain zero or negative values.
  const bool full_envelope = kind_ == ParameterKind::kSpectralEnvelope && header_.dimensions == 0;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < header_.row_length; ++k) {
      if (!std::isfinite(rows[i][k]))
        throw Failure(Format("%s: frame %d holds a value that is not a finite number",
                             path_.c_str(), read_ + i));
      if (full_envelope && !(rows[i][k] > 0.0))
        throw Failure(
            Format("%s: frame %d holds a power that is not positive", path_.c_str(), read_ + i));
    }
  }
  read_ += count;
}

// Uses up the stream: read_ ends at the frame count, so reading the rows afterwards takes a new
// reader. A non-positive power is only remembered, and the scan goes on, so a non-finite value in
// a later frame still throws.
int ParameterStreamReader::CheckValues() {
  const int block_frames = BlockFrames(header_.row_length);
  Matrix block(block_frames, header_.row_length);
  const bool full_envelope = kind_ == ParameterKind::kSpectralEnvelope && header_.dimensions == 0;
  int not_positive = -1;
  while (read_ < header_.frames) {
    const int count = std::min(block_frames, header_.frames - read_);
    ReadRaw(count, block.pointers());
    for (int i = 0; i < count; ++i)
      for (int k = 0; k < header_.row_length; ++k) {
        if (!std::isfinite(block[i][k]))
          throw Failure(Format("%s: frame %d holds a value that is not a finite number",
                               path_.c_str(), read_ + i));
        if (full_envelope && not_positive < 0 && !(block[i][k] > 0.0)) not_positive = read_ + i;
      }
    read_ += count;
  }
  return not_positive;
}

}  // namespace kalvo_cli
