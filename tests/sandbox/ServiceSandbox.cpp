// service_sandbox: runs a program with the restrictions that systemd puts on a hardened service and that need
// no systemd to apply: the service's user, an empty capability bounding set, no new privileges, the resource
// limits and umask, /proc as ProtectProc= and ProcSubset= show it, and the seccomp filters of
// SystemCallFilter=, SystemCallArchitectures=native, MemoryDenyWriteExecute=, RestrictAddressFamilies=,
// RestrictNamespaces=, LockPersonality=, RestrictRealtime= and RestrictSUIDSGID=, each built the way systemd
// builds it (a filter of its own, the same conditions and the same error numbers). The file system's view (a
// read-only root, the writable paths, private /tmp and /dev) is bubblewrap's part; this runs inside it, as
// root, and ends by dropping to the user and executing the program in the environment it was given.
//
//   service_sandbox [options] -- program [arguments]
//   service_sandbox [options] --probe       checks from inside what the restrictions refuse, one line each
//
// Options:
//   --user NAME                 run as this user, with its group and supplementary groups
//   --supplementary-group NAME  SupplementaryGroups=: this group too (repeatable)
//   --private-users             PrivateUsers=yes: a user namespace in which only root and the user's user
//                               and group are mapped, each to itself
//   --empty-bounding-set        CapabilityBoundingSet= (empty)
//   --no-new-privileges         NoNewPrivileges=yes
//   --umask OCTAL               UMask=
//   --limit NAME=VALUE          LimitCORE= (core), LimitNOFILE= (nofile)
//   --proc OPTIONS              mount a procfs of its own on /proc with these options (hidepid=, subset=)
//   --syscalls FILE             SystemCallFilter=: the system calls allowed, one name per line; names this
//                               architecture does not have are left out, as systemd leaves them out
//   --errno NAME                SystemCallErrorNumber=: what a refused call returns (EPERM); without it the
//                               process is killed, as systemd kills it
//   --deny-write-execute        MemoryDenyWriteExecute=yes
//   --address-families LIST     RestrictAddressFamilies=, comma-separated (AF_UNIX,AF_INET,AF_INET6)
//   --restrict-namespaces       RestrictNamespaces=yes
//   --lock-personality          LockPersonality=yes
//   --restrict-realtime         RestrictRealtime=yes
//   --restrict-suid-sgid        RestrictSUIDSGID=yes
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Options {
  std::string user;
  std::vector<std::string> supplementaryGroups;
  bool privateUsers = false;
  bool emptyBoundingSet = false;
  bool noNewPrivileges = false;
  int umask = -1;
  std::map<int, rlim_t> limits;
  std::string procOptions;
  std::string syscallsFile;
  int refusalErrno = -1;  // -1: kill the process
  bool denyWriteExecute = false;
  std::vector<int> addressFamilies;
  bool restrictAddressFamilies = false;
  bool restrictNamespaces = false;
  bool lockPersonality = false;
  bool restrictRealtime = false;
  bool restrictSuidSgid = false;
  bool probe = false;
  std::vector<std::string> program;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "service_sandbox: %s\n", what.c_str());
  std::exit(125);
}

void Check(bool ok, const std::string& what) {
  if (!ok) Fail(what + ": " + std::strerror(errno));
}

int ErrnoNamed(const std::string& name) {
  static const std::map<std::string, int> kNames = {
      {"EPERM", EPERM}, {"EACCES", EACCES}, {"ENOSYS", ENOSYS}, {"EAFNOSUPPORT", EAFNOSUPPORT}};
  const auto found = kNames.find(name);
  if (found == kNames.end()) Fail("unknown error number " + name);
  return found->second;
}

int AddressFamilyNamed(const std::string& name) {
  static const std::map<std::string, int> kNames = {{"AF_UNIX", AF_UNIX},
                                                    {"AF_INET", AF_INET},
                                                    {"AF_INET6", AF_INET6},
                                                    {"AF_NETLINK", AF_NETLINK},
                                                    {"AF_PACKET", AF_PACKET}};
  const auto found = kNames.find(name);
  if (found == kNames.end()) Fail("unknown address family " + name);
  return found->second;
}

