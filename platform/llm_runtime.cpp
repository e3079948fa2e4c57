/*
 * Gathers system facts and services for running a local model server: processor feature registers,
 * a private folder, an interrupt signal and the environment. The functions share no state and can
 * be called in any order.
 */
#include "platform/llm_runtime.h"

#include <cpuid.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

extern char** environ;

namespace tovami::platform {

// Registers the processor does not offer stay 0, so a caller testing feature bits sees them as
// absent.
CpuRegisters ReadCpuRegisters() {
  CpuRegisters r;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return r;
  r.MaxLeaf = a;
  if (a >= 1 && __get_cpuid(1, &a, &b, &c, &d)) r.Leaf1Ecx = c;
  // __cpuid_count does not check the highest leaf itself, as __get_cpuid does.
  if (r.MaxLeaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    r.Leaf7Ebx = b;
  }
  // Bit 27 is OSXSAVE; without it xgetbv raises an invalid-opcode fault.
  if (r.Leaf1Ecx & (1u << 27)) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    r.Xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
  }
  return r;
}

support::Result<std::string> CreatePrivateDirectory() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return support::Fail(support::NewError("secure random source failed"));
  // 24 digits and a terminator; each snprintf overwrites the previous terminator.
  char hex[25];
  for (int i = 0; i < 12; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string path = base + "/tovami-llm-" + hex;
  // mkdir fails on an existing name, even a symlink, so a folder is never reused.
  if (::mkdir(path.c_str(), 0700) != 0)
    return support::Fail(support::NewError("create private folder: " + std::string(std::strerror(errno))));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    ::rmdir(path.c_str());
    return support::Fail(support::NewError("private folder is not owned by this user"));
  }
  return path;
}

void InterruptProcess(int pid) {
  // kill would take 0 or a negative pid as a process group.
  if (pid > 0) ::kill(pid, SIGINT);
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) env.emplace_back(*p);
  return env;
}

int LocalSocketFamily() { return AF_UNIX; }

}  // namespace tovami::platform
