// Files moved into place: the permissions a new one gets, that finding them
// out leaves the process's umask alone for the other threads, and that a file
// a run holds locked as it writes it is never replaced or written over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/core/file_io.h"
#include "host/core/model_info.h"
#include "host/core/run_guard.h"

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

std::string content_of(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A run's --csv, held by its lock (the run's own OutputLock): every way a
// command writes a whole file refuses it, and leaves it, under its name, with
// its bytes and no hidden part file beside it. Free again once the run ends.
TEST_F(MovedIntoPlace, FileARunWritesIsNeitherReplacedNorWrittenOver) {
  const fs::path csv = dir_ / "run.csv";
  const fs::path link = dir_ / "link.csv";
  fs::create_symlink("run.csv", link);
  const auto text = [](vqhost::OutputFile &o) { o.write("other\n"); };
  const std::vector<std::pair<const char *, std::function<void()>>> writers = {
      {"move_into_place", [&] { vqhost::move_into_place(vqhost::temp_beside(csv.string()), csv.string()); }},
      {"write_into_place", [&] { vqhost::write_into_place(csv.string(), csv.string(), text); }},
      {"write_whole_file", [&] { vqhost::write_whole_file(csv.string(), text); }},
      {"write_whole_file through a link", [&] { vqhost::write_whole_file(link.string(), text); }},
  };
  {
    vqhost::OutputLock run("--csv", csv.string());
    std::ofstream(csv, std::ios::binary) << "time,x\n0,1\n";
    struct stat before {};
    ASSERT_EQ(::stat(csv.c_str(), &before), 0);
    for (const auto &[what, write] : writers) {
      SCOPED_TRACE(what);
      try {
        write();
        ADD_FAILURE() << "written over the run's CSV";
      } catch (const vqhost::RunError &e) {
        EXPECT_NE(std::string(e.what()).find(".csv: a run is writing it (the file is locked)"), std::string::npos)
            << e.what();
      }
      struct stat now {};
      ASSERT_EQ(::stat(csv.c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, before.st_ino);
      EXPECT_EQ(content_of(csv), "time,x\n0,1\n");
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2) << "a part file is left";
    }
    try {
      vqhost::check_not_locked("--csv", link.string());
      ADD_FAILURE() << "not refused up front";
    } catch (const vqhost::UsageError &e) {
      EXPECT_NE(std::string(e.what()).find("cannot write --csv " + link.string() + ": a run is writing it"),
                std::string::npos)
          << e.what();
    }
    run.keep();
  }
  for (const auto &[what, write] : writers) {
    SCOPED_TRACE(what);
    ASSERT_NO_THROW(write());
    EXPECT_EQ(content_of(csv), what == std::string("move_into_place") ? "" : "other\n");
  }
  EXPECT_NO_THROW(vqhost::check_not_locked("--csv", csv.string()));
}

}  // namespace
