// The engine's file operations on Windows. Descriptors are the C runtime's, each wrapping a handle;
// a name below a folder is opened relative to the folder's handle (NtCreateFile with
// RootDirectory), so the walk down a path never resolves more than one element at a time, and
// renames and removals act on a handle that was opened without following a reparse point
// (FILE_OPEN_REPARSE_POINT). Every reparse point (symbolic link, junction, any other kind) counts
// as a link: it is never written, patched, renamed over or removed through; it is removed itself.
//
// The system's answers are given back as errno values, as the POSIX calls give them, so the
// engine's messages and its tests of ENOENT, EEXIST, EISDIR or ELOOP are the same on both.
#include <windows.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "base/win_error.h"
#include "sync/paths.h"
#include "sync/safe_fs.h"

namespace ovra::sync {

const bool kWindowsNames = true;

namespace {

// NTSTATUS values, spelled out: mingw's headers hold only a few of them.
constexpr NTSTATUS kObjectNameInvalid = static_cast<NTSTATUS>(0xC0000033L);
constexpr NTSTATUS kObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS kObjectNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS kObjectPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056L);
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr NTSTATUS kDirectoryNotEmpty = static_cast<NTSTATUS>(0xC0000101L);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS kCannotDelete = static_cast<NTSTATUS>(0xC0000121L);
constexpr FILE_INFORMATION_CLASS kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
// Windows 10 1709 and later; the headers name it only for a newer _WIN32_WINNT than ours.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

int errnoFromWin(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    default:
      return EIO;
  }
}

int errnoFromStatus(NTSTATUS st) {
  switch (st) {
    case kObjectNameNotFound:
    case kObjectPathNotFound:
    case kDeletePending:
      return ENOENT;
    case kObjectNameCollision:
      return EEXIST;
    case kFileIsADirectory:
      return EISDIR;
    case kNotADirectory:
      return ENOTDIR;
    case kDirectoryNotEmpty:
      return ENOTEMPTY;
    case kObjectNameInvalid:
      return EINVAL;
    case kCannotDelete:
      return EACCES;
    default:
      return errnoFromWin(::RtlNtStatusToDosError(st));
  }
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A single element, as the system would read it: nothing that names another folder, a stream or
// a device path, and neither "." nor "..".
bool singleElement(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("\\/:") == std::string::npos;
}

// Opens `name` relative to the folder handle `dir`: the NTSTATUS, and the handle in `out`.
NTSTATUS ntOpen(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                ULONG options, HANDLE& out) {
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.c_str());
  us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  out = nullptr;
  return ::NtCreateFile(&out, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

struct HandleCloser {
  void operator()(void* h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Metadata from an open handle. `reparseIsLink`: the handle was opened on the reparse point
// itself, which is then reported as a link; otherwise it stands for what it leads to.
int infoOf(HANDLE h, bool reparseIsLink, FileInfo& out) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return errnoFromWin(::GetLastError());
  }
  const DWORD attrs = basic.FileAttributes;
  if (reparseIsLink && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    out.kind = FileInfo::Kind::Symlink;
  } else if (standard.Directory) {
    out.kind = FileInfo::Kind::Dir;
  } else {
    out.kind = ::GetFileType(h) == FILE_TYPE_DISK ? FileInfo::Kind::Regular : FileInfo::Kind::Other;
  }
  // Windows keeps no permission bits: read-only or not, as Windows tools show them.
  out.perm = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (standard.Directory) out.perm |= 0111;
  out.size = standard.Directory ? 0 : static_cast<int64_t>(standard.EndOfFile.QuadPart);
  // 100-nanosecond steps since 1601 to the Unix epoch.
  const int64_t t = basic.LastWriteTime.QuadPart - 116444736000000000LL;
  int64_t sec = t / 10000000, rem = t % 10000000;
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  out.mtimeSec = sec;
  out.mtimeNsec = rem * 100;
  out.devMajor = out.devMinor = 0;
  return 0;
}

bool isReparse(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

int crtFlags(int flags) {
  switch (flags & 3) {
    case openflag::Write: return _O_WRONLY;
    case openflag::ReadWrite: return _O_RDWR;
    default: return _O_RDONLY;
  }
}

// Wraps a handle in a C runtime descriptor; the handle is closed when that fails.
int wrapHandle(Handle h, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), crtFlags(flags));
  if (fd < 0) {
    errno = EMFILE;
    return -1;
  }
  h.release();
  return fd;
}

ACCESS_MASK accessFor(int flags) {
  if (flags & openflag::Directory) return FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
  switch (flags & 3) {
    case openflag::Write: return GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    case openflag::ReadWrite: return GENERIC_READ | GENERIC_WRITE;
    default: return GENERIC_READ;
  }
}

int setDeleted(HANDLE h) {
  // POSIX semantics take the name away at once (a folder emptied this way can be removed next),
  // and a read-only file goes like any other, as unlink(2) would remove it.
  FILE_DISPOSITION_INFO_EX ex{};
  ex.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
             FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
  if (::SetFileInformationByHandle(h, kFileDispositionInfoEx, &ex, sizeof ex)) return 0;
  // Older systems (and wine) know only the classic form.
  FILE_DISPOSITION_INFO classic{};
  classic.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic)) return 0;
  const DWORD e = ::GetLastError();
  return e == ERROR_DIR_NOT_EMPTY ? ENOTEMPTY : errnoFromWin(e);
}

}  // namespace

