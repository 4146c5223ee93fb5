#include "common/log/rotating_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "common/log/output.hpp"

namespace zelk::log {

namespace {
constexpr std::string_view kCompressed = ".gz";
constexpr std::size_t kStampLen = 23;  // YYYY-MM-DDThh-mm-ss.mmm

std::string sysError(std::string_view op, const std::string& path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += std::strerror(err);
  return s;
}

// Makes `dir` and its missing parents with rwxr--r--.
Result<void> makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), 0744) == 0) {
      ::chmod(part.c_str(), 0744);  // exactly these permissions, whatever the umask
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return fail(sysError("mkdir", part, ENOTDIR));
    }
    return fail(sysError("mkdir", part, err));
  }
  return {};
}

// Parses the digits of a backup stamp into a sortable number (milliseconds are the last 3 digits).
bool parseStamp(std::string_view s, std::int64_t& key) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return false;
  key = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd') {
      if (s[i] < '0' || s[i] > '9') return false;
      key = key * 10 + (s[i] - '0');
    } else if (s[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}
}  // namespace

RotatingFile::RotatingFile(RotatingFileSettings settings) : settings_(std::move(settings)) {
  const std::string& p = settings_.path;
  const std::size_t slash = p.rfind('/');
  dir_ = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : p.substr(0, slash));
  const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  stem_ = dot == std::string::npos ? base : base.substr(0, dot);
  ext_ = dot == std::string::npos ? std::string() : base.substr(dot);
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lk(pruneMu_);
    pruner_.request_stop();
  }
  pruneCv_.notify_all();
  if (pruner_.joinable()) pruner_.join();
  closeFile();
}

std::string RotatingFile::backupName(const Timestamp& t) const {
  const clock::Civil c = clock::civilUtc(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", c.year, c.month, c.day, c.hour, c.minute,
                c.second, c.nanos / 1'000'000);
  std::string name = settings_.path.substr(0, settings_.path.rfind('/') + 1);  // directory part with its slash
  name += stem_;
  name += '-';
  name += buf;
  name += ext_;
  return name;
}

void RotatingFile::reopen() {
  std::lock_guard lk(mu_);
  closeFile();
}

void RotatingFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> RotatingFile::write(std::string_view line) {
  std::lock_guard lk(mu_);
  const std::uint64_t len = line.size();
  if (len > settings_.maxSize) {
    return fail("write length " + std::to_string(len) + " exceeds maximum file size " +
                std::to_string(settings_.maxSize));
  }
  if (fd_ < 0) {
    if (auto r = openExistingOrNew(line.size()); !r) return r;
  } else if (rotates_ && size_ + len > settings_.maxSize) {
    if (auto r = rotate(); !r) return r;
  }
  // Only a pipe or a device (opened non-blocking) can make a line wait; it waits as a blocking
  // write would, until the process stops waiting for its log output.
  if (auto r = writeAll(fd_, line); !r) {
    closeFile();
    return fail("write " + settings_.path + ": " + r.error().text);
  }
  size_ += len;
  return {};
}

