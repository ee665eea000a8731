// SPDX-License-Identifier: MIT
// Fuzz target of the one duration reader (every AGE of vrelctl and every age of the settings)
// and of the size reader: what is taken is digits and one unit, worth exactly that many seconds
// or bytes within the bounds; what a writer would write is taken back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "store/settings.h"

namespace {

using vrel::fuzz::require;

constexpr std::int64_t kMostAge = 3650LL * 86400;            // ten years
constexpr std::uint64_t kMostSize = std::uint64_t{1} << 40;  // 1 TiB

// The digits of text before its last byte, when that byte is one of units; all of it otherwise.
std::string_view digitsOf(std::string_view text, std::string_view units, char& unit) {
  unit = 0;
  if (!text.empty() && units.find(text.back()) != std::string_view::npos) {
    unit = text.back();
    text.remove_suffix(1);
  }
  return text;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void checkDuration(std::string_view text) {
  std::optional<std::int64_t> age = vrel::store::parseDuration(text);
  char unit = 0;
  std::string_view digits = digitsOf(text, "smhd", unit);
  if (!age) return;
  require(allDigits(digits), "an age is digits and at most one unit");
  require(*age >= 1 && *age <= kMostAge, "an age lies within a second and ten years");
  std::int64_t scale = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 1;
  require(*age % scale == 0, "an age is a whole number of its unit");
  require(vrel::store::parseDuration(std::to_string(*age)) == age, "bare seconds are the same age");
}

void checkSize(std::string_view text) {
  std::optional<std::uint64_t> size = vrel::store::parseSize(text);
  char unit = 0;
  std::string_view digits = digitsOf(text, "KMG", unit);
  if (!size) return;
  require(allDigits(digits), "a size is digits and at most one unit");
  require(*size >= 1 && *size <= kMostSize, "a size lies within a byte and a tebibyte");
  require(vrel::store::parseSize(std::to_string(*size)) == size, "bare bytes are the same size");
}

void checkRecipe(FuzzedDataProvider& recipe) {
  std::int64_t count = recipe.ConsumeIntegralInRange<std::int64_t>(1, kMostAge);
  require(vrel::store::parseDuration(std::to_string(count)) == count, "bare seconds are taken");
  require(vrel::store::parseDuration(std::to_string(count) + "s") == count, "seconds are taken");
  for (auto [unit, scale] :
       {std::pair{'m', 60LL}, std::pair{'h', 3600LL}, std::pair{'d', 86400LL}}) {
    std::optional<std::int64_t> age = vrel::store::parseDuration(std::to_string(count) + unit);
    require(count <= kMostAge / scale ? age == count * scale : !age,
            "an age with a unit is worth that many, or refused past ten years");
  }
  require(
      !vrel::store::parseDuration("0") && !vrel::store::parseDuration("-" + std::to_string(count)),
      "no age is zero or negative");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDuration(text);
  checkSize(text);
  FuzzedDataProvider recipe(data, size);
  checkRecipe(recipe);
  return 0;
}
