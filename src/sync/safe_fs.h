// Descriptor-based file operations used by the engine. Everything that writes into a folder on
// behalf of the peer goes through `openParentBeneath`, which walks one element at a time with
// O_NOFOLLOW, so a symbolic link planted anywhere below the base folder can never redirect a
// write, a rename or a removal outside it (no check-then-use window).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/os.h"

namespace ovra::sync {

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
                                        mode_t perm);
// The same below a folder that is open already; `display` names it in errors (empty: paths in
// errors are relative to it).
Result<BeneathParent> openParentBeneathAt(Fd base, const std::string& display, std::string_view rel,
                                          bool create, mode_t perm);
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
  TempFile(int dirFd, std::string dirDisplay, std::string prefix, mode_t mode)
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
  mode_t mode_;
  Fd fd_;
  std::string name_;
  std::string display_;
};

}  // namespace ovra::sync
