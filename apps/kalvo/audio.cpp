/*
 * Reads audio files into mono samples and writes mono output, either through libsndfile or, in
 * builds without it, with the library's own WAV functions. For input, a walk over the WAV chunks
 * fills a description whose problem text holds the first reason the built-in reader would refuse
 * the file; the build without libsndfile consults it before reading any samples. For output, the
 * format is chosen from the file name and --bits, checked against the sampling rate once that is
 * known, and then used to write the temporary file. A sndfile_format of 0 selects the library's
 * 16-bit WAV writer in both builds.
 */
#include "audio.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "internal/file_headers.h"
#include "library.h"
#include "outputs.h"

#if KALVO_CLI_WITH_SNDFILE
#include <sndfile.h>
#endif

namespace kalvo_cli {

namespace {

#if KALVO_CLI_WITH_SNDFILE
const char kFix[] = "convert it to a format libsndfile reads (WAV, FLAC, AIFF, Ogg)";
#else
const char kFix[] =
    "convert it to mono integer-PCM WAV (e.g. 16-bit), or use a kalvo built with libsndfile";
#endif

// Closes the file on every way out, including a thrown Failure. Opening can fail, so callers test
// get() for null before use. Copying is deleted because two owners would close the same handle
// twice.
class File {
 public:
  explicit File(const std::string &path) : file_(std::fopen(path.c_str(), "rb")) {}
  ~File() {
    if (file_ != nullptr) std::fclose(file_);
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  FILE *get() const { return file_; }

 private:
  FILE *file_;
};

// got is the number of bytes really read, so a very short file is never compared beyond its end.
// DescribeWav searches the result for the words "parameter file", so that wording must change in
// both places together.
std::string KindOfNonWav(const unsigned char *magic, size_t got) {
  if (got >= 4 && std::memcmp(magic, "fLaC", 4) == 0) return "a FLAC file";
  if (got >= 4 && std::memcmp(magic, "OggS", 4) == 0) return "an Ogg file";
  if (got >= 4 && std::memcmp(magic, "FORM", 4) == 0) return "an AIFF file";
  if (got >= 4 && std::memcmp(magic, "RF64", 4) == 0) return "an RF64 file";
  if (got >= 3 && std::memcmp(magic, "ID3", 3) == 0) return "an MP3 file";
  if (got >= 4 && (std::memcmp(magic, "F0  ", 4) == 0 || std::memcmp(magic, "SPEC", 4) == 0 ||
                   std::memcmp(magic, "AP  ", 4) == 0))
    return "a kalvo parameter file, not audio";
  return "not a WAV file (no RIFF/WAVE header)";
}

// Only tag 1 without the float flag is called PCM; another tag is shown in hexadecimal, so tag 2
// reads "format tag 0x0002".
std::string FormatName(const WavDescription &d) {
  if (d.is_float) return Format("%d-bit float", d.bits_per_sample);
  if (d.format_tag == 1) return Format("%d-bit PCM", d.bits_per_sample);
  return Format("format tag 0x%04x", static_cast<unsigned>(d.format_tag));
}

}  // namespace

// A file that cannot be opened gives false rather than a Failure, unlike DescribeWav.
bool LooksLikeWav(const std::string &path) {
  File file(path);
  return file.get() != nullptr && kalvo_internal::WalkWavChunks(file.get()).riff_wave;
}

WavDescription DescribeWav(const std::string &path) {
  File file(path);
  if (file.get() == nullptr) {
    // Saved at once, because the calls that build the message may change errno.
    const int error = errno;
    throw Failure(Format("cannot open %s: %s", path.c_str(), ErrnoText(error).c_str()));
  }
  const kalvo_internal::WavChunks chunks = kalvo_internal::WalkWavChunks(file.get());
  WavDescription d;
  if (!chunks.riff_wave) {
    d.problem = KindOfNonWav(chunks.magic, static_cast<size_t>(chunks.bytes_at_start));
    // The else branch of the build without libsndfile belongs to this test. An empty file
    // therefore gets no advice about conversion, and neither does a parameter file, which holds no
    // audio to convert.
    if (chunks.bytes_at_start == 0) d.problem = "empty file";
#if !KALVO_CLI_WITH_SNDFILE
    else if (d.problem.find("parameter file") == std::string::npos)
      d.problem += Format("; this kalvo reads WAV only: %s", kFix);
#endif
    return d;
  }
  d.is_riff_wave = true;
  const long long file_size = std::max<long long>(chunks.file_size, 0);
  const long long fmt_size = chunks.format_size;
  const long long data_offset = chunks.data_offset;
  d.format_tag = chunks.format_tag;
  d.extensible = chunks.extensible;
  d.is_float = d.format_tag == 3;
  d.channels = chunks.channels;
  d.fs = static_cast<int>(std::min<long long>(chunks.fs, INT_MAX));
  d.bits_per_sample = chunks.bits_per_sample;
  d.data_bytes = data_offset >= 0 ? chunks.data_size : -1;
  // Bits are rounded up to whole bytes: 24-bit stereo takes 2 * 3 = 6 bytes a frame, and 12-bit
  // mono takes 2. It is 0 when the header gives no channels or no bits, and the test below then
  // avoids dividing by it.
  const int bytes_per_frame = d.channels * ((d.bits_per_sample + 7) / 8);
  // Counts only frames that are present in the file. A mono 16-bit chunk that announces 1000 bytes
  // with 600 left in the file gives 300 frames, not 500.
  if (d.data_bytes >= 0 && bytes_per_frame > 0)
    d.sample_frames =
        std::min(d.data_bytes, std::max(0LL, file_size - data_offset)) / bytes_per_frame;
  // Where the library's reader, which scans for the letters "data" without
  // following the chunk sizes, finds the samples.
  kalvo_internal::WavHeader header;
  // The chunk walk has already moved through the file, and the second parse has to start at its
  // first byte.
  std::rewind(file.get());
  const kalvo_internal::WavStatus status = kalvo_internal::ParseWavHeader(file.get(), &header);
  // True when the two ways of locating the samples disagree: the scan stops at another offset, or
  // finds nothing although the chunk size fits in 32 bits. It may also be true when there is no
  // data chunk at all, which is why that case is tested earlier in the chain below.
  const bool scan_misses_data =
      status == kalvo_internal::WavStatus::kOk
          ? header.data_offset != data_offset
          : status == kalvo_internal::WavStatus::kNoData && d.data_bytes <= INT32_MAX;

  // What the library's reader accepts, in the order of importance to a user.
  const std::string name = FormatName(d);
  // The first matching branch wins, so a stereo float file is reported as float and its channels
  // are not mentioned. Later branches rely on earlier ones having ruled out their cases; moving
  // one changes which message a user sees.
  if (fmt_size < 0) {
    d.problem = "malformed WAV: no format chunk";
  } else if (d.is_float) {
    d.problem = Format("%s samples; the built-in WAV reader takes integer PCM only: %s",
                       name.c_str(), kFix);
  } else if (d.format_tag != 1) {
    d.problem = Format("compressed WAV (%s); the built-in WAV reader takes integer PCM only: %s",
                       name.c_str(), kFix);
  } else if (d.channels != 1) {
    d.problem = Format(
        "%d channels; the built-in WAV reader takes mono only: mix it down to "
        "mono, or use a kalvo built with libsndfile (it mixes down itself)",
        d.channels);
  } else if (d.fs <= 0) {
    d.problem = "malformed WAV: the sampling rate is 0";
  } else if (std::memcmp(chunks.first_chunk, "fmt ", 4) != 0) {
    d.problem = Format(
        "a '%.4s' chunk comes before the format chunk, which the built-in WAV "
        "reader does not allow: %s",
        reinterpret_cast<const char *>(chunks.first_chunk), kFix);
  } else if (d.extensible || fmt_size != 16) {
    // An extensible header can wrap plain PCM. Its tag has been resolved by then, so such a file
    // passes the compression test above and is caught here by its header layout instead.
    d.problem = Format(
        "%s header (format chunk of %lld bytes); the built-in WAV reader takes "
        "the plain 16-byte PCM header: %s",
        d.extensible ? "extensible WAV" : "non-standard WAV", fmt_size, kFix);
  } else if (d.bits_per_sample != 8 && d.bits_per_sample != 16 && d.bits_per_sample != 24 &&
             d.bits_per_sample != 32) {
    d.problem = Format("%d-bit samples; the built-in WAV reader takes 8, 16, 24 or 32 bits: %s",
                       d.bits_per_sample, kFix);
  } else if (data_offset < 0) {
    d.problem = "malformed WAV: no data chunk";
  } else if (scan_misses_data) {
    d.problem = Format(
        "a chunk before the audio contains the bytes 'data', which the built-in "
        "WAV reader would misread: %s",
        kFix);
  } else if (data_offset + d.data_bytes > file_size) {
    // For example, samples starting at byte 44 of a 644-byte file leave 600 bytes, so a chunk
    // announcing 1000 is reported as truncated.
    d.problem = Format("truncated WAV: the data chunk announces %lld bytes but only %lld follow",
                       d.data_bytes, file_size - data_offset);
  } else if (d.sample_frames == 0) {
    d.problem = "holds no samples";
  } else if (d.sample_frames > INT_MAX) {
    // The library's reader returns the length as an int, so a larger count could not be
    // represented.
    d.problem = "too long: more than 2^31 samples";
  }
  return d;
}

std::string AudioReaderName() {
#if KALVO_CLI_WITH_SNDFILE
  return sf_version_string();
#else
  return "built-in WAV reader";
#endif
}

#if KALVO_CLI_WITH_SNDFILE

// The path is examined with stat first, so that a missing file or a directory gets a plain message
// instead of libsndfile's. The SNDFILE handle has no owner object here, so each check that throws
// after opening must close it first.
Audio ReadAudio(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int error = errno;
    throw Failure(Format("cannot open %s: %s", path.c_str(), ErrnoText(error).c_str()));
  }
  if (S_ISDIR(st.st_mode)) throw Failure(Format("%s: is a directory", path.c_str()));
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    // The first four bytes help to word the failure: a file that begins with RIFF is called a
    // malformed WAV, while anything else is called unreadable and gets the conversion advice.
    unsigned char magic[4] = {0, 0, 0, 0};
    size_t got = 0;
    {
      File raw(path);
      if (raw.get() != nullptr) got = std::fread(magic, 1, 4, raw.get());
    }
    const std::string kind = KindOfNonWav(magic, got);
    const std::string reason = sf_strerror(nullptr);
    if (got >= 4 && std::memcmp(magic, "RIFF", 4) == 0)
      throw Failure(Format("%s: malformed WAV (%s)", path.c_str(), reason.c_str()));
    throw Failure(Format("%s: not an audio file libsndfile can read (%s): %s", path.c_str(),
                         reason.c_str(), kFix));
  }
  // Has to precede the arithmetic below, which sizes buffers by the channel count and divides by
  // it.
  if (info.channels < 1 || info.samplerate <= 0 || info.frames < 0) {
    sf_close(file);
    throw Failure(Format("%s: malformed audio header", path.c_str()));
  }
  if (info.frames == 0) {
    sf_close(file);
    throw Failure(Format("%s: holds no samples", path.c_str()));
  }
  // The frame count must fit an int, as the analysis takes its length as one, and frames times
  // channels may not exceed 2^33 values. With 2^30 frames, 8 channels just pass and 9 are refused.
  // Testing the frames first also keeps the product within 64 bits.
  if (info.frames > INT_MAX || info.frames * info.channels > (1LL << 33)) {
    sf_close(file);
    throw Failure(
        Format("%s: too long (%lld samples)", path.c_str(), static_cast<long long>(info.frames)));
  }
  // Read and mixed down a block at a time, so that the interleaved samples
  // never exist whole beside the mono ones.
  Audio audio;
  audio.fs = info.samplerate;
  audio.samples.resize(static_cast<size_t>(info.frames));
  // A block is 65536 frames, so the buffer holds at most 131072 doubles for stereo, and less when
  // the whole file is shorter than a block.
  const sf_count_t kBlock = 1 << 16;
  std::vector<double> interleaved(static_cast<size_t>(std::min<sf_count_t>(kBlock, info.frames)) *
                                  info.channels);
  sf_count_t read = 0;
  while (read < info.frames) {
    const sf_count_t got =
        sf_readf_double(file, interleaved.data(), std::min<sf_count_t>(kBlock, info.frames - read));
    // Also ends the loop when the file holds fewer frames than its header says. Whether that is an
    // error or just an early end is decided after the loop.
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) {
      // The channels are averaged, not added, so the result stays within the range of the inputs:
      // 1.0 and 0.5 give 0.75. A mono file passes through unchanged.
      double sum = 0.0;
      for (int c = 0; c < info.channels; ++c) sum += interleaved[i * info.channels + c];
      audio.samples[read + i] = sum / info.channels;
    }
    read += got;
  }
  // Error state and text are fetched before closing, since the handle is no longer valid
  // afterwards.
  const int error = sf_error(file);
  const std::string reason = sf_strerror(file);
  sf_close(file);
  if (read <= 0 || error != SF_ERR_NO_ERROR)
    throw Failure(Format("%s: cannot read the samples (%s)", path.c_str(), reason.c_str()));
  // Drops the part that was never filled; otherwise a file that ends early would be followed by
  // silence up to its announced length.
  audio.samples.resize(static_cast<size_t>(read));
  // Float formats can store NaN and infinity. Checking after the mixdown covers all channels at
  // once, as a value that is not finite makes the average not finite too. The reported index
  // counts mono samples from 0.
  for (size_t i = 0; i < audio.samples.size(); ++i)
    if (!std::isfinite(audio.samples[i]))
      throw Failure(
          Format("%s: sample %zu is not a finite number (NaN or infinity)", path.c_str(), i));
  // The notes come after all checks, so a file that is refused produces only its error.
  if (info.channels > 1)
    Note(Format("%s: %d channels mixed down to mono", path.c_str(), info.channels));
  if (read < info.frames)
    Note(Format("%s: the file ends early; read %lld of %lld samples", path.c_str(),
                static_cast<long long>(read), static_cast<long long>(info.frames)));
  return audio;
}

