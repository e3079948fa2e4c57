/*
 * Makes a short-lived certificate authority with the openssl command and runs an HTTP or HTTPS
 * server on loopback for tests. The authority signs one server certificate, and files of that kind
 * are what the TLS constructor takes. The server listens on a thread of its own from Start until
 * Stop, which the destructor also calls.
 */
#include "platform/testing/loopback_server.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tovami::platform::testing {

namespace {
void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}
}  // namespace

TestCA::TestCA() {
  const std::string dir = dir_.Path();
  ca_ = dir + "/ca.pem";
  cert_ = dir + "/server.pem";
  key_ = dir + "/server.key";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  Run("openssl req -x509 " + ec + " -keyout '" + dir + "/ca.key' -out '" + ca_ +
      "' -days 2 -subj '/CN=Tovami Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  Run("openssl req " + ec + " -keyout '" + key_ + "' -out '" + dir + "/server.csr' -subj /CN=127.0.0.1");
  {
    // The inner scope closes the file, so its text is written out before openssl reads it.
    std::ofstream ext(dir + "/ext.cnf");
    // A client that verifies an IP host looks for it in subjectAltName.
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  Run("openssl x509 -req -in '" + dir + "/server.csr' -CA '" + ca_ + "' -CAkey '" + dir +
      "/ca.key' -CAcreateserial -out '" + cert_ + "' -days 2 -extfile '" + dir + "/ext.cnf'");
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Start(const std::string& address) {
  if (address.rfind("127.", 0) != 0) throw std::runtime_error("a test server listens on loopback alone, not " + address);
  address_ = address;
  // Binding before the thread starts means that port_ is set when Start returns.
  port_ = server_->bind_to_any_port(address_);
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A request made right after Start must find the server running.
  server_->wait_until_ready();
}

void LoopbackServer::Stop() {
  // A server never started or already stopped has no joinable thread, so Stop can be called again.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::Authority() const { return address_ + ":" + std::to_string(port_); }

std::string LoopbackServer::Base() const { return std::string(tls_ ? "https" : "http") + "://" + Authority(); }

}  // namespace tovami::platform::testing
