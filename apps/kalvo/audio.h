// Reading audio input and writing WAV output.
//
// Input: with libsndfile (KALVO_CLI_WITH_SNDFILE) any format it reads, several
// channels mixed down to mono with a note; without it, mono integer-PCM WAV
// through the library's own reader, after a header check that turns every
// file that reader would refuse into a message naming the problem and the fix.
// Output: mono, in the format the file name asks for (see AudioFormat).
#ifndef KALVO_APPS_KALVO_AUDIO_H_
#define KALVO_APPS_KALVO_AUDIO_H_

#include <string>
#include <vector>

#include "options.h"

namespace kalvo_cli {

class OutputFile;

struct Audio {
  std::vector<double> samples;  // one channel, nominally within -1 ... 1
  int fs = 0;                   // Hz
};

// Reads a whole file; throws Failure with a one-line message.
Audio ReadAudio(const std::string &path);

// What a RIFF/WAVE file's header holds, found by walking its chunks.
struct WavDescription {
  bool is_riff_wave = false;
  int format_tag = 0;  // 1 PCM, 3 IEEE float, 0xFFFE extensible (resolved below)
  bool extensible = false;
  bool is_float = false;
  int channels = 0;
  int fs = 0;
  int bits_per_sample = 0;
  long long data_bytes = -1;  // -1: no data chunk
  long long sample_frames = 0;
  std::string problem;  // why the built-in reader cannot read it; "" when it can
};

// Looks at a file's header; throws Failure when the file cannot be opened.
WavDescription DescribeWav(const std::string &path);

// Lines of `kalvo info` for an audio file ("key: value").
std::vector<std::string> DescribeAudioFile(const std::string &path);

// True when the file starts like a RIFF/WAVE file.
bool LooksLikeWav(const std::string &path);

// The format of an audio output, chosen by its name's extension (".wav",
// ".flac", ".ogg"/".oga", ".aif"/".aiff", ".mp3"; a name without one, such
// as "-" or a device, is WAV) and --bits (16, 24, 32 or float; 16 unless
// given). 16-bit WAV is written by the library's own writer, everything else
// through libsndfile, in builds that have it.
struct AudioFormat {
  std::string name = "WAV";  // for messages
  std::string bits = "16";   // "16", "24", "32", "float", or "" (lossy codecs)
  int sndfile_format = 0;    // 0: the library's 16-bit WAV writer
};

// --bits, and its help line.
void AddOutputFormatOptions(std::vector<OptionDef> *options);
extern const char kOutputFormatHelp[];

// The format for `path`; throws UsageError, naming the formats this build
// writes, for an extension or bit depth it cannot write.
AudioFormat GetOutputFormat(const ParsedArgs &args, const std::string &path);

// Throws Failure when the format cannot hold audio at fs Hz (for example
// Ogg Vorbis above 200 kHz).
void CheckOutputFormat(const AudioFormat &format, int fs, const std::string &path);

#if KALVO_CLI_WITH_SNDFILE
// The output's temporary file opened by libsndfile for mono audio at fs Hz
// in `format` (samples clipped to -1 ... 1): a SNDFILE *. Throws Failure.
void *OpenSndfileOutput(int fs, const AudioFormat &format, const OutputFile &output);
#endif

// Writes x into the output's temporary file and checks what was written;
// notes how many samples were clipped to -1 ... 1 (not for float formats).
void WriteAudio(const std::vector<double> &x, int fs, const AudioFormat &format,
                const OutputFile &output);

// "libsndfile-1.2.0" or "built-in WAV reader".
std::string AudioReaderName();

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_AUDIO_H_
