// WAV files: the written bytes, the round trip scaling and clamping, and a
// table of crafted files (valid widths, chunk layouts, every refusal and
// every truncation point of the header).
#include <gtest/gtest.h>
#include <kalvo/audioio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "internal/file_headers.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Both GetAudioLength and wavread are expected to print this; the newline counts, because captured
// output is compared exactly.
const char kBitsMessage[] = "This function supports only 8, 16, 24 or 32 bits per sample\n";

// A file path unique to the running test (tests run in parallel processes).
std::string TempPath(const std::string &suffix) {
  // The suite and test names keep parallel tests apart; the suffix separates files within one
  // test.
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "kalvo_audioio_" + info->test_suite_name() + "_" + info->name() +
         "_" + suffix + ".wav";
}

// Stops at the first NUL, so a zero byte inside a chunk has to be pushed separately.
void Append(Bytes *b, const char *text) {
  for (const char *p = text; *p != '\0'; ++p) b->push_back(static_cast<unsigned char>(*p));
}
// Low byte first, as WAV stores numbers. Negative samples are passed as their 16-bit pattern:
// 0x10000 - 16383 = 49153 = 0xC001 is written as 01 C0 and reads back as -16383.
void AppendU16(Bytes *b, uint32_t v) {
  b->push_back(static_cast<unsigned char>(v));
  b->push_back(static_cast<unsigned char>(v >> 8));
}
void AppendU32(Bytes *b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b->push_back(static_cast<unsigned char>(v >> (8 * k)));
}

// The defaults describe a file the reader accepts: mono, 16-bit integer samples at 16000 Hz. A
// test changes the field it is about, so that the verdict can be traced to that field.
struct Format {
  const char *riff = "RIFF";
  const char *wave = "WAVE";
  const char *fmt = "fmt ";
  uint32_t fmt_size = 16;
  uint32_t format = 1;
  uint32_t channels = 1;
  uint32_t fs = 16000;
  uint32_t bits = 16;  // the whole 16-bit field
};

// Offsets 0 .. 35: everything before the chunk that should be "data".
Bytes Header(const Format &f) {
  Bytes b;
  Append(&b, f.riff);
  AppendU32(&b, 1000);  // RIFF size: not used by the reader
  Append(&b, f.wave);
  Append(&b, f.fmt);
  // Only the declared size changes with fmt_size; the same 16 bytes of fields follow whatever it
  // says.
  AppendU32(&b, f.fmt_size);
  AppendU16(&b, f.format);
  AppendU16(&b, f.channels);
  AppendU32(&b, f.fs);
  // Derived from the low byte of the bits field alone, so 0x0110 counts as 16 bits: at 8000 Hz
  // mono the byte rate is 8000 * 1 * 2 = 16000.
  AppendU32(&b, f.fs * f.channels * ((f.bits & 0xFF) / 8));
  AppendU16(&b, f.channels * ((f.bits & 0xFF) / 8));
  AppendU16(&b, f.bits);
  return b;
}