int statAt(int dirFd, const std::string& name, bool follow, FileInfo& out) {
  if (!singleElement(name)) return EINVAL;
  HANDLE raw;
  NTSTATUS st = ntOpen(handleOf(dirFd), widen(name), FILE_READ_ATTRIBUTES, FILE_OPEN,
                       follow ? 0 : FILE_OPEN_REPARSE_POINT, raw);
  if (!NT_SUCCESS(st)) return errnoFromStatus(st);
  Handle h(raw);
  return infoOf(h.get(), !follow, out);
}

int statFd(int fd, FileInfo& out) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  return infoOf(h, false, out);
}

int statPath(const std::string& path, bool follow, FileInfo& out) {
  const std::string& p = path.empty() ? std::string(".") : path;
  Handle h(::CreateFileW(widen(p).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                         nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    (void)h.release();
    return errnoFromWin(::GetLastError());
  }
  return infoOf(h.get(), !follow, out);
}

int openAt(int dirFd, const std::string& name, int flags, uint32_t) {
  if (!singleElement(name)) {
    errno = EINVAL;
    return -1;
  }
  const bool noFollow = flags & openflag::NoFollow;
  ULONG disposition = FILE_OPEN;
  bool truncateAfter = false;
  if (flags & openflag::Create) {
    if (flags & openflag::Excl) {
      disposition = FILE_CREATE;
    } else if (flags & openflag::Trunc) {
      // Truncating a reparse point would act on it before it could be refused: open first.
      disposition = noFollow ? FILE_OPEN_IF : FILE_OVERWRITE_IF;
      truncateAfter = noFollow;
    } else {
      disposition = FILE_OPEN_IF;
    }
  } else if (flags & openflag::Trunc) {
    disposition = noFollow ? FILE_OPEN : FILE_OVERWRITE;
    truncateAfter = noFollow;
  }
  ULONG options = (flags & openflag::Directory) ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
  if (noFollow) options |= FILE_OPEN_REPARSE_POINT;
  HANDLE raw;
  NTSTATUS st = ntOpen(handleOf(dirFd), widen(name), accessFor(flags) | FILE_READ_ATTRIBUTES,
                       disposition, options, raw);
  if (!NT_SUCCESS(st)) {
    errno = errnoFromStatus(st);
    return -1;
  }
  Handle h(raw);
  if (noFollow && isReparse(h.get())) {
    errno = ELOOP;
    return -1;
  }
  if (truncateAfter) {
    FILE_END_OF_FILE_INFO eof{};
    if (!::SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &eof, sizeof eof)) {
      errno = errnoFromWin(::GetLastError());
      return -1;
    }
  }
  return wrapHandle(std::move(h), flags);
}

int openPath(const std::string& path, int flags) {
  DWORD disposition = OPEN_EXISTING;
  if (flags & openflag::Create) {
    disposition = (flags & openflag::Excl)    ? CREATE_NEW
                  : (flags & openflag::Trunc) ? CREATE_ALWAYS
                                              : OPEN_ALWAYS;
  } else if (flags & openflag::Trunc) {
    disposition = TRUNCATE_EXISTING;
  }
  const bool noFollow = flags & openflag::NoFollow;
  DWORD attrs = FILE_FLAG_BACKUP_SEMANTICS;
  if (noFollow) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h(::CreateFileW(widen(path).c_str(), accessFor(flags),
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                         attrs, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    (void)h.release();
    errno = errnoFromWin(::GetLastError());
    return -1;
  }
  FileInfo fi;
  if (noFollow && isReparse(h.get())) {
    errno = ELOOP;
    return -1;
  }
  if (infoOf(h.get(), false, fi) == 0 && fi.isDir() != ((flags & openflag::Directory) != 0)) {
    errno = fi.isDir() ? EISDIR : ENOTDIR;
    return -1;
  }
  return wrapHandle(std::move(h), flags);
}

Result<Fd> openDirPath(const std::string& path) {
  const int fd = openPath(path.empty() ? std::string(".") : path, openflag::Read | openflag::Directory);
  if (fd < 0) return fail(osError("open", path, errno));
  return Fd(fd);
}

int mkdirAt(int dirFd, const std::string& name, uint32_t) {
  if (!singleElement(name)) return EINVAL;
  HANDLE raw;
  NTSTATUS st = ntOpen(handleOf(dirFd), widen(name), FILE_LIST_DIRECTORY, FILE_CREATE,
                       FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, raw);
  if (!NT_SUCCESS(st)) return errnoFromStatus(st);
  ::CloseHandle(raw);
  return 0;
}

int renameAt(int dirFd, const std::string& from, const std::string& to) {
  if (!singleElement(from) || !singleElement(to)) return EINVAL;
  HANDLE raw;
  NTSTATUS st = ntOpen(handleOf(dirFd), widen(from), DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                       FILE_OPEN_REPARSE_POINT, raw);
  if (!NT_SUCCESS(st)) return errnoFromStatus(st);
  Handle h(raw);
  // The target is named relative to the same folder handle: replaced if it is a file or a link,
  // never followed.
  const std::wstring target = widen(to);
  const size_t size = sizeof(FILE_RENAME_INFORMATION) + target.size() * sizeof(wchar_t);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size]());
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.get());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = handleOf(dirFd);
  info->FileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  IO_STATUS_BLOCK io{};
  st = ::NtSetInformationFile(h.get(), &io, info, static_cast<ULONG>(size), kFileRenameInformation);
  if (!NT_SUCCESS(st)) return errnoFromStatus(st);
  return 0;
}

