// SPDX-License-Identifier: MIT
// Build helper: makes the SETTINGS section of the manual page tools/vrelctl.1 from the settings
// table (store/settings.h), so that the manual lists every setting with the default the programs
// take. `vrel-mansettings --check FILE` fails when FILE's section is not that text (a test runs
// it), `--write FILE` puts the text in place. Exit status 0, or 1 with one line on stderr.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "store/settings.h"

namespace {

constexpr std::string_view kHeading = ".SH SETTINGS\n";
// The heading of the section after it.
constexpr std::string_view kNextHeading = ".SH FILES\n";
constexpr std::size_t kWidth = 96;

constexpr std::string_view kIntro =
    R"(.\" Made by vrel-mansettings from the settings table in store/settings.cc: edit that instead.
The file
.I settings
in the data directory holds
.IB name " = " value
lines,
.B #
comment lines and blank lines;
.B vrelctl init
writes it with every setting at its default and a comment, and
.B vrelctl settings
lists the settings in force with where each came from.
The CGI programs read it on every request, so a change takes effect at once.
A name that is left out takes its default; a line that is malformed makes that setting take
its default and is reported on standard error (the web server's error log) and by
.BR check .
A data directory without the file has no limits and no expiry at answer time.
.PP
A limit is
.IB COUNT / SECONDS
or
.BR off :
at most
.I COUNT
events per client address in each fixed window of
.I SECONDS
(an IPv4 address counts whole, an IPv6 one by its /64); over it the visitor gets
.B 429 Too Many Requests
with the seconds to wait.
)";

// Returns text with roff's escape character and hyphens escaped.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// Appends text as lines of at most kWidth characters, broken at spaces; a line that would begin
// with a control character of roff is guarded.
void appendFilled(std::string_view text, std::string& out) {
  std::string line;
  auto flush = [&] {
    if (line.starts_with('.') || line.starts_with('\'')) out += "\\&";
    out += line;
    out += '\n';
    line.clear();
  };
  while (!text.empty()) {
    std::size_t end = text.find(' ');
    std::string word = escaped(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() > kWidth) flush();
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) flush();
}

std::string section() {
  std::string text(kHeading);
  text += kIntro;
  bool first = true;
  for (const vrel::store::SettingRule& rule : vrel::store::settingRules()) {
    text += first ? ".TP 26\n" : ".TP\n";
    first = false;
    text.append(".BR ").append(escaped(rule.name)).append(" \" =");
    if (!rule.value.empty()) text.append(" ").append(escaped(rule.value));
    text += "\"\n";
    appendFilled(rule.about, text);
    std::string value = "Value: ";
    value.append(rule.expected).append(".");
    appendFilled(value, text);
  }
  return text;
}

bool readWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  text = bytes.str();
  return static_cast<bool>(in);
}

int fail(const std::string& line) {
  std::fprintf(stderr, "vrel-mansettings: %s\n", line.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "--check" && mode != "--write") {
    std::fputs("usage: vrel-mansettings --check|--write MANUAL\n", stderr);
    return 1;
  }
  const std::string path = argv[2];
  std::string manual;
  if (!readWhole(path, manual)) return fail(path + ": cannot be read");
  std::size_t begin = manual.find(kHeading);
  std::size_t end = begin == std::string::npos ? begin : manual.find(kNextHeading, begin);
  if (end == std::string::npos) {
    return fail(path + ": has no " + std::string(kHeading.substr(0, kHeading.size() - 1)) +
                " section before " + std::string(kNextHeading.substr(0, kNextHeading.size() - 1)));
  }
  const std::string made = section();
  if (manual.compare(begin, end - begin, made) == 0) return 0;
  if (mode == "--check") {
    return fail(path + ": its SETTINGS section is not the one the settings table makes; run " +
                std::string(argv[0]) + " --write " + path + " and commit the change");
  }
  manual.replace(begin, end - begin, made);
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << manual;
    out.close();
    if (!out) {
      std::remove(temp.c_str());
      return fail(temp + ": cannot be written");
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return fail(path + ": cannot be replaced");
  }
  return 0;
}
