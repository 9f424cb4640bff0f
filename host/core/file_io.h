// Files that the host reads from the user and writes for the user. Reading
// takes regular files only, up to a size limit, so a FIFO, a device or a
// runaway file can neither hang nor exhaust the host. Writing checks every
// write, flush and close, and reports the path and the system's reason.
#ifndef VQHOST_FILE_IO_H
#define VQHOST_FILE_IO_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vqhost {

// Size limits of the files the host reads whole.
inline constexpr size_t kTextFileLimit = size_t{256} << 20;    // CSV inputs, traces, plant files
inline constexpr size_t kSnapshotFileLimit = size_t{16} << 20;
inline constexpr size_t kModuleFileLimit = size_t{512} << 20;  // module files, MAT-files

// The whole content of the regular file `path`. Throws UsageError naming
// `what` (for example "inputs file"), the path and the reason: missing, not
// a regular file, larger than `limit`, unreadable.
std::string read_regular_file(const std::string &path, const std::string &what, size_t limit);

// Throws UsageError as read_regular_file does when `path` is not a regular
// file that can be read; returns its size.
size_t check_regular_file(const std::string &path, const std::string &what, size_t limit);

// The regular file `path` opened for reading, of any size, for a reader that
// goes through it piece by piece: its descriptor (the caller closes it), and
// its size in `size`. Throws UsageError as read_regular_file does.
int open_regular_file(const std::string &path, const std::string &what, size_t &size);

// A file that takes the place of `path` only once complete: written beside
// it under a hidden name that temp_beside() creates (exclusively: no other
// file is ever replaced by it), then moved into place by move_into_place()
// (synced, with the permissions of the file it replaces, else those of a new
// file; the rename synced too). A write that fails leaves no partial file at
// `path`, and an earlier one there stays as it was. Both throw RunError
// naming `path`; move_into_place removes `tmp` when it fails. A file that a
// run holds locked (its --csv, its MAT-files) is never replaced or written over: these, and
// write_into_place and write_whole_file below, throw RunError that a run is
// writing it (check_not_locked says so up front).
std::string temp_beside(const std::string &path);
void move_into_place(const std::string &tmp, const std::string &path);
// As move_into_place, for a file that must be new: when anything is at
// `path` already (a file, a link, a directory), it is left as it is, `tmp`
// is removed and RunError says that `path` exists.
void move_into_new_place(const std::string &tmp, const std::string &path);

// The path of the file that writing to `path` writes: its symbolic links
// followed, also a dangling one (writing through it creates its target), and
// the directories above it resolved as far as they exist.
std::string place_of(const std::string &path);

// Checks before a command writes anything that a file can be made at `path`:
// that its directory (for a symbolic link, its target's) exists, is a
// directory and, when `writable`, may be written. `created`: a directory the
// command makes itself, which need not exist yet. Throws UsageError
// "cannot write WHAT PATH: ..." with the directory and the reason (a
// relative path where the current directory has been removed: absolute_path).
void check_output_place(const std::string &what, const std::string &path, bool writable,
                        const std::string &created = {});

// A file that a run holds locked (flock), as it does its --csv and MAT-files for the whole
// run, is one it still writes under its name: replaced by a rename, the run
// would write on into a file no longer there; written in place, its rows
// would be cut. The object takes a shared lock on the regular file `place`
// for as long as it lives, while that file is written over, so a run starting
// on it meanwhile is refused; busy() when a run holds it. Where the file
// cannot be opened or locked (a file system without locks) nothing is held.
class TargetLock {
 public:
  explicit TargetLock(const std::string &place);
  ~TargetLock();
  TargetLock(const TargetLock &) = delete;
  TargetLock &operator=(const TargetLock &) = delete;
  bool busy() const { return busy_; }
  // "cannot write SHOWN: a run is writing it (the file is locked)"
  static std::string reason(const std::string &shownAs);

 private:
  int fd_ = -1;
  bool busy_ = false;
};

// Throws UsageError "cannot write WHAT PATH: a run is writing it" when the
// file `path` leads to is one a run holds locked as it writes it (its --csv or MAT-files):
// a command that would replace it or write over it refuses before it writes.
void check_not_locked(const std::string &what, const std::string &path);

class OutputFile;
// The file `place` written by `write` (messages name it `shownAs`) so that
// it takes its place only once complete (temp_beside, move_into_place). It is
// written in place, synced, where that cannot be: over a file this process
// may not write (which it does not replace), or in a directory where no file
// can be made. Throws RunError.
void write_into_place(const std::string &place, const std::string &shownAs,
                      const std::function<void(OutputFile &)> &write);

// The file `path` written by `write`: where it is a regular file or absent,
// so that it takes its place only once complete (write_into_place); anything
// else (a symbolic link, a device, a pipe) is written through, synced.
// Throws RunError.
void write_whole_file(const std::string &path, const std::function<void(OutputFile &)> &write);

// An output file written through stdio with every step checked. The file is
// created (or truncated) by open(); write() and close() throw RunError with
// the path and the system's reason. A file that was opened and not closed
// is closed quietly by the destructor (its content is then incomplete: call
// close() to learn whether all of it reached the disk).
class OutputFile {
 public:
  OutputFile() = default;
  // `shownAs`: the name its messages give instead of `path` (a file written
  // under a temporary name for another).
  explicit OutputFile(const std::string &path, std::string shownAs = {}) { open(path, std::move(shownAs)); }
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void open(const std::string &path, std::string shownAs = {});
  bool is_open() const { return f_ != nullptr; }
  const std::string &path() const { return path_; }
  void write(std::string_view bytes);
  void write(const void *data, size_t n);
  void flush();
  // Flushes to the disk (fsync when `sync`) and closes; throws RunError when
  // any of it failed.
  void close(bool sync = false);
  // Bytes handed to write() so far.
  size_t written() const { return written_; }

 private:
  [[noreturn]] void fail(const char *doing, int err);
  std::FILE *f_ = nullptr;
  std::string path_;
  std::string shown_;
  size_t written_ = 0;
};

// The current directory. Where it cannot be had (most often: it has been
// removed), throws UsageError "the current directory no longer exists (it
// has been removed); ADVICE".
std::string current_directory(const std::string &advice);

// `path` made absolute against the current directory, lexically normal; a
// relative path where the current directory cannot be had is refused
// (UsageError naming it, and that an absolute path is needed).
std::string absolute_path(const std::string &path);

// The system's reason for errno value `err`, as strerror gives it.
std::string system_reason(int err);

}  // namespace vqhost

#endif
