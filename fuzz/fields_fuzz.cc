// SPDX-License-Identifier: MIT
// Fuzz target: the query-string and POST-body field splitter against a plain model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "notepost/notepost.h"

namespace {

// Splits at '&', drops empty parts, and fills the five fields by position from parts that begin
// with their own key: the value skips white space after the key and ends at the next white space.
std::vector<std::string> model(const std::string& form) {
  static const char* const keys[] = {"name=", "id=", "comment=", "captcha=", "bugid="};
  std::vector<std::string> parts;
  std::string part;
  for (char c : form + "&") {
    if (c != '&') {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(part);
      part.clear();
    }
  }
  std::vector<std::string> fields(5);
  for (std::size_t i = 0; i < 5 && i < parts.size(); ++i) {
    std::string key = keys[i];
    if (parts[i].rfind(key, 0) != 0) continue;
    std::size_t at = key.size();
    while (at < parts[i].size() && vrel::isSpace(parts[i][at])) ++at;
    std::size_t end = at;
    while (end < parts[i].size() && !vrel::isSpace(parts[i][end])) ++end;
    fields[i] = parts[i].substr(at, end - at);
  }
  return fields;
}

// True when view lies inside text, so the fields never point outside the form they came from.
bool inside(std::string_view view, std::string_view text) {
  return view.empty() ||
         (view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view form(reinterpret_cast<const char*>(data), size);
  vrel::notepost::Fields fields = vrel::notepost::splitFields(form);
  std::string_view got[] = {fields.name, fields.id, fields.comment, fields.captcha, fields.bugid};
  std::vector<std::string> expected = model(std::string(form));
  for (std::size_t i = 0; i < 5; ++i) {
    if (!inside(got[i], form)) abort();
    if (got[i] != expected[i]) abort();
    if (got[i].find('&') != std::string_view::npos) abort();
  }
  return 0;
}
