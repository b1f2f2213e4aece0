/*
 * POSIX side of safe_fs.h, where each primitive is a thin pass-through to the matching system
 * call. Each answers 0 or the errno value, or -1 with errno set. fromStat copies stat results into
 * FileInfo, and posixFlags translates openflag bits, always adding close-on-exec. modeFromStat
 * maps a stat mode to the manifest's mode bits. openScratch and listNames add a fallback for
 * unnamed files and a read-everything-first order for folder listings.
 */
#include "sync/safe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "sync/manifest.h"
#include "sync/paths.h"

namespace ovra::sync {

// Local names here are POSIX names, so containPath skips windowsNameRefused.
const bool kWindowsNames = false;

namespace {

void fromStat(const struct stat& st, FileInfo& out) {
  using K = FileInfo::Kind;
  // Any type the switch does not know becomes Other.
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: out.kind = K::Regular; break;
    case S_IFDIR: out.kind = K::Dir; break;
    case S_IFLNK: out.kind = K::Symlink; break;
    case S_IFIFO: out.kind = K::Fifo; break;
    case S_IFCHR: out.kind = K::CharDevice; break;
    case S_IFBLK: out.kind = K::BlockDevice; break;
    case S_IFSOCK: out.kind = K::Socket; break;
    default: out.kind = K::Other; break;
  }
  // The 07777 mask keeps set-user-id, set-group-id and sticky along with the permission bits.
  out.perm = st.st_mode & 07777;
  out.size = static_cast<int64_t>(st.st_size);
  out.mtimeSec = st.st_mtim.tv_sec;
  out.mtimeNsec = st.st_mtim.tv_nsec;
  // These come from st_rdev, which describes a device only for device nodes.
  out.devMajor = major(st.st_rdev);
  out.devMinor = minor(st.st_rdev);
}

int posixFlags(int flags) {
  int f = O_CLOEXEC;
  // The low two bits pick the access mode; Read (0) and the unused value 3 both open read-only.
  switch (flags & 3) {
    case openflag::Write: f |= O_WRONLY; break;
    case openflag::ReadWrite: f |= O_RDWR; break;
    default: f |= O_RDONLY; break;
  }
  if (flags & openflag::Create) f |= O_CREAT;
  if (flags & openflag::Excl) f |= O_EXCL;
  if (flags & openflag::Trunc) f |= O_TRUNC;
  if (flags & openflag::NoFollow) f |= O_NOFOLLOW;
  if (flags & openflag::Directory) f |= O_DIRECTORY;
  if (flags & openflag::NonBlock) f |= O_NONBLOCK;
  return f;
}

}  // namespace

uint32_t modeFromStat(unsigned st) {
  // Only the 0777 bits are kept, and the three special bits get their own flags below. S_IFCHR |
  // 0666 gets Device and CharDevice plus 0666, a block device gets Device alone, and a regular
  // file gets no type flag.
  uint32_t m = st & 0777;
  switch (st & S_IFMT) {
    case S_IFBLK: m |= mode::Device; break;
    case S_IFCHR: m |= mode::Device | mode::CharDevice; break;
    case S_IFDIR: m |= mode::Dir; break;
    case S_IFIFO: m |= mode::NamedPipe; break;
    case S_IFLNK: m |= mode::Symlink; break;
    case S_IFSOCK: m |= mode::Socket; break;
    default: break;
  }
  if (st & S_ISGID) m |= mode::Setgid;
  if (st & S_ISUID) m |= mode::Setuid;
  if (st & S_ISVTX) m |= mode::Sticky;
  return m;
}

int statAt(int dirFd, const std::string& name, bool follow, FileInfo& out) {
  struct stat st;
  // Without follow, AT_SYMLINK_NOFOLLOW makes a link describe itself, so the caller sees Symlink
  // instead of its target.
  if (::fstatat(dirFd, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
  fromStat(st, out);
  return 0;
}

int statFd(int fd, FileInfo& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  fromStat(st, out);
  return 0;
}

int statPath(const std::string& path, bool follow, FileInfo& out) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
  fromStat(st, out);
  return 0;
}

int openAt(int dirFd, const std::string& name, int flags, uint32_t perm) {
  // The system reads perm only when Create is set.
  return ::openat(dirFd, name.c_str(), posixFlags(flags), static_cast<mode_t>(perm));
}

int openPath(const std::string& path, int flags) { return ::open(path.c_str(), posixFlags(flags)); }

Result<Fd> openDirPath(const std::string& path) { return openFile(path, O_RDONLY | O_DIRECTORY); }

int mkdirAt(int dirFd, const std::string& name, uint32_t perm) {
  return ::mkdirat(dirFd, name.c_str(), static_cast<mode_t>(perm)) == 0 ? 0 : errno;
}

int renameAt(int dirFd, const std::string& from, const std::string& to) {
  // Both names are resolved in the same folder, so the rename never moves an entry between
  // folders.
  return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
}

int unlinkAt(int dirFd, const std::string& name) {
  // Flag 0 removes only a file or a link; a folder fails.
  return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : errno;
}

int rmdirAt(int dirFd, const std::string& name) {
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

void setPerm(int fd, uint32_t perm) { (void)::fchmod(fd, static_cast<mode_t>(perm)); }

void setTimes(int fd, bool now, int64_t sec, int64_t nsec) {
  struct timespec times[2];
  // With now set, UTIME_NOW in tv_nsec makes the system use the current time and ignore tv_sec.
  times[0].tv_sec = now ? 0 : static_cast<time_t>(sec);
  times[0].tv_nsec = now ? UTIME_NOW : static_cast<long>(nsec);
  // Access time and modification time get the same value.
  times[1] = times[0];
  (void)::futimens(fd, times);
}

int64_t preadSome(int fd, void* buf, size_t len, uint64_t offset) {
  return ::pread(fd, buf, len, static_cast<off_t>(offset));
}

int64_t copyFileRange(int from, uint64_t offset, int to, size_t len) {
  // A local copy of the offset is passed, so the file offset of from does not move. The nullptr
  // for to makes the call use and advance to's file offset.
  loff_t off = static_cast<loff_t>(offset);
  return ::copy_file_range(from, &off, to, nullptr, len, 0);
}

int64_t seekTo(int fd, int64_t offset, bool fromCurrent) {
  return ::lseek(fd, static_cast<off_t>(offset), fromCurrent ? SEEK_CUR : SEEK_SET);
}

int truncateTo(int fd, int64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }

int openScratch(const std::string& dir) {
  // O_TMPFILE on the folder gives a file with no name, so nothing is left behind once it is
  // closed.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors mean unnamed files cannot be made there; any other error is returned as it is.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string tmpl = joinPath(dir, ".ovra-sync-XXXXXX");
    // mkostemp fills in the XXXXXX in place and creates the file exclusively.
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(tmpl.c_str());
  }
  return fd;
}

// Names in a folder, read in full before anything is unlinked: unlinking while readdir walks
// the same stream may skip names.
Error listNames(int dirFd, const std::string& display, std::vector<std::string>& names) {
  // fdopendir takes over the descriptor it is given and closedir closes it. Handing it a duplicate
  // keeps the caller's dirFd open.
  int fd = ::dup(dirFd);
  if (fd < 0) return osError("open", display, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return osError("open", display, err);
  }
  // readdir returns null both at the end and on an error, so errno is cleared before each call to
  // tell the two apart.
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return osError("readdirent", display, err);
  return {};
}

}  // namespace ovra::sync
