#include "host/core/run_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>

#include "host/core/file_io.h"
#include "host/core/model_info.h"

namespace vqhost {

WorkdirLock::WorkdirLock(const std::string &dir) {
  const std::string path = dir + "/.vqhost.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) throw RunError("cannot create the lock file " + path + ": " + system_reason(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close() may change errno.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err == EWOULDBLOCK)
      throw UsageError("the work directory " + dir + " is in use by another run (" + path +
                       " is locked); give each run its own --workdir");
    throw RunError("cannot lock " + path + ": " + system_reason(err));
  }
}

WorkdirLock::~WorkdirLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

OutputLock::OutputLock(const std::string &what, const std::string &path) : path_(place_of(path)) {
  // The file a symbolic link leads to, also a dangling one (writing through
  // it creates its target): made here only where nothing is.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  created_ = fd_ >= 0;
  if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) throw UsageError("cannot write " + what + " " + path + ": " + system_reason(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    // A file system without locks (some network and FUSE ones) still takes
    // the file, unguarded, as it did before there was a lock.
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) return;
    // Held shared, not by a run: a command replacing or writing over the
    // file (mat --csv, a trace, a snapshot, a run record, fmu -o; TargetLock).
    const bool shared = err == EWOULDBLOCK && ::flock(fd_, LOCK_SH | LOCK_NB) == 0;
    if (created_) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
    if (shared)
      throw UsageError("cannot write " + what + " " + path +
                       ": another command is writing over it (the file is locked); give another " + what +
                       ", or wait for it to end");
    if (err == EWOULDBLOCK)
      throw UsageError("cannot write " + what + " " + path +
                       ": another run is writing it (the file is locked); give each run its own " + what);
    throw UsageError("cannot lock " + what + " " + path + ": " + system_reason(err));
  }
}

OutputLock::~OutputLock() {
  if (fd_ < 0) return;
  if (created_) {
    // Only the file made here, still empty and under its name.
    struct stat mine {}, now {};
    if (::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &now) == 0 && mine.st_dev == now.st_dev &&
        mine.st_ino == now.st_ino && now.st_size == 0)
      ::unlink(path_.c_str());
  }
  ::close(fd_);  // releases the lock
}

std::string mat_file_link(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  return place_of(path);
}

std::map<std::string, FileStamp> mat_files(const std::string &dir) {
  namespace fs = std::filesystem;
  std::map<std::string, FileStamp> out;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".mat") continue;
    // A symbolic link stands for the file it leads to, which the module writes.
    const std::string link = mat_file_link(e.path().string());
    struct stat st {};
    if (::lstat(link.empty() ? e.path().c_str() : link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[e.path().filename().string()] = {static_cast<int64_t>(st.st_size),
                                         static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                         static_cast<int64_t>(st.st_ino)};
  }
  return out;
}

std::set<std::string> started_mat_files(const std::string &dir, const std::map<std::string, FileStamp> &before) {
  const auto now = mat_files(dir);
  // The file a symbolic link of the directory leads to goes by the link's
  // name alone (the name the module wrote it under).
  std::set<int64_t> linked;
  for (const auto &[name, stamp] : now)
    if (!mat_file_link(dir + "/" + name).empty()) linked.insert(stamp.inode);
  std::set<std::string> out;
  for (const auto &[name, stamp] : now) {
    if (linked.count(stamp.inode) && mat_file_link(dir + "/" + name).empty()) continue;
    auto it = before.find(name);
    if (it == before.end() || !(it->second == stamp)) out.insert(name);
  }
  return out;
}

namespace {

// Whether the open file `fd` is the one under `path` now.
bool same_file(int fd, const std::string &path) {
  struct stat mine {}, now {};
  return ::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &now) == 0 && mine.st_dev == now.st_dev &&
         mine.st_ino == now.st_ino;
}

}  // namespace

MatFileLocks::MatFileLocks(const std::string &dir, const std::set<std::string> &names) : dir_(dir) {
  for (const auto &name : names) take(name, true);
}

MatFileLocks::~MatFileLocks() { release(); }

void MatFileLocks::take(const std::string &name, bool create) {
  // A few looks: a file that another program puts or renames under the name
  // between the look and the lock is looked at again.
  for (int look = 0; look < 3; ++look) {
    // Through a symbolic link, the file it leads to (made there if none is,
    // as the module's open makes it).
    const std::string link = mat_file_link(dir_ + "/" + name);
    const std::string path = link.empty() ? dir_ + "/" + name : link;
    struct stat st {};
    int fd = -1;
    bool created = false;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT || !create) return;
      // Read access is enough for the lock; the module opens the file for writing.
      fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return;  // the module's start says why it cannot make it
      created = true;
    } else {
      if (!S_ISREG(st.st_mode)) return;  // not a file to guard
      fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return;
    }
    if (const Held *other = holding(fd)) {
      // After the start a name of the file held (the target of a link the
      // module wrote through) is guarded already.
      if (!create) {
        ::close(fd);
        return;
      }
      const std::string otherName = other->name;
      let_go({name, path, fd, created});
      release();
      throw RunError("the MAT-files " + otherName + " and " + name + " of the work directory " + dir_ +
                     " are one file (linked), so the module would write both into it; remove the link");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK) {
        held_.push_back({name, path, fd, created});  // a file system without locks: unguarded, as before
        return;
      }
      let_go({name, path, fd, created});
      release();
      throw RunError("cannot keep the MAT-file " + path +
                     ": another command or run is writing over it (the file is locked), so the module's data "
                     "would be lost; run again when it has ended");
    }
    if (same_file(fd, path) && mat_file_link(dir_ + "/" + name) == link) {
      held_.push_back({name, path, fd, created});
      return;
    }
    ::close(fd);  // replaced before the lock: a file made here went with its name
  }
}

