/*
 * Takes the two stop signals on a waiting thread, and finds the descriptor of a TCP connection so
 * that its socket can be shut or peeked at. The signals are blocked in the calling thread, then
 * fetched by a thread that also watches a flag set by the destructor. The descriptor search has
 * two steps: the kernel's connection tables give the inode for a peer and local port, and the
 * links of the process's open descriptors give the number that carries this inode. The socket
 * functions at the end never close the number they are given.
 */
#include "platform/speech/speech_server_signals.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace tovami::platform {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> on_first) : on_first_(std::move(on_first)) {
  const sigset_t set = stop_set();
  // Must come before the thread starts, which inherits the mask: sigtimedwait needs both signals
  // blocked, or their default action would end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { wait(); });
}

StopSignals::~StopSignals() {
  ending_.store(true);
  // The waiting thread looks at the flag at least every 100 ms while no handler runs, so the join
  // is short.
  thread_.join();
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StopSignals::wait() {
  const sigset_t set = stop_set();
  const timespec step{0, 100'000'000};
  bool first_seen = false;
  while (!ending_.load()) {
    const int signal = sigtimedwait(&set, nullptr, &step);
    if (signal <= 0) continue;
    // SIGINT gives 128 + 2 = 130, SIGTERM 128 + 15 = 143; _exit runs no destructors or exit
    // handlers.
    if (first_seen) _exit(128 + signal);
    first_seen = true;
    on_first_();
  }
}

namespace {

// The 16 bytes of an address as /proc/net/tcp6 compares them (IPv4 as an IPv4-mapped address).
bool address_bytes(const std::string& text, unsigned char out[16]) {
  std::memset(out, 0, 16);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// An address field of /proc/net/tcp (8 hex digits) or tcp6 (32): 32-bit words in host order.
bool proc_address(const std::string& hex, unsigned char out[16]) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::memset(out, 0, 16);
  unsigned char* at = out;
  if (hex.size() == 8) {
    out[10] = out[11] = 0xff;
    at = out + 12;
  }
  for (size_t word = 0; word < hex.size() / 8; ++word) {
    const uint32_t value = static_cast<uint32_t>(std::strtoul(hex.substr(word * 8, 8).c_str(), nullptr, 16));
    std::memcpy(at + 4 * word, &value, 4);
  }
  return true;
}

// The inode of the connection in one of the tables, or 0.
unsigned long connection_inode(const char* table, const unsigned char peer[16], int peer_port, int local_port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    const size_t lc = local.find(':'), rc = remote.find(':');
    if (lc == std::string::npos || rc == std::string::npos) continue;
    // Ports are hexadecimal (1F90 is 8080). With both ends on this machine the peer has a row too,
    // but with the two ports swapped, so it does not match.
    if (std::strtol(local.c_str() + lc + 1, nullptr, 16) != local_port) continue;
    if (std::strtol(remote.c_str() + rc + 1, nullptr, 16) != peer_port) continue;
    unsigned char address[16];
    if (!proc_address(remote.substr(0, rc), address) || std::memcmp(address, peer, 16) != 0) continue;
    if (inode != 0) return inode;
  }
  return 0;
}

}  // namespace

int own_connection_socket(const std::string& peer_address, int peer_port, int local_port) {
  unsigned char peer[16];
  if (!address_bytes(peer_address, peer)) return -1;
  unsigned long inode = connection_inode("/proc/self/net/tcp", peer, peer_port, local_port);
  // An IPv4 peer accepted on an IPv6 socket is listed only here, under its mapped address.
  if (inode == 0) inode = connection_inode("/proc/self/net/tcp6", peer, peer_port, local_port);
  if (inode == 0) return -1;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminator, hence the byte kept free; a longer target is cut and cannot
    // equal the wanted text.
    const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) continue;
    target[size] = '\0';
    if (wanted == target) {
      found = std::atoi(entry->d_name);
      break;
    }
  }
  closedir(folder);
  return found;
}

bool shut_socket_reading(int socket) { return shutdown(socket, SHUT_RD) == 0; }

bool shut_socket(int socket) { return shutdown(socket, SHUT_RDWR) == 0; }

int next_byte(int socket) {
  unsigned char byte = 0;
  // A closed peer (0) and an error both give -1; a real byte is 0 to 255, so 0xff stays distinct.
  return recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1 ? byte : -1;
}

}  // namespace tovami::platform
