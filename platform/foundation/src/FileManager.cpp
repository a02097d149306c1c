/*
 * Wraps POSIX and std::filesystem calls for finding standard folders, inspecting items, and
 * listing, creating, moving, removing, reading and writing them. Failures surface as FileError
 * carrying errno, an operation word and the path, while the noexcept queries answer false instead.
 * Removal goes through removeTree, which hands folders to removeContents; moves and replacements
 * use it to clear what is left behind. Replacement and atomic writing prepare the new content
 * under another name and rename it into place, so the order of sync, close and rename matters. No
 * state is kept between calls.
 */
#include "foundation/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/FileError.h"

namespace foundation {
namespace fs = std::filesystem;

namespace {

// Owns one file descriptor and closes it on destruction, so a throw does not leak it. A negative
// value means nothing is held, which lets a failed open be stored and tested through get().
// Copying is disabled because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An absolute path other than the root, lexically normalised; nothing otherwise.
std::optional<fs::path> usableFolder(const char* value) {
  // An unset variable and an empty one are treated alike, so callers go on to their next source.
  if (!value || !*value) return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  p = p.lexically_normal();
  // Normalising "/home/u/" keeps the trailing slash, which leaves an empty file name; the parent
  // path is then "/home/u". The root has no relative part and is left for the next test.
  if (p.has_filename() == false && p.has_relative_path()) p = p.parent_path();
  // Checked after normalising, so "/home/.." is refused too, since it has become "/".
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p;
}

std::optional<fs::path> passwordHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fixed size for that case.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user simply has no entry, so both must be
  // tested. The strings of the entry live in buffer, and usableFolder builds its own path from
  // them before buffer goes away.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) {
    return std::nullopt;
  }
  return usableFolder(result->pw_dir);
}

// Writes all of data, going round again after a short write or an interrupted call. For 10 bytes
// of which write takes 4, the cursor moves on by 4 and 6 are left. Empty data makes no call. On an
// error, part of the data may already be written.
void writeAll(int fd, std::string_view data, const fs::path& p) {
  const char* cursor = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, cursor, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError::fromErrno(errno, "write", p, false);
    }
    cursor += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string randomSuffix() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t bytes[10];
  if (::getentropy(bytes, sizeof bytes) != 0) {
    auto seed = static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(bytes);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(seed = seed * 6364136223846793005ULL + 1);
  }
  std::string text;
  // Each byte picks one of the 62 characters: a byte of 64 gives 64 % 62 = 2, the letter C.
  for (auto b : bytes) text.push_back(alphabet[b % 62]);
  return text;
}

// Empties the folder open at `dirfd` and everything below it. Entries are examined with
// fstatat(AT_SYMLINK_NOFOLLOW) and sub-folders opened with O_NOFOLLOW relative to their
// parent's descriptor, so a symbolic link (even one swapped in while we work) is only ever
// unlinked, never entered.
void removeContents(int dirfd, const fs::path& shownPath) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
  // duplicate; dirfd itself is still needed for the calls relative to it below.
  int dupfd = ::dup(dirfd);
  if (dupfd < 0) throw FileError::fromErrno(errno, "remove", shownPath, false);
  DIR* dir = ::fdopendir(dupfd);
  if (!dir) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(dupfd);
    throw FileError::fromErrno(e, "remove", shownPath, false);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; an errno still at zero is what marks the
  // end. The names are gathered before anything is removed, so the listing does not run over a
  // folder that is changing.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  int readError = errno;
  ::closedir(dir);
  if (readError != 0) throw FileError::fromErrno(readError, "remove", shownPath, false);

  for (const auto& name : names) {
    fs::path childPath = shownPath / name;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Something else removed the entry in the meantime, which is the wanted outcome, so it does
      // not count as a failure.
      if (errno == ENOENT) continue;
      throw FileError::fromErrno(errno, "remove", childPath, false);
    }
    if (S_ISDIR(st.st_mode)) {
      Descriptor child(
          ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) {
        if (errno == ENOENT) continue;
        // Replaced by a link between the stat and the open: remove the link itself.
        if (errno == ELOOP || errno == ENOTDIR) {
          if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            throw FileError::fromErrno(errno, "remove", childPath, false);
          }
          continue;
        }
        throw FileError::fromErrno(errno, "remove", childPath, false);
      }
      // Each level of recursion keeps its folder's descriptor open, so very deep trees use up
      // descriptors as well as stack. The folder must be empty before AT_REMOVEDIR can succeed.
      removeContents(child.get(), childPath);
      child.reset();
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throw FileError::fromErrno(errno, "remove", childPath, false);
      }
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      if (errno == EISDIR) {
        // A folder appeared in place of the file: go round again through the safe path.
        Descriptor child(
            ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() >= 0) {
          removeContents(child.get(), childPath);
          child.reset();
          if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        }
      }
      throw FileError::fromErrno(errno, "remove", childPath, false);
    }
  }
}

