// What keeps a run's surroundings sound: the lock on its work directory, the
// handling of the signals that end it, the real-time set-up of the step
// thread.
#ifndef VQHOST_RUN_GUARD_H
#define VQHOST_RUN_GUARD_H

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vqhost {

// An exclusive lock (flock) on "<dir>/.vqhost.lock" for the life of the
// object. Throws UsageError when another run holds it, RunError when the
// lock file cannot be created (with the path and the system's reason).
class WorkdirLock {
 public:
  explicit WorkdirLock(const std::string &dir);
  ~WorkdirLock();
  WorkdirLock(const WorkdirLock &) = delete;
  WorkdirLock &operator=(const WorkdirLock &) = delete;

 private:
  int fd_ = -1;
};

// An exclusive lock (flock) on an output file that a run writes under its
// name as it goes (--csv), for the life of the object: a second run writing
// the same file, from any work directory, would mix its rows into it. The
// file is opened without truncating it; one this object created is removed
// again unless keep() was called (a run refused before it wrote its output
// leaves nothing behind). Throws UsageError naming `what` and `path` when
// another run holds the lock or the file cannot be opened for writing; on a
// file system without locks the file is taken unlocked.
class OutputLock {
 public:
  OutputLock(const std::string &what, const std::string &path);
  ~OutputLock();
  OutputLock(const OutputLock &) = delete;
  OutputLock &operator=(const OutputLock &) = delete;
  // The output is the run's now: it stays, also when the run fails.
  void keep() { created_ = false; }

 private:
  int fd_ = -1;
  bool created_ = false;
  std::string path_;
};

// Where the symbolic link `path` leads (place_of), empty when `path` is none.
// A MAT-file name of the work directory that is a link stands for that file:
// the module writes through it, and the run lists and locks the file it
// writes.
std::string mat_file_link(const std::string &path);

// The MAT-files of a directory: name, size, modification time and inode (of
// the file a symbolic link leads to); names of anything but a regular file
// left out.
struct FileStamp {
  int64_t size = 0, mtimeNs = 0, inode = 0;
  bool operator==(const FileStamp &o) const { return size == o.size && mtimeNs == o.mtimeNs && inode == o.inode; }
};
std::map<std::string, FileStamp> mat_files(const std::string &dir);

// The MAT-files a module made when it started in `dir`: those new or changed
// since `before` (mat_files before the start), the ones MatFileLocks takes.
// A file someone else puts in the directory later is not one, nor is a file
// of the directory that a symbolic link of it leads to (it goes by the link's
// name).
std::set<std::string> started_mat_files(const std::string &dir, const std::map<std::string, FileStamp> &before);

// Exclusive locks (flock) on the MAT-files a module writes in the work
// directory `dir` (their names), for the life of the object, as OutputLock
// holds a --csv: a command that would replace one of them or write over it
// (mat --csv, a trace, a snapshot, a run record, fmu -o: TargetLock; another
// run's --csv: OutputLock) is refused while the run writes it. The step
// thread never touches them.
//
// Taken before the module's start on the names its file gives
// (module_mat_file_names), so there is no moment between the module making a
// file and the lock on it: a file that is not there yet is made here, empty,
// as the module's own open would make it (the module then writes that same
// file); one made here that is still empty once the module has been
// finalised (drop_unwritten(), and the end of the object, which must outlive
// the module's finalisation) was not the module's and is removed again. A
// name that is a symbolic link stands for the file it leads to (mat_file_link),
// which is locked, or made there; two names of the module's file that are one
// file are refused (the module would write both into it). A name that is something other than a
// regular file is left to the module.
// After the start, keep_only() holds the files the module did make, locking
// those its file did not name. Both throw RunError when a command holds a
// file locked as it writes over it (before the start: nothing written yet);
// on a file system without locks the file is left unlocked.
class MatFileLocks {
 public:
  MatFileLocks(const std::string &dir, const std::set<std::string> &names);
  ~MatFileLocks();
  MatFileLocks(const MatFileLocks &) = delete;
  MatFileLocks &operator=(const MatFileLocks &) = delete;
  // After the module's finalisation: removes the files made here that are
  // still empty (the module did not make them) and lets go of them.
  void drop_unwritten();
  // The locks on `names` (the MAT-files the module made) kept or taken; the
  // others let go.
  void keep_only(const std::set<std::string> &names);

 private:
  struct Held {
    std::string name;
    std::string path;  // the file locked: the name's, or where its symbolic link leads
    int fd;
    bool created;  // made here, empty
  };
  void take(const std::string &name, bool create);
  const Held *holding(int fd) const;  // the held lock on the file `fd` is open on
  void let_go(const Held &h);
  void release();
  std::string dir_;
  std::vector<Held> held_;
};

// The MAT-files a module makes when it starts, by name, as its file gives
// them: each of its ToFile blocks carries the fixed message "Error creating
// .mat file NAME". Empty when the file cannot be read or names none (then the
// locks are taken after the start).
std::set<std::string> module_mat_file_names(const std::string &modulePath);

// While alive, SIGINT, SIGTERM and SIGHUP set the flag (to the signal's
// number) instead of ending the process; the previous handlers come back at
// the end.
class SignalCatcher {
 public:
  SignalCatcher();
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher &) = delete;
  SignalCatcher &operator=(const SignalCatcher &) = delete;
  static const std::atomic<int> &flag();
};

// For a real-time run, on the step thread: locks the process's memory
// (mlockall) and asks for SCHED_FIFO. Returns one line saying what was not
// granted and why, empty when both were.
std::string setup_realtime_thread();

}  // namespace vqhost

#endif
