// What the three tools share on their command lines: the exit codes, the
// number reading (Number.h), and the naming of an unknown command or option
// with the closest known one, before CLI11 would report it in its own words.
#pragma once

#include "tools/common/Number.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace toolcli {

constexpr int kExitSuccess = 0;  // done; checks hold
constexpr int kExitFailed = 1;   // a check failed (a boot not sound, an image not fit)
constexpr int kExitUsage = 2;    // the command line is wrong
constexpr int kExitBadInput = 3; // a file that cannot be used

// The candidate nearest to word (case-insensitive edit distance with adjacent
// transpositions), or "" when none is within a third of the shorter length.
inline std::string closest(const std::string &word, const std::vector<std::string> &candidates) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  const std::string a = lower(word);
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const std::string &candidate : candidates) {
    const std::string b = lower(candidate);
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) {
      d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); j++) {
      d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
      for (size_t j = 1; j <= b.size(); j++) {
        d[i][j] = std::min(
            {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    if (d[a.size()][b.size()] < bestDistance) {
      bestDistance = d[a.size()][b.size()];
      best = candidate;
    }
  }
  return bestDistance <= std::max<size_t>(1, std::min(a.size(), best.size()) / 3) ? best
                                                                                  : std::string();
}

inline std::string joined(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words) {
    text += (text.empty() ? "" : ", ") + w;
  }
  return text;
}

// Prints "PROGRAM: message" and the pointer to --help; returns kExitUsage.
inline int usageError(const std::string &program, const std::string &message) {
  std::cerr << program << ": " << message << "\nRun '" << program << " --help' for usage.\n";
  return kExitUsage;
}

// Runs parse (CLI11's parse, and checks of option values that throw
// CLI::ParseError): nullopt when the command line holds, else the exit code,
// help and version as CLI11 prints them or a usage error naming program.
template <typename Parse>
std::optional<int> parseOrExit(CLI::App &app, const std::string &program, Parse &&parse) {
  try {
    parse();
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return usageError(program, e.what());
  }
  return std::nullopt;
}

// The usage error for an unknown command (argv[1]) or an unknown long option
// of the command, naming the closest known one; nullopt when both are known.
inline std::optional<std::string> unknownWord(CLI::App &app, int argc, char **argv) {
  if (argc < 2 || argv[1][0] == '-') {
    return std::nullopt;
  }
  std::vector<std::string> commands;
  for (const CLI::App *command : app.get_subcommands({})) {
    commands.push_back(command->get_name());
  }
  const std::string word = argv[1];
  if (std::find(commands.begin(), commands.end(), word) == commands.end()) {
    const std::string near = closest(word, commands);
    return "unknown command '" + word + "'" +
           (near.empty() ? "" : " (did you mean '" + near + "'?)") +
           "; commands: " + joined(commands);
  }
  std::vector<std::string> options;
  for (const CLI::Option *option : app.get_subcommand(word)->get_options()) {
    for (const std::string &name : option->get_lnames()) {
      options.push_back("--" + name);
    }
  }
  for (int i = 2; i < argc; i++) {
    const std::string given = std::string(argv[i]).substr(0, std::string(argv[i]).find('='));
    if (given.rfind("--", 0) == 0 && given.size() > 2 &&
        std::find(options.begin(), options.end(), given) == options.end()) {
      const std::string near = closest(given, options);
      return "unknown option '" + given + "' of '" + word + "'" +
             (near.empty() ? "" : " (did you mean '" + near + "'?)") +
             "; options: " + joined(options);
    }
  }
  return std::nullopt;
}

} // namespace toolcli