#else

// The library's reader reports trouble by printing instead of through a status, so files it would
// refuse are filtered out by DescribeWav first and whatever it still prints is captured and
// treated as a failure.
Audio ReadAudio(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int error = errno;
    throw Failure(Format("cannot open %s: %s", path.c_str(), ErrnoText(error).c_str()));
  }
  if (S_ISDIR(st.st_mode)) throw Failure(Format("%s: is a directory", path.c_str()));
  const WavDescription d = DescribeWav(path);
  if (!d.problem.empty()) throw Failure(path + ": " + d.problem);
  if (d.sample_frames == 0) throw Failure(Format("%s: holds no samples", path.c_str()));
  // Must be active before the first library call, so that its messages do not land on standard
  // output, which may be carrying the program's own results.
  StdoutCapture capture;
  const int length = GetAudioLength(path.c_str());
  // Two independent readings of the header have to agree. This matters because wavread is not told
  // the size of the buffer, which is allocated from this length.
  if (length != d.sample_frames) {
    const std::string printed = capture.Finish();
    throw Failure(Format("%s: cannot read the WAV header%s%s", path.c_str(),
                         printed.empty() ? "" : ": ", printed.c_str()));
  }
  Audio audio;
  audio.samples.assign(static_cast<size_t>(length), 0.0);
  int fs = 0;
  int bits = 0;
  wavread(path.c_str(), &fs, &bits, audio.samples.data());
  const std::string printed = capture.Finish();
  // Any captured text counts as failure even when a plausible rate came back, and the rate must
  // match the one from the chunk walk.
  if (!printed.empty() || fs != d.fs)
    throw Failure(Format("%s: cannot read the samples%s%s", path.c_str(),
                         printed.empty() ? "" : ": ", printed.c_str()));
  audio.fs = fs;
  return audio;
}

