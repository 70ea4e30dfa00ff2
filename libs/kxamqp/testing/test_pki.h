// TestPki: certificates and keys for TLS tests, made with the openssl
// command in a directory of the test's own: a CA, a server certificate for
// "localhost" (valid, expired, or not yet valid) and a client certificate,
// each signed by the CA, and a key that belongs to none of them. Not
// thread-safe; made once per test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace kxamqp::testing {

struct TestPki {
  std::string dir;
  std::string caFile, caKey;
  std::string serverCert, serverKey;
  std::string expiredCert, futureCert;  // both with serverKey
  std::string clientCert, clientKey;
  std::string strayKey;  // matches no certificate
  bool ok = false;

  // Makes everything in a new directory named `prefix` plus a unique
  // suffix, so that test processes running at once never share files.
  static TestPki Make(const std::string& prefix) {
    TestPki p;
    std::filesystem::create_directories(std::filesystem::path(prefix).parent_path());
    std::string made = prefix + ".XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) return p;
    p.dir = made;
    const std::string& dir = p.dir;
    p.caFile = dir + "/ca.pem";
    p.caKey = dir + "/ca.key";
    p.serverCert = dir + "/server.pem";
    p.serverKey = dir + "/server.key";
    p.expiredCert = dir + "/expired.pem";
    p.futureCert = dir + "/future.pem";
    p.clientCert = dir + "/client.pem";
    p.clientKey = dir + "/client.key";
    p.strayKey = dir + "/stray.key";
    const std::string q = " 2>/dev/null";
    auto run = [&](const std::string& cmd) { return std::system((cmd + q).c_str()) == 0; };
    auto sign = [&](const std::string& csr, const std::string& out, const std::string& dates) {
      // `openssl ca` with a throw-away database: it alone sets dates in the
      // past or the future.
      const std::string db = dir + "/db";
      std::filesystem::create_directories(db);
      const std::string conf = db + "/ca.cnf";
      FILE* f = std::fopen(conf.c_str(), "w");
      if (f == nullptr) return false;
      std::fputs(fmt::format("[ca]\ndefault_ca=c\n[c]\ndatabase={0}/index.txt\nnew_certs_dir={0}\n"
                             "serial={0}/serial\ndefault_md=sha256\npolicy=p\n"
                             "copy_extensions=copy\nunique_subject=no\n[p]\ncommonName=supplied\n",
                             db)
                     .c_str(),
                 f);
      std::fclose(f);
      std::filesystem::remove(db + "/index.txt");
      std::FILE* idx = std::fopen((db + "/index.txt").c_str(), "w");
      if (idx != nullptr) std::fclose(idx);
      std::FILE* serial = std::fopen((db + "/serial").c_str(), "w");
      if (serial != nullptr) {
        std::fputs("01\n", serial);
        std::fclose(serial);
      }
      return run(fmt::format("openssl ca -batch -config {} -cert {} -keyfile {} -in {} -out {} {}",
                             conf, p.caFile, p.caKey, csr, out, dates));
    };
    p.ok =
        run(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=tmx unit CA'"
                        " -keyout {} -out {}",
                        p.caKey, p.caFile)) &&
        run(fmt::format("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost"
                        " -addext subjectAltName=DNS:localhost -keyout {} -out {}/server.csr",
                        p.serverKey, dir)) &&
        sign(dir + "/server.csr", p.serverCert, "-days 30") &&
        sign(dir + "/server.csr", p.expiredCert,
             "-startdate 20200101000000Z -enddate 20200201000000Z") &&
        sign(dir + "/server.csr", p.futureCert,
             "-startdate 20990101000000Z -enddate 20990201000000Z") &&
        run(fmt::format("openssl req -newkey rsa:2048 -nodes -subj '/CN=tmx unit client'"
                        " -keyout {} -out {}/client.csr",
                        p.clientKey, dir)) &&
        sign(dir + "/client.csr", p.clientCert, "-days 30") &&
        run(fmt::format("openssl genrsa -out {} 2048", p.strayKey));
    return p;
  }
};

}  // namespace kxamqp::testing