const MatFileLocks::Held *MatFileLocks::holding(int fd) const {
  struct stat st {}, other {};
  if (::fstat(fd, &st) != 0) return nullptr;
  for (const auto &h : held_)
    if (::fstat(h.fd, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino) return &h;
  return nullptr;
}

void MatFileLocks::let_go(const Held &h) {
  struct stat st {};
  if (h.created && same_file(h.fd, h.path) && ::fstat(h.fd, &st) == 0 && st.st_size == 0) ::unlink(h.path.c_str());
  ::close(h.fd);  // releases the lock
}

void MatFileLocks::drop_unwritten() {
  std::vector<Held> kept;
  for (auto &h : held_) {
    struct stat st {};
    if (h.created && ::fstat(h.fd, &st) == 0 && st.st_size == 0) let_go(h);
    else kept.push_back(std::move(h));
  }
  held_ = std::move(kept);
}

void MatFileLocks::keep_only(const std::set<std::string> &names) {
  std::vector<Held> kept;
  std::set<std::string> have;
  for (auto &h : held_) {
    if (!names.count(h.name)) {
      let_go(h);
      continue;
    }
    have.insert(h.name);
    kept.push_back(std::move(h));
  }
  held_ = std::move(kept);
  for (const auto &name : names)
    if (!have.count(name)) take(name, false);
}

void MatFileLocks::release() {
  for (const auto &h : held_) let_go(h);
  held_.clear();
}

std::set<std::string> module_mat_file_names(const std::string &modulePath) {
  static const std::string kCreating = "Error creating .mat file ";
  std::string bytes;
  try {
    bytes = read_regular_file(modulePath, "module file", kModuleFileLimit);
  } catch (const UsageError &) {
    return {};
  }
  std::set<std::string> names;
  for (size_t at = bytes.find(kCreating); at != std::string::npos; at = bytes.find(kCreating, at + 1)) {
    const size_t from = at + kCreating.size(), end = bytes.find('\0', from);
    if (end == std::string::npos) break;
    const std::string name = bytes.substr(from, end - from);
    // A plain file name in the work directory, as the modules open it.
    const bool plain = name.size() > 4 && name.size() < 256 && name.compare(name.size() - 4, 4, ".mat") == 0 &&
                       name.find('/') == std::string::npos && name[0] != '.' &&
                       std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; });
    if (plain) names.insert(name);
  }
  return names;
}

namespace {
std::atomic<int> g_signal{0};
// There is one set of saved handlers, so only one SignalCatcher may live at a time.
struct sigaction g_old[3];
const int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
// Only stores the number, as little else is allowed inside a signal handler.
extern "C" void on_signal(int sig) { g_signal.store(sig); }
}  // namespace

SignalCatcher::SignalCatcher() {
  // Cleared before the handlers go in, so that a signal caught by an earlier object does not show
  // up again.
  g_signal.store(0);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int k = 0; k < 3; ++k) sigaction(kSignals[k], &sa, &g_old[k]);
}

SignalCatcher::~SignalCatcher() {
  for (int k = 0; k < 3; ++k) sigaction(kSignals[k], &g_old[k], nullptr);
}

const std::atomic<int> &SignalCatcher::flag() { return g_signal; }

namespace {

constexpr int kRealtimePriority = 50;

// A resource limit for a message: its soft value, or "unlimited".
std::string limit_text(int resource, const char *unit) {
  rlimit rl{};
  if (::getrlimit(resource, &rl) != 0) return "unknown";
  if (rl.rlim_cur == RLIM_INFINITY) return "unlimited";
  const auto v = resource == RLIMIT_MEMLOCK ? rl.rlim_cur / 1024 : rl.rlim_cur;
  return std::to_string(v) + unit;
}

// Why mlockall failed: ENOMEM is the locked-memory limit, not a lack of memory.
std::string mlock_reason(int err) {
  std::string why = "mlockall: " + system_reason(err);
  if (err == ENOMEM) why += "; the locked-memory limit (ulimit -l) is " + limit_text(RLIMIT_MEMLOCK, " KiB");
  else if (err == EPERM) why += "; locking memory needs CAP_IPC_LOCK";
  return why;
}

std::string fifo_reason(int err) {
  const std::string prio = std::to_string(kRealtimePriority);
  std::string why = "SCHED_FIFO priority " + prio + ": " + system_reason(err);
  if (err == EPERM)
    why += "; needs CAP_SYS_NICE or a real-time priority limit (ulimit -r) of " + prio + " or more, it is " +
           limit_text(RLIMIT_RTPRIO, "");
  return why;
}

}  // namespace

std::string setup_realtime_thread() {
  std::string missing;
  if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) missing += "memory not locked (" + mlock_reason(errno) + ")";
  sched_param sp{};
  sp.sched_priority = kRealtimePriority;
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  if (rc != 0) missing += std::string(missing.empty() ? "" : "; ") + "normal priority (" + fifo_reason(rc) + ")";
  return missing.empty() ? std::string() : "real-time set-up not granted: " + missing;
}

}  // namespace vqhost
