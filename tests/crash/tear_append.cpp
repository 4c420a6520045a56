// Preloaded into lodestow by the crash test: the progress log's append is
// its one pwritev, and a kill can stop it after any of its bytes (the kernel
// copies a long write page by page). A kill timed from outside hardly ever
// lands inside the first few bytes, so this library puts it there: with
// LODESTOW_TEAR_APPEND="N K", the N-th pwritev of the process writes only
// its first K bytes and the process then kills itself with SIGKILL.
#include <dlfcn.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using PwritevFunction = ssize_t (*)(int, const iovec*, int, off_t);

struct TearPlan {
  long call = 0;  // the pwritev to tear, counted from 1; 0: none
  long bytes = 0;
};

TearPlan read_plan() {
  TearPlan plan;
  const char* text = std::getenv("LODESTOW_TEAR_APPEND");
  if (text == nullptr || std::sscanf(text, "%ld %ld", &plan.call, &plan.bytes) != 2) plan.call = 0;
  return plan;
}

[[noreturn]] void write_part_and_die(int fd, const iovec* parts, int count, off_t offset, long bytes) {
  for (int i = 0; i < count && bytes > 0; ++i) {
    const auto take = static_cast<size_t>(bytes) < parts[i].iov_len ? static_cast<size_t>(bytes) : parts[i].iov_len;
    if (::pwrite(fd, parts[i].iov_base, take, offset) != static_cast<ssize_t>(take)) break;
    offset += static_cast<off_t>(take);
    bytes -= static_cast<long>(take);
  }
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

ssize_t torn_pwritev(const char* name, int fd, const iovec* parts, int count, off_t offset) {
  static const TearPlan plan = read_plan();
  static long calls = 0;
  if (plan.call > 0 && ++calls == plan.call) write_part_and_die(fd, parts, count, offset, plan.bytes);
  const auto real = reinterpret_cast<PwritevFunction>(::dlsym(RTLD_NEXT, name));
  return real(fd, parts, count, offset);
}

}  // namespace

extern "C" ssize_t pwritev(int fd, const iovec* parts, int count, off_t offset) {
  return torn_pwritev("pwritev", fd, parts, count, offset);
}

extern "C" ssize_t pwritev64(int fd, const iovec* parts, int count, off_t offset) {
  return torn_pwritev("pwritev64", fd, parts, count, offset);
}