namespace {

// Opens `name` in `dirFd` for deletion, a reparse point as itself: 0, or the errno value.
int openForDelete(int dirFd, const std::string& name, Handle& out) {
  if (!singleElement(name)) return EINVAL;
  HANDLE raw;
  NTSTATUS st = ntOpen(handleOf(dirFd), widen(name), DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                       FILE_OPEN_REPARSE_POINT, raw);
  if (!NT_SUCCESS(st)) return errnoFromStatus(st);
  out = Handle(raw);
  return 0;
}

}  // namespace

int unlinkAt(int dirFd, const std::string& name) {
  Handle h;
  if (int err = openForDelete(dirFd, name, h)) return err;
  FileInfo fi;
  if (int err = infoOf(h.get(), true, fi)) return err;
  // A folder is not unlinked (as unlink(2)); a junction is a link and goes by itself.
  if (fi.isDir()) return EISDIR;
  return setDeleted(h.get());
}

// Removes the empty folder `name` in `dir`, or the reparse point standing there.
int rmdirAt(int dirFd, const std::string& name) {
  Handle h;
  if (int err = openForDelete(dirFd, name, h)) return err;
  return setDeleted(h.get());
}

void setPerm(int, uint32_t) {}

void setTimes(int fd, bool now, int64_t sec, int64_t nsec) {
  FILE_BASIC_INFO basic{};
  if (now) {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    basic.LastWriteTime.QuadPart = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  } else {
    basic.LastWriteTime.QuadPart = sec * 10000000 + nsec / 100 + 116444736000000000LL;
  }
  basic.LastAccessTime = basic.LastWriteTime;
  // Zero leaves a time or the attributes as they are.
  (void)::SetFileInformationByHandle(handleOf(fd), FileBasicInfo, &basic, sizeof basic);
}

int64_t preadSome(int fd, void* buf, size_t len, uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(len, 1u << 30));
  if (!::ReadFile(handleOf(fd), buf, want, &got, &ov)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;
    errno = errnoFromWin(err);
    return -1;
  }
  return got;
}

int64_t copyFileRange(int, uint64_t, int, size_t) {
  errno = ENOSYS;
  return -1;
}

int64_t seekTo(int fd, int64_t offset, bool fromCurrent) {
  return ::_lseeki64(fd, offset, fromCurrent ? SEEK_CUR : SEEK_SET);
}

int truncateTo(int fd, int64_t size) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &eof, sizeof eof)) {
    errno = errnoFromWin(::GetLastError());
    return -1;
  }
  return 0;
}

int openScratch(const std::string& dir) {
  // Deleted when its last handle closes, which the system does on every way out of the process.
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = ovra::joinPath(dir, fmt::format(".ovra-sync-{:08x}", static_cast<uint32_t>(rd())));
    Handle h(::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                           nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
      (void)h.release();
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      errno = errnoFromWin(e);
      return -1;
    }
    return wrapHandle(std::move(h), openflag::ReadWrite);
  }
  errno = EEXIST;
  return -1;
}

Error listNames(int dirFd, const std::string& display, std::vector<std::string>& names) {
  // A handle of its own: the listing's position belongs to the handle.
  HANDLE raw;
  NTSTATUS st = ntOpen(handleOf(dirFd), std::wstring(), FILE_LIST_DIRECTORY, FILE_OPEN,
                       FILE_DIRECTORY_FILE, raw);
  if (!NT_SUCCESS(st)) return osError("open", display, errnoFromStatus(st));
  Handle h(raw);
  constexpr size_t kBuf = 64 * 1024;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kBuf]);
  bool first = true;
  for (;;) {
    const auto cls = first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
    first = false;
    if (!::GetFileInformationByHandleEx(h.get(), cls, buf.get(), kBuf)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_NO_MORE_FILES) break;
      return osError("readdirent", display, errnoFromWin(e));
    }
    size_t at = 0;
    for (;;) {
      const auto* ent = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.get() + at);
      const std::wstring_view n(ent->FileName, ent->FileNameLength / sizeof(wchar_t));
      if (n != L"." && n != L"..") names.push_back(narrow(n));
      if (ent->NextEntryOffset == 0) break;
      at += ent->NextEntryOffset;
    }
  }
  return {};
}

}  // namespace ovra::sync
