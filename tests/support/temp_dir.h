// A temporary directory removed with all it holds, and an environment variable set (or unset)
// for a scope, such as HOST_PROC pointed at a fake process root.
#pragma once

#include <optional>
#include <string>

namespace hostagent::support {

class TempDir {
 public:
  // A fresh directory /tmp/<tag>_XXXXXX.
  explicit TempDir(const std::string& tag = "ha_test");
  // Removes the tree, after giving the owner back every folder a test locked.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets `name` to `value` (unsets it for nullopt) and puts the old state back when it ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace hostagent::support
