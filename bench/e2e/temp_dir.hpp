// bench/e2e/temp_dir.hpp: a private temporary directory for the benchmark's generated files (broker
// configuration, child logs), removed with its contents when the owner goes away.
// Thread-safety: not shared between threads.
#pragma once

#include <string>

#include "base/error.hpp"

namespace e2e {

class TempDir {
 public:
  TempDir() = default;
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Creates a fresh directory under $TMPDIR (or /tmp) whose name starts with `prefix`.
  rc::Error Create(const std::string& prefix);
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace e2e
