/*
 * Prepares a test's surroundings and restores them in destructors, so that leaving a scope early
 * cleans up too.
 */
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace hostagent::support {
namespace {

namespace fs = std::filesystem;

// Gives the owner full access to `dir` and every folder below it, so that all can be removed.
void Unlock(const fs::path& dir) {
  std::error_code ec;
  // Comes before the listing, which needs read and search rights on `dir`.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  std::vector<fs::path> subdirs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links; the second check keeps the walk from changing modes outside the
    // tree or going round a link cycle.
    if (it->is_directory(ec) && !it->is_symlink(ec)) subdirs.push_back(it->path());
  }
  for (const fs::path& d : subdirs) Unlock(d);
}

}  // namespace

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = "/tmp/" + tag + "_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  Unlock(path_);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied, because changing the environment may invalidate the pointer; a variable set to an
  // empty text stays distinct from an unset one.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace hostagent::support
