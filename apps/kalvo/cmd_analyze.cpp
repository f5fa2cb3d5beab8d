// kalvo analyze IN -o PREFIX: the three parameter files.
#include <cstdio>

#include "analysis.h"
#include "audio.h"
#include "cli.h"
#include "commands.h"
#include "inputs.h"
#include "library.h"
#include "outputs.h"
#include "progress.h"

namespace kalvo_cli {

namespace {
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

std::vector<std::string> ParameterFileNames(const std::string &prefix) {
  return {prefix + ".f0", prefix + ".sp", prefix + ".ap"};
}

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
  StageProgress progress(show_progress, kAnalysisStages);
  const Parameters p = Analyze(audio, analysis, &progress);
  progress.Finish();

  WriteF0File(p.f0, p.frame_period, f0_file);
  if (coding.envelope_dimensions > 0) {
    if (coding.envelope_dimensions > p.fft_size / 2)
      throw Failure(Format("--coded-envelope %d: at most %d coefficients at this sampling rate",
                           coding.envelope_dimensions, p.fft_size / 2));
    Matrix coded(p.frames(), coding.envelope_dimensions);
    CodeSpectralEnvelope(p.spectrogram.const_pointers(), p.frames(), p.fs, p.fft_size,
                         coding.envelope_dimensions, coded.pointers());
    WriteMatrixFile(ParameterKind::kSpectralEnvelope, coded, p.fs, p.frame_period, p.fft_size,
                    coding.envelope_dimensions, envelope_file);
  } else {
    WriteMatrixFile(ParameterKind::kSpectralEnvelope, p.spectrogram, p.fs, p.frame_period,
                    p.fft_size, 0, envelope_file);
  }
  const int bands = GetNumberOfAperiodicities(p.fs);
  if (coding.code_aperiodicity && bands > 0) {
    Matrix coded(p.frames(), bands);
    CodeAperiodicity(p.aperiodicity.const_pointers(), p.frames(), p.fs, p.fft_size,
                     coded.pointers());
    WriteMatrixFile(ParameterKind::kAperiodicity, coded, p.fs, p.frame_period, p.fft_size, bands,
                    aperiodicity_file);
  } else {
    if (coding.code_aperiodicity)
      Note(Format("%s: stored in full: at %d Hz there are no 3 kHz bands to code", names[2].c_str(),
                  p.fs));
    WriteMatrixFile(ParameterKind::kAperiodicity, p.aperiodicity, p.fs, p.frame_period, p.fft_size,
                    0, aperiodicity_file);
  }
  CommitAll({&f0_file, &envelope_file, &aperiodicity_file});
}

int RunAnalyze(const Args &raw) {
  std::vector<OptionDef> options = {{"output", 'o', true},
                                    {"coded-envelope", 0, true},
                                    {"coded-aperiodicity", 0, false},
                                    {"quiet", 'q', false}};
  AddAnalysisOptions(&options);
  const ParsedArgs args = ParseOptions(options, raw);
  if (args.help) {
    std::fprintf(Results(), kHelp, kAnalysisOptionsHelp);
    return kExitOk;
  }
  SetQuiet(args.Has("quiet"));
  ExpectPositionals(args, {"IN.wav"});
  if (!args.Has("output")) throw UsageError("missing -o PREFIX");
  const std::string prefix = args.Text("output", "");
  if (prefix.empty() || prefix.back() == '/') throw UsageError("-o: PREFIX must name files");
  const AnalysisOptions analysis = GetAnalysisOptions(args);
  CodingOptions coding;
  coding.envelope_dimensions = args.Integer("coded-envelope", 0, 1, 1 << 16);
  coding.code_aperiodicity = args.Has("coded-aperiodicity");
  CreateParentFolders(prefix);
  AnalyzeToFiles(args.positionals[0], prefix, analysis, coding, StderrIsTerminal() && !Quiet());
  return kExitOk;
}

}  // namespace kalvo_cli
