// A private working directory for the duration of one test: the modules open
// their MAT-files relative to the working directory, so each test that runs a
// module gets a fresh one and leaves nothing behind.
#ifndef VQ_TESTS_SUPPORT_TEMP_DIR_H
#define VQ_TESTS_SUPPORT_TEMP_DIR_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vq_test {

class TempDir {
 public:
  explicit TempDir(const char *prefix = "vq_test") {
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    const char *d = mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    path_ = d != nullptr ? d : "/tmp";
    char cwd[4096];
    old_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    EXPECT_EQ(chdir(path_.c_str()), 0);
  }
  ~TempDir() {
    if (chdir(old_.c_str()) != 0) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
};

}  // namespace vq_test

#endif
