// orvane_pack_assets DIR OUT.cc NAME: compresses every file under DIR with
// Brotli, decompresses each again and stops (exit 1) when a file does not
// come back byte for byte, then writes a C++ source defining the asset
// table NAME (paths "/" + the path under DIR, sorted by bytes).
//
// Two kinds of file are stored as they are instead: DIR's index.html and
// every file of DIR it names (the script, the style sheet and the fonts
// the first screen waits for), so that no decompression stands between
// the launch and the first screen; and a file Brotli shrinks by less than
// an eighth (fonts and pictures are compressed already), which would only
// cost a decompression for nothing.
//
// The round trip is checked here, at build time, so a broken encoder or a
// truncated write fails the build instead of shipping a page that cannot be
// served.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;

struct Packed {
  std::string path;
  std::vector<uint8_t> stored;
  size_t length = 0;
  bool compressed = true;
};

bool read_file(const fsys::path& p, std::vector<uint8_t>& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::vector<uint8_t>& raw, std::vector<uint8_t>& out) {
  size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) {
    size = raw.size() + 1024;
  }
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(), raw.data(),
                             &size, out.data())) {
    return false;
  }
  out.resize(size);
  return true;
}

bool round_trips(const std::vector<uint8_t>& stored, const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> back(raw.size());
  size_t size = back.size();
  // One spare byte would tell an over-long stream; an exact-size buffer
  // reports it as an error already.
  if (BrotliDecoderDecompress(stored.size(), stored.data(), &size, back.data()) != BROTLI_DECODER_RESULT_SUCCESS) {
    return false;
  }
  return size == raw.size() && back == raw;
}

// named_by_document: "/index.html" and the paths of the page's own files
// its src and href attributes name, when DIR has one.
std::set<std::string> named_by_document(const fsys::path& root) {
  std::set<std::string> named;
  std::vector<uint8_t> html;
  if (!read_file(root / "index.html", html)) {
    return named;
  }
  named.insert("/index.html");
  const std::string text(html.begin(), html.end());
  static const std::regex kAttr(R"re((?:src|href)="(/[^"/][^"]*)")re");
  for (std::sregex_iterator it(text.begin(), text.end(), kAttr), end; it != end; ++it) {
    named.insert((*it)[1].str());
  }
  return named;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: orvane_pack_assets DIR OUT.cc NAME\n");
    return 2;
  }
  const fsys::path root = argv[1];
  const std::string name = argv[3];
  std::vector<Packed> files;
  const std::set<std::string> named = named_by_document(root);
  std::error_code ec;
  for (fsys::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) {
      continue;
    }
    Packed p;
    p.path = "/" + fsys::relative(it->path(), root).generic_string();
    // The path goes into a C++ string literal as it is.
    if (p.path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/@") !=
        std::string::npos) {
      std::fprintf(stderr, "orvane_pack_assets: refusing the file name %s\n", p.path.c_str());
      return 1;
    }
    std::vector<uint8_t> raw;
    if (!read_file(it->path(), raw)) {
      std::fprintf(stderr, "orvane_pack_assets: cannot read %s\n", it->path().c_str());
      return 1;
    }
    if (!compress(raw, p.stored)) {
      std::fprintf(stderr, "orvane_pack_assets: cannot compress %s\n", p.path.c_str());
      return 1;
    }
    if (!round_trips(p.stored, raw)) {
      std::fprintf(stderr, "orvane_pack_assets: %s does not decompress to its own bytes\n", p.path.c_str());
      return 1;
    }
    p.length = raw.size();
    if (named.count(p.path) != 0 || p.stored.size() * 8 > raw.size() * 7) {
      p.stored = std::move(raw);
      p.compressed = false;
    }
    files.push_back(std::move(p));
  }
  if (ec) {
    std::fprintf(stderr, "orvane_pack_assets: cannot list %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }
  if (files.empty()) {
    std::fprintf(stderr, "orvane_pack_assets: %s holds no files\n", root.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const Packed& a, const Packed& b) { return a.path < b.path; });

  std::ostringstream out;
  out << "// Generated by orvane_pack_assets; do not edit.\n#include \"desktop/shell/assets.h\"\n\n"
      << "namespace orv::desktop {\nnamespace {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    // A string literal of octal escapes: the compiler reads it many times
    // faster than a list of numbers. Its closing NUL is not part of the data.
    out << "const uint8_t k" << name << "Data" << i << "[] =";
    for (size_t j = 0; j < files[i].stored.size(); ++j) {
      if (j % 32 == 0) {
        out << (j == 0 ? "\n\"" : "\"\n\"");
      }
      const unsigned byte = files[i].stored[j];
      out << '\\' << static_cast<char>('0' + (byte >> 6)) << static_cast<char>('0' + ((byte >> 3) & 7))
          << static_cast<char>('0' + (byte & 7));
    }
    out << (files[i].stored.empty() ? "\"\";\n" : "\";\n");
  }
  out << "const AssetEntry k" << name << "Entries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "  {\"" << files[i].path << "\", {k" << name << "Data" << i << ", sizeof k" << name << "Data" << i
        << " - 1}, " << files[i].length << ", " << (files[i].compressed ? "true" : "false") << "},\n";
  }
  out << "};\n}  // namespace\n\nstd::span<const AssetEntry> " << name << "() { return k" << name
      << "Entries; }\n\n}  // namespace orv::desktop\n";

  const std::string text = out.str();
  // Written beside and renamed, so an interrupted run leaves no half table
  // that a later build would take as up to date.
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) {
      std::fprintf(stderr, "orvane_pack_assets: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fsys::rename(tmp, argv[2], ec);
  if (ec) {
    std::fprintf(stderr, "orvane_pack_assets: cannot write %s: %s\n", argv[2], ec.message().c_str());
    return 1;
  }
  return 0;
}
