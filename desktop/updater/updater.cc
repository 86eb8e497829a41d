/*
 * Takes a release from manifest to replaced program file in three calls joined by resource ids.
 * check stores a newer manifest in the resource table and answers its id, download turns that id
 * into a verified package file with an id of its own, and install takes both. The options, running
 * version and key are set at construction, so what changes between calls is the resource table and
 * the installed flag. The package is hashed while it is written, and that digest is used by the
 * signature check and handed on to install.
 */
#include "desktop/updater/updater.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "desktop/json/writer.h"
#include "desktop/updater/install.h"

namespace orv::desktop::updater {

namespace {

// Names new packages and marks old ones for the constructor's cleanup, so files saved under a
// different prefix would no longer be cleared.
constexpr std::string_view kPackagePrefix = "package-";

// The answer is kept as a reference by the Updater and its package resources, so a file system
// given in the options must outlive them.
fs::FileSystem& files_of(const UpdaterOptions& o) {
  return o.files != nullptr ? *o.files : fs::PosixFileSystem::instance();
}

// The endpoint is tested first: settings with neither an endpoint nor a usable key report the
// missing endpoint.
Result<PublicKey, std::string> key_of(const UpdaterSettings& s) {
  if (s.endpoints.empty()) return Err(std::string(kNoEndpointText));
  return parse_public_key(s.pubkey);
}

std::optional<std::string> random_name() {
  std::array<uint8_t, 16> r{};
  size_t got = 0;
  while (got < r.size()) {
    // getrandom may deliver fewer bytes than asked, so each round continues at `got`. A signal
    // (EINTR) only repeats the round.
    const ssize_t n = ::getrandom(r.data() + got, r.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  return std::string(kPackagePrefix) + hex_encode(r);
}

std::string signature_failure(const std::string& why) { return "the update failed its signature check: " + why; }

}  // namespace

std::string UpdateInfo::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("rid").number(rid);
  w.key("currentVersion").string(current_version);
  w.key("version").string(version);
  w.key("date");
  // An absent date is written as null instead of being left out, so the object has the same keys
  // every time.
  date ? (void)w.string(*date) : (void)w.null();
  w.key("body");
  body ? (void)w.string(*body) : (void)w.null();
  // raw_json was written by the JSON writer from a parsed manifest.
  std::string out = w.take();
  // raw_json is spliced in as a nested object, not as a quoted string. The writer's object is
  // still open here, so the comma and the closing brace are added by hand.
  out += ",\"rawJson\":" + raw_json + "}";
  return out;
}

// The later members are built from options_, not from the moved-from parameter, which relies on
// options_ being declared first. A bad version or key does not fail construction; check reports
// it.
Updater::Updater(UpdaterOptions options)
    : options_(std::move(options)),
      files_(files_of(options_)),
      running_(parse_version(options_.running_version)),
      key_(key_of(options_.settings)) {
  // Packages of an earlier launch that were never installed or closed are
  // of no use now (their resources went with that launch) and would only
  // fill the disk; nothing is held yet, so every one of them goes.
  if (options_.download_dir.empty()) return;
  auto entries = files_.list_dir(options_.download_dir);
  // A folder that cannot be listed, such as one not created yet, simply ends the cleanup.
  if (!entries) return;
  for (const fs::DirEntry& e : *entries) {
    if (e.type == fs::EntryType::kRegular && e.name.rfind(kPackagePrefix, 0) == 0) {
      (void)files_.remove(options_.download_dir + "/" + e.name);
    }
  }
}

Result<std::optional<UpdateInfo>, std::string> Updater::check(uint64_t timeout_ms, const std::vector<Header>& headers,
                                                              std::stop_token stop) {
  // A build without an endpoint, or with a key that cannot be used,
  // contacts nothing: there would be no way to trust what comes back.
  if (!key_) return Err(key_.error());
  if (!running_) return Err(std::string("the running version is not a semantic version"));
  Request req;
  // front() is valid here because key_of answers an error for an empty endpoint list, and that
  // error has already returned.
  req.url = options_.settings.endpoints.front();
  req.headers = headers;
  req.timeout_ms = timeout_ms;
  req.max_bytes = kMaxManifestBytes;
  req.stops = {stop};
  auto body = fetch_text(options_.limits, req);
  if (!body) return Err("the update check failed: " + body.error());
  auto manifest = ORV_TRY(parse_manifest(*body, options_.target));
  // Not being newer is a success that holds nothing. It is decided before the package test, so a
  // manifest without this target is an error only when its version is newer.
  if (!is_newer(manifest.version, *running_)) return std::optional<UpdateInfo>();
  if (!manifest.package) {
    return Err("the release manifest names no package for " + options_.target);
  }
  UpdateInfo info;
  info.current_version = options_.running_version;
  info.version = manifest.version_text;
  info.date = manifest.pub_date;
  info.body = manifest.notes;
  info.raw_json = manifest.raw_json;
  // The manifest is moved last, after the fields above were copied out of it.
  info.rid = resources_.add(std::make_shared<UpdateResource>(std::move(manifest)));
  return std::optional<UpdateInfo>(std::move(info));
}

Result<ResourceId, std::string> Updater::download(ResourceId rid, const std::vector<Header>& headers,
                                                  const DownloadEvents& events, std::stop_token stop) {
  if (!key_) return Err(key_.error());
  auto update = resources_.get<UpdateResource>(rid);
  if (!update) return Err("there is no update with the resource id " + std::to_string(rid));
  // m refers into the resource, so `update` must stay in scope for the whole call. m.package is
  // used untested because check adds only manifests that name one.
  const Manifest& m = update->manifest;
  // The signature is read before anything is fetched: one that cannot be
  // read could never pass.
  auto sig = parse_signature(m.package->signature);
  if (!sig) return Err(signature_failure(sig.error()));

  if (auto made = files_.create_dirs(options_.download_dir); !made) {
    return Err("the update cannot be saved: " + made.error().to_string());
  }
  auto name = random_name();
  if (!name) return Err(std::string("the update cannot be saved: no random source"));
  const std::string path = options_.download_dir + "/" + *name;
  auto opened = files_.open_for_write(path, fs::OpenMode::kCreateNew);
  if (!opened) return Err("the update cannot be saved: " + opened.error().to_string());
  std::unique_ptr<fs::File> file = std::move(opened).value();
  // From here on every failure removes the file, so no unchecked package
  // stays where it could be taken for a checked one.
  auto fail = [&](std::string why) -> Result<ResourceId, std::string> {
    // The handle is let go before the path is removed. The result of the removal is dropped, so
    // the page sees the first error.
    file.reset();
    (void)files_.remove(path);
    return Err(std::move(why));
  };

  Hasher hasher;
  uint64_t size = 0;
  std::optional<fs::FsError> write_error;
  Request req;
  req.url = m.package->url;
  req.headers = headers;
  req.max_bytes = options_.max_package_bytes;
  // Either token ends the transfer, but only closing the update gives the "cancelled" text; a stop
  // from the caller is reported with the transfer's own error.
  req.stops = {stop, update->cancel.get_token()};
  BodySink sink;
  sink.started = [&](std::optional<uint64_t> length) {
    if (events.started) events.started(length);
  };
  sink.chunk = [&](ByteView chunk) {
    if (auto w = file->write_all(chunk); !w) {
      write_error = w.error();
      return false;
    }
    // Hash and size advance only after the write succeeded, so they describe the bytes handed to
    // the file.
    hasher.update(chunk);
    size += chunk.size();
    if (events.progress) events.progress(chunk.size());
    return true;
  };
  auto fetched = fetch(options_.limits, req, sink);
  // The sink can only answer false, so the file error is kept aside and looked at before the
  // transfer's result, which would blame the download.
  if (write_error) return fail("the update cannot be saved: " + write_error->to_string());
  if (!fetched) {
    if (update->cancel.stop_requested()) return fail("the download was cancelled");
    return fail("the update could not be downloaded: " + fetched.error());
  }
  if (auto s = file->sync(); !s) return fail("the update cannot be saved: " + s.error().to_string());
  if (auto c = file->close(); !c) return fail("the update cannot be saved: " + c.error().to_string());
  // Finished means saved, not accepted: the signature and version checks below can still refuse
  // the package.
  if (events.finished) events.finished();

  SignedFile signed_file;
  signed_file.hash = hasher.finish();
  Bytes contents;
  if (!sig->prehashed) {
    // A legacy signature covers the file itself, so it is read back whole.
    auto read = files_.read_file(path, options_.max_package_bytes);
    if (!read) return fail("the update cannot be read back: " + read.error().to_string());
    contents = std::move(read).value();
    // Ties the bytes read back to the streamed digest, so the legacy signature and the hash stored
    // in the resource speak of the same contents.
    if (prehash(contents) != signed_file.hash) {
      return fail(signature_failure("the package changed on disk while it was checked"));
    }
    signed_file.contents = &contents;
  }
  if (auto ok = verify(*key_, *sig, signed_file); !ok) return fail(signature_failure(ok.error()));
  // The signed trusted comment binds the package to the version the
  // manifest claims, and that version must be newer than this one.
  auto signed_version = trusted_field(sig->trusted_comment, "version");
  if (!signed_version) return fail(signature_failure("the signed comment names no version"));
  // The texts must match exactly: a package signed as 0.2.0 but offered as 0.3.0 stops here.
  if (*signed_version != m.version_text) {
    return fail(signature_failure("the package is signed as version " + *signed_version + ", not " + m.version_text));
  }
  auto parsed = parse_version(*signed_version);
  if (!parsed || !running_ || !is_newer(*parsed, *running_)) {
    return fail(signature_failure("the signed version is not newer than " + options_.running_version));
  }
  // Catches a close that came after the transfer ended, while the package was being checked.
  if (update->cancel.stop_requested()) return fail("the download was cancelled");
  file.reset();
  // From here the resource owns the file, and closing it deletes it.
  return resources_.add(std::make_shared<PackageResource>(files_, path, signed_file.hash, size));
}

Result<void, std::string> Updater::install(ResourceId update_rid, ResourceId bytes_rid) {
  if (!resources_.get<UpdateResource>(update_rid)) {
    return Err("there is no update with the resource id " + std::to_string(update_rid));
  }
  // Taking the package out of the table makes a second install with the same id fail. An unknown
  // update id has returned before this, with the package still held.
  auto package = resources_.take<PackageResource>(bytes_rid);
  if (!package) return Err("there is no downloaded update with the resource id " + std::to_string(bytes_rid));
  // The outcome is kept in a variable instead of returned early, so that on_close deletes the
  // package file after success and failure alike.
  Result<void, std::string> installed = Ok();
  if (options_.program.empty()) {
    installed = Err(std::string("the update could not be installed: the program's path is not known"));
  } else {
    installed = install_program(files_, package->path, package->hash, options_.max_package_bytes, options_.program);
  }
  package->on_close();
  if (installed.has_value()) installed_.store(true);
  return installed;
}

}  // namespace orv::desktop::updater
