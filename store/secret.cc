// SPDX-License-Identifier: MIT
// The site's secret: read, made once, and the keys taken from it.
#include "store/secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/io.h"
#include "store/files.h"
#include "store/locked.h"

namespace vrel::store {

// Keeps a file of 32 random bytes and turns them into keys with HMAC-SHA256. makeSecret() returns
// at once when the file exists; otherwise it goes through a fixed order of write, sync, link to
// the final name and sync of the folder. loadSecret() reads the bytes back and fills the caller's
// key only once the size is right. deriveKey() is hmac() with the label as the message, so the
// same secret and label give the same key in every process.
bool loadSecret(const std::string& path, Key& secret, std::string& error) {
  std::string bytes;
  if (!readFile(path, bytes)) {
    error = failureText(path, "cannot be read");
    return false;
  }
  if (bytes.size() != kSecretSize) {
    error = path + ": holds " + std::to_string(bytes.size()) + " bytes, not " +
            std::to_string(kSecretSize);
    return false;
  }
  for (std::size_t i = 0; i < kSecretSize; ++i) secret[i] = static_cast<std::uint8_t>(bytes[i]);
  return true;
}

bool makeSecret(const std::string& path, std::string& error) {
  if (::access(path.c_str(), F_OK) == 0) return true;
  Key bytes{};
  std::size_t got = 0;
  // getrandom() may give fewer bytes than asked, so each pass asks for the rest: after 20 bytes,
  // got is 20 and 12 are still wanted.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = failureText(path, "no random bytes for it");
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string temp = path + ".new";
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    error = failureText(temp, "cannot be made");
    return false;
  }
  auto fail = [&](std::string_view what) {
    error = failureText(temp, what);
    ::unlink(temp.c_str());
    return false;
  };
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // open() applies its mode only to a file it creates, so a leftover temporary file keeps its old
  // mode until this call.
  if (::fchmod(fd.get(), 0600) != 0) return fail("cannot be made private");
  if (!writeExactAt(fd.get(), data.data(), data.size(), 0)) return fail("cannot be written");
  if (::fsync(fd.get()) != 0) return fail("cannot be synced");
  // A link, not a rename: a secret that another vrelctl made meanwhile is kept.
  if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) return fail("cannot be linked");
  ::unlink(temp.c_str());
  if (!syncDirectoryOf(path)) {
    error = failureText(path, "its folder cannot be synced");
    return false;
  }
  return true;
}

Key hmac(const Key& key, std::string_view message) {
  Key out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &size);
  return out;
}

Key deriveKey(const Key& secret, std::string_view label) { return hmac(secret, label); }

}  // namespace vrel::store