#endif

// An empty result means that the file was not recognised as audio; the caller has to handle that,
// as no Failure is thrown for it.
std::vector<std::string> DescribeAudioFile(const std::string &path) {
  std::vector<std::string> lines;
  // WAV files are described from the walked chunks, so their layout is listed even when no reader
  // accepts them.
  if (LooksLikeWav(path)) {
    const WavDescription d = DescribeWav(path);
    const std::string layout = d.channels == 1   ? "mono"
                               : d.channels == 2 ? "stereo"
                                                 : Format("%d channels", d.channels);
    lines.push_back(Format("type: audio, WAV, %s, %s", FormatName(d).c_str(), layout.c_str()));
    lines.push_back(Format("sampling rate: %d Hz", d.fs));
    lines.push_back(Format("channels: %d", d.channels));
    lines.push_back(Format("bits per sample: %d", d.bits_per_sample));
    lines.push_back(Format("samples: %lld", d.sample_frames));
    // A rate of 0 gives no duration line instead of a division by zero. For example, 48000 samples
    // at 16000 Hz print as 3.000 s.
    if (d.fs > 0)
      lines.push_back(Format("duration: %.3f s", static_cast<double>(d.sample_frames) / d.fs));
#if KALVO_CLI_WITH_SNDFILE
    // Here readability is found by really opening the file, because d.problem speaks only for the
    // built-in reader and would reject the stereo and float files that libsndfile takes.
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file != nullptr) {
      sf_close(file);
      lines.push_back(info.channels > 1 ? "readable: yes (mixed down to mono)" : "readable: yes");
    } else {
      lines.push_back(Format("readable: no: %s", sf_strerror(nullptr)));
    }
#else
    lines.push_back(d.problem.empty() ? std::string("readable: yes")
                                      : Format("readable: no: %s", d.problem.c_str()));
#endif
    return lines;
  }
