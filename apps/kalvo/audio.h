// Reading audio input and writing WAV output.
//
// Input: with libsndfile (KALVO_CLI_WITH_SNDFILE) any format it reads, several
// channels mixed down to mono with a note; without it, mono integer-PCM WAV
// through the library's own reader, after a header check that turns every
// file that reader would refuse into a message naming the problem and the fix.
// Output: always 16-bit PCM mono WAV through the library's writer.
#ifndef KALVO_APPS_KALVO_AUDIO_H_
#define KALVO_APPS_KALVO_AUDIO_H_

#include <string>
#include <vector>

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

// Writes x as a 16-bit PCM WAV file into the output's temporary file and
// checks its size; notes how many samples were clipped to -1 ... 1.
void WriteWav(const std::vector<double> &x, int fs, const OutputFile &output);

// "libsndfile-1.2.0" or "built-in WAV reader".
std::string AudioReaderName();

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_AUDIO_H_
