/*
 * Splits a subcommand's arguments into a ParsedArgs and turns the stored text into checked values
 * when asked. ParseOptions works from a table of OptionDef and checks that names are known and
 * that values are present or absent as declared. What a value contains is judged later, when a
 * getter such as Number, Integer or Choice is called, so a bad value stays unnoticed until a
 * getter reads it. For an absent option these getters return the caller's fallback as it is,
 * without a range check.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "cli.h"

namespace kalvo_cli {

namespace {

// Matches whole names only, so abbreviations are not found. The result points into `options` and
// lives no longer than that vector.
const OptionDef *FindLong(const std::vector<OptionDef> &options, const std::string &name) {
  for (const OptionDef &def : options)
    if (name == def.name) return &def;
  return nullptr;
}

const OptionDef *FindShort(const std::vector<OptionDef> &options, char name) {
  for (const OptionDef &def : options)
    if (def.short_name != 0 && def.short_name == name) return &def;
  return nullptr;
}

// Messages show the long name even when the user typed the short one.
std::string Shown(const OptionDef &def) { return std::string("--") + def.name; }

}  // namespace

// The whole text must be consumed: "1.5x" stops at the x and is refused. strtod also reads "inf"
// and "nan", which the isfinite test turns away.
double ParseNumber(const std::string &option, const std::string &text) {
  const char *begin = text.c_str();
  char *end = nullptr;
  // strtod leaves errno alone on success, so an older ERANGE would otherwise look like a failure
  // here.
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (text.empty() || end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(value))
    throw UsageError(Format("%s: expected a number, got '%s'", option.c_str(), text.c_str()));
  return value;
}

ParsedArgs ParseOptions(const std::vector<OptionDef> &options,
                        const std::vector<std::string> &args) {
  ParsedArgs parsed;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // A lone "-" and an empty argument are positionals. A positional such as "-5" has to come
    // after "--", or it is looked up as the short option 5.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      parsed.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    const OptionDef *def = nullptr;
    std::string value;
    bool has_value = false;
    if (arg[1] == '-') {
      std::string name = arg.substr(2);
      // Splits at the first '=': "--name=a=b" gives the value "a=b". "--name=" gives an empty
      // value that still counts as given, so the next argument is left alone.
      const size_t equals = name.find('=');
      if (equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.resize(equals);
        has_value = true;
      }
      // Parsing goes on after a help request, so a later unknown option still throws.
      if (name == "help") {
        parsed.help = true;
        continue;
      }
      def = FindLong(options, name);
      if (def == nullptr) throw UsageError(Format("unknown option '--%s'", name.c_str()));
    } else {
      if (arg[1] == 'h' && arg.size() == 2) {
        parsed.help = true;
        continue;
      }
      def = FindShort(options, arg[1]);
      if (def == nullptr) throw UsageError(Format("unknown option '%s'", arg.c_str()));
      // The rest of the argument is the value, '=' included: "-x=5" stores "=5". Flags cannot be
      // bundled behind one dash.
      if (arg.size() > 2) {
        if (!def->takes_value) throw UsageError(Format("unknown option '%s'", arg.c_str()));
        value = arg.substr(2);
        has_value = true;
      }
    }
    if (def->takes_value) {
      if (!has_value) {
        if (i + 1 >= args.size())
          throw UsageError(Format("option %s needs a value", Shown(*def).c_str()));
        // Takes the next argument whatever it looks like, so "--name -5" stores "-5".
        value = args[++i];
      }
      // Stored under the long name for both spellings, which is the name the getters look up.
      parsed.values[def->name] = value;  // the last one given counts
    } else {
      if (has_value) throw UsageError(Format("option %s takes no value", Shown(*def).c_str()));
      parsed.flags.insert(def->name);
    }
  }
  return parsed;
}

void ExpectPositionals(const ParsedArgs &args, const std::vector<std::string> &names) {
  const size_t count = names.size();
  if (args.positionals.size() < count) {
    std::string missing;
    // With names {"IN.wav", "OUT.wav"} and no positionals this builds "IN.wav and OUT.wav".
    for (size_t i = args.positionals.size(); i < count; ++i)
      missing += (missing.empty() ? "" : " and ") + names[i];
    throw UsageError("missing " + missing);
  }
  if (args.positionals.size() > count)
    throw UsageError(Format("unexpected argument '%s'", args.positionals[count].c_str()));
}

bool ParsedArgs::Has(const std::string &name) const {
  return values.count(name) != 0 || flags.count(name) != 0;
}

std::string ParsedArgs::Text(const std::string &name, const std::string &fallback) const {
  const auto found = values.find(name);
  return found == values.end() ? fallback : found->second;
}

// Both bounds are included.
double ParsedArgs::Number(const std::string &name, double fallback, double low, double high) const {
  const auto found = values.find(name);
  if (found == values.end()) return fallback;
  const double value = ParseNumber("--" + name, found->second);
  if (value < low || value > high)
    throw UsageError(
        Format("--%s: %s is outside %g ... %g", name.c_str(), found->second.c_str(), low, high));
  return value;
}

double ParsedArgs::PositiveNumber(const std::string &name, double fallback, double high) const {
  const auto found = values.find(name);
  if (found == values.end()) return fallback;
  const double value = ParseNumber("--" + name, found->second);
  if (!(value > 0.0) || value > high)
    throw UsageError(Format("--%s: expected a number above 0 and at most %g, got '%s'",
                            name.c_str(), high, found->second.c_str()));
  return value;
}

// Reads base 10 only: "1.5" and "0x10" stop early and are refused.
int ParsedArgs::Integer(const std::string &name, int fallback, int low, int high) const {
  const auto found = values.find(name);
  if (found == values.end()) return fallback;
  const std::string &text = found->second;
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE)
    throw UsageError(Format("--%s: expected a whole number, got '%s'", name.c_str(), text.c_str()));
  // Compared as a long, before the cast, so a number too large for int is refused rather than cut.
  if (value < low || value > high)
    throw UsageError(
        Format("--%s: %s is outside %d ... %d", name.c_str(), text.c_str(), low, high));
  return static_cast<int>(value);
}

// The match is exact, including case. The list of choices grows during the search and is used only
// when nothing matched.
std::string ParsedArgs::Choice(const std::string &name, const std::string &fallback,
                               const std::vector<std::string> &choices) const {
  const auto found = values.find(name);
  if (found == values.end()) return fallback;
  std::string listed;
  for (const std::string &choice : choices) {
    if (choice == found->second) return choice;
    listed += (listed.empty() ? "" : ", ") + choice;
  }
  throw UsageError(
      Format("--%s: '%s' is not one of %s", name.c_str(), found->second.c_str(), listed.c_str()));
}

}  // namespace kalvo_cli
