/*
 * Gives tests a temporary folder, file helpers, base64 and a way to run the minisign tool.
 * make_key writes a key pair to disk, and sign passes the secret file to minisign and returns the
 * signature file encoded as base64. Failures throw std::runtime_error, except in run, which
 * reports them through its return value.
 */
#include "desktop/updater/testing/signing.h"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace orv::desktop::updater::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "orv-updater-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and path_ is taken
  // afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading from /dev/null means a tool that prompts on stdin gets end of file instead of waiting.
  // Standard output is dropped, while standard error still reaches the test log.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

KeyPair make_key(const std::string& dir, const std::string& name) {
  KeyPair k;
  k.public_file = dir + "/" + name + ".pub";
  k.secret_file = dir + "/" + name + ".key";
  // minisign writes the key id in the public file's comment without leading
  // zeros, so about one key in 256 makes a shorter file whose base64 is not
  // the 152 characters the setting holds. Such a key could never be the
  // release key, so draw another.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // -W makes a key without a password, which sign needs because run gives no input. -f lets a
    // later attempt overwrite the files of the one before.
    if (run({"minisign", "-G", "-W", "-f", "-p", k.public_file, "-s", k.secret_file}) != 0) {
      throw std::runtime_error("minisign -G failed (is minisign installed?)");
    }
    k.setting = base64(read_text(k.public_file));
    // 152 characters are 38 groups of four, which is what a file of 112 to 114 bytes encodes to.
    if (k.setting.size() == 152) return k;
  }
  throw std::runtime_error("minisign made no key of the setting's length");
}

std::string sign(const KeyPair& key, const std::string& file, const std::string& trusted_comment, bool legacy) {
  // The signature path is fixed next to the file and passed with -x, so signing the same file
  // again reuses that path.
  const std::string out = file + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", key.secret_file, "-m", file, "-x", out, "-t",
                                   trusted_comment};
  if (legacy) argv.push_back("-l");
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
  return base64(read_text(out));
}

std::string base64(const std::string& bytes) {
  // The length from libsodium counts the terminating NUL: 3 bytes need 4 characters plus 1, so out
  // starts at 5 and is cut to 4 below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string unbase64(const std::string& text) {
  // Decoding never yields more bytes than there are characters, so the text's size is room enough;
  // len then gives the real length.
  std::string out(text.size(), '\0');
  size_t len = 0;
  // With no ignore set and no end pointer, a stray character such as a line break makes the
  // decoding fail instead of ending it early.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("bad base64");
  }
  out.resize(len);
  return out;
}

}  // namespace orv::desktop::updater::testing