Options Parse(int argc, char** argv) {
  Options options;
  int i = 1;
  auto value = [&](const char* option) -> std::string {
    if (i + 1 >= argc) Fail(std::string(option) + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      for (++i; i < argc; ++i) options.program.push_back(argv[i]);
      break;
    }
    if (option == "--user") {
      options.user = value("--user");
    } else if (option == "--supplementary-group") {
      options.supplementaryGroups.push_back(value("--supplementary-group"));
    } else if (option == "--private-users") {
      options.privateUsers = true;
    } else if (option == "--empty-bounding-set") {
      options.emptyBoundingSet = true;
    } else if (option == "--no-new-privileges") {
      options.noNewPrivileges = true;
    } else if (option == "--umask") {
      options.umask = int(std::stoul(value("--umask"), nullptr, 8));
    } else if (option == "--limit") {
      const std::string limit = value("--limit");
      const auto equals = limit.find('=');
      const std::string name = limit.substr(0, equals);
      const rlim_t amount = rlim_t(std::stoull(limit.substr(equals + 1)));
      if (name == "core") {
        options.limits[RLIMIT_CORE] = amount;
      } else if (name == "nofile") {
        options.limits[RLIMIT_NOFILE] = amount;
      } else {
        Fail("unknown limit " + name);
      }
    } else if (option == "--proc") {
      options.procOptions = value("--proc");
    } else if (option == "--syscalls") {
      options.syscallsFile = value("--syscalls");
    } else if (option == "--errno") {
      options.refusalErrno = ErrnoNamed(value("--errno"));
    } else if (option == "--deny-write-execute") {
      options.denyWriteExecute = true;
    } else if (option == "--address-families") {
      options.restrictAddressFamilies = true;
      std::string list = value("--address-families");
      for (std::size_t from = 0; from <= list.size();) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        if (comma > from)
          options.addressFamilies.push_back(AddressFamilyNamed(list.substr(from, comma - from)));
        from = comma + 1;
      }
    } else if (option == "--restrict-namespaces") {
      options.restrictNamespaces = true;
    } else if (option == "--lock-personality") {
      options.lockPersonality = true;
    } else if (option == "--restrict-realtime") {
      options.restrictRealtime = true;
    } else if (option == "--restrict-suid-sgid") {
      options.restrictSuidSgid = true;
    } else if (option == "--probe") {
      options.probe = true;
    } else {
      Fail("unknown option " + option);
    }
  }
  if (options.program.empty() && !options.probe) Fail("no program given");
  return options;
}

// --- seccomp filters ---

struct FilterRelease {
  void operator()(void* filter) const { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, FilterRelease>;

// A filter for the native architecture only: a call made through another one (the 32-bit entry of a 64-bit
// kernel) is refused by every filter, and so kills the process, as SystemCallArchitectures=native does.
Filter NewFilter(uint32_t defaultAction) {
  Filter filter(seccomp_init(defaultAction));
  if (!filter) Fail("seccomp_init failed");
  if (seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0)
    Fail("seccomp: cannot set the action for other architectures");
  return filter;
}

void Add(const Filter& filter, uint32_t action, const char* call, std::vector<scmp_arg_cmp> conditions = {}) {
  const int number = seccomp_syscall_resolve_name(call);
  if (number == __NR_SCMP_ERROR) return;  // not a call of this architecture
  const int result = seccomp_rule_add_array(filter.get(), action, number, unsigned(conditions.size()),
                                            conditions.empty() ? nullptr : conditions.data());
  if (result != 0) Fail(std::string("seccomp rule for ") + call + ": " + std::strerror(-result));
}

void Load(const Filter& filter, const char* what) {
  const int result = seccomp_load(filter.get());
  if (result != 0) Fail(std::string("loading the ") + what + " filter: " + std::strerror(-result));
}

// SystemCallFilter=: only the calls of the list; every other is refused with the error number, or kills.
void LoadCallFilter(const Options& options) {
  std::ifstream list(options.syscallsFile);
  if (!list) Fail("cannot read " + options.syscallsFile);
  const Filter filter = NewFilter(options.refusalErrno < 0 ? SCMP_ACT_KILL_PROCESS
                                                           : SCMP_ACT_ERRNO(uint32_t(options.refusalErrno)));
  std::string name;
  int allowed = 0;
  while (std::getline(list, name)) {
    if (name.empty()) continue;
    Add(filter, SCMP_ACT_ALLOW, name.c_str());
    ++allowed;
  }
  if (allowed == 0) Fail("the system call list is empty");
  Load(filter, "system call");
}

// MemoryDenyWriteExecute=: no mapping both writable and executable, none made executable afterwards, no
// executable shared memory.
void LoadWriteExecuteFilter() {
  const Filter filter = NewFilter(SCMP_ACT_ALLOW);
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  const scmp_datum_t writeExecute = PROT_WRITE | PROT_EXEC;
  Add(filter, refuse, "mmap", {SCMP_A2(SCMP_CMP_MASKED_EQ, writeExecute, writeExecute)});
  Add(filter, refuse, "mprotect", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)});
  Add(filter, refuse, "pkey_mprotect", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)});
  Add(filter, refuse, "shmat", {SCMP_A2(SCMP_CMP_MASKED_EQ, SHM_EXEC, SHM_EXEC)});
  Load(filter, "write-execute");
  // Kernels since 6.3 refuse the same by themselves, as later systemd asks them to; older ones lack it.
  constexpr int kSetMemoryDenyWriteExecute = 65;  // PR_SET_MDWE
  constexpr unsigned long kRefuseExecGain = 1;    // PR_MDWE_REFUSE_EXEC_GAIN
  ::prctl(kSetMemoryDenyWriteExecute, kRefuseExecGain, 0L, 0L, 0L);
}