// Removes `p`; returns false when it did not exist.
bool removeTree(const fs::path& p) {
  // lstat looks at the link itself, so a link to a folder takes the unlink branch and its target
  // stays untouched.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw FileError::fromErrno(errno, "remove", p, false);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0) {
      if (errno == ENOENT) return false;
      throw FileError::fromErrno(errno, "remove", p, false);
    }
    return true;
  }
  Descriptor dir(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return false;
    // The folder was swapped for a link or another kind of item after lstat, so the open refused
    // it; only that new item is unlinked.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        throw FileError::fromErrno(errno, "remove", p, false);
      }
      return true;
    }
    throw FileError::fromErrno(errno, "remove", p, false);
  }
  removeContents(dir.get(), p);
  dir.reset();
  if (::rmdir(p.c_str()) != 0) {
    // True, although the folder has just vanished, because it did exist when this call began.
    if (errno == ENOENT) return true;
    throw FileError::fromErrno(errno, "remove", p, false);
  }
  return true;
}

// Flushes the folder holding p, so that a rename just made in it survives a crash. A bare file
// name has an empty parent, which stands for the current folder.
void syncFolderOf(const fs::path& p) {
  fs::path parent = p.parent_path();
  if (parent.empty()) parent = ".";
  Descriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // best effort: some file systems refuse it
}

void copyFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // With copy_options::none an existing destination is an error, not overwritten. EIO stands in
  // when the copy reports failure without a code, so the exception does not carry errno 0.
  if (!fs::copy_file(from, to, fs::copy_options::none, ec)) {
    throw FileError::fromErrno(ec.value() ? ec.value() : EIO, "copy", from, true);
  }
}

}  // namespace

// HOME wins over the password database, so a user can redirect it. The folder is not checked for
// existence, here or in the two functions below.
fs::path FileManager::homeDirectory() {
  if (auto home = usableFolder(std::getenv("HOME"))) return *home;
  if (auto home = passwordHome()) return *home;
  throw FileError(FileError::Code::fileReadNoSuchFile,
                  "The home folder could not be determined: HOME is not an absolute path "
                  "and the user has no home folder in the password database.");
}

fs::path FileManager::applicationSupportDirectory() {
  if (auto data = usableFolder(std::getenv("XDG_DATA_HOME"))) return *data;
  fs::path home;
  try {
    home = homeDirectory();
  } catch (const FileError&) {
    // Replaces the error from homeDirectory with one that also names XDG_DATA_HOME, the variable
    // tried first here.
    throw FileError(FileError::Code::fileReadNoSuchFile,
                    "The Application Support folder could not be determined: neither "
                    "XDG_DATA_HOME nor HOME names an absolute folder.");
  }
  return home / ".local" / "share";
}

fs::path FileManager::temporaryDirectory() {
  if (auto tmp = usableFolder(std::getenv("TMPDIR"))) return *tmp;
  return "/tmp";
}

