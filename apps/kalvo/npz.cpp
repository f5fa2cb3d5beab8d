/*
 * Runs the analysis of one audio file and stores the result as an uncompressed .npz, a zip archive
 * of .npy arrays. AnalyzeToArchive sets up row callbacks that compute, and if asked code, a block
 * of frames; WriteArchive passes them to an NpzWriter, which pulls the blocks while writing, so
 * the full envelope is never held in memory. Each member goes through AddMember, which needs its
 * byte count beforehand and a seekable file to fill in the CRC afterwards. Finish has to come
 * last, as it writes the directory from the members collected so far.
 */
#include "npz.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "audio.h"
#include "cli.h"
#include "library.h"
#include "outputs.h"
#include "parameters.h"
#include "streams.h"

namespace kalvo_cli {

namespace {

// Zip fields that do not fit 32 bits live in the zip64 extra fields; the
// classic fields then hold all ones.
constexpr uint32_t kAllOnes32 = 0xFFFFFFFFu;
constexpr uint16_t kVersion = 45;  // 4.5: zip64
// 1980-01-01 00:00, the earliest DOS date: the same archive for the same data.
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = (1 << 5) | 1;

// Table for the CRC-32 that zip uses, bits reflected, built on the first call. Entry 128, for
// example, is shifted down to 1 in seven steps, and the eighth gives 0xEDB88320.
const std::array<uint32_t, 256> &CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// Inverts on entry and on exit, so calls chain: start with 0, pass the last result back in, and
// the pieces give the same value as one call over all the bytes.
uint32_t UpdateCrc(uint32_t crc, const unsigned char *data, size_t bytes) {
  const std::array<uint32_t, 256> &table = CrcTable();
  uint32_t c = ~crc;
  for (size_t i = 0; i < bytes; ++i) c = table[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
  return ~c;
}

// Little-endian fields, appended to a byte string.
void Le(std::string *out, uint64_t value, int bytes) {
  // Lowest byte first, and bits beyond the given width are dropped. The value 0x04034b50 in 4
  // bytes becomes 50 4b 03 04, the "PK" mark of a zip member.
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

// The .npy header (format 1.0) padded so that the data start at a multiple of 64.
std::string NpyHeader(const std::string &descr, const std::string &shape) {
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  // 10 bytes stand before the dictionary (magic 6, version 2, length 2) and a newline ends it. A
  // dictionary of 57 characters makes 68, gets 60 spaces, and the header is 128 bytes long. The
  // outer modulo adds nothing when the length already fits.
  const size_t unpadded = 10 + dict.size() + 1;
  dict.append((64 - unpadded % 64) % 64, ' ');
  dict.push_back('\n');
  // The length is passed explicitly because the version ends in a zero byte, which would be lost
  // from a plain C string.
  std::string header("\x93NUMPY\x01\x00", 8);
  Le(&header, dict.size(), 2);
  return header + dict;
}

// Always uses the zip64 sizes, so the header's length depends on the name alone: 30 fixed bytes,
// the name, and 20 bytes of extra field. Both sizes are equal because members are stored
// uncompressed.
std::string LocalHeader(const std::string &name, uint32_t crc, uint64_t size) {
  std::string h;
  Le(&h, 0x04034b50u, 4);
  Le(&h, kVersion, 2);
  Le(&h, 0, 2);  // flags
  Le(&h, 0, 2);  // stored
  Le(&h, kDosTime, 2);
  Le(&h, kDosDate, 2);
  Le(&h, crc, 4);
  Le(&h, kAllOnes32, 4);
  Le(&h, kAllOnes32, 4);
  Le(&h, name.size(), 2);
  Le(&h, 20, 2);
  h += name;
  Le(&h, 0x0001, 2);  // zip64: original and compressed size
  Le(&h, 16, 2);
  Le(&h, size, 8);
  Le(&h, size, 8);
  return h;
}

// Central directory entries carry zip64 fields only for the values beyond
// 2^31 - 1, as Python's zipfile writes them, so that the archive has the size
// numpy.savez gives the same arrays.
constexpr uint64_t kZip64Limit = (uint64_t{1} << 31) - 1;

// The extra field holds just the values whose classic field is all ones, in the fixed order size,
// size, offset; a reader tells by those ones which are present. With only the offset too large the
// payload is 8 bytes and the length field says 12, counting the 4 bytes of tag and size.
std::string CentralHeader(const std::string &name, uint32_t crc, uint64_t size, uint64_t offset) {
  std::string extra;
  const bool large = size > kZip64Limit;
  const bool far = offset > kZip64Limit;
  if (large) {
    Le(&extra, size, 8);
    Le(&extra, size, 8);
  }
  if (far) Le(&extra, offset, 8);
  std::string h;
  Le(&h, 0x02014b50u, 4);
  Le(&h, kVersion, 2);  // made by
  Le(&h, kVersion, 2);  // needed
  Le(&h, 0, 2);
  Le(&h, 0, 2);
  Le(&h, kDosTime, 2);
  Le(&h, kDosDate, 2);
  Le(&h, crc, 4);
  Le(&h, large ? kAllOnes32 : size, 4);
  Le(&h, large ? kAllOnes32 : size, 4);
  Le(&h, name.size(), 2);
  Le(&h, extra.empty() ? 0 : 4 + extra.size(), 2);
  Le(&h, 0, 2);  // comment
  Le(&h, 0, 2);  // disk
  Le(&h, 0, 2);  // internal attributes
  Le(&h, 0, 4);  // external attributes
  Le(&h, far ? kAllOnes32 : offset, 4);
  h += name;
  if (!extra.empty()) {
    Le(&h, 0x0001, 2);  // zip64
    Le(&h, extra.size(), 2);
    h += extra;
  }
  return h;
}

// A Python tuple: no dimensions give "()", the shape of a scalar, {5} gives "(5,)" with the comma
// Python needs, and {5, 3} gives "(5, 3)".
std::string ShapeText(const std::vector<uint64_t> &dims) {
  if (dims.empty()) return "()";
  std::string s = "(";
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + (dims.size() == 1 ? ",)" : ")");
}

}  // namespace

// Borrows the open file and never closes it; that stays with the caller. The target is used in
// error messages.
NpzWriter::NpzWriter(FILE *file, const std::string &target) : file_(file), target_(target) {}

// All sequential output passes through here, so crc_ and written_ follow the bytes since AddMember
// last reset them. Only the CRC patch in AddMember goes round it, as those bytes are not member
// content.
void NpzWriter::Put(const void *data, size_t bytes) {
  if (bytes == 0) return;
  if (std::fwrite(data, 1, bytes, file_) != bytes) {
    const int error = errno;
    throw Failure(Format("cannot write %s: %s", target_.c_str(),
                         error ? ErrnoText(error).c_str() : "the disk may be full"));
  }
  crc_ = UpdateCrc(crc_, static_cast<const unsigned char *>(data), bytes);
  written_ += bytes;
}

uint64_t NpzWriter::Tell() {
  const off_t at = ftello(file_);
  if (at < 0)
    throw Failure(Format("cannot write %s: %s", target_.c_str(), ErrnoText(errno).c_str()));
  return static_cast<uint64_t>(at);
}

// The local header goes out before the data, so data_bytes has to be exact: write() must Put
// precisely that many bytes, or the count check throws. The CRC is known only after the data; it
// is written as 0 first and patched in place.
template <typename Producer>
void NpzWriter::AddMember(const std::string &name, const std::string &descr,
                          const std::string &shape, uint64_t data_bytes, Producer write) {
  Member member;
  member.name = name + ".npy";
  const std::string npy = NpyHeader(descr, shape);
  member.size = npy.size() + data_bytes;
  member.offset = Tell();
  const std::string local = LocalHeader(member.name, 0, member.size);
  Put(local.data(), local.size());
  // Reset after the local header, since the zip CRC and size cover the .npy header and the data
  // but not the zip header.
  crc_ = 0;
  written_ = 0;
  Put(npy.data(), npy.size());
  write();
  if (written_ != member.size)
    throw Failure(Format("cannot write %s: %s holds %llu bytes, not %llu", target_.c_str(),
                         member.name.c_str(), static_cast<unsigned long long>(written_),
                         static_cast<unsigned long long>(member.size)));
  member.crc = crc_;
  // The CRC sits at offset 14 of the local header.
  const uint64_t end = Tell();
  std::string crc;
  Le(&crc, member.crc, 4);
  // Overwrites the 4 bytes of zeros, then returns to the end so that the next member is appended.
  // The offset is the signature's 4 bytes plus five 2-byte fields.
  if (fseeko(file_, static_cast<off_t>(member.offset + 14), SEEK_SET) != 0 ||
      std::fwrite(crc.data(), 1, 4, file_) != 4 ||
      fseeko(file_, static_cast<off_t>(end), SEEK_SET) != 0)
    throw Failure(Format("cannot write %s: %s", target_.c_str(), ErrnoText(errno).c_str()));
  members_.push_back(member);
}

void NpzWriter::AddVector(const std::string &name, const std::vector<double> &values,
                          bool single_precision) {
  const uint64_t n = values.size();
  AddMember(name, single_precision ? "<f4" : "<f8", ShapeText({n}), n * (single_precision ? 4 : 8),
            [&] {
              if (!single_precision) return Put(values.data(), values.size() * 8);
              // Narrowed in a copy; the caller's values keep their precision.
              std::vector<float> rounded(values.begin(), values.end());
              Put(rounded.data(), rounded.size() * 4);
            });
}

void NpzWriter::AddMatrix(const std::string &name, const Matrix &values, bool single_precision) {
  const uint64_t rows = static_cast<uint64_t>(values.rows());
  const uint64_t columns = static_cast<uint64_t>(values.columns());
  AddMember(name, single_precision ? "<f4" : "<f8", ShapeText({rows, columns}),
            rows * columns * (single_precision ? 4 : 8), [&] {
              // Written row after row, which is the order that 'fortran_order': False promises.
              std::vector<float> row(columns);
              for (int i = 0; i < values.rows(); ++i) {
                if (!single_precision) {
                  Put(values[i], columns * 8);
                  continue;
                }
                for (uint64_t k = 0; k < columns; ++k) row[k] = static_cast<float>(values[i][k]);
                Put(row.data(), columns * 4);
              }
            });
}

// Asks fill for consecutive blocks and writes each before asking for the next, so one block is all
// that is held. With 10 rows and blocks of 4, the calls are (0, 4), (4, 4) and (8, 2). Zero rows
// give a valid empty array and no call.
template <typename Fill>
void NpzWriter::AddRows(const std::string &name, int rows, int columns, bool single_precision,
                        Fill fill) {
  const uint64_t n = static_cast<uint64_t>(columns);
  AddMember(name, single_precision ? "<f4" : "<f8", ShapeText({static_cast<uint64_t>(rows), n}),
            static_cast<uint64_t>(rows) * n * (single_precision ? 4 : 8), [&] {
              const int block_frames = BlockFrames(columns);
              Matrix block(block_frames, columns);
              std::vector<float> row(n);
              for (int first = 0; first < rows; first += block_frames) {
                const int count = std::min(block_frames, rows - first);
                fill(first, count, block.pointers());
                for (int i = 0; i < count; ++i) {
                  if (!single_precision) {
                    Put(block[i], n * 8);
                    continue;
                  }
                  for (uint64_t k = 0; k < n; ++k) row[k] = static_cast<float>(block[i][k]);
                  Put(row.data(), n * 4);
                }
              }
            });
}

void NpzWriter::AddInteger(const std::string &name, int64_t value) {
  AddMember(name, "<i8", "()", 8, [&] {
    std::string bytes;
    Le(&bytes, static_cast<uint64_t>(value), 8);
    Put(bytes.data(), 8);
  });
}

void NpzWriter::AddDouble(const std::string &name, double value) {
  AddMember(name, "<f8", "()", 8, [&] { Put(&value, 8); });
}

// NumPy's fixed-width text is 4 bytes per character, and here each byte of the text becomes one
// character, which is right for ASCII. "ab" gets the type "<U2" and the 8 bytes 61 00 00 00 62 00
// 00 00.
void NpzWriter::AddText(const std::string &name, const std::string &text) {
  AddMember(name, "<U" + std::to_string(text.size()), "()", 4 * text.size(), [&] {
    std::string utf32;
    for (char c : text) Le(&utf32, static_cast<unsigned char>(c), 4);
    Put(utf32.data(), utf32.size());
  });
}

// Call once, after the last member. The end records need the directory's size and position, so the
// directory is built in memory first and both are then written in that order.
void NpzWriter::Finish() {
  const uint64_t directory_offset = Tell();
  std::string directory;
  for (const Member &m : members_) directory += CentralHeader(m.name, m.crc, m.size, m.offset);
  const uint64_t end_offset = directory_offset + directory.size();
  const bool zip64 =
      members_.size() > 0xFFFF || directory_offset > kZip64Limit || directory.size() > kZip64Limit;
  std::string end;
  if (zip64) {
    Le(&end, 0x06064b50u, 4);  // zip64 end of central directory
    // Bytes of this record that follow this field: 2 + 2 + 4 + 4 and four 8-byte values.
    Le(&end, 44, 8);
    Le(&end, kVersion, 2);
    Le(&end, kVersion, 2);
    Le(&end, 0, 4);
    Le(&end, 0, 4);
    Le(&end, members_.size(), 8);
    Le(&end, members_.size(), 8);
    Le(&end, directory.size(), 8);
    Le(&end, directory_offset, 8);
    Le(&end, 0x07064b50u, 4);  // its locator
    Le(&end, 0, 4);
    // The zip64 record starts right behind the directory; the locator lets a reader find it from
    // the end of the file.
    Le(&end, end_offset, 8);
    Le(&end, 1, 4);
  }
  // All ones in the classic record send the reader to the zip64 record, even when the count itself
  // would fit.
  const uint64_t count = zip64 ? 0xFFFF : members_.size();
  Le(&end, 0x06054b50u, 4);  // end of central directory
  Le(&end, 0, 2);
  Le(&end, 0, 2);
  Le(&end, count, 2);
  Le(&end, count, 2);
  Le(&end, zip64 ? kAllOnes32 : directory.size(), 4);
  Le(&end, zip64 ? kAllOnes32 : directory_offset, 4);
  Le(&end, 0, 2);
  Put(directory.data(), directory.size());
  Put(end.data(), end.size());
}

// Prints a finite value as Python's repr does: the fewest digits that read back as the same
// double, of which 17 always suffice. The digits and the exponent are then laid out anew, so 71
// goes from "7.1e+01" to "71.0", and 0.1 from "1e-01" to "0.1".
std::string ShortestDouble(double value) {
  char buffer[40];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*e", precision - 1, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  // buffer: [-]d[.ddd]e(+|-)XX
  std::string text = buffer;
  std::string sign;
  if (text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const size_t e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  std::string digits = text.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Python writes exponents from -4 to 15 positionally and the others in scientific form: 1e16
  // gives "1e+16", and 0.00001 gives "1e-05".
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    return sign + mantissa + Format("e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  if (exponent < 0)
    return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  const size_t whole = static_cast<size_t>(exponent) + 1;
  // Too few digits for the whole part are filled up with zeros: 800 has the single digit 8 and
  // exponent 2, so two zeros and ".0" follow.
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

namespace {

// The options as kalvo.corpus records them: JSON with sorted keys, the
// separators and number forms of Python's json module.
std::string OptionsJson(const AnalysisOptions &analysis, const CodingOptions &coding,
                        const ArchiveOptions &archive) {
  // The keys are sorted by hand, so a new one has to go in at its alphabetical place. The method
  // name is inserted without escaping and must hold no quote or backslash. These are the options
  // as requested; what was really coded stands in the members coded_envelope and
  // coded_aperiodicity.
  return Format(
      "{\"coded_aperiodicity\": %s, \"coded_envelope\": %d, \"compress\": false, \"dtype\": "
      "\"%s\", \"f0\": \"%s\", \"f0_ceil\": %s, \"f0_floor\": %s, \"format\": \"npz\", "
      "\"frame_period\": %s, \"outputs\": [\"f0\", \"sp\", \"ap\"], \"voicing\": %s, "
      "\"voicing_bias\": %s}",
      coding.code_aperiodicity ? "true" : "false", coding.envelope_dimensions,
      archive.single_precision ? "float32" : "float64", analysis.f0_method.c_str(),
      ShortestDouble(analysis.f0_ceil).c_str(), ShortestDouble(analysis.f0_floor).c_str(),
      ShortestDouble(analysis.frame_period).c_str(), analysis.voicing ? "true" : "false",
      ShortestDouble(analysis.voicing_bias).c_str());
}

// Rows of one stream a block at a time: fill(first, count, out).
using RowFill = std::function<void(int, int, double *const *)>;

// Writes to the temporary path, while messages name the final one; putting the file in place is
// left to the caller.
void WriteArchive(int fs, double frame_period, int fft_size, const std::vector<double> &f0,
                  int sp_columns, const RowFill &sp, int coded_envelope, int ap_columns,
                  const RowFill &ap, int coded_aperiodicity, const std::string &options,
                  bool single_precision, const OutputFile &output) {
  FILE *file = std::fopen(output.temporary_path().c_str(), "wb");
  if (file == nullptr)
    throw Failure(Format("cannot write %s: %s", output.path().c_str(), ErrnoText(errno).c_str()));
  try {
    NpzWriter writer(file, output.path());
    std::vector<double> times(f0.size());
    // Frame period in ms, times in s: at 5 ms, frame 3 lies at 0.015. Times are stored in double
    // precision even when the other arrays are not.
    for (size_t i = 0; i < times.size(); ++i) times[i] = i * frame_period / 1000.0;
    const int frames = static_cast<int>(f0.size());
    writer.AddVector("f0", f0, single_precision);
    writer.AddVector("t", times, false);
    writer.AddRows("sp", frames, sp_columns, single_precision, sp);
    writer.AddRows("ap", frames, ap_columns, single_precision, ap);
    writer.AddInteger("fs", fs);
    writer.AddDouble("frame_period", frame_period);
    writer.AddInteger("fft_size", fft_size);
    writer.AddInteger("coded_envelope", coded_envelope);
    writer.AddInteger("coded_aperiodicity", coded_aperiodicity);
    writer.AddText("options", options);
    writer.AddText("version", getKalvoLibraryInfo());
    writer.Finish();
  } catch (...) {
    std::fclose(file);
    throw;
  }
  // Closing flushes what is still buffered, so a full disk may show up only here. It stands
  // outside the try block, so that a failure does not close the file twice.
  if (std::fclose(file) != 0)
    throw Failure(Format("cannot write %s: %s", output.path().c_str(), ErrnoText(errno).c_str()));
}

}  // namespace

void AnalyzeToArchive(const std::string &input, const std::string &path,
                      const AnalysisOptions &analysis, const CodingOptions &coding,
                      const ArchiveOptions &archive) {
  // Comes before anything is read or created, so that a clash between the two paths stops the run
  // first.
  CheckOutputsAgainstInputs({path}, {input});
  const Audio audio = ReadAudio(input);
  CheckAnalysisInput(audio, analysis, input);
  OutputFile output(path);  // before the long work: an unwritable target fails now
  const std::vector<double> f0 = EstimateF0(audio, analysis, nullptr);
  // The envelope and aperiodicity go into the archive a block of frames at
  // a time, coded on the way when asked.
  AnalysisRows rows(audio, f0, analysis);
  const int fs = audio.fs;
  const int fft_size = rows.fft_size();
  const int bins = fft_size / 2 + 1;
  const int dimensions = coding.envelope_dimensions;
  // An FFT size of 1024 has 513 bins and allows up to 512 coefficients.
  if (dimensions > fft_size / 2)
    throw Failure(Format("--coded-envelope %d: at most %d coefficients at this sampling rate",
                         dimensions, fft_size / 2));
  const int bands = coding.code_aperiodicity ? GetNumberOfAperiodicities(fs) : 0;
  if (coding.code_aperiodicity && bands == 0)
    Note(Format("%s: aperiodicity stored in full: at %d Hz there are no 3 kHz bands to code",
                path.c_str(), fs));
  // Full rows for the coders, in pieces as long as this buffer holds.
  Matrix full(dimensions > 0 || bands > 0 ? BlockFrames(bins) : 0, bins);
  // Computes full rows into the buffer and codes them into the caller's rows, which are narrower.
  // The block asked for may be longer than the buffer: 10 frames with a buffer of 4 go as 4, 4 and
  // 2. Call it only when something is coded, because otherwise the buffer has no rows and the loop
  // would not advance.
  const auto coded = [&](int first, int count, double *const *out, bool envelope) {
    for (int done = 0; done < count; done += full.rows()) {
      const int piece = std::min(full.rows(), count - done);
      double **target = const_cast<double **>(out + done);
      if (envelope) {
        rows.Envelope(first + done, piece, full.pointers());
        CodeSpectralEnvelope(full.const_pointers(), piece, fs, fft_size, dimensions, target);
      } else {
        rows.Aperiodicity(first + done, piece, full.pointers());
        CodeAperiodicity(full.const_pointers(), piece, fs, fft_size, target);
      }
    }
  };
  const RowFill envelope = [&](int first, int count, double *const *out) {
    // Without coding the rows are as wide as the caller's block, so they are computed straight
    // into it.
    if (dimensions == 0) return rows.Envelope(first, count, out);
    coded(first, count, out, true);
  };
  const RowFill aperiodicity = [&](int first, int count, double *const *out) {
    if (bands == 0) return rows.Aperiodicity(first, count, out);
    coded(first, count, out, false);
  };
  // The column counts have to match what the callbacks fill in: the coded width when coding, else
  // all bins. When no bands exist, 0 is stored for the aperiodicity and its rows are full.
  WriteArchive(fs, analysis.frame_period, fft_size, f0, dimensions > 0 ? dimensions : bins,
               envelope, dimensions, bands > 0 ? bands : bins, aperiodicity, bands,
               OptionsJson(analysis, coding, archive), archive.single_precision, output);
  // Reached only after the archive is complete and closed; an exception before this leaves the
  // output uncommitted.
  output.Commit();
}

}  // namespace kalvo_cli