// RestrictAddressFamilies=: socket() for another family fails with EAFNOSUPPORT.
void LoadAddressFamilyFilter(const Options& options) {
  const Filter filter = NewFilter(SCMP_ACT_ALLOW);
  constexpr int kFamilies = 64;  // above AF_MAX of every kernel so far
  for (int family = 0; family < kFamilies; ++family) {
    bool allowed = false;
    for (int kept : options.addressFamilies) allowed = allowed || kept == family;
    if (!allowed)
      Add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket", {SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(family))});
  }
  Add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket", {SCMP_A0(SCMP_CMP_GE, scmp_datum_t(kFamilies))});
  Load(filter, "address-family");
}

// RestrictNamespaces=yes: no namespace made or entered. clone3 takes its flags in memory that a filter cannot
// read, so it answers ENOSYS and the C library falls back to clone, whose flags it can.
void LoadNamespaceFilter() {
  const Filter filter = NewFilter(SCMP_ACT_ALLOW);
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  constexpr int kNewTime = 0x80;  // CLONE_NEWTIME, which older headers lack
  for (const int namespaceFlag : {CLONE_NEWNS, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID,
                                  CLONE_NEWNET, CLONE_NEWCGROUP, kNewTime}) {
    const auto flag = scmp_datum_t(namespaceFlag);
    Add(filter, refuse, "unshare", {SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)});
    Add(filter, refuse, "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)});
  }
  Add(filter, refuse, "setns");
  Add(filter, SCMP_ACT_ERRNO(ENOSYS), "clone3");
  Load(filter, "namespace");
}

// LockPersonality=: personality() may only set the personality the process has.
void LoadPersonalityFilter() {
  const Filter filter = NewFilter(SCMP_ACT_ALLOW);
  const unsigned current = unsigned(::personality(0xffffffff));
  Add(filter, SCMP_ACT_ERRNO(EPERM), "personality", {SCMP_A0(SCMP_CMP_NE, scmp_datum_t(current))});
  Load(filter, "personality");
}

// RestrictRealtime=: no real-time scheduling policy.
void LoadRealtimeFilter() {
  const Filter filter = NewFilter(SCMP_ACT_ALLOW);
  // The two real-time policies, and every policy above the highest that is not real-time (SCHED_IDLE), as
  // systemd refuses them.
  for (const scmp_arg_cmp policy :
       {SCMP_A1(SCMP_CMP_EQ, SCHED_FIFO), SCMP_A1(SCMP_CMP_EQ, SCHED_RR), SCMP_A1(SCMP_CMP_GT, SCHED_IDLE)})
    Add(filter, SCMP_ACT_ERRNO(EPERM), "sched_setscheduler", {policy});
  Load(filter, "real-time");
}

// RestrictSUIDSGID=: no file or folder made or changed to set-user-ID or set-group-ID.
void LoadSuidSgidFilter() {
  const Filter filter = NewFilter(SCMP_ACT_ALLOW);
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  for (const scmp_datum_t bit : {scmp_datum_t(S_ISUID), scmp_datum_t(S_ISGID)}) {
    Add(filter, refuse, "chmod", {SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit)});
    Add(filter, refuse, "fchmod", {SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit)});
    Add(filter, refuse, "fchmodat", {SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit)});
    Add(filter, refuse, "mkdir", {SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit)});
    Add(filter, refuse, "mkdirat", {SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit)});
    Add(filter, refuse, "mknod", {SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit)});
    Add(filter, refuse, "mknodat", {SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit)});
    Add(filter, refuse, "creat", {SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit)});
    Add(filter, refuse, "open",
        {SCMP_A1(SCMP_CMP_MASKED_EQ, O_CREAT, O_CREAT), SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit)});
    Add(filter, refuse, "openat",
        {SCMP_A2(SCMP_CMP_MASKED_EQ, O_CREAT, O_CREAT), SCMP_A3(SCMP_CMP_MASKED_EQ, bit, bit)});
  }
  Load(filter, "set-user-ID");
}

