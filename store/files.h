// SPDX-License-Identifier: MIT
// File helpers of the programs that write the data directory: whole reads and durable writes,
// directories made and listed, paths inside a directory given by its path. (The directory of a
// renamed file is synced with syncDirectoryOf in store/locked.h.)
//
// Every function that can fail returns false and leaves errno telling why; failureText turns
// that into the one line that the programs print.
#ifndef VREL_STORE_FILES_H_
#define VREL_STORE_FILES_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/io.h"

namespace vrel::store {

// Returns the path of a file inside the directory dir: dir, a slash unless dir ends in one or
// is empty, and name.
std::string inDir(std::string_view dir, std::string_view name);

// Returns "path: what: " and the reason that errno holds, without a line feed.
std::string failureText(std::string_view path, std::string_view what);

// Reads the whole file at path into bytes.
bool readFile(const std::string& path, std::string& bytes);

// Writes bytes into a new or emptied file at path and makes them durable (fsync) before it
// returns. With exclusive, an existing file is an error (EEXIST) and is left alone. On failure
// nothing that this call made is left at path.
bool writeFile(const std::string& path, std::string_view bytes, bool exclusive);

// Makes the directory at path with its missing parents, as mkdir -p does.
bool makeDirs(const std::string& path);

// Gives the names of the entries of the directory at path, sorted, without "." and "..".
bool listDir(const std::string& path, std::vector<std::string>& names);

}  // namespace vrel::store

#endif  // VREL_STORE_FILES_H_
