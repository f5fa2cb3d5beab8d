// NumPy archives (.npz): a zip file of .npy arrays, stored uncompressed, laid
// out as numpy.savez writes them (zip64 local headers, zip64 directory fields
// where a value needs them), so members of any size.
#ifndef KALVO_APPS_KALVO_NPZ_H_
#define KALVO_APPS_KALVO_NPZ_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis.h"
#include "commands.h"

namespace kalvo_cli {

class OutputFile;
class Matrix;

// Writes members one after the other into an open, seekable file. Each
// member is an .npy file (format 1.0, little-endian, C order). Every call
// throws Failure naming `target` when a write fails.
class NpzWriter {
 public:
  NpzWriter(FILE *file, const std::string &target);

  // 1-D array of doubles stored as '<f8' or, with single_precision, '<f4'
  // (each value rounded to nearest).
  void AddVector(const std::string &name, const std::vector<double> &values, bool single_precision);
  // 2-D array, rows x columns, from a matrix of doubles.
  void AddMatrix(const std::string &name, const Matrix &values, bool single_precision);
  // The same from rows produced a block at a time: fill(first, count, out)
  // writes rows first .. first + count - 1 into out[0 .. count - 1].
  template <typename Fill>
  void AddRows(const std::string &name, int rows, int columns, bool single_precision, Fill fill);
  // 0-d arrays: '<i8', '<f8', and '<U<n>' (UTF-32; the text must be ASCII).
  void AddInteger(const std::string &name, int64_t value);
  void AddDouble(const std::string &name, double value);
  void AddText(const std::string &name, const std::string &text);
  // Writes the central directory; no member may follow.
  void Finish();

 private:
  struct Member {
    std::string name;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
  };
  // Streams one member: the local header, the .npy header, then the data
  // produced by `write` (called with a sink), then the CRC patched in.
  template <typename Producer>
  void AddMember(const std::string &name, const std::string &descr, const std::string &shape,
                 uint64_t data_bytes, Producer write);
  void Put(const void *data, size_t bytes);
  uint64_t Tell();

  FILE *file_;
  std::string target_;
  std::vector<Member> members_;
  uint32_t crc_ = 0;
  uint64_t written_ = 0;
};

// The shortest decimal text that reads back as `value`, as Python's repr
// prints a float ("5.0", "0.1", "1e-05", "1e+16").
std::string ShortestDouble(double value);

// What `kalvo batch --format npz` stores besides the analysis.
struct ArchiveOptions {
  bool single_precision = true;  // --dtype float32 (default) or float64
};

// Analyses `input` into the archive `path` (complete or not at all): f0, t,
// sp, ap, fs, frame_period, fft_size, coded_envelope, coded_aperiodicity,
// options, version, the arrays kalvo.corpus writes for the same options.
void AnalyzeToArchive(const std::string &input, const std::string &path,
                      const AnalysisOptions &analysis, const CodingOptions &coding,
                      const ArchiveOptions &archive);

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_NPZ_H_