// Follows links, so a dangling link gives false. False also covers a path that cannot be examined,
// for example through a folder without search permission.
bool FileManager::fileExists(const path& p) noexcept {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Unlike fileExists, counts a dangling link as present, which is what matters when a name must be
// free.
bool FileManager::itemExists(const path& p) noexcept {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool FileManager::isDirectory(const path& p) noexcept {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileManager::isRegularFile(const path& p) noexcept {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileManager::isSymbolicLink(const path& p) noexcept {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::uint64_t FileManager::fileSize(const path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw FileError::fromErrno(errno, "read", p, true);
  return static_cast<std::uint64_t>(st.st_size);
}

// Returns the direct children as folder / name, hidden ones included, without "." and "..".
std::vector<fs::path> FileManager::contentsOfDirectory(const path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) throw FileError::fromErrno(errno, "list", folder, true);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  int readError = errno;
  ::closedir(dir);
  if (readError != 0) throw FileError::fromErrno(readError, "list", folder, true);
  // readdir gives no useful order; sorting makes the result repeatable. The comparison is by
  // bytes, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  std::vector<path> result;
  result.reserve(names.size());
  for (auto& name : names) result.push_back(folder / name);
  return result;
}

// Walks the tree depth first, a folder before its contents, and calls visit for each entry it can
// examine. Links to folders are reported but not entered. Siblings come in the file system's
// order, unlike in contentsOfDirectory.
void FileManager::enumerate(const path& folder,
                            const std::function<EnumerationAction(const DirectoryEntry&)>& visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) throw FileError::fromErrno(ec.value(), "list", folder, true);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      // An entry vanished or a sub-folder could not be opened: skip it and go on.
      ec.clear();
      continue;
    }
    DirectoryEntry entry;
    entry.path = it->path();
    // Purely textual: for folder "/a" and entry "/a/b/c" it gives "b/c".
    entry.relativePath = entry.path.lexically_relative(folder);
    auto status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    switch (status.type()) {
      case fs::file_type::regular:
        entry.type = DirectoryEntry::Type::regular;
        break;
      case fs::file_type::directory:
        entry.type = DirectoryEntry::Type::directory;
        break;
      case fs::file_type::symlink:
        entry.type = DirectoryEntry::Type::symbolicLink;
        break;
      default:
        entry.type = DirectoryEntry::Type::other;
        break;
    }
    auto action = visit(entry);
    if (action == EnumerationAction::stop) return;
    if (action == EnumerationAction::skipDescendants &&
        entry.type == DirectoryEntry::Type::directory) {
      // Cancels just the descent into this folder; its siblings are still visited. For other
      // entries skipDescendants acts like going on.
      it.disable_recursion_pending();
    }
  }
}

// Without intermediates, an existing folder or a missing parent is an error. With them, missing
// parents are made and an existing folder is accepted.
void FileManager::createDirectory(const path& folder, bool intermediates) {
  if (!intermediates) {
    if (::mkdir(folder.c_str(), 0755) != 0)
      throw FileError::fromErrno(errno, "create", folder, false);
    return;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw FileError::fromErrno(ec.value(), "create", folder, false);
  if (!isDirectory(folder)) throw FileError::fromErrno(ENOTDIR, "create", folder, false);
}

void FileManager::removeItem(const path& p) {
  if (!removeTree(p)) throw FileError::fromErrno(ENOENT, "remove", p, false);
}

bool FileManager::removeItemIfExists(const path& p) { return removeTree(p); }

// Refuses an existing destination. Across file systems a regular file is copied and then removed,
// while folders and other items fail with EXDEV.
void FileManager::moveItem(const path& from, const path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) throw FileError::fromErrno(errno, "move", from, false);
  // renameat2(RENAME_NOREPLACE) refuses an existing destination without a race.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int e = errno;
  if (e == EINVAL) {  // file system without RENAME_NOREPLACE
    if (itemExists(to)) throw FileError::fromErrno(EEXIST, "move", to, false);
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    e = errno;
  }
  if (e == EXDEV && S_ISREG(st.st_mode)) {
    // copyFile would refuse too, but its error would name the source rather than the destination.
    if (itemExists(to)) throw FileError::fromErrno(EEXIST, "move", to, false);
    copyFile(from, to);
    // The source goes only after the copy has succeeded, since copyFile throws otherwise.
    removeTree(from);
    return;
  }
  throw FileError::fromErrno(e, "move", e == EEXIST ? to : from, false);
}

// Puts replacement at original's path, whether or not original exists. Afterwards the
// replacement's old name is gone. A link at original is replaced itself, because lstat does not
// see it as a folder.
void FileManager::replaceItem(const path& original, const path& replacement) {
  struct stat src {};
  if (::lstat(replacement.c_str(), &src) != 0) {
    throw FileError::fromErrno(errno, "move", replacement, false);
  }
  struct stat dst {};
  bool destinationExists = ::lstat(original.c_str(), &dst) == 0;
  if (destinationExists && S_ISDIR(dst.st_mode)) {
    // rename() cannot replace a non-empty folder: swap the two atomically, then remove the
    // old tree, which now sits at the replacement's name.
    if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, original.c_str(), RENAME_EXCHANGE) ==
        0) {
      removeTree(replacement);
      return;
    }
    // EINVAL means the file system cannot exchange names and leads to the two-step way below;
    // other errors, such as EXDEV for a folder on another file system, end here.
    if (errno != EINVAL) throw FileError::fromErrno(errno, "replace", original, false);
    fs::path aside = original;
    // The suffix extends the file name, so the old folder stays beside the original and the rename
    // does not cross file systems.
    aside += ".replaced-" + randomSuffix();
    if (::rename(original.c_str(), aside.c_str()) != 0) {
      throw FileError::fromErrno(errno, "replace", original, false);
    }
    if (::rename(replacement.c_str(), original.c_str()) != 0) {
      // Kept before the rename that puts the old folder back, which may change errno.
      int e = errno;
      ::rename(aside.c_str(), original.c_str());
      throw FileError::fromErrno(e, "replace", original, false);
    }
    // The new folder is already in place here, so an exception from this removal does not mean the
    // replacement failed.
    removeTree(aside);
    return;
  }
  if (::rename(replacement.c_str(), original.c_str()) == 0) return;
  int e = errno;
  if (e == EXDEV && S_ISREG(src.st_mode)) {
    // Across file systems: copy beside the original first so the final step is a rename.
    fs::path staging = original;
    staging += ".replacing-" + randomSuffix();
    copyFile(replacement, staging);
    if (::rename(staging.c_str(), original.c_str()) != 0) {
      e = errno;
      ::unlink(staging.c_str());
      throw FileError::fromErrno(e, "replace", original, false);
    }
    removeTree(replacement);
    return;
  }
  throw FileError::fromErrno(e, "replace", original, false);
}

