#include "f0file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "inputs.h"
#include "parameters.h"

namespace kalvo_cli {

namespace {

// Text contours are read whole; a 24-hour contour at 1 ms is about 2 GB of
// JSON, far beyond this.
constexpr long long kMaxTextBytes = 256LL << 20;

// Times printed with 5 decimals are exact to half of 1e-5 s.
constexpr double kTimeTolerance = 0.5e-5 + 1e-9;

std::string ReadText(const InputFile &file) {
  FILE *in = std::fopen(file.path().c_str(), "rb");
  if (in == nullptr) {
    const int error = errno;
    throw Failure(Format("cannot open %s: %s", file.name().c_str(), ErrnoText(error).c_str()));
  }
  std::string text;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    text.append(buffer, got);
    if (static_cast<long long>(text.size()) > kMaxTextBytes) {
      std::fclose(in);
      throw Failure(Format("%s: an F0 contour file may hold at most %lld bytes",
                           file.name().c_str(), kMaxTextBytes));
    }
  }
  std::fclose(in);
  return text;
}

bool ParseDouble(const std::string &text, double *value) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  *value = std::strtod(text.c_str(), &end);
  return *end == '\0' && errno != ERANGE && std::isfinite(*value);
}

// One frame of a contour, flag -1 when not given.
void AddFrame(F0Contour *contour, double time, double f0, int voiced, const std::string &where) {
  if (!(f0 >= 0.0)) throw Failure(Format("%s: F0 of %g Hz", where.c_str(), f0));
  if (!contour->times.empty() && !(time > contour->times.back()))
    throw Failure(
        Format("%s: time %g s does not follow %g s", where.c_str(), time, contour->times.back()));
  if (!(time >= -kTimeTolerance)) throw Failure(Format("%s: time %g s", where.c_str(), time));
  contour->times.push_back(time);
  contour->values.push_back(voiced == 0 ? 0.0 : f0);
}

std::vector<std::string> Split(const std::string &line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  for (char c : line) {
    const bool breaks =
        separator == ' ' ? std::isspace(static_cast<unsigned char>(c)) != 0 : c == separator;
    if (!breaks) {
      field += c;
      continue;
    }
    if (separator != ' ' || !field.empty()) fields.push_back(field);
    field.clear();
  }
  if (separator != ' ' || !field.empty()) fields.push_back(field);
  for (std::string &f : fields) {
    while (!f.empty() && std::isspace(static_cast<unsigned char>(f.back()))) f.pop_back();
    while (!f.empty() && std::isspace(static_cast<unsigned char>(f.front()))) f.erase(0, 1);
  }
  return fields;
}

// Text and CSV: columns time, f0 and an optional voiced flag; CSV has a
// header line naming them.
void ParseColumns(const std::string &text, bool csv, F0Contour *contour) {
  int time_column = 0, f0_column = 1, voiced_column = 2;
  size_t at = 0;
  int line_number = 0;
  bool header_seen = !csv;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    const std::string where = Format("%s: line %d", contour->name.c_str(), line_number);
    std::vector<std::string> fields = Split(line, csv ? ',' : ' ');
    if (fields.empty() || (fields.size() == 1 && fields[0].empty()) || fields[0][0] == '#')
      continue;
    if (!header_seen) {
      header_seen = true;
      time_column = f0_column = voiced_column = -1;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == "time") time_column = static_cast<int>(i);
        if (fields[i] == "f0") f0_column = static_cast<int>(i);
        if (fields[i] == "voiced") voiced_column = static_cast<int>(i);
      }
      if (time_column < 0 || f0_column < 0)
        throw Failure(where + ": expected a header naming the columns time and f0");
      continue;
    }
    double time = 0.0, f0 = 0.0, voiced = 1.0;
    const bool has_voiced = voiced_column >= 0 && voiced_column < static_cast<int>(fields.size());
    if (static_cast<int>(fields.size()) <= std::max(time_column, f0_column) ||
        !ParseDouble(fields[time_column], &time) || !ParseDouble(fields[f0_column], &f0) ||
        (has_voiced &&
         (!ParseDouble(fields[voiced_column], &voiced) || (voiced != 0.0 && voiced != 1.0))))
      throw Failure(where +
                    (csv ? ": expected time,f0[,voiced]" : ": expected 'time f0 [voiced]'"));
    AddFrame(contour, time, f0, has_voiced ? static_cast<int>(voiced) : -1, where);
  }
}

// A small JSON reader: enough for {"frames": [{"time": t, "f0": f, "voiced":
// v}, ...]} with any other members around (skipped).
class JsonReader {
 public:
  JsonReader(const std::string &text, F0Contour *contour) : text_(text), contour_(contour) {}

  void ReadDocument() {
    Space();
    Expect('{');
    bool found = false;
    ForEachMember([&](const std::string &key) {
      if (key == "frames") {
        ReadFrames();
        found = true;
      } else {
        SkipValue();
      }
    });
    Space();
    if (at_ != text_.size()) Fail("text after the end of the object");
    if (!found) Fail("no \"frames\" array");
  }

