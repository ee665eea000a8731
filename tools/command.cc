// SPDX-License-Identifier: MIT
// The parts of vrelctl that every family of commands shares.
#include "tools/command.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "store/settings.h"
#include "store/store.h"

namespace vrel::admin {

Outcome usageError(std::string_view message) {
  return {kUsage, "", "vrelctl: " + std::string(message) + "\nSee vrelctl --help.\n"};
}

Outcome failedWith(std::string_view message) {
  return {kFailed, "", "vrelctl: " + std::string(message) + "\n"};
}

// The first fault wins and later ones add only their text: kFailed joined with kUsage stays
// kFailed, while kOk joined with kUsage becomes kUsage.
Outcome joinOutcomes(Outcome first, const Outcome& second) {
  first.out += second.out;
  first.err += second.err;
  if (second.status != kOk && first.status == kOk) first.status = second.status;
  return first;
}

// Reads errno at the moment of the call, so call it before anything else that could set errno.
std::string errnoText() { return std::strerror(errno); }

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  std::string word(one);
  // Zero takes the plural too: plural(0, "comment") gives "0 comments".
  if (count != 1) word = many.empty() ? word + "s" : std::string(many);
  return std::to_string(count) + " " + word;
}

std::optional<Args> parseArgs(const std::vector<std::string_view>& args, const Accepted& accepted,
                              std::string& error) {
  auto among = [](const std::vector<std::string_view>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  Args parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The name ends at the first "=", so "--mark=a=b" is the option --mark with the value "a=b".
    // Without an "=" find returns npos and the name is the whole argument.
    std::string_view name = arg.substr(0, arg.find('='));
    bool isFlag = among(accepted.flags, name);
    if (!isFlag && !among(accepted.valued, name)) {
      // Only text without a leading "-" can be positional, so a mistyped option is refused and not
      // taken for an argument. The whole of arg is kept, with any "=" in it.
      if (accepted.positional && !arg.starts_with("-")) {
        parsed.positional.push_back(arg);
        continue;
      }
      error = "unknown option or extra argument '" + std::string(arg) + "'";
      return std::nullopt;
    }
    if (isFlag) {
      // A name shorter than its argument means that an "=" followed it, so even "--spam=" with
      // nothing after it is refused.
      if (name.size() < arg.size()) {
        error = std::string(name) + " takes no value";
        return std::nullopt;
      }
      if (!parsed.flags.emplace(name).second) {
        error = std::string(name) + " is given twice";
        return std::nullopt;
      }
      continue;
    }
    std::string value;
    if (name.size() < arg.size()) {
      // "--title=" gives an empty value, which is still an option that was given.
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is the value whatever it looks like, and ++i keeps the loop from reading
      // it again. A mark may begin with "-", so no leading character is refused here.
      value = args[++i];
    } else {
      error = std::string(name) + " needs a value";
      return std::nullopt;
    }
    if (!parsed.options.emplace(name, value).second) {
      error = std::string(name) + " is given twice";
      return std::nullopt;
    }
  }
  return parsed;
}

std::optional<Outcome> refuseExtra(std::string_view command,
                                   const std::vector<std::string_view>& args) {
  if (args.empty()) return std::nullopt;
  return usageError(std::string(command) + ": extra argument '" + std::string(args[0]) + "'");
}

std::optional<std::int64_t> ageArg(std::string_view command, std::string_view option,
                                   std::string_view text, Outcome& refusal) {
  std::optional<std::int64_t> seconds = store::parseDuration(text);
  if (!seconds) {
    refusal =
        usageError(std::string(command) + ": " + std::string(option) + " '" + std::string(text) +
                   "' is not an age (seconds, or digits and s, m, h or d, as 90m or 30d)");
  }
  return seconds;
}

std::optional<std::string> bugIdArg(std::string_view text) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 and only the
  // comparison of end refuses it. Overflow shows in ec; zero and negative numbers fail the last
  // test.
  if (ec != std::errc() || end != text.data() + text.size() || id < 1) return std::nullopt;
  // from_chars reads "007" as 7; comparing with idText lets through only the one spelling that the
  // store itself uses.
  if (store::idText(id) != text) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> takeBugId(std::string_view command, std::vector<std::string_view>& args,
                                     Outcome& refusal) {
  // An option in first place counts as a missing id, so "hide DIR --spam 3" is told that BUG is
  // needed.
  if (args.empty() || args[0].starts_with("-")) {
    refusal = usageError(std::string(command) + ": the bug id BUG is needed");
    return std::nullopt;
  }
  std::optional<std::string> id = bugIdArg(args[0]);
  if (!id) {
    refusal = usageError(std::string(command) + ": '" + std::string(args[0]) + "' is not a bug id");
    return std::nullopt;
  }
  // The id leaves args only once it is accepted; what remains can go straight to parseArgs.
  args.erase(args.begin());
  return id;
}

bool isMark(std::string_view text) {
  return text.size() == store::kDigestLength && std::all_of(text.begin(), text.end(), [](char c) {
           // Where char is signed, bytes from 128 up would compare as negative numbers; the cast
           // gives their real value. Codes 32 to 123 run from space to "{".
           auto code = static_cast<unsigned char>(c);
           return code >= 32 && code <= 123;
         });
}

std::string markRefusal(std::string_view text) {
  return "--mark '" + std::string(text) +
         "' is not a mark (20 characters from space to \"{\", as comments prints it)";
}

}  // namespace vrel::admin
