#include "rtl/GroupAccess.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

namespace rtl {

namespace {

// The first path on the way to `path` (a folder it has to pass, then the path itself) that this process may
// not use as needed, and what it needed there; empty when nothing refuses it with EACCES.
std::string RefusingPath(const std::string& path, int wanted, int& needed) {
  const std::filesystem::path whole = std::filesystem::absolute(path).lexically_normal();
  std::filesystem::path way = whole.root_path();
  std::vector<std::filesystem::path> steps{way};
  for (const auto& part : whole.relative_path()) {
    if (part.empty()) continue;
    way /= part;
    steps.push_back(way);
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    needed = i + 1 == steps.size() ? wanted : X_OK;
    if (::faccessat(AT_FDCWD, steps[i].c_str(), needed, AT_EACCESS) == 0) continue;
    return errno == EACCES ? steps[i].string() : std::string();
  }
  return {};
}

bool ProcessHasGroup(gid_t group) {
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(std::size_t(count), 0);
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// Whether the group database puts the user in `group`: then only this login does not know it yet.
bool DatabaseHasUserInGroup(const char* user, gid_t primary, gid_t group) {
  int count = 64;
  std::vector<gid_t> groups(std::size_t(count), 0);
  if (::getgrouplist(user, primary, groups.data(), &count) < 0) {
    groups.resize(std::size_t(count));
    if (::getgrouplist(user, primary, groups.data(), &count) < 0) return false;
  }
  return std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

// The group a user namespace shows for every group it does not map (a unit with PrivateUsers=): not the
// file's real group, which nobody could be told to join.
gid_t OverflowGroup() {
  std::ifstream setting("/proc/sys/kernel/overflowgid");
  unsigned long gid = 65534;
  setting >> gid;
  return gid_t(gid);
}

}  // namespace

std::string GroupMembershipHint(const std::string& path, int wanted) {
  if (path.empty()) return {};
  int needed = 0;
  const std::string refusing = RefusingPath(path, wanted, needed);
  if (refusing.empty()) return {};
  struct stat status {};
  if (::stat(refusing.c_str(), &status) != 0) return {};
  // The group's bits must grant what was needed; otherwise joining the group would not help.
  const mode_t groupBits = (status.st_mode >> 3) & 07;
  if ((groupBits & mode_t(needed)) != mode_t(needed) || ProcessHasGroup(status.st_gid) ||
      status.st_gid == OverflowGroup())
    return {};

  std::vector<char> buffer(16384);
  passwd userEntry{};
  passwd* user = nullptr;
  group groupEntry{};
  group* owningGroup = nullptr;
  std::vector<char> groupBuffer(16384);
  ::getpwuid_r(::geteuid(), &userEntry, buffer.data(), buffer.size(), &user);
  ::getgrgid_r(status.st_gid, &groupEntry, groupBuffer.data(), groupBuffer.size(), &owningGroup);
  if (!user || !owningGroup) return {};
  const std::string userName = user->pw_name;
  const std::string groupName = owningGroup->gr_name;
  if (DatabaseHasUserInGroup(user->pw_name, user->pw_gid, status.st_gid))
    return "ユーザー " + userName + " はグループ " + groupName +
           " に追加されていますが、このログインはその前に始まったため、まだ \"" + refusing +
           "\" を使えません。ログアウトしてログインし直してください";
  return "ユーザー " + userName + " はグループ " + groupName + " に入っていないため、\"" + refusing +
         "\" を使えません。管理者が sudo usermod -aG " + groupName + " " + userName +
         " を実行した後、ログアウトしてログインし直してください";
}

}  // namespace rtl
