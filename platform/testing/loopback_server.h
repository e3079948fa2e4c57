// A cpp-httplib server on a loopback address (127.0.0.1 unless told) with a port the system picks, plain or over TLS, for tests
// of the network clients; and a certificate authority made for one test run.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "testsupport/temp_dir.h"

namespace tovami::platform::testing {

// A fresh empty temporary folder, removed with the object: the one of testsupport.
using TempDir = testsupport::TempDir;

// Owns a temporary folder holding a new CA and a server certificate for 127.0.0.1 it signed.
class TestCA {
 public:
  TestCA();  // throws std::runtime_error when openssl fails
  const std::string& CaFile() const { return ca_; }
  const std::string& CertFile() const { return cert_; }
  const std::string& KeyFile() const { return key_; }

 private:
  TempDir dir_;
  std::string ca_, cert_, key_;
};

class LoopbackServer {
 public:
  LoopbackServer();
  // Over TLS with the given certificate and key files.
  LoopbackServer(const std::string& cert_file, const std::string& key_file);
  ~LoopbackServer();

  // Register handlers here before Start.
  httplib::Server& Server() { return *server_; }
  // Listens on `address`, one of the loopback range 127.0.0.0/8.
  void Start(const std::string& address = "127.0.0.1");
  void Stop();
  int Port() const { return port_; }
  // "<address>:<port>".
  std::string Authority() const;
  // "http://127.0.0.1:<port>" or "https://…".
  std::string Base() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::string address_ = "127.0.0.1";
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tovami::platform::testing