#if KALVO_CLI_WITH_SNDFILE
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  if (file != nullptr) {
    sf_close(file);
    SF_FORMAT_INFO major;
    std::memset(&major, 0, sizeof major);
    // One integer packs the container and the sample encoding, so each is masked out and looked up
    // on its own. The null handle is allowed because these queries concern the library, not an
    // open file. A name that stays null is shown as "?".
    major.format = info.format & SF_FORMAT_TYPEMASK;
    sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major);
    SF_FORMAT_INFO minor;
    std::memset(&minor, 0, sizeof minor);
    minor.format = info.format & SF_FORMAT_SUBMASK;
    sf_command(nullptr, SFC_GET_FORMAT_INFO, &minor, sizeof minor);
    lines.push_back(Format(
        "type: audio, %s, %s, %s", major.name ? major.name : "?", minor.name ? minor.name : "?",
        info.channels == 1 ? "mono" : Format("%d channels", info.channels).c_str()));
    lines.push_back(Format("sampling rate: %d Hz", info.samplerate));
    lines.push_back(Format("channels: %d", info.channels));
    lines.push_back(Format("samples: %lld", static_cast<long long>(info.frames)));
    if (info.samplerate > 0)
      lines.push_back(
          Format("duration: %.3f s", static_cast<double>(info.frames) / info.samplerate));
    lines.push_back(info.channels > 1 ? "readable: yes (mixed down to mono)" : "readable: yes");
    return lines;
  }
