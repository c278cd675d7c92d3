#pragma once
// Test pieces of the updater: minisign key pairs and signatures made at run time with the
// minisign tool, a loopback feed server, and a self-signed certificate for an untrusted https
// server. Never a built-in key.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "json/base64.h"

namespace qv::updater::testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
inline void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Runs a program with arguments (no shell); true when it exited with 0.
inline bool Run(std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A minisign key pair in dir; Key() is the verification key text (base64 of the public-key file).
struct Keys {
  fs::path pub, sec;
  Keys(const fs::path& dir, const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    EXPECT_TRUE(Run({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()})) << "minisign -G";
  }
  std::string Key() const { return json::Base64Encode(ReadFile(pub)); }
  // The signature file's text for bytes ("ED", or the legacy "Ed" form).
  std::string SignatureFile(std::string_view bytes, bool legacy = false,
                            const std::string& trusted = "timestamp:1 file:update") const {
    fs::path dir = sec.parent_path();
    fs::path file = dir / "to-sign", sig = dir / "to-sign.minisig";
    WriteFile(file, bytes);
    std::vector<std::string> args{"minisign",    "-S", "-s",         sec.string(), "-m",
                                  file.string(), "-x", sig.string(), "-t",         trusted};
    if (legacy) args.push_back("-l");
    EXPECT_TRUE(Run(args)) << "minisign -S";
    return ReadFile(sig);
  }
  // The feed's form of it: base64 of the signature file.
  std::string Sign(std::string_view bytes, bool legacy = false) const {
    return json::Base64Encode(SignatureFile(bytes, legacy));
  }
};

// A loopback HTTP server on a free port, running until destroyed. Handlers are added to srv
// before Start.
class Server {
 public:
  Server() : srv_(std::make_unique<httplib::Server>()) {}
  explicit Server(std::unique_ptr<httplib::Server> s) : srv_(std::move(s)) {}
  ~Server() {
    srv_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& srv() { return *srv_; }
  void Start() {
    port_ = srv_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int port() const { return port_; }
  std::string URL(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

// A self-signed certificate and its key for 127.0.0.1, written as PEM files into dir.
inline void SelfSigned(const fs::path& cert, const fs::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = std::fopen(cert.c_str(), "wb");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key.c_str(), "wb");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

// One entry of a test archive.
struct Entry {
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  int mode = 0644;
  char kind = 'f';  // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link (content: target)
};

// A gzip tar or a zip archive of the entries, in memory.
inline std::string MakeArchive(const std::vector<Entry>& entries, bool zip = false) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  std::vector<char> buf(64 << 20);
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, mode_t(e.mode));
    if (e.kind == 'd') {
      archive_entry_set_filetype(en, AE_IFDIR);
    } else if (e.kind == 'l') {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.content.c_str());
    } else if (e.kind == 'h') {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_hardlink(en, e.content.c_str());
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_size(en, la_int64_t(e.content.size()));
    }
    EXPECT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == 'f' && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// A temporary folder per test.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-updater-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

}  // namespace qv::updater::testing
