// Files moved into place: the permissions a new one gets, and that finding
// them out leaves the process's umask alone for the other threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/core/file_io.h"

namespace fs = std::filesystem;

namespace {

class MovedIntoPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vqhost_file_io_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    before_ = ::umask(027);
  }
  void TearDown() override {
    ::umask(before_);
    fs::remove_all(dir_);
  }
  std::string moved(const std::string &name) {
    const std::string path = (dir_ / name).string();
    vqhost::move_into_place(vqhost::temp_beside(path), path);
    return path;
  }
  static mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  fs::path dir_;
  mode_t before_ = 0;
};

TEST_F(MovedIntoPlace, NewFileGetsTheUmasksPermissionsAndAnOldOneKeepsItsOwn) {
  EXPECT_EQ(mode_of(moved("new")), 0640u);
  const std::string old = (dir_ / "old").string();
  const int fd = ::open(old.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chmod(old.c_str(), 0604), 0);
  EXPECT_EQ(mode_of(moved("old")), 0604u);
}

// While files are moved into place, another thread's new files get the
// umask's permissions every time (the umask is never set to learn it).
TEST_F(MovedIntoPlace, OtherThreadsKeepTheUmask) {
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread creator([&] {
    const std::string path = (dir_ / "other").string();
    while (!done) {
      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0640) ++wrong;
      ::close(fd);
      ::unlink(path.c_str());
    }
  });
  for (int k = 0; k < 400; ++k) fs::remove(moved("moved" + std::to_string(k % 4)));
  done = true;
  creator.join();
  EXPECT_EQ(wrong.load(), 0) << "files created with the umask cleared";
}

}  // namespace