#endif
  return lines;  // not audio this build knows
}

// Adjacent string literals join into one, so the preprocessor can choose the ending of the
// sentence. The lone semicolon after the last branch closes the declaration in both builds.
const char kOutputFormatHelp[] =
    "  --bits 16|24|32|float  sample format of the output (default 16); the\n"
    "                       format follows OUT's extension: .wav (also with no\n"
    "                       extension, and for \"-\", standard output)"
#if KALVO_CLI_WITH_SNDFILE
    ", .flac,\n"
    "                       .ogg, .aiff and, where libsndfile has it, .mp3\n"
#else
    "; other\n"
    "                       formats need a kalvo built with libsndfile\n"
#endif
    ;

void AddOutputFormatOptions(std::vector<OptionDef> *options) {
  options->push_back({"bits", 0, true});
}

namespace {

// bits and subtypes run in parallel: the depth at index i is stored with the subtype at index i. A
// null first depth marks a lossy format, for which lossy_subtype is used; in other rows null just
// pads the list, as for FLAC, which has two depths.
struct KnownFormat {
  const char *extensions[2];
  const char *name;
  int container;        // libsndfile major format
  const char *bits[4];  // the depths it takes; {nullptr}: lossy, none
  int subtypes[4];      // the libsndfile subtype of each
  int lossy_subtype;    // for lossy codecs
};

#if KALVO_CLI_WITH_SNDFILE
// WAV must stay first, since GetOutputFormat takes entry 0 for names without an extension. The
// first extension of each row is the one shown in messages.
const KnownFormat kKnownFormats[] = {
    {{".wav", ".wave"},
     "WAV",
     SF_FORMAT_WAV,
     {"16", "24", "32", "float"},
     {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32, SF_FORMAT_FLOAT},
     0},
    {{".flac", nullptr},
     "FLAC",
     SF_FORMAT_FLAC,
     {"16", "24", nullptr, nullptr},
     {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, 0, 0},
     0},
    {{".aiff", ".aif"},
     "AIFF",
     SF_FORMAT_AIFF,
     {"16", "24", "32", "float"},
     {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32, SF_FORMAT_FLOAT},
     0},
    {{".ogg", ".oga"}, "Ogg Vorbis", SF_FORMAT_OGG, {nullptr}, {0}, SF_FORMAT_VORBIS},
    {{".mp3", nullptr}, "MP3", SF_FORMAT_MPEG, {nullptr}, {0}, SF_FORMAT_MPEG_LAYER_III},
};

// Asks the linked libsndfile whether it supports this combination for mono, without creating a
// file. Support for some codecs depends on how that library was built.
bool CanWrite(int format, int fs) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.samplerate = fs;
  info.channels = 1;
  info.format = format;
  return sf_format_check(&info) != 0;
}
#endif

