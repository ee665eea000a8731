// SPDX-License-Identifier: MIT
// A private home for the outside programs that the captcha programs run. ImageMagick's
// fontconfig writes its cache under $XDG_CACHE_HOME (or $HOME/.cache), and espeak-ng's audio
// library makes $HOME/.config/pulse; the web server's user has no writable home, so each
// captcha would leave a line in the error log. Both are pointed at the data directory's .cache/,
// made 0700 by the first run that needs it. What lands there is bounded: fontconfig writes one
// cache file per font folder whose system cache (/var/cache/fontconfig) is out of date, and
// rewrites it in place, so the folder holds at most the cache of the system's fonts.
#ifndef VREL_STORE_TOOLHOME_H_
#define VREL_STORE_TOOLHOME_H_

#include <string>

namespace vrel::store {

// Makes the folder at home when it is missing (mode 0700) and sets HOME and XDG_CACHE_HOME to it
// for the programs this process starts. Returns an empty text, or what failed.
std::string useToolHome(const std::string& home);

}  // namespace vrel::store

#endif  // VREL_STORE_TOOLHOME_H_