// --- the steps before the program ---

void MountProc(const std::string& procOptions) {
  Check(::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, procOptions.c_str()) == 0,
        "mounting /proc with " + procOptions);
}

void EmptyBoundingSet() {
  for (int capability = 0; capability <= CAP_LAST_CAP; ++capability) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0L, 0L, 0L) != 0 && errno != EINVAL)
      Check(false, "dropping capability " + std::to_string(capability) + " from the bounding set");
  }
}

const passwd& User(const std::string& name) {
  const passwd* user = ::getpwnam(name.c_str());
  if (!user) Fail("no user " + name);
  return *user;
}

void WriteFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  Check(fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size()), "writing " + path);
  ::close(fd);
}

// A user namespace in which root and the user's user and group are themselves and every other is the overflow
// user: made while this process is still root, its maps written by a helper that stays outside (a process
// cannot map its own namespace beyond itself), as systemd does.
void EnterPrivateUsers(const std::string& name) {
  const passwd& user = User(name);
  const uid_t uid = user.pw_uid;
  const gid_t gid = user.pw_gid;
  int entered[2];
  Check(::pipe2(entered, O_CLOEXEC) == 0, "pipe");
  const pid_t parent = ::getpid();
  const pid_t helper = ::fork();
  Check(helper >= 0, "fork");
  if (helper == 0) {
    char byte;
    if (::read(entered[0], &byte, 1) != 1) _exit(1);
    const std::string process = "/proc/" + std::to_string(parent);
    WriteFile(process + "/uid_map", "0 0 1\n" + std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
    WriteFile(process + "/gid_map", "0 0 1\n" + std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    _exit(0);
  }
  Check(::unshare(CLONE_NEWUSER) == 0, "unshare(CLONE_NEWUSER)");
  Check(::write(entered[1], "x", 1) == 1, "waking the helper");
  int status = 0;
  Check(::waitpid(helper, &status, 0) == helper, "waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the user namespace's maps were not written");
  ::close(entered[0]);
  ::close(entered[1]);
}

// The user's groups and the unit's supplementary ones, set first, before a user namespace, as systemd does: a
// group that the namespace does not map still counts for the files of that group.
void SetGroups(const std::string& name, const std::vector<std::string>& supplementary) {
  const passwd& user = User(name);
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(name.c_str(), user.pw_gid, groups.data(), &count) < 0) {
    groups.resize(std::size_t(count));
    Check(::getgrouplist(name.c_str(), user.pw_gid, groups.data(), &count) >= 0, "getgrouplist");
  }
  groups.resize(std::size_t(count));
  for (const std::string& groupName : supplementary) {
    const group* entry = ::getgrnam(groupName.c_str());
    if (!entry) Fail("no group " + groupName);
    groups.push_back(entry->gr_gid);
  }
  Check(::setgroups(groups.size(), groups.data()) == 0, "setgroups");
}

void BecomeUser(const std::string& name) {
  const passwd& user = User(name);
  const uid_t uid = user.pw_uid;
  const gid_t gid = user.pw_gid;
  Check(::setresgid(gid, gid, gid) == 0, "setresgid");
  Check(::setresuid(uid, uid, uid) == 0, "setresuid");
}

// --- the probe: what the restrictions refuse, seen from inside ---

std::string Outcome(bool succeeded) {
  if (succeeded) return "allowed";
  const char* name = strerrorname_np(errno);
  return name ? name : std::to_string(errno);
}

void Probe() {
  auto line = [](const char* what, const std::string& outcome) {
    std::printf("%s=%s\n", what, outcome.c_str());
  };
  void* writableCode =
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  line("mmap-write-execute", Outcome(writableCode != MAP_FAILED));
  void* data = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  line("mmap-write", Outcome(data != MAP_FAILED));
  line("mprotect-execute", Outcome(data != MAP_FAILED && ::mprotect(data, 4096, PROT_READ | PROT_EXEC) == 0));
  const int netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0);
  line("socket-netlink", Outcome(netlink >= 0));
  const int inet = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  line("socket-inet6", Outcome(inet >= 0));
  line("unshare-user", Outcome(::unshare(CLONE_NEWUSER) == 0));
  line("personality-change", Outcome(::personality(READ_IMPLIES_EXEC) != -1));
  sched_param priority{};
  priority.sched_priority = 1;
  line("realtime", Outcome(::sched_setscheduler(0, SCHED_FIFO, &priority) == 0));
  line("ptrace", Outcome(::syscall(SYS_ptrace, 0 /* PTRACE_TRACEME */, 0, 0, 0) == 0));
  line("write-usr", Outcome(::open("/usr/.sandbox-probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0));
  line("read-meminfo", Outcome(::access("/proc/meminfo", F_OK) == 0));
  line("see-pid-1", Outcome(::access("/proc/1", F_OK) == 0));
  rlimit core{};
  ::getrlimit(RLIMIT_CORE, &core);
  std::printf("core-limit=%llu\n", static_cast<unsigned long long>(core.rlim_cur));
  std::printf("no-new-privileges=%d\n", ::prctl(PR_GET_NO_NEW_PRIVS, 0L, 0L, 0L, 0L));
  int bounding = 0;
  for (int capability = 0; capability <= CAP_LAST_CAP; ++capability)
    bounding += ::prctl(PR_CAPBSET_READ, capability, 0L, 0L, 0L) == 1;
  std::printf("bounding-set-size=%d\n", bounding);
  std::printf("uid=%u\n", unsigned(::getuid()));
  struct stat shadow {};
  ::stat("/etc/shadow", &shadow);
  // A group outside the user namespace's map shows as the overflow group.
  std::printf("shadow-group=%u\n", unsigned(shadow.st_gid));
  const mode_t mask = ::umask(0);
  std::printf("umask=%04o\n", unsigned(mask));
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  // A service gets standard input, output and error from systemd and nothing else (bubblewrap passes on its
  // own descriptors).
  Check(::close_range(3, ~0U, 0) == 0, "closing inherited descriptors");

  if (!options.procOptions.empty()) MountProc(options.procOptions);
  for (const auto& [resource, amount] : options.limits) {
    rlimit limit{amount, amount};
    // A machine (a container) may withhold the right to raise a hard limit; the limit is then as high as it
    // lets it be.
    if (::setrlimit(resource, &limit) != 0 && errno == EPERM) {
      rlimit current{};
      Check(::getrlimit(resource, &current) == 0, "getrlimit");
      limit.rlim_cur = limit.rlim_max = std::min(amount, current.rlim_max);
      std::fprintf(stderr, "service_sandbox: limit %d lowered to %llu, the most this machine allows\n",
                   resource, static_cast<unsigned long long>(limit.rlim_max));
    }
    Check(::setrlimit(resource, &limit) == 0, "setrlimit");
  }
  if (options.umask >= 0) ::umask(mode_t(options.umask));
  if (!options.user.empty()) SetGroups(options.user, options.supplementaryGroups);
  if (options.privateUsers) {
    if (options.user.empty()) Fail("--private-users needs --user");
    EnterPrivateUsers(options.user);
  }
  // After a new user namespace, which starts with every capability, and before the user changes: dropping
  // from the bounding set needs the capability to do so.
  if (options.emptyBoundingSet) EmptyBoundingSet();
  if (!options.user.empty()) {
    const pid_t parent = ::getppid();
    BecomeUser(options.user);
    // The change of user cleared what bubblewrap asked for (--die-with-parent): the program still ends with
    // the sandbox.
    Check(::prctl(PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L) == 0 && ::getppid() == parent,
          "parent-death signal");
  }
  if (options.noNewPrivileges) Check(::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) == 0, "no new privileges");

  if (options.denyWriteExecute) LoadWriteExecuteFilter();
  if (options.restrictAddressFamilies) LoadAddressFamilyFilter(options);
  if (options.restrictNamespaces) LoadNamespaceFilter();
  if (options.lockPersonality) LoadPersonalityFilter();
  if (options.restrictRealtime) LoadRealtimeFilter();
  if (options.restrictSuidSgid) LoadSuidSgidFilter();
  // Last: the filters above need calls (prctl, personality) that the list may not allow.
  if (!options.syscallsFile.empty()) LoadCallFilter(options);

  if (options.probe) {
    Probe();
    return 0;
  }
  std::vector<char*> programArguments;
  for (const std::string& argument : options.program)
    programArguments.push_back(const_cast<char*>(argument.c_str()));
  programArguments.push_back(nullptr);
  ::execve(programArguments[0], programArguments.data(), environ);
  Fail("cannot execute " + options.program[0] + ": " + std::strerror(errno));
}