// Returns the extension with its dot, or an empty string when there is none. "a/B.FLAC" gives
// ".flac", "out.d/take" gives nothing because the dot belongs to the directory, and "a/.wav" gives
// nothing because a leading dot marks a hidden file.
std::string LowerExtension(const std::string &path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return std::string();
  std::string extension = path.substr(dot);
  // The cast to unsigned char is required, as tolower is undefined for negative values, which
  // bytes outside ASCII can be where char is signed.
  for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

std::string WritableFormats() {
#if KALVO_CLI_WITH_SNDFILE
  std::string list;
  for (const KnownFormat &known : kKnownFormats) {
    const int subtype = known.bits[0] != nullptr ? known.subtypes[0] : known.lossy_subtype;
    // Leaves out formats this libsndfile lacks, so messages list only what can be written. The
    // rate is just a probe, as no output rate is available here.
    if (!CanWrite(known.container | subtype, 16000)) continue;
    list += (list.empty() ? "" : ", ") + std::string(known.name) + " (" + known.extensions[0] + ")";
  }
  return list;
#else
  return "WAV (.wav) only, 16-bit; FLAC, Ogg, AIFF and 24-bit or float output need a kalvo "
         "built with libsndfile";
#endif
}

}  // namespace

// Works from the name and the options alone, before any rate is involved, so a bad request can
// fail early. CheckOutputFormat repeats the support test with the real rate.
AudioFormat GetOutputFormat(const ParsedArgs &args, const std::string &path) {
  const std::string bits = args.Choice("bits", "16", {"16", "24", "32", "float"});
  const std::string extension = LowerExtension(path);
  AudioFormat format;
  format.bits = bits;
#if KALVO_CLI_WITH_SNDFILE
  const KnownFormat *known = &kKnownFormats[0];  // no extension: WAV
  if (!extension.empty()) {
    known = nullptr;
    for (const KnownFormat &candidate : kKnownFormats)
      for (const char *name : candidate.extensions)
        if (name != nullptr && extension == name) known = &candidate;
  }
  if (known == nullptr)
    throw UsageError(Format("%s: cannot write '%s' files; this kalvo writes %s", path.c_str(),
                            extension.c_str(), WritableFormats().c_str()));
  format.name = known->name;
  if (known->bits[0] == nullptr) {
    // Asks whether the option was given, not what it holds, because bits already contains the
    // default "16". An explicit --bits 16 is therefore refused for lossy formats too.
    if (args.Has("bits"))
      throw UsageError(Format("--bits: %s is a lossy format without a bit depth", known->name));
    format.bits.clear();
    format.sndfile_format = known->container | known->lossy_subtype;
  } else {
    for (int i = 0; i < 4; ++i)
      if (known->bits[i] != nullptr && bits == known->bits[i])
        format.sndfile_format = known->container | known->subtypes[i];
    // The field starts at 0 and is still 0 only if no depth matched, as with --bits 32 for FLAC.
    // The fixed wording fits because FLAC is the only lossless row that lacks some of the accepted
    // depths.
    if (format.sndfile_format == 0)
      throw UsageError(Format("--bits %s: %s takes 16 or 24 bits", bits.c_str(), known->name));
  }
  if (!CanWrite(format.sndfile_format, 16000))
    throw UsageError(Format("%s: this libsndfile cannot write %s; this kalvo writes %s",
                            path.c_str(), known->name, WritableFormats().c_str()));
  // Has to come last: until here 0 means that no depth matched, and from here on it means the
  // library's own writer.
  if (format.sndfile_format == (SF_FORMAT_WAV | SF_FORMAT_PCM_16)) format.sndfile_format = 0;
#else
  if (!extension.empty() && extension != ".wav" && extension != ".wave")
    throw UsageError(Format("%s: cannot write '%s' files; this kalvo writes %s", path.c_str(),
                            extension.c_str(), WritableFormats().c_str()));
  if (bits != "16")
    throw UsageError(
        Format("--bits %s: this kalvo writes %s", bits.c_str(), WritableFormats().c_str()));
#endif
  return format;
}

