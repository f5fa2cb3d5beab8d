#include "records.h"

#include <sys/stat.h>

#include <cstdio>

#include "cli.h"

namespace kalvo_cli {

const char kRecordSuffix[] = ".kalvo.json";

std::string JsonString(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += Format("\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonNumber(double value) { return Format("%.17g", value); }

std::string RecordText(const OutputRecord &record) {
  std::string options;
  for (const auto &option : record.options)
    options += (options.empty() ? "" : ", ") + JsonString(option.first) + ": " + option.second;
  std::string outputs;
  for (const auto &output : record.outputs)
    outputs += (outputs.empty() ? "" : ", ") + JsonString(output.first) + ": " +
               std::to_string(output.second);
  return "{\n"
         "  \"record\": \"kalvo output record 1\",\n"
         "  \"input\": " +
         JsonString(record.input) + ",\n  \"input_size\": " + std::to_string(record.input_size) +
         ",\n  \"input_mtime\": \"" +
         Format("%lld.%09ld", record.input_seconds, record.input_nanoseconds) +
         "\",\n  \"format\": " + JsonString(record.format) + ",\n  \"options\": {" + options +
         "},\n  \"outputs\": {" + outputs + "}\n}\n";
}

bool StatInput(const std::string &path, OutputRecord *record) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  record->input_size = static_cast<long long>(info.st_size);
  record->input_seconds = static_cast<long long>(info.st_mtim.tv_sec);
  record->input_nanoseconds = info.st_mtim.tv_nsec;
  return true;
}

void StatOutputs(const std::string &folder, OutputRecord *record) {
  for (auto &output : record->outputs) {
    struct stat info;
    const std::string path = folder + "/" + output.first;
    output.second = stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)
                        ? static_cast<long long>(info.st_size)
                        : -1;
  }
}

}  // namespace kalvo_cli
