// Descriptor-based file operations used by the engine. Everything that writes into a folder on
// behalf of the peer goes through `openParentBeneath`, which walks one element at a time with
// O_NOFOLLOW, so a symbolic link planted anywhere below the base folder can never redirect a
// write, a rename or a removal outside it (no check-then-use window).
//
// The same operations exist for Windows (safe_fs_windows.cpp): descriptors are the C runtime's,
// wrapping handles opened relative to the folder's handle, and every reparse point (symbolic
// link, junction) counts as a link. The primitives below the engine's own operations are those
// few system calls, so the engine itself has no platform code; they answer as the POSIX calls
// do (-1 or an errno value), and the POSIX file is a thin pass-through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/os.h"

namespace ovra::sync {

// What the engine reads of a file's metadata.
struct FileInfo {
  enum class Kind { Regular, Dir, Symlink, Fifo, CharDevice, BlockDevice, Socket, Other };
  Kind kind = Kind::Other;
  uint32_t perm = 0;  // permission bits with set-user-id, set-group-id and sticky (07777)
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  uint32_t devMajor = 0, devMinor = 0;

  bool isDir() const { return kind == Kind::Dir; }
  bool isRegular() const { return kind == Kind::Regular; }
  bool isSymlink() const { return kind == Kind::Symlink; }
};

// Open flags of openAt: the meaning of the O_ flags of the same names.
namespace openflag {
constexpr int Read = 0;
constexpr int Write = 1;
constexpr int ReadWrite = 2;
constexpr int Create = 4;
constexpr int Excl = 8;
constexpr int Trunc = 16;
constexpr int NoFollow = 32;  // a final link (on Windows: any reparse point) fails with ELOOP
constexpr int Directory = 64;
constexpr int NonBlock = 128;
}  // namespace openflag

// fstatat/fstat/stat (lstat without `follow`): 0, or the errno value.
int statAt(int dirFd, const std::string& name, bool follow, FileInfo& out);
int statFd(int fd, FileInfo& out);
int statPath(const std::string& path, bool follow, FileInfo& out);
// openat: a new descriptor (close-on-exec, binary), or -1 with errno set. Names are single
// elements; on Windows a name that the system would read as more than one ("a\\b", "c:x", "..")
// is EINVAL.
int openAt(int dirFd, const std::string& name, int flags, uint32_t perm = 0);
// open: the same for a local path.
int openPath(const std::string& path, int flags);
// A folder named by a local path, following links (the path is the user's own); errors read
// "open <path>: ...".
Result<Fd> openDirPath(const std::string& path);
// mkdirat, renameat within one folder (the target replaced, never followed), unlinkat of a file
// or link (a folder is EISDIR): 0, or the errno value.
int mkdirAt(int dirFd, const std::string& name, uint32_t perm);
int renameAt(int dirFd, const std::string& from, const std::string& to);
int unlinkAt(int dirFd, const std::string& name);
// unlinkat with AT_REMOVEDIR: removes the empty folder `name` (on Windows also a reparse point
// standing there): 0, or the errno value.
int rmdirAt(int dirFd, const std::string& name);
// fchmod; a failure is not reported (Windows keeps no permission bits).
void setPerm(int fd, uint32_t perm);
// futimens with both times, or the current time when `now`; a failure is not reported.
void setTimes(int fd, bool now, int64_t sec, int64_t nsec);
// One pread: bytes read (0 at the end), or -1 with errno set. Moves no shared offset on POSIX.
int64_t preadSome(int fd, void* buf, size_t len, uint64_t offset);
// copy_file_range from `offset` of `from` to the current offset of `to`: bytes copied, or -1 with
// errno set (ENOSYS where the system has no such call).
int64_t copyFileRange(int from, uint64_t offset, int to, size_t len);
// lseek and ftruncate: the new offset or 0, or -1 with errno set.
int64_t seekTo(int fd, int64_t offset, bool fromCurrent);
int truncateTo(int fd, int64_t size);
// A file for scratch data in `dir` that is gone on every way out, a crash included (an unnamed
// file, or one deleted on close): the descriptor, or -1 with errno set.
int openScratch(const std::string& dir);
// Whether paths from the peer must also pass the Windows name rule (paths.h: windowsNameRefused).
extern const bool kWindowsNames;

// Cause of every refusal to pass through a symbolic link below a base folder.
extern const Error ErrSymlinkInPath;
// End of file reached before the bytes that were asked for.
extern const Error ErrEOF;
// Reads exactly len bytes at offset; fewer is ErrEOF.
Error preadFull(int fd, void* buf, size_t len, uint64_t offset, std::string_view path);

// A folder reached below a base folder, with the name of the last element still to be acted on.
struct BeneathParent {
  Fd dir;
  std::string name;  // empty when rel names the base itself
};

// Opens the base folder (following a link there: it is the user's choice) and walks the elements
// of `rel` (a cleaned relative path, never climbing) except the last one, refusing any element
// that is a symbolic link (ErrSymlinkInPath, naming base joined with the elements so far). With
// `create`, missing folders are made with `perm`, as is a missing base. A missing element without
// `create` gives an error whose cause is ErrNotExist.
Result<BeneathParent> openParentBeneath(const std::string& base, std::string_view rel, bool create,
                                        uint32_t perm);
// The same below a folder that is open already; `display` names it in errors (empty: paths in
// errors are relative to it).
Result<BeneathParent> openParentBeneathAt(Fd base, const std::string& display, std::string_view rel,
                                          bool create, uint32_t perm);
// The names in folder `dirFd` (its descriptor is not consumed), without "." and "..", in
// directory order; `display` names the folder in errors.
Error listNames(int dirFd, const std::string& display, std::vector<std::string>& names);
// Removes `name` in `dirFd` and, for a folder, everything below it, without following any link
// (a link is removed itself). A missing name is no error. `display` names it in errors.
Error removeAllAt(int dirFd, const std::string& name, const std::string& display);

// A new file under a random name in folder `dirFd`, removed when this goes away unless
// committed() was called (after it was renamed into place). Writers that must never leave a
// partly written target write here first.
class TempFile {
 public:
  // `prefix` starts the name (".delta-", ".tar-"); `mode` is the creation mode (umask applies).
  TempFile(int dirFd, std::string dirDisplay, std::string prefix, uint32_t mode)
      : dirFd_(dirFd), dirDisplay_(std::move(dirDisplay)), prefix_(std::move(prefix)), mode_(mode) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates the file exclusively (never through a link); errors read "open <dir>/<name>: ...".
  Error create();
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // The folder's display path joined with the name, for messages.
  const std::string& display() const { return display_; }
  int close() { return fd_.close(); }
  void committed() { name_.clear(); }

 private:
  int dirFd_;
  std::string dirDisplay_;
  std::string prefix_;
  uint32_t mode_;
  Fd fd_;
  std::string name_;
  std::string display_;
};

}  // namespace ovra::sync