void CheckOutputFormat(const AudioFormat &format, int fs, const std::string &path) {
#if KALVO_CLI_WITH_SNDFILE
  // A value of 0 is skipped, as it stands for the library's writer and is not a libsndfile format.
  if (format.sndfile_format != 0 && !CanWrite(format.sndfile_format, fs))
    throw Failure(
        Format("%s: %s cannot hold audio at %d Hz", path.c_str(), format.name.c_str(), fs));
#else
  (void)format;
  (void)fs;
  (void)path;
#endif
}

namespace {

// Success is judged by the size of the file: a 44-byte header plus 2 bytes a sample, so 1000
// samples must give 2044 bytes. Text printed by the writer is used as the reason if there is any.
void WriteLibraryWav(const std::vector<double> &x, int fs, const OutputFile &output) {
  StdoutCapture capture;
  wavwrite(x.data(), static_cast<int>(x.size()), fs, 16, output.temporary_path().c_str());
  const std::string printed = capture.Finish();
  const long long expected = 44 + 2 * static_cast<long long>(x.size());
  if (FileSize(output.temporary_path()) != expected)
    throw Failure(Format("cannot write %s%s%s", output.path().c_str(), printed.empty() ? "" : ": ",
                         printed.empty() ? "the disk may be full" : printed.c_str()));
}

#if KALVO_CLI_WITH_SNDFILE
void WriteWithSndfile(const std::vector<double> &x, int fs, const AudioFormat &format,
                      const OutputFile &output) {
  SNDFILE *file = static_cast<SNDFILE *>(OpenSndfileOutput(fs, format, output));
  const sf_count_t written = sf_writef_double(file, x.data(), static_cast<sf_count_t>(x.size()));
  // Read before sf_close, which releases the handle. The result of closing is checked as well,
  // because buffered data may reach the disk only then.
  const std::string reason = sf_strerror(file);
  const int error = sf_error(file);
  if (sf_close(file) != 0 || written != static_cast<sf_count_t>(x.size()) || error != 0)
    throw Failure(Format("cannot write %s: %s", output.path().c_str(), reason.c_str()));
}
#endif

}  // namespace

#if KALVO_CLI_WITH_SNDFILE
// Returns void * so that the header need not include sndfile.h. The caller casts it back and must
// close it with sf_close. Data goes to the temporary path, while messages name the final one the
// user asked for.
void *OpenSndfileOutput(int fs, const AudioFormat &format, const OutputFile &output) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.samplerate = fs;
  info.channels = 1;
  info.format = format.sndfile_format;
  SNDFILE *file = sf_open(output.temporary_path().c_str(), SFM_WRITE, &info);
  if (file == nullptr)
    throw Failure(Format("cannot write %s: %s", output.path().c_str(), sf_strerror(nullptr)));
  // Without this, libsndfile may let values beyond full scale wrap around when converting to
  // integers, which turns a slight overload into loud clicks.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return file;
}
#endif

void WriteAudio(const std::vector<double> &x, int fs, const AudioFormat &format,
                const OutputFile &output) {
  long long clipped = 0;
  if (format.sndfile_format == 0) {
    // The limits follow from scaling by 32767 and dropping the fraction to fit 16 bits. 1.0
    // becomes 32767 and is not counted, while 1.0001 becomes about 32770.3 and is. NaN fails both
    // comparisons, so it is tested separately.
    for (double v : x)
      if (v * 32767.0 >= 32768.0 || v * 32767.0 <= -32769.0 || std::isnan(v)) ++clipped;
    WriteLibraryWav(x, fs, output);
  } else {
#if KALVO_CLI_WITH_SNDFILE
    // Float output keeps values beyond full scale, so nothing is counted there. The negated
    // comparison makes NaN count as clipped, while exactly 1.0 or -1.0 does not.
    if (format.bits != "float")
      for (double v : x)
        if (!(std::fabs(v) <= 1.0)) ++clipped;
    WriteWithSndfile(x, fs, format, output);
#endif
  }
  // Reached only after the writer has returned without a Failure, so the note never accompanies a
  // failed write.
  if (clipped > 0)
    Note(Format("%s: %lld samples clipped to full scale", output.path().c_str(), clipped));
}

}  // namespace kalvo_cli