 private:
  [[noreturn]] void Fail(const std::string &what) const {
    int line = 1;
    for (size_t i = 0; i < at_ && i < text_.size(); ++i) line += text_[i] == '\n';
    throw Failure(
        Format("%s: line %d: malformed JSON: %s", contour_->name.c_str(), line, what.c_str()));
  }
  void Space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool Take(char c) {
    Space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Take(c)) Fail(Format("expected '%c'", c));
  }
  std::string ReadString() {
    Expect('"');
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      if (text_[at_] == '\\') ++at_;  // escapes kept as the escaped byte
      if (at_ < text_.size()) out += text_[at_++];
    }
    Expect('"');
    return out;
  }
  double ReadNumber() {
    Space();
    const char *begin = text_.c_str() + at_;
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || !std::isfinite(value)) Fail("expected a number");
    at_ += static_cast<size_t>(end - begin);
    return value;
  }
  bool ReadWord(const char *word) {
    Space();
    const size_t n = std::strlen(word);
    if (text_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  template <typename F>
  void ForEachMember(F member) {
    if (Take('}')) return;
    do {
      const std::string key = ReadString();
      Expect(':');
      member(key);
    } while (Take(','));
    Expect('}');
  }
  void SkipValue() {
    if (++depth_ > 64) Fail("nested too deeply");
    Space();
    if (at_ >= text_.size()) Fail("unexpected end");
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      ForEachMember([&](const std::string &) { SkipValue(); });
    } else if (c == '[') {
      ++at_;
      if (!Take(']')) {
        do SkipValue();
        while (Take(','));
        Expect(']');
      }
    } else if (c == '"') {
      ReadString();
    } else if (!ReadWord("true") && !ReadWord("false") && !ReadWord("null")) {
      ReadNumber();
    }
    --depth_;
  }
  void ReadFrames() {
    Expect('[');
    if (Take(']')) return;
    do {
      Expect('{');
      const size_t start = at_;
      double time = NAN, f0 = NAN;
      int voiced = -1;
      ForEachMember([&](const std::string &key) {
        if (key == "time") {
          time = ReadNumber();
        } else if (key == "f0") {
          f0 = ReadNumber();
        } else if (key == "voiced") {
          if (ReadWord("true"))
            voiced = 1;
          else if (ReadWord("false"))
            voiced = 0;
          else
            Fail("\"voiced\" must be true or false");
        } else {
          SkipValue();
        }
      });
      if (std::isnan(time) || std::isnan(f0)) {
        at_ = start;
        Fail("a frame without \"time\" and \"f0\"");
      }
      int line = 1;
      for (size_t i = 0; i < start; ++i) line += text_[i] == '\n';
      AddFrame(contour_, time, f0, voiced, Format("%s: line %d", contour_->name.c_str(), line));
    } while (Take(','));
    Expect(']');
  }

  const std::string &text_;
  F0Contour *contour_;
  size_t at_ = 0;
  int depth_ = 0;
};

}  // namespace

F0Contour ReadF0Contour(const InputFile &file) {
  F0Contour contour;
  contour.name = file.name();
  if (SniffParameterKind(file.path()) != ParameterKind::kNone) {
    ParameterHeader header;
    contour.values = ReadF0File(file.path(), &header);
    for (size_t i = 0; i < contour.values.size(); ++i)
      contour.times.push_back(i / 1000.0 * header.frame_period);
  } else {
    const std::string text = ReadText(file);
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) throw Failure(file.name() + ": holds no F0 contour");
    if (text[first] == '{') {
      JsonReader(text, &contour).ReadDocument();
    } else {
      const bool csv = text.compare(first, 4, "time") == 0 || text.find(',') != std::string::npos;
      ParseColumns(text, csv, &contour);
    }
  }
  if (contour.times.size() < 2)
    throw Failure(Format("%s: an F0 contour needs at least two frames", file.name().c_str()));
  return contour;
}

std::vector<double> F0OnGrid(const F0Contour &contour, int frames, double frame_period, int fs) {
  const std::vector<double> &t = contour.times;
  const std::vector<double> &v = contour.values;
  const double last_time = (frames - 1) / 1000.0 * frame_period;
  if (t.front() > kTimeTolerance || t.back() < last_time - kTimeTolerance)
    throw Failure(
        Format("%s: the F0 contour covers %.5f ... %.5f s, the frames to synthesize "
               "0 ... %.5f s",
               contour.name.c_str(), t.front(), t.back(), last_time));
  for (double value : v)
    if (!(value < fs / 2.0))
      throw Failure(Format("%s: an F0 of %g Hz is not below half the sampling rate (%d Hz)",
                           contour.name.c_str(), value, fs));
  std::vector<double> f0(static_cast<size_t>(frames), 0.0);
  size_t k = 0;  // t[k] <= time < t[k + 1], moving forward with the grid
  for (int i = 0; i < frames; ++i) {
    const double time = i / 1000.0 * frame_period;
    while (k + 1 < t.size() && t[k + 1] <= time + kTimeTolerance) ++k;
    if (std::fabs(t[k] - time) <= kTimeTolerance || k + 1 >= t.size()) {
      f0[i] = v[k];
      continue;
    }
    const double u = (time - t[k]) / (t[k + 1] - t[k]);
    const double a = v[k], b = v[k + 1];
    // Halfway (to rounding) counts as nearer the earlier frame.
    f0[i] = (a > 0.0 && b > 0.0) ? (1.0 - u) * a + u * b : (u <= 0.5 + 1e-9 ? a : b);
  }
  return f0;
}

}  // namespace kalvo_cli
