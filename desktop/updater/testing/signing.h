// Keys and signatures for the updater's tests, made with the minisign
// command-line tool (an implementation independent of ours) in a test's
// own folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orv::desktop::updater::testing {

// TempDir: a new private folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// run starts argv (found on PATH) with stdin from /dev/null and answers its
// exit status; -1 when it could not be run.
int run(const std::vector<std::string>& argv);

struct KeyPair {
  std::string public_file;
  std::string secret_file;
  // setting: the public key as the updater's `pubkey` setting (base64 of
  // the public-key file).
  std::string setting;
};

// make_key makes a key pair without a password in `dir` under `name`.
KeyPair make_key(const std::string& dir, const std::string& name);

// sign signs `file` and answers the manifest's `signature` (base64 of the
// .minisig text); `legacy` makes the old "Ed" form.
std::string sign(const KeyPair& key, const std::string& file, const std::string& trusted_comment, bool legacy = false);

std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

}  // namespace orv::desktop::updater::testing
