// kalvo analyze IN -o PREFIX: the three parameter files.
#include <algorithm>
#include <cstdio>

#include "analysis.h"
#include "audio.h"
#include "cli.h"
#include "commands.h"
#include "inputs.h"
#include "library.h"
#include "outputs.h"
#include "progress.h"
#include "streams.h"

namespace kalvo_cli {

namespace {
// A printf format: RunAnalyze fills the two %s with the analysis options' help and the threads
// option's help, in that order, so a literal percent sign added here has to be doubled.
const char kHelp[] =
    "usage: kalvo analyze IN.wav -o PREFIX [options]\n"
    "\n"
    "Analyses IN.wav and writes PREFIX.f0 (F0 contour), PREFIX.sp (spectral\n"
    "envelope) and PREFIX.ap (aperiodicity) in kalvo's parameter-file formats.\n"
    "\n"
    "options:\n"
    "  -o, --output PREFIX  where to write (required); PREFIX may include folders,\n"
    "                       made when missing\n"
    "%s"
    "%s"
    "  --coded-envelope N   store the envelope as N mel-cepstral coefficients per\n"
    "                       frame instead of full rows (for example 40)\n"
    "  --coded-aperiodicity store one aperiodicity value per 3 kHz band (needs a\n"
    "                       sampling rate of at least 12 kHz; else stored in full)\n"
    "  -q, --quiet          no notes and no progress display\n"
    "\n"
    "example:\n"
    "  kalvo analyze speech.wav -o params/speech --coded-envelope 40\n"
    "  kalvo synth params/speech -o copy.wav\n";
}  // namespace

// The order is fixed: AnalyzeToFiles picks its F0, envelope and aperiodicity targets by index.
// Suffixes are only appended, so a dot already in the prefix stays, as in take.1 giving take.1.f0.
std::vector<std::string> ParameterFileNames(const std::string &prefix) {
  return {prefix + ".f0", prefix + ".sp", prefix + ".ap"};
}

namespace {

// Writes the rows of one kind a block at a time, coded when `stored` > 0:
// coded(count, rows, out) turns count full rows into stored rows.
template <typename Rows, typename Code>
void WriteRows(int frames, int bins, int stored, Rows rows, Code coded, StageProgress *progress,
               ParameterStreamWriter *writer) {
  // Only one block of full rows, and one of coded rows when coding, is held at a time. With 250
  // frames and a block of 100 the counts are 100, 100 and 50, and the progress goes 0.4, 0.8, 1.0.
  const int block_frames = BlockFrames(bins);
  Matrix block(block_frames, bins);
  Matrix coded_block(stored > 0 ? block_frames : 0, stored);
  for (int first = 0; first < frames; first += block_frames) {
    const int count = std::min(block_frames, frames - first);
    rows(first, count, block.pointers());
    if (stored > 0) {
      coded(count, block.const_pointers(), coded_block.pointers());
      writer->Write(coded_block.const_pointers(), count);
    } else {
      writer->Write(block.const_pointers(), count);
    }
    progress->Advance(static_cast<double>(first + count) / frames);
  }
  writer->Finish();
}

}  // namespace

void AnalyzeToFiles(const std::string &input, const std::string &prefix,
                    const AnalysisOptions &analysis, const CodingOptions &coding,
                    bool show_progress) {
  const std::vector<std::string> names = ParameterFileNames(prefix);
  CheckOutputsAgainstInputs(names, {input});
  const InputFile input_file(input);
  const Audio audio = ReadAudio(input_file.path());
  CheckAnalysisInput(audio, analysis, input);
  // Created before the long work: an unwritable target fails now.
  OutputFile f0_file(names[0]);
  OutputFile envelope_file(names[1]);
  OutputFile aperiodicity_file(names[2]);
  // The three stages are F0, envelope and aperiodicity; the last two are begun below, while
  // EstimateF0 gets the object for the first.
  StageProgress progress(show_progress, 3);
  const std::vector<double> f0 = EstimateF0(audio, analysis, &progress);
  WriteF0File(f0, analysis.frame_period, f0_file);

  // The envelope and the aperiodicity flow into their files a block of
  // frames at a time.
  AnalysisRows rows(audio, f0, analysis);
  // Both row files take their frame count from the F0 contour, which keeps the three files aligned
  // frame by frame.
  const int frames = static_cast<int>(f0.size());
  const int fft_size = rows.fft_size();
  const int bins = fft_size / 2 + 1;
  const int fs = audio.fs;
  const double frame_period = analysis.frame_period;
  const int dimensions = coding.envelope_dimensions;
  // The limit depends on the FFT size, known only once rows exists, so it is checked after the F0
  // step; nothing has been committed by then. An FFT size of 1024 gives 513 bins and allows at
  // most 512 coefficients.
  if (dimensions > fft_size / 2)
    throw Failure(Format("--coded-envelope %d: at most %d coefficients at this sampling rate",
                         dimensions, fft_size / 2));
  progress.Begin("spectral envelope (CheapTrick)");
  {
    // The writer and WriteRows get the same dimensions, 0 meaning full rows; if they differed, the
    // rows written would not have the width announced to the writer.
    ParameterStreamWriter writer(envelope_file, ParameterKind::kSpectralEnvelope, frames,
                                 frame_period, fft_size, dimensions, fs);
    WriteRows(
        frames, bins, dimensions,
        [&](int first, int count, double *const *out) { rows.Envelope(first, count, out); },
        [&](int count, const double *const *full, double **coded) {
          CodeSpectralEnvelope(full, count, fs, fft_size, dimensions, coded);
        },
        &progress, &writer);
  }

  progress.Begin("aperiodicity (D4C)");
  rows.PrepareAperiodicity();
  const int bands = GetNumberOfAperiodicities(fs);
  // Zero bands means full rows even when coding was asked for. By the help text bands begin at 12
  // kHz, so 8000 Hz input takes this path and gets the note at the end.
  const int stored_bands = coding.code_aperiodicity && bands > 0 ? bands : 0;
  {
    ParameterStreamWriter writer(aperiodicity_file, ParameterKind::kAperiodicity, frames,
                                 frame_period, fft_size, stored_bands, fs);
    WriteRows(
        frames, bins, stored_bands,
        [&](int first, int count, double *const *out) { rows.Aperiodicity(first, count, out); },
        [&](int count, const double *const *full, double **coded) {
          CodeAperiodicity(full, count, fs, fft_size, coded);
        },
        &progress, &writer);
  }
  progress.Finish();
  if (coding.code_aperiodicity && bands == 0)
    Note(Format("%s: stored in full: at %d Hz there are no 3 kHz bands to code", names[2].c_str(),
                fs));
  // Committed together and last, so an exception in any stage leaves before a single target is
  // committed.
  CommitAll({&f0_file, &envelope_file, &aperiodicity_file});
}

int RunAnalyze(const Args &raw) {
  std::vector<OptionDef> options = {{"output", 'o', true},
                                    {"coded-envelope", 0, true},
                                    {"coded-aperiodicity", 0, false},
                                    {"quiet", 'q', false}};
  AddAnalysisOptions(&options);
  AddThreadsOption(&options);
  const ParsedArgs args = ParseOptions(options, raw);
  if (args.help) {
    std::fprintf(Results(), kHelp, kAnalysisOptionsHelp, kThreadsOptionHelp);
    return kExitOk;
  }
  SetQuiet(args.Has("quiet"));
  ExpectPositionals(args, {"IN.wav"});
  if (!args.Has("output")) throw UsageError("missing -o PREFIX");
  const std::string prefix = args.Text("output", "");
  // A prefix such as params/ would make nameless files like params/.f0.
  if (prefix.empty() || prefix.back() == '/') throw UsageError("-o: PREFIX must name files");
  const AnalysisOptions analysis = GetAnalysisOptions(args);
  CodingOptions coding;
  // The default 0 stands for full rows; the upper bound here is coarse, and AnalyzeToFiles applies
  // the one that fits the FFT size.
  coding.envelope_dimensions = args.Integer("coded-envelope", 0, 1, 1 << 16);
  coding.code_aperiodicity = args.Has("coded-aperiodicity");
  ApplyThreads(GetThreadsOption(args));
  // Folders are made only after the options have been checked, so a wrong command line leaves none
  // behind.
  CreateParentFolders(prefix);
  AnalyzeToFiles(args.positionals[0], prefix, analysis, coding, StderrIsTerminal() && !Quiet());
  return kExitOk;
}

}  // namespace kalvo_cli
