// Records of how batch outputs were made, so that a later batch redoes
// exactly the inputs whose outputs would differ.
//
// One small JSON file per input, beside its outputs and named after them:
// OUTDIR/a/b.kalvo.json for INDIR/a/b.wav. Its members, one per line, in
// this order:
//
//   {
//     "record": "kalvo output record 1",
//     "input": "a/b.wav",                      path relative to INDIR
//     "input_size": 132204,                    bytes
//     "input_mtime": "1700000000.123456789",   modification time, s.ns
//     "format": "kalvo parameter files",       how the outputs are stored
//     "options": {"f0": "harvest", ...},       what shapes the outputs
//     "outputs": {"b.f0": 6640, ...}           names beside the record: bytes
//   }
//
// Writers of other output formats (for example npz archives) record
// themselves the same way, with their own "format", "options" and
// "outputs". A batch builds the record it would write now (the input's size
// and time, the options, the sizes of the outputs on disk) and redoes the
// input unless the stored record is the same, byte for byte: other options,
// a replaced input (even an older copy), a missing, truncated or replaced
// output, or an edited record all mean "do it again".
#ifndef KALVO_APPS_KALVO_RECORDS_H_
#define KALVO_APPS_KALVO_RECORDS_H_

#include <string>
#include <utility>
#include <vector>

namespace kalvo_cli {

// File name suffix of a record: ".kalvo.json".
extern const char kRecordSuffix[];

struct OutputRecord {
  std::string input;  // relative to the input folder
  long long input_size = -1;
  long long input_seconds = 0;
  long input_nanoseconds = 0;
  std::string format;
  // Each value is JSON already: a quoted string, a number, true or false.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::pair<std::string, long long>> outputs;  // -1: missing
};

// The record's text, as stored.
std::string RecordText(const OutputRecord &record);

// A JSON string literal.
std::string JsonString(const std::string &text);
// A JSON number that reads back as the same double.
std::string JsonNumber(double value);

// Fills the input's size and time from the file; false when it is gone.
bool StatInput(const std::string &path, OutputRecord *record);

// Sizes of the outputs, looked up in `folder`.
void StatOutputs(const std::string &folder, OutputRecord *record);

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_RECORDS_H_
