/*
 * Reads user files whole and writes output files so that, where the system allows it, the target
 * holds either its old content or the finished new one. Reads go through open_regular, which
 * checks the descriptor it has just opened. write_into_place takes a TargetLock, has the content
 * written through OutputFile to a hidden file beside the target, then sets its permissions, syncs
 * it and renames it; the rename comes last because it makes the content visible. Targets that
 * cannot be replaced this way are written in place and synced. Trouble with reading or checking a
 * path is thrown as UsageError, a failed write as RunError.
 */
#include "host/core/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "host/core/model_info.h"

namespace vqhost {

std::string system_reason(int err) { return std::strerror(err); }

namespace {

// What keeps the current directory from being read: ENOENT where it has been
// removed (its path names nothing any more).
std::string current_directory_problem(const std::error_code &ec) {
  if (ec == std::errc::no_such_file_or_directory) return "the current directory no longer exists (it has been removed)";
  return "the current directory cannot be read (" + ec.message() + ")";
}

}  // namespace

std::string current_directory(const std::string &advice) {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) throw UsageError(current_directory_problem(ec) + "; " + advice);
  return here.string();
}

std::string absolute_path(const std::string &path) {
  const std::filesystem::path p(path);
  // An absolute path never asks for the current directory, so it works even where that has been
  // removed. Normalising is purely textual: "../a.csv" under "/work" becomes "/a.csv", with no
  // symbolic link followed.
  if (p.is_absolute()) return p.lexically_normal().string();
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec)
    throw UsageError(path + " is a relative path, and " + current_directory_problem(ec) + "; give an absolute path");
  return (here / p).lexically_normal().string();
}

namespace {

std::string describe(const std::string &what, const std::string &path) { return what + " " + path; }

// Opens `path` for reading without blocking on a FIFO, and checks that it is
// a regular file within `limit`. Returns the descriptor and its size.
int open_regular(const std::string &path, const std::string &what, size_t limit, size_t &size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw UsageError("cannot read " + describe(what, path) + ": " + system_reason(errno));
  struct stat st {};
  // Asked of the descriptor, not the path, so the type and size belong to the very file that is
  // read later, even if the name is given to another file meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Kept before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    throw UsageError("cannot read " + describe(what, path) + ": " + system_reason(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    const char *kind = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a regular file";
    throw UsageError(describe(what, path) + " is " + kind + ", not a regular file");
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    throw UsageError(describe(what, path) + " is too large (" + std::to_string(st.st_size) + " bytes; at most " +
                     std::to_string(limit) + ")");
  }
  size = static_cast<size_t>(st.st_size);
  return fd;
}

}  // namespace

size_t check_regular_file(const std::string &path, const std::string &what, size_t limit) {
  size_t size = 0;
  ::close(open_regular(path, what, limit, size));
  return size;
}

int open_regular_file(const std::string &path, const std::string &what, size_t &size) {
  // SIZE_MAX as the limit turns the size check off; the caller reads in pieces and needs no cap.
  return open_regular(path, what, SIZE_MAX, size);
}