// The declared size is independent of the payload, which lets a test announce 8 bytes and supply
// 5, or announce a negative size.
Bytes DataChunk(uint32_t declared_size, const Bytes &payload) {
  Bytes b;
  Append(&b, "data");
  AppendU32(&b, declared_size);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes Concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Values are raw bit patterns, not signed numbers: 0x8000 stands for -32768 and 0x7FFF for 32767.
Bytes Samples16(const std::vector<uint32_t> &values) {
  Bytes b;
  for (uint32_t v : values) AppendU16(&b, v);
  return b;
}

// Binary mode matters on platforms that translate line ends: a sample byte of 0x0A would otherwise
// grow into two bytes and shift everything after it.
void WriteFile(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The library reports errors on stdout, so the call is wrapped in a capture and the text is handed
// back beside the length.
int LengthWithMessage(const std::string &path, std::string *message) {
  ::testing::internal::CaptureStdout();
  const int length = GetAudioLength(path.c_str());
  *message = ::testing::internal::GetCapturedStdout();
  return length;
}

// wavread into an array of `room` sentinels; fs and bits start at -7.
struct ReadResult {
  std::string message;
  int fs = -7;
  int bits = -7;
  std::vector<double> x;
};
// Decoded samples lie within -1 .. 1, so an entry still at 99.0 was not written; -7 does the same
// for the rate and bits. wavread is not told the array's size, so room must cover the samples the
// file announces.
ReadResult Read(const std::string &path, int room) {
  ReadResult r;
  r.x.assign(room, 99.0);
  ::testing::internal::CaptureStdout();
  wavread(path.c_str(), &r.fs, &r.bits, r.x.data());
  r.message = ::testing::internal::GetCapturedStdout();
  return r;
}

// One file with the verdict expected from both functions. The messages are separate because they
// can differ: for a missing data chunk GetAudioLength returns -1 silently while wavread prints an
// error.
struct CraftedCase {
  const char *name;
  Bytes bytes;
  int length;                   // GetAudioLength
  std::string length_message;   // printed by GetAudioLength
  std::string read_message;     // printed by wavread
  int fs, bits;                 // after wavread (-7: untouched)
  std::vector<double> samples;  // written by wavread; the rest stays untouched
};

std::vector<CraftedCase> CraftedCases() {
  // Full scale for 16, 24 and 32 bits. Dividing by a power of two is exact for these values in a
  // double, so the tests can compare samples with == and need no tolerance.
  const double k15 = 32768.0, k23 = 8388608.0, k31 = 2147483648.0;
  const Bytes s16 = Samples16({0x8000, 0x7FFF, 0x0000, 0x0001});
  const std::vector<double> v16 = {-1.0, 32767 / k15, 0.0, 1 / k15};
  std::vector<CraftedCase> c;
  Format f;
  c.push_back({"16-bit", Concat(Header(f), DataChunk(8, s16)), 4, "", "", 16000, 16, v16});
  {
    Format g;
    g.bits = 8;
    g.fs = 8000;
    // 8-bit samples are unsigned with silence at 128: 0 gives (0 - 128) / 128 = -1.0 and 255 gives
    // 127 / 128.
    c.push_back({"8-bit",
                 Concat(Header(g), DataChunk(3, {0, 128, 255})),
                 3,
                 "",
                 "",
                 8000,
                 8,
                 {-1.0, 0.0, 127 / 128.0}});
    g.bits = 24;
    // Four little-endian triples. The third, FF FF FF, must be sign-extended from bit 23 to give
    // -1; without that it would read as 16777215.
    c.push_back({"24-bit",
                 Concat(Header(g), DataChunk(12, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF,
                                                  0xFF, 0x01, 0x00, 0x00})),
                 4,
                 "",
                 "",
                 8000,
                 24,
                 {-1.0, (k23 - 1) / k23, -1 / k23, 1 / k23}});
    g.bits = 32;
    c.push_back({"32-bit",
                 Concat(Header(g), DataChunk(12, {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F,
                                                  0xFE, 0xFF, 0xFF, 0xFF})),
                 3,
                 "",
                 "",
                 8000,
                 32,
                 {-1.0, (k31 - 1) / k31, -2 / k31}});
    g.bits = 0x0110;  // only the low byte counts: 16
    c.push_back({"bits field with a high byte", Concat(Header(g), DataChunk(8, s16)), 4, "", "",
                 8000, 16, v16});
  }
  {
    Bytes list;
    Append(&list, "LIST");
    AppendU32(&list, 10);
    Append(&list, "INFOIsft\x02");
    // Completes the 10 declared bytes: the text supplies 9, and Append cannot add a NUL.
    list.push_back(0);
    c.push_back({"list chunk before data", Concat(Concat(Header(f), list), DataChunk(8, s16)), 4,
                 "", "", 16000, 16, v16});
    // The scan does not follow chunk sizes: four bytes "data" inside an
    // earlier chunk are taken as the tag, and what follows as its size.
    Bytes junk;
    Append(&junk, "junk");
    AppendU32(&junk, 10);
    Append(&junk, "data");
    AppendU32(&junk, 2);
    AppendU16(&junk, 0x1234);
    // The inner tag is followed by the size 2, hence one sample, 0x1234. The real data chunk
    // further on is not reached.
    c.push_back({"data bytes inside an earlier chunk",
                 Concat(Concat(Header(f), junk), DataChunk(8, s16)),
                 1,
                 "",
                 "",
                 16000,
                 16,
                 {0x1234 / k15}});
    // Together with the tag the file holds "dddata". A scan that consumed the bytes after a false
    // first d without going back to them would run past the real tag.
    Bytes dd;
    Append(&dd, "dd");
    c.push_back({"a d right before the tag", Concat(Concat(Header(f), dd), DataChunk(8, s16)), 4,
                 "", "", 16000, 16, v16});
    c.push_back({"no data chunk", Concat(Header(f), list), -1, "", "data error.\n", 16000, 16, {}});
    // The file ends in the middle of a possible tag, so the search has to stop at the end of the
    // file and not report a match on "dat".
    Bytes tail;
    Append(&tail, "xxdat");
    c.push_back({"d with fewer than three bytes after it",
                 Concat(Header(f), tail),
                 -1,
                 "",
                 "data error.\n",
                 16000,
                 16,
                 {}});
  }
  {
    // The tag is complete but only two of the four size bytes follow, so there is no usable count.
    Bytes cut = Header(f);
    Append(&cut, "data");
    cut.push_back(8);
    cut.push_back(0);
    c.push_back({"data size cut short", cut, -1, "", "data error.\n", 16000, 16, {}});
    // As a signed 32-bit number 0xFFFFFFFE is -2. It must be refused even though real samples
    // follow.
    c.push_back({"negative data size",
                 Concat(Header(f), DataChunk(0xFFFFFFFEu, s16)),
                 -1,
                 "",
                 "data error.\n",
                 16000,
                 16,
                 {}});
    c.push_back(
        {"empty data chunk", Concat(Header(f), DataChunk(0, {})), 0, "", "", 16000, 16, {}});
    // 4 samples declared, 2.5 present: the partial and the missing ones are 0.
    c.push_back({"data chunk shorter than declared",
                 Concat(Header(f), DataChunk(8, {0x00, 0x80, 0xFF, 0x7F, 0x34})),
                 4,
                 "",
                 "",
                 16000,
                 16,
                 {-1.0, 32767 / k15, 0.0, 0.0}});
    // A size not a multiple of the width: the last partial sample is dropped.
    c.push_back({"odd data size",
                 Concat(Header(f), DataChunk(7, s16)),
                 3,
                 "",
                 "",
                 16000,
                 16,
                 {-1.0, 32767 / k15, 0.0}});
  }
  struct Refusal {
    const char *name;
    Format format;
    std::string message;
  };
  std::vector<Refusal> refusals;
  {
    Format g;
    g.riff = "RIFX";
    refusals.push_back({"wrong RIFF tag", g, "RIFF error.\n"});
    g = Format();
    g.wave = "WAVX";
    refusals.push_back({"wrong WAVE tag", g, "WAVE error.\n"});
    g = Format();
    g.fmt = "FMT ";
    refusals.push_back({"wrong fmt tag", g, "fmt error.\n"});
    g = Format();
    g.fmt_size = 18;
    refusals.push_back({"fmt size 18", g, "fmt (2) error.\n"});
    // 272 is stored as 10 01 00 00. Its first byte alone equals 16, so this case catches a reader
    // that compares only the low byte.
    g.fmt_size = 16 + 0x100;
    refusals.push_back({"fmt size 272", g, "fmt (2) error.\n"});
    g = Format();
    g.format = 3;
    refusals.push_back({"floating-point format", g, "Format ID error.\n"});
    g.format = 0xFFFE;
    refusals.push_back({"extensible format", g, "Format ID error.\n"});
    g = Format();
    g.channels = 2;
    refusals.push_back({"stereo", g, "This function cannot support stereo file\n"});
    g.channels = 0;
    refusals.push_back({"no channel", g, "This function cannot support stereo file\n"});
  }
  // These checks fail before the rate and bits are stored, so both stay at -7. The width refusals
  // below come later in the header and do report them.
  for (const Refusal &r : refusals)
    c.push_back({r.name,
                 Concat(Header(r.format), DataChunk(8, s16)),
                 -1,
                 r.message,
                 r.message,
                 -7,
                 -7,
                 {}});
  // 40 and 64 are whole numbers of bytes, so testing for a multiple of 8 would not be enough to
  // refuse them. All six values fit the low byte and come back unchanged in bits.
  for (uint32_t bits : {0u, 7u, 12u, 40u, 64u, 255u}) {
    Format g;
    g.bits = bits;
    c.push_back({"unsupported bits per sample",
                 Concat(Header(g), DataChunk(8, s16)),
                 -1,
                 kBitsMessage,
                 kBitsMessage,
                 16000,
                 static_cast<int>(bits),
                 {}});
  }
  return c;
}

// The header parser that the tool and the Python bindings read WAV files
// with reaches the verdict of wavread: the same message, sampling rate, bits
// and samples.
void ExpectParserAgrees(const std::string &path, const CraftedCase &c) {
  int error_number;
  kalvo_internal::UniqueFile file = kalvo_internal::OpenForReading(path.c_str(), &error_number);
  ASSERT_TRUE(file);
  EXPECT_EQ(error_number, 0);
  kalvo_internal::WavHeader header;
  const kalvo_internal::WavStatus status = kalvo_internal::ParseWavHeader(file.get(), &header);
  const std::string text = kalvo_internal::WavStatusText(status);
  // The status text has no newline while wavread prints one, so it is added here, except for
  // success, where nothing is printed.
  EXPECT_EQ(text.empty() ? text : text + "\n", c.read_message);
  // has_fields tells whether parsing got as far as the rate and bits; without it the expected
  // value is the -7 of an untouched output.
  EXPECT_EQ(header.has_fields ? header.fs : -7, c.fs);
  EXPECT_EQ(header.has_fields ? header.bits_per_sample : -7, c.bits);
  if (status != kalvo_internal::WavStatus::kOk) return;
  EXPECT_EQ(header.sample_count, c.length);
  std::vector<double> x(static_cast<size_t>(header.sample_count));
  kalvo_internal::ReadWavSamples(file.get(), header, x.data());
  EXPECT_EQ(x, c.samples);
}

TEST(AudioIo, CraftedFiles) {
  for (const CraftedCase &c : CraftedCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = TempPath("crafted");
    WriteFile(path, c.bytes);
    std::string message;
    EXPECT_EQ(LengthWithMessage(path, &message), c.length);
    EXPECT_EQ(message, c.length_message);
    // Three spare entries after the announced samples reveal a write past the end. Refused files
    // get them too, which shows that nothing was written at all.
    const int room = (c.length > 0 ? c.length : 0) + 3;
    const ReadResult r = Read(path, room);
    EXPECT_EQ(r.message, c.read_message);
    EXPECT_EQ(r.fs, c.fs);
    EXPECT_EQ(r.bits, c.bits);
    for (int i = 0; i < room; ++i) {
      const double expected = i < static_cast<int>(c.samples.size()) ? c.samples[i] : 99.0;
      EXPECT_EQ(r.x[i], expected) << "sample " << i;
    }
    // Never more samples than GetAudioLength announced.
    EXPECT_LE(static_cast<int>(c.samples.size()), c.length > 0 ? c.length : 0);
    ExpectParserAgrees(path, c);
    std::remove(path.c_str());
  }
}

TEST(AudioIo, EveryTruncationOfTheHeaderFailsItsOwnCheck) {
  // A valid 16-bit file cut after `size` bytes: the field the cut falls in
  // decides the message. A cut within the unchecked RIFF size shows up as a
  // missing WAVE tag.
  const Bytes full = Concat(Header(Format()), DataChunk(8, Samples16({1, 2, 3, 4})));
  // 44 bytes are the 36 of Header plus the data tag and its size, so the longest cut, 43, still
  // lacks the last size byte.
  for (size_t size = 0; size < 44; ++size) {
    SCOPED_TRACE("cut after " + std::to_string(size) + " bytes");
    // Stays empty for cuts of 24 bytes or more. There GetAudioLength returns -1 without a message
    // and wavread reports a data error.
    std::string check;
    if (size < 4)
      check = "RIFF error.\n";
    else if (size < 12)
      check = "WAVE error.\n";
    else if (size < 16)
      check = "fmt error.\n";
    else if (size < 20)
      check = "fmt (2) error.\n";
    else if (size < 22)
      check = "Format ID error.\n";
    else if (size < 24)
      check = "This function cannot support stereo file\n";
    const std::string path = TempPath("cut");
    WriteFile(path, Bytes(full.begin(), full.begin() + size));
    std::string message;
    EXPECT_EQ(LengthWithMessage(path, &message), -1);
    EXPECT_EQ(message, check);
    const ReadResult r = Read(path, 4);
    EXPECT_EQ(r.message, check.empty() ? "data error.\n" : check);
    // The sampling rate and the bits are stored once both are read (offset 36).
    EXPECT_EQ(r.fs, size >= 36 ? 16000 : -7);
    EXPECT_EQ(r.bits, size >= 36 ? 16 : -7);
    for (double v : r.x) EXPECT_EQ(v, 99.0);
    std::remove(path.c_str());
  }
}

TEST(AudioIo, HugeDeclaredSizeIsCountedWithoutOverflow) {
  // Only the count is checked: reading would need the caller to allocate it.
  struct Row {
    uint32_t bits;
    int length;
  };
  // The largest signed 32-bit size divided by 1, 2 and 4 bytes, remainder dropped: 2147483647,
  // 1073741823 and 536870911. Only four payload bytes exist, so the count has to come from the
  // declared size.
  for (const Row row : {Row{8, 2147483647}, Row{16, 1073741823}, Row{32, 536870911}}) {
    Format g;
    g.bits = row.bits;
    const std::string path = TempPath("huge");
    WriteFile(path, Concat(Header(g), DataChunk(0x7FFFFFFF, {1, 2, 3, 4})));
    EXPECT_EQ(GetAudioLength(path.c_str()), row.length) << row.bits;
    std::remove(path.c_str());
  }
}

TEST(AudioIo, MissingFile) {
  const std::string path = TempPath("missing");
  std::remove(path.c_str());
  std::string message;
  // A missing file gives 0, not the -1 of a malformed one, and prints nothing. By length alone it
  // looks like an empty recording; only wavread reports it.
  EXPECT_EQ(LengthWithMessage(path, &message), 0);
  EXPECT_EQ(message, "");
  const ReadResult r = Read(path, 2);
  EXPECT_EQ(r.message, "File not found.\n");
  EXPECT_EQ(r.fs, -7);
  EXPECT_EQ(r.bits, -7);
  EXPECT_EQ(r.x, std::vector<double>(2, 99.0));
}

TEST(AudioIo, WritesTheExactHeaderAndSamples) {
  const std::string path = TempPath("header");
  const double x[3] = {0.5, -0.5, 1.0 / 32767};
  wavwrite(x, 3, 22050, 24, path.c_str());  // `reserved` 24 still writes 16 bits
  Bytes expected;
  Append(&expected, "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 50 bytes in all, 42 stored.
  AppendU32(&expected, 2 * 3 + 36);
  Append(&expected, "WAVEfmt ");
  AppendU32(&expected, 16);
  AppendU16(&expected, 1);
  AppendU16(&expected, 1);
  AppendU32(&expected, 22050);
  // Byte rate, 22050 frames of 2 bytes each; the next field is the 2 bytes per frame.
  AppendU32(&expected, 44100);
  AppendU16(&expected, 2);
  AppendU16(&expected, 16);
  Append(&expected, "data");
  AppendU32(&expected, 6);
  AppendU16(&expected, 16383);            // trunc(16383.5)
  AppendU16(&expected, 0x10000 - 16383);  // trunc(-16383.5) toward zero
  AppendU16(&expected, 1);
  EXPECT_EQ(ReadFile(path), expected);
  std::remove(path.c_str());
}

TEST(AudioIo, RoundTripScalesBy32767Over32768AndTruncates) {
  const uint32_t seed = kalvo_test::TestSeed(6151);
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  // Chosen around the truncation steps: 1e-5 * 32767 is about 0.33 and becomes 0, while 2.0 /
  // 32767 - 1e-12 falls just short of 2 and becomes 1.
  std::vector<double> x = {0.0,     0.5,      -0.5,        1e-5,         -1e-5,
                           0.99999, -0.99999, 1.0 / 32767, -1.0 / 32767, 2.0 / 32767 - 1e-12};
  for (int i = 0; i < 200; ++i) x.push_back(uniform(engine));
  const std::string path = TempPath("roundtrip");
  wavwrite(x.data(), static_cast<int>(x.size()), 44100, 16, path.c_str());
  ASSERT_EQ(GetAudioLength(path.c_str()), static_cast<int>(x.size()));
  const ReadResult r = Read(path, static_cast<int>(x.size()));
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.fs, 44100);
  EXPECT_EQ(r.bits, 16);
  // Writing multiplies by 32767 and reading divides by 32768, so a round trip shrinks the signal
  // slightly: 0.5 becomes 16383 / 32768, about 0.49997. The seed is printed so that a failing
  // random sample can be reproduced.
  for (size_t i = 0; i < x.size(); ++i)
    EXPECT_EQ(r.x[i], std::trunc(x[i] * 32767) / 32768) << "seed " << seed << " sample " << i;
  std::remove(path.c_str());
}

TEST(AudioIo, ClampsOutOfRangeSamples) {
  struct Row {
    double x;
    int stored;
  };
  // -1.0 maps to -32767, so -32768 appears only for input below -1.0. The last two rows scale to
  // -32768.5 and 32767.9, just outside the integer limits, and land on the limits themselves. NaN
  // is stored as silence.
  const Row rows[] = {
      {1.0, 32767},
      {-1.0, -32767},
      {-2.0, -32768},
      {2.0, 32767},
      {1e300, 32767},
      {-INFINITY, -32768},
      {INFINITY, 32767},
      {NAN, 0},
      {-32768.5 / 32767, -32768},
      {32767.9 / 32767, 32767},
  };
  std::vector<double> x;
  for (const Row &row : rows) x.push_back(row.x);
  const std::string path = TempPath("clamp");
  wavwrite(x.data(), static_cast<int>(x.size()), 8000, 16, path.c_str());
  const Bytes bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 44 + 2 * x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // Sample i starts at byte 44 + 2 * i, low byte first. The cast restores the sign: 01 80 gives
    // 0x8001 = 32769, which becomes -32767.
    const int16_t stored = static_cast<int16_t>(bytes[44 + 2 * i] | (bytes[45 + 2 * i] << 8));
    EXPECT_EQ(stored, rows[i].stored) << rows[i].x;
  }
  std::remove(path.c_str());
}

