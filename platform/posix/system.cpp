#include "platform/system.h"

#include <dirent.h>
#include <sys/utsname.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

const char kPathSeparator = '/';

void SleepMilliseconds(unsigned milliseconds) {
  // The nanoseconds must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000
  // ns.
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the time remaining into left, so the next round sleeps just
  // the rest.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool ExecutablePath(char* buffer, std::size_t size) {
  if (size == 0) return false;
  ssize_t n = ::readlink("/proc/self/exe", buffer, size);
  // readlink adds no terminator and cuts a long path silently. A count equal to size may be a cut
  // path and leaves no room for the terminator, so it is refused.
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    buffer[0] = '\0';
    return false;
  }
  buffer[n] = '\0';
  return true;
}

std::string ExecutablePath() {
  // A full buffer may hold a cut path, so the size doubles and the link is read again. A path of
  // 600 bytes fills 512 and then fits in 1024.
  for (std::size_t size = 512; size <= 65536; size *= 2) {
    std::string path(size, '\0');
    ssize_t n = ::readlink("/proc/self/exe", &path[0], size);
    if (n < 0) return "";
    if (static_cast<std::size_t>(n) < size) return path.substr(0, static_cast<std::size_t>(n));
  }
  return "";
}

// Asks for the effective user, whose rights the process acts with.
std::string UserName() { return UserNameOf(::geteuid()); }

std::string UserNameOf(unsigned uid) {
  // Read from the password file itself: a static build has no name service
  // to ask, and the environment can say anything.
  if (FILE* passwd = std::fopen("/etc/passwd", "re")) {
    // Whole lines, however long: a line's tail is never taken for an entry.
    std::string entry;
    // EOF is tested after the line has been handled, so a last line without a newline still
    // counts.
    for (int c = 0; c != EOF;) {
      entry.clear();
      while ((c = std::fgetc(passwd)) != EOF && c != '\n') entry.push_back(static_cast<char>(c));
      // The name ends at the first colon and the uid lies between the second and third, as in
      // root:x:0:0. A colon not found carries npos forward, and the line is skipped.
      const std::size_t first = entry.find(':');
      const std::size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
      const std::size_t third = second == std::string::npos ? second : entry.find(':', second + 1);
      if (third == std::string::npos) continue;
      if (entry.substr(second + 1, third - second - 1) == std::to_string(uid)) {
        std::fclose(passwd);
        return entry.substr(0, first);
      }
    }
    std::fclose(passwd);
  }
  return "uid " + std::to_string(uid);
}

std::string HostName() {
  utsname names{};
  return ::uname(&names) == 0 ? names.nodename : "";
}

namespace {

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return 16;  // a guess that leaves room
  while (const dirent* entry = ::readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(folder);
  return count > 0 ? count - 1 : 0;  // the folder's own
}

}  // namespace

std::size_t DescriptorsAvailable(std::size_t wanted, std::size_t& limit) {
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) {
    limit = 0;
    return wanted;
  }
  // All the system allows, whatever is wanted now: a process that serves or
  // writes thousands of devices should never stop short of it.
  if (current.rlim_cur != current.rlim_max) {
    rlimit raised = current;
    raised.rlim_cur = current.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) current = raised;
  }
  if (current.rlim_cur == RLIM_INFINITY) {
    limit = 0;
    return wanted;
  }
  const std::size_t open = OpenDescriptors();
  limit = static_cast<std::size_t>(current.rlim_cur);
  return limit > open ? limit - open : 0;
}

}  // namespace platform
