// Command-line option parsing for the subcommands.
//
// Options are GNU-style: "--name VALUE", "--name=VALUE", "-x VALUE", "-xVALUE"
// and "--flag"; "--" ends the options. Every subcommand accepts -h/--help.
// Errors are thrown as UsageError.
#ifndef KALVO_APPS_KALVO_OPTIONS_H_
#define KALVO_APPS_KALVO_OPTIONS_H_

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kalvo_cli {

struct OptionDef {
  const char *name;  // long name without the dashes
  char short_name;   // 0 when there is none
  bool takes_value;
};

class ParsedArgs {
 public:
  std::vector<std::string> positionals;
  bool help = false;

  bool Has(const std::string &name) const;
  std::string Text(const std::string &name, const std::string &fallback) const;
  // A finite number within [low, high]; the fallback when the option is absent.
  double Number(const std::string &name, double fallback, double low, double high) const;
  // A positive number within (0, high].
  double PositiveNumber(const std::string &name, double fallback, double high) const;
  int Integer(const std::string &name, int fallback, int low, int high) const;
  // One of the given words.
  std::string Choice(const std::string &name, const std::string &fallback,
                     const std::vector<std::string> &choices) const;

  std::map<std::string, std::string> values;
  std::set<std::string> flags;
};

ParsedArgs ParseOptions(const std::vector<OptionDef> &options,
                        const std::vector<std::string> &args);

// Checks the positional arguments against their names ({"IN.wav", "OUT.wav"}).
void ExpectPositionals(const ParsedArgs &args, const std::vector<std::string> &names);

// "1.5" -> 1.5; throws UsageError naming the option on anything else.
double ParseNumber(const std::string &option, const std::string &text);

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_OPTIONS_H_