TEST(AudioIo, EmptyWaveformWritesA44ByteFile) {
  const std::string path = TempPath("empty");
  // With length 0 no sample may be read, so a null pointer has to be acceptable.
  wavwrite(nullptr, 0, 16000, 16, path.c_str());
  const Bytes bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 44u);
  // The RIFF size is 36 + 0 and the data size at offset 40 is 0. The length below is therefore a
  // true 0, with the rate still readable.
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 8), Bytes({36, 0, 0, 0}));
  EXPECT_EQ(Bytes(bytes.begin() + 40, bytes.end()), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(GetAudioLength(path.c_str()), 0);
  const ReadResult r = Read(path, 1);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.fs, 16000);
  EXPECT_EQ(r.x[0], 99.0);
  std::remove(path.c_str());
}

TEST(AudioIo, WriteRefusals) {
  const double x[2] = {0.1, 0.2};
  struct Row {
    const char *name;
    int length;
    std::string path;
    std::string message;
  };
  const std::string good = TempPath("refused");
  // 2 * 1073741806 + 36 = 2147483648, one more than a signed 32-bit size can hold. The array x has
  // only two entries, so the refusal must come before any sample is read.
  const Row rows[] = {
      {"negative length", -1, good, "Data length error.\n"},
      {"length whose sizes overflow the header", 1073741806, good, "Data length error.\n"},
      {"directory that does not exist", 2, ::testing::TempDir() + "kalvo_no_such_dir/x.wav",
       "File cannot be opened.\n"},
  };
  for (const Row &row : rows) {
    // Clears any leftover, so that the last check shows the refused call created no file.
    std::remove(good.c_str());
    ::testing::internal::CaptureStdout();
    wavwrite(x, row.length, 16000, 16, row.path.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.message) << row.name;
    EXPECT_FALSE(std::ifstream(row.path).good()) << row.name;
  }
}

TEST(AudioIo, WritingReplacesAnExistingFile) {
  const std::string path = TempPath("replace");
  // The second waveform is shorter on purpose: if the old file were overwritten in place without
  // truncation, it would keep its 244 bytes instead of 50.
  const std::vector<double> long_x(100, 0.25), short_x(3, -0.25);
  wavwrite(long_x.data(), 100, 16000, 16, path.c_str());
  wavwrite(short_x.data(), 3, 16000, 16, path.c_str());
  EXPECT_EQ(ReadFile(path).size(), 44u + 6u);
  EXPECT_EQ(GetAudioLength(path.c_str()), 3);
  std::remove(path.c_str());
}

}  // namespace