// Readers of p see either the old content or the whole new one, because the data goes to a
// temporary file in the same folder, which is then renamed over p.
void FileManager::writeAtomically(const path& p, std::string_view data) {
  fs::path folder = p.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = ".";
  name += p.filename().string();
  name += ".tmp-XXXXXX";
  std::string temp = (folder / name).string();
  // mkostemp overwrites the X characters in temp, so temp holds the real name from here on, such
  // as ".a.txt.tmp-" and six characters.
  Descriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) throw FileError::fromErrno(errno, "write", p, false);
  try {
    struct stat existing {};
    // mkostemp creates the file with mode 0600, so the permissions of the file being replaced are
    // carried over, or 0644 used for a new one.
    mode_t mode = ::stat(p.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    if (::fchmod(fd.get(), mode) != 0) throw FileError::fromErrno(errno, "write", p, false);
    writeAll(fd.get(), data, p);
    // The data must reach the disk before the rename, or a crash could leave p naming an
    // incomplete file.
    if (::fsync(fd.get()) != 0) throw FileError::fromErrno(errno, "write", p, false);
    // Released before closing, so that the destructor does not close the same number again if
    // close reports an error.
    int closing = fd.release();
    if (::close(closing) != 0) throw FileError::fromErrno(errno, "write", p, false);
    if (::rename(temp.c_str(), p.c_str()) != 0)
      throw FileError::fromErrno(errno, "write", p, false);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  syncFolderOf(p);
}

std::string FileManager::readFile(const path& p) {
  Descriptor fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw FileError::fromErrno(errno, "read", p, true);
  std::string data;
  struct stat st {};
  // The size is merely a hint for reserving memory. The loop reads until read returns 0, so files
  // that report size 0 or grow meanwhile still work.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError::fromErrno(errno, "read", p, true);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Overwrites in place: the old content is gone once open succeeds, and a later failure leaves a
// partial file. Use writeAtomically where that matters.
void FileManager::writeFile(const path& p, std::string_view data) {
  Descriptor fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw FileError::fromErrno(errno, "write", p, false);
  writeAll(fd.get(), data, p);
  int closing = fd.release();
  if (::close(closing) != 0) throw FileError::fromErrno(errno, "write", p, false);
}

fs::path FileManager::makeTemporaryFile(const path& folder, std::string_view prefix,
                                        std::string_view suffix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = folder / (std::string(prefix) + randomSuffix() + std::string(suffix));
    // O_EXCL makes the existence test and the creation one step, so two processes cannot get the
    // same file. Just a taken name is retried; other errors are thrown at once.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) throw FileError::fromErrno(errno, "create", candidate, false);
  }
  throw FileError::fromErrno(EEXIST, "create", folder, false);
}

fs::path FileManager::makeTemporaryDirectory(const path& folder, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = folder / (std::string(prefix) + randomSuffix());
    // mkdir fails on an existing name, so it claims the name in one step, as O_EXCL does for
    // files. Mode 0700 keeps other users out.
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) throw FileError::fromErrno(errno, "create", candidate, false);
  }
  throw FileError::fromErrno(EEXIST, "create", folder, false);
}

}  // namespace foundation