std::string read_regular_file(const std::string &path, const std::string &what, size_t limit) {
  size_t size = 0;
  int fd = open_regular(path, what, limit, size);
  std::string out;
  out.resize(size);
  size_t got = 0;
  // The size may change while reading: read at most `limit` bytes, and stop
  // at the end of the file.
  for (;;) {
    // The buffer is full, but the file may have grown since fstat. For a file of 100 bytes the
    // first read fills it, the buffer grows to 65636, and the next read returns 0 and ends the
    // loop. An empty file takes the same way, since a read into no space would return 0 without
    // telling anything. At `limit` the loop stops without looking for more.
    if (got == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() + 65536));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw UsageError("cannot read " + describe(what, path) + ": " + system_reason(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the unused growth, and the tail of a file that shrank while it was read.
  out.resize(got);
  return out;
}

namespace {

// Best effort: a path that cannot be opened or synced is passed over silently, so a file system
// without this support does not make the write fail.
void sync_path(const std::string &path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// The process's umask, read where the system shows it: setting it to learn
// it (umask(0), then back) would let a file another thread creates meanwhile
// get every permission.
std::optional<mode_t> process_umask() {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return std::nullopt;
  std::optional<mode_t> mask;
  char line[256];
  while (!mask && std::fgets(line, sizeof line, f)) {
    unsigned m = 0;
    // The value is octal, and lines that do not start with this label leave `mask` empty, so the
    // loop goes on to the next one.
    if (std::sscanf(line, "Umask: %o", &m) == 1) mask = static_cast<mode_t>(m & 0777);
  }
  std::fclose(f);
  return mask;
}

// The permissions of the file at `path`, else those a new file gets under
// the process's umask (where that cannot be read, the owner's alone).
mode_t mode_for(const std::string &path) {
  struct stat st {};
  // 07777 keeps the set-user-ID, set-group-ID and sticky bits along with the ordinary permissions.
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  const std::optional<mode_t> mask = process_umask();
  // With a umask of 022 a new file gets 0666 & ~022 = 0644.
  return mask ? 0666 & ~*mask : 0600;
}

}  // namespace

std::string temp_beside(const std::string &path) {
  const std::filesystem::path p(path);
  // "out/a.csv" gives the pattern "out/.a.csv.XXXXXX.part". It must be in the target's own
  // directory, because a rename cannot cross file systems.
  std::string tmpl = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX.part")).string();
  // The 5 is the length of ".part", the suffix after the six characters that mkstemps fills in.
  // The file is created with mode 0600, which is why the moving functions call chmod.
  const int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) throw RunError("cannot write " + path + ": " + system_reason(errno));
  ::close(fd);
  return tmpl;
}

TargetLock::TargetLock(const std::string &place) {
  struct stat st {};
  if (::stat(place.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  fd_ = ::open(place.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // A file that may be written but not read can still be locked: flock does not depend on the mode
  // of opening.
  if (fd_ < 0) fd_ = ::open(place.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Only EWOULDBLOCK means that another holder has a conflicting lock; any other failure leaves
  // busy() false. Shared locks do not conflict with each other, so two writers of this kind do not
  // report each other as a run.
  busy_ = fd_ >= 0 && ::flock(fd_, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

TargetLock::~TargetLock() {
  // Closing the descriptor also releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

std::string TargetLock::reason(const std::string &shownAs) {
  return "cannot write " + shownAs + ": a run is writing it (the file is locked)";
}

namespace {

// The rename of move_into_place, the target's lock held by the caller.
void rename_into_place(const std::string &tmp, const std::string &path) {
  // Done before the rename, so the file never appears under its final name with the temporary
  // file's 0600, and while the old file is still there to copy the permissions from.
  int err = ::chmod(tmp.c_str(), mode_for(path)) == 0 ? 0 : errno;
  if (!err) {
    // The content goes to disk before the name does; otherwise a crash could leave the new name on
    // missing data.
    sync_path(tmp, O_RDONLY);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  }
  if (err) {
    ::unlink(tmp.c_str());
    throw RunError("cannot write " + path + ": " + system_reason(err));
  }
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // The rename is a change to the directory, so that is synced as well. A bare file name has an
  // empty parent, which stands for ".".
  sync_path(dir.empty() ? "." : dir.string(), O_RDONLY | O_DIRECTORY);
}

}  // namespace

void move_into_place(const std::string &tmp, const std::string &path) {
  const TargetLock held(place_of(path));
  if (held.busy()) {
    ::unlink(tmp.c_str());
    throw RunError(TargetLock::reason(path));
  }
  rename_into_place(tmp, path);
}

void check_not_locked(const std::string &what, const std::string &path) {
  // The lock object lasts only for this test, so nothing stays locked afterwards; the writing
  // functions test again for themselves.
  if (TargetLock(place_of(path)).busy())
    throw UsageError(TargetLock::reason(what + " " + path) + "; give another name, or wait for the run to end");
}

std::string place_of(const std::string &path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  std::error_code ec;
  // The hop limit ends a chain of links that leads back to itself.
  for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative target counts from the link's own directory: "/a/l" pointing to "../b/f" gives
    // "/a/../b/f".
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  const fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal().string() : c.string();
}

void check_output_place(const std::string &what, const std::string &path, bool writable,
                        const std::string &created) {
  namespace fs = std::filesystem;
  (void)absolute_path(path);  // a relative path needs a current directory that still exists
  std::error_code ec;
  // A symbolic link is written through: its target's directory must take the file.
  const bool link = fs::is_symlink(path, ec);
  const std::string place = link ? place_of(path) : path;
  const fs::path parent = fs::path(place).parent_path();
  const fs::path dir = parent.empty() ? fs::path(".") : parent;
  const std::string via = link ? " (" + path + " is a symbolic link to " + place + ")" : "";
  // The paths are compared as spelled, so `created` must be written as the directory part of
  // `path` is: "out" matches "out/a.csv", "./out" does not. For a link both sides are resolved
  // first.
  if (!created.empty() && dir == fs::path(link ? place_of(created) : created) && !fs::exists(dir, ec)) return;
  if (!fs::exists(dir, ec))
    throw UsageError("cannot write " + what + " " + path + ": the directory " + dir.string() + " does not exist" +
                     via);
  if (!fs::is_directory(dir, ec))
    throw UsageError("cannot write " + what + " " + path + ": " + dir.string() + " is not a directory" + via);
  if (writable && ::access(dir.c_str(), W_OK) != 0)
    throw UsageError("cannot write " + what + " " + path + ": " + system_reason(errno) + " (" + dir.string() + ")");
}

void move_into_new_place(const std::string &tmp, const std::string &path) {
  int err = ::chmod(tmp.c_str(), mode_for(path)) == 0 ? 0 : errno;
  if (!err) {
    sync_path(tmp, O_RDONLY);
    // Moved only where nothing is: one step that never replaces.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      err = errno;
      if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        // A file system without the no-replace rename: a new link fails
        // as well where a name exists.
        err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
      }
    }
  }
  ::unlink(tmp.c_str());  // moved: gone already; linked or failed: not wanted
  // The rename and the link both report a taken name as EEXIST, so one test serves both.
  if (err == EEXIST) throw RunError("cannot write " + path + ": it exists (not replaced)");
  if (err) throw RunError("cannot write " + path + ": " + system_reason(err));
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  sync_path(dir.empty() ? "." : dir.string(), O_RDONLY | O_DIRECTORY);
}

void write_into_place(const std::string &place, const std::string &shownAs,
                      const std::function<void(OutputFile &)> &write) {
  const TargetLock held(place);
  // Tested before any file is opened, since opening the target in place would truncate it.
  if (held.busy()) throw RunError(TargetLock::reason(shownAs));
  std::string tmp;
  // A rename needs rights on the directory only and would replace even a read-only file, so an
  // existing file that may not be written skips the temporary file. If temp_beside fails, `tmp`
  // stays empty and leads to the same in-place branch.
  if (::access(place.c_str(), F_OK) != 0 || ::access(place.c_str(), W_OK) == 0) {
    try {
      tmp = temp_beside(place);
    } catch (const RunError &) {
    }
  }
  if (tmp.empty()) {
    OutputFile out(place, shownAs);
    write(out);
    // Synced here, because no rename_into_place follows to do it.
    out.close(true);
    return;
  }
  try {
    OutputFile out(tmp, shownAs);
    write(out);
    // Closed before the rename, so a late write error is found while the old file is still
    // untouched.
    out.close();
  } catch (const RunError &) {
    ::unlink(tmp.c_str());
    throw;
  }
  rename_into_place(tmp, place);
}

void write_whole_file(const std::string &path, const std::function<void(OutputFile &)> &write) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as not regular and is written through
  // instead of being replaced.
  const bool regular = ::lstat(path.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT;
  if (regular) return write_into_place(path, path, write);
  // Written through (a symbolic link): the file it leads to.
  const TargetLock held(place_of(path));
  if (held.busy()) throw RunError(TargetLock::reason(path));
  OutputFile out(path);
  write(out);
  out.close(true);
}

OutputFile::~OutputFile() {
  if (f_) std::fclose(f_);
}

void OutputFile::fail(const char *doing, int err) {
  throw RunError(std::string("cannot ") + doing + " " + shown_ + ": " + system_reason(err));
}

void OutputFile::open(const std::string &path, std::string shownAs) {
  if (f_) close();
  path_ = path;
  // Set before fopen, because fail() puts this name in its message.
  shown_ = shownAs.empty() ? path : std::move(shownAs);
  written_ = 0;
  f_ = std::fopen(path.c_str(), "wb");
  if (!f_) fail("create", errno);
}

void OutputFile::write(const void *data, size_t n) {
  if (!f_) fail("write", EBADF);
  // A short write may leave errno at 0; EIO then stands in, so the message still gives a reason.
  if (n && std::fwrite(data, 1, n, f_) != n) fail("write", errno ? errno : EIO);
  written_ += n;
}

void OutputFile::write(std::string_view bytes) { write(bytes.data(), bytes.size()); }

void OutputFile::flush() {
  if (!f_) fail("write", EBADF);
  if (std::fflush(f_) != 0) fail("write", errno ? errno : EIO);
}

void OutputFile::close(bool sync) {
  if (!f_) return;
  std::FILE *f = f_;
  // Cleared first, so that when fail() throws below, the destructor does not close the stream a
  // second time.
  f_ = nullptr;
  int err = 0;
  if (std::fflush(f) != 0) err = errno ? errno : EIO;
  // Pipes and some devices answer fsync with EINVAL or EROFS because they cannot be synced; that
  // is not a lost write.
  if (!err && sync && ::fsync(fileno(f)) != 0 && errno != EINVAL && errno != EROFS) err = errno;
  // Runs even after an earlier error, to release the stream; the first error is the one reported.
  if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
  if (err) fail("write", err);
}

}  // namespace vqhost
