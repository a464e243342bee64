#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtl/UniqueFd.h"

namespace rtl {

// Who may use what the picture store makes: the service's user reads and writes; its group reads, or also
// writes where several services of one group share the store; nobody else may do anything. Files and folders
// are made with exactly these modes, whatever the process's umask, and are never given more.
struct StoreModes {
  mode_t file;
  mode_t folder;
};
inline constexpr StoreModes kPrivateModes{0640, 0750};
inline constexpr StoreModes kGroupWritableModes{0660, 0770};

// A folder held open by its descriptor, for walking a tree from its root without following links: each
// folder below is opened relative to its parent and never through a symbolic link, so that a link placed in
// the tree (by anyone who may write there) cannot lead what is written out of it, whatever it points to and
// whenever it is placed.
class OpenFolder {
 public:
  enum class Kind { File, Folder, Other };  // Other: a link, a device, a pipe, a socket
  struct Entry {
    std::string name;
    Kind kind;
  };

  OpenFolder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // The folder at `path`; links in the path itself are followed (the root as it is configured). Throws
  // EInOutError `フォルダ "path" を開けません。reason`.
  static OpenFolder Open(const std::string& path);

  int Fd() const { return fd_.Get(); }
  // The path it is known by, for messages and as a name; never used to reach it.
  const std::string& Path() const { return path_; }

  // The folder `name` in this one, made (alone, with `mode`) when there is none; one another writer made a
  // moment ago counts as made. Its path is `shownAs` without a trailing "/". Throws EInOutError
  // `フォルダ "shownAs" を作成できません。reason`: a link in its place, to whatever it points, with "Too many
  // levels of symbolic links"; a file in its place with "File exists".
  OpenFolder MakeChild(const std::string& name, mode_t mode, const std::string& shownAs) const;
  // The same for a folder whose absence shows later, when a file is written there: nothing, with the error
  // that writing a file in it would meet (ENOENT when it could not be made, ENOTDIR for a file in its place).
  // A link in its place throws as in MakeChild: it is never taken for a folder.
  std::optional<OpenFolder> TryMakeChild(const std::string& name, mode_t mode, int& error) const;

  // The entries without "." and "..", each of the kind it is itself (a link to a folder is Other). Throws
  // EInOutError.
  std::vector<Entry> Entries() const;
  // The kind of the entry `name` itself (a link is Other, whatever it points to); nothing when there is none.
  // An entry that cannot be looked at counts as Other.
  std::optional<Kind> KindOf(const std::string& name) const;
  // The folder `name` in this one, opened without following a link. Throws EInOutError (for a link or a
  // file the kernel answers "Not a directory" or "Too many levels of symbolic links": ask KindOf first).
  OpenFolder Child(const std::string& name) const;
  // The bytes of the plain file `name`, opened without following a link. Returns 0 or the error (ENOENT
  // when there is none; ELOOP for a link, EISDIR for a folder).
  int ReadFile(const std::string& name, std::vector<std::uint8_t>& bytes) const;
  // Whether an entry `name` is there (of any kind; one that cannot be looked at counts as there).
  bool Has(const std::string& name) const;
  // Removes the file `name` and flushes the folder's entries to the disk. Returns 0 or the error.
  int RemoveFile(const std::string& name) const;

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace rtl