Result<void> RotatingFile::openExistingOrNew(std::size_t lineLen) {
  requestPruning();
  struct stat st {};
  if (::stat(settings_.path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return openNew();  // missing, or a parent is no directory
    return fail("error getting log file info: " + sysError("stat", settings_.path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // Moving a directory out of the way would take whatever it holds with it.
    return fail("can't open new logfile: " + sysError("open", settings_.path, EISDIR));
  }
  rotates_ = S_ISREG(st.st_mode);
  if (rotates_ && static_cast<std::uint64_t>(st.st_size) + lineLen >= settings_.maxSize) return rotate();
  // Non-blocking: opening a FIFO must not wait for a reader (without one it fails at once).
  const int fd = ::open(settings_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (!rotates_) return fail("can't open new logfile: " + sysError("open", settings_.path, errno));
    return openNew();
  }
  // What was opened decides, not what was looked at before: the name may have changed between.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("error getting log file info: " + sysError("stat", settings_.path, err));
  }
  rotates_ = S_ISREG(st.st_mode);
  fd_ = fd;
  size_ = rotates_ ? static_cast<std::uint64_t>(st.st_size) : 0;
  return {};
}

Result<void> RotatingFile::rotate() {
  closeFile();
  if (auto r = openNew(); !r) return r;
  requestPruning();
  return {};
}

Result<void> RotatingFile::openNew() {
  if (auto r = makeDirs(dir_); !r) return fail("can't make directories for new logfile: " + r.error().text);
  mode_t mode = 0644;
  bool replace = false;
  struct stat st {};
  if (::stat(settings_.path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail("can't open new logfile: " + sysError("open", settings_.path, EISDIR));
    mode = st.st_mode & 07777;
    replace = true;
    const std::string backup = backupName(clock::now());
    if (::rename(settings_.path.c_str(), backup.c_str()) != 0) {
      return fail("can't rename log file: " + sysError("rename", settings_.path, errno));
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return fail("error getting log file info: " + sysError("stat", settings_.path, errno));
  }
  const int fd =
      ::open(settings_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return fail("can't open new logfile: " + sysError("open", settings_.path, errno));
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && !S_ISREG(opened.st_mode)) {
    // Something else took the name between the look and the open: written, never moved.
    fd_ = fd;
    size_ = 0;
    rotates_ = false;
    return {};
  }
  ::fchmod(fd, mode);  // exactly the intended permissions, whatever the umask
  if (replace && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Only a privileged process can hand the file back to its owner; otherwise it stays ours.
    [[maybe_unused]] const int ignored = ::fchown(fd, st.st_uid, st.st_gid);
  }
  fd_ = fd;
  size_ = 0;
  rotates_ = true;
  return {};
}

void RotatingFile::requestPruning() {
  std::lock_guard lk(pruneMu_);
  pruneRequested_ = true;
  if (!pruner_.joinable()) {
    pruner_ = std::jthread([this](std::stop_token st) { pruneLoop(st); });
  }
  pruneCv_.notify_all();
}

void RotatingFile::pruneLoop(std::stop_token st) {
  std::unique_lock lk(pruneMu_);
  while (true) {
    if (!pruneCv_.wait(lk, st, [&] { return pruneRequested_; })) return;
    pruneRequested_ = false;  // requests made from here on wait for the next pass
    pruneRunning_ = true;
    lk.unlock();
    try {
      pruneOnce();
    } catch (...) {
      // Pruning failures are silent: the backups simply remain.
    }
    lk.lock();
    pruneRunning_ = false;
    pruneCv_.notify_all();
  }
}

void RotatingFile::waitPruningIdle() {
  std::unique_lock lk(pruneMu_);
  pruneCv_.wait(lk, [&] { return !pruneRequested_ && !pruneRunning_; });
}

void RotatingFile::pruneOnce() {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  struct Backup {
    std::int64_t stamp;
    std::string name;
  };
  std::vector<Backup> found;
  const std::string prefix = stem_ + "-";
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    if (rest.size() < kStampLen) continue;
    std::int64_t stamp = 0;
    if (!parseStamp(rest.substr(0, kStampLen), stamp)) continue;
    rest.remove_prefix(kStampLen);
    if (rest != ext_ && rest != ext_ + std::string(kCompressed)) continue;
    struct stat st {};
    const std::string full = dir_ + "/" + std::string(name);
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    found.push_back({stamp, std::string(name)});
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const Backup& a, const Backup& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.name > b.name;
  });
  std::set<std::string> kept;
  for (const Backup& b : found) {
    std::string key = b.name;
    if (key.ends_with(kCompressed) && key.size() - kCompressed.size() == prefix.size() + kStampLen + ext_.size()) {
      key.resize(key.size() - kCompressed.size());
    }
    kept.insert(key);
    if (kept.size() > static_cast<std::size_t>(std::max(settings_.backups, 0))) {
      ::unlink((dir_ + "/" + b.name).c_str());
    }
  }
}

}  // namespace zelk::log
