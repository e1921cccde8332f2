/*
 * Creates a CA and a server certificate by running openssl three times, each run using files that
 * earlier steps left in the folder. The extensions file comes first, then the CA's key and
 * certificate, then the server's key and request, and last the signature that combines them. The
 * signed certificate and the CA's are then joined into one chain file. The caller's
 * CertificateFiles is filled only after all of this has worked, while the working files stay in
 * the folder.
 */
#include "tools/collector/test_certificates.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

extern char** environ;

namespace collector {
namespace {

// Runs openssl with `args`; its output goes to `log_file`.
bool RunOpenssl(const std::vector<std::string>& args, const std::string& log_file,
                std::string* error) {
  std::vector<char*> argv;
  std::string program = "openssl";
  argv.push_back(program.data());
  std::vector<std::string> copies(args);
  // argv takes mutable pointers, so it points into copies. They are collected once the vector is
  // complete, because growing it later could move the strings.
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With no input to read, openssl cannot hang on a prompt.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND lets the three runs share one log instead of overwriting each other's output.
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // File actions run in the order they were added: descriptor 1 must already be the log when 2
  // becomes its copy, or errors would go to the parent's output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. Where a failed exec shows only as exit code 127,
  // the status check below catches it.
  if (spawned != 0) {
    *error = "cannot start openssl";
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The log also holds what earlier runs with the same prefix wrote, so the message may start
    // with their output.
    std::ifstream log(log_file);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    *error = "openssl " + args.front() + " failed: " + text;
    return false;
  }
  return true;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

bool MakeTestCertificates(const std::string& folder, const std::string& prefix,
                          const std::string& host_names, CertificateFiles* files,
                          std::string* error) {
  const std::string base = folder + "/" + prefix;
  const std::string ca_key = base + "-ca.key";
  const std::string ca_file = base + "-ca.pem";
  const std::string key_file = base + "-server.key";
  const std::string request_file = base + "-server.csr";
  const std::string leaf_file = base + "-server-leaf.pem";
  const std::string certificate_file = base + "-server.pem";
  const std::string extensions_file = base + "-server.ext";
  const std::string log_file = base + "-openssl.log";
  if (!WriteText(extensions_file,
                 "basicConstraints=critical,CA:FALSE\n"
                 "keyUsage=critical,digitalSignature\n"
                 "extendedKeyUsage=serverAuth\n"
                 "subjectAltName=" +
                     host_names + "\n")) {
    *error = "cannot write " + extensions_file;
    return false;
  }
  // Only the options are shared: each `req` run generates a key of its own. -nodes leaves it
  // unencrypted, so no passphrase is asked for.
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes"};
  std::vector<std::string> make_ca = {"req", "-x509"};
  make_ca.insert(make_ca.end(), key.begin(), key.end());
  make_ca.insert(make_ca.end(), {"-keyout", ca_key, "-out", ca_file, "-days", "2", "-subj",
                                 "/CN=" + prefix + " throw-away collector CA", "-addext",
                                 "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> make_request = {"req"};
  make_request.insert(make_request.end(), key.begin(), key.end());
  make_request.insert(make_request.end(), {"-keyout", key_file, "-out", request_file, "-subj",
                                           "/CN=" + prefix + " loopback collector"});
  // A fixed serial number spares openssl a serial file beside the CA.
  const std::vector<std::string> sign = {"x509",   "-req",   "-in",      request_file,    "-CA",
                                         ca_file,  "-CAkey", ca_key,     "-set_serial",   "2",
                                         "-days",  "2",      "-extfile", extensions_file, "-out",
                                         leaf_file};
  if (!RunOpenssl(make_ca, log_file, error) || !RunOpenssl(make_request, log_file, error) ||
      !RunOpenssl(sign, log_file, error)) {
    return false;
  }
  std::ifstream leaf(leaf_file, std::ios::binary);
  std::ifstream ca(ca_file, std::ios::binary);
  // The server's own certificate has to come first, as TLS expects the chain to start with it and
  // its issuer to follow.
  std::string chain((std::istreambuf_iterator<char>(leaf)), std::istreambuf_iterator<char>());
  chain.append((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
  if (!WriteText(certificate_file, chain)) {
    *error = "cannot write " + certificate_file;
    return false;
  }
  files->ca_file = ca_file;
  files->certificate_file = certificate_file;
  files->key_file = key_file;
  return true;
}

bool MakeLoopbackCertificates(const std::string& folder, const std::string& prefix,
                              CertificateFiles* files, std::string* error) {
  // A client that connects by address is checked against the IP entry, one that uses the name
  // against the DNS entry.
  return MakeTestCertificates(folder, prefix, "IP:127.0.0.1,DNS:localhost", files, error);
}

}  // namespace collector
