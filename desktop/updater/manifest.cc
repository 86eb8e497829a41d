/*
 * Turns the text of a release manifest into a Manifest for one target, or into an error text. The
 * body is parsed into a JSON tree, the wanted members are picked from it through small readers
 * that pass the first error up, and the same tree is then written back as compact JSON. The
 * package is looked up under the target first and at the top level second.
 */
#include "desktop/updater/manifest.h"

#include <sys/utsname.h>

#include "desktop/json/json.h"
#include "desktop/json/writer.h"

namespace orv::desktop::updater {

namespace {

using json::Value;

// Walks the tree depth first, calling itself for array items and member values. Members keep their
// order.
void write_value(json::Writer& w, const Value& v) {
  switch (v.type) {
    case json::Type::kNull: w.null(); break;
    case json::Type::kBool: w.boolean(v.boolean); break;
    // A number is written from its source text and not converted, so 1.5e3 stays 1.5e3 and loses
    // no digits.
    case json::Type::kNumber: w.raw_number(v.text); break;
    case json::Type::kString: w.string(v.text); break;
    case json::Type::kArray:
      w.begin_array();
      for (const Value& item : v.items) write_value(w, item);
      w.end_array();
      break;
    case json::Type::kObject:
      w.begin_object();
      for (const json::Member& m : v.members) {
        w.key(m.name);
        write_value(w, m.value);
      }
      w.end_object();
      break;
  }
}

std::string bad(std::string_view what) { return "the release manifest cannot be read: " + std::string(what); }

// member is the member `name` of `object`: none when absent, an error when
// given twice.
Result<const Value*, std::string> member(const Value& object, std::string_view name) {
  // Counting comes before find, which hands back a single member and would hide a repeat.
  const size_t n = object.count(name);
  if (n > 1) return Err(bad("`" + std::string(name) + "` is given twice"));
  if (n == 0) return static_cast<const Value*>(nullptr);
  return &object.find(name)->value;
}

// optional_text reads a member that is a string, or absent or null.
Result<std::optional<std::string>, std::string> optional_text(const Value& object, std::string_view name) {
  const Value* v = ORV_TRY(member(object, name));
  // Null and absent give the same empty result, so a caller that requires the member tests just
  // for that.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Err(bad("`" + std::string(name) + "` is not a string"));
  return std::optional<std::string>(v->text);
}

// package_of reads {url, signature} from `object`; none when neither is
// there, an error when only one is or either is not a string.
Result<std::optional<Package>, std::string> package_of(const Value& object) {
  auto url = ORV_TRY(optional_text(object, "url"));
  auto signature = ORV_TRY(optional_text(object, "signature"));
  // An empty string still counts as given here; only absent or null members count as missing.
  if (!url && !signature) return std::optional<Package>();
  if (!url || !signature) return Err(bad("a package needs both `url` and `signature`"));
  return std::optional<Package>(Package{*url, *signature});
}

}  // namespace

Result<Manifest, std::string> parse_manifest(std::string_view body, std::string_view target) {
  auto parsed = json::parse(body);
  if (!parsed) return Err(bad(parsed.error().to_string()));
  const Value& root = parsed.value();
  if (!root.is_object()) return Err(bad("it is not an object"));
  Manifest m;
  auto version = ORV_TRY(optional_text(root, "version"));
  if (!version) return Err(bad("`version` is missing"));
  auto v = parse_version(*version);
  if (!v) return Err(bad("`version` is not a semantic version"));
  m.version_text = *version;
  m.version = *v;
  m.notes = ORV_TRY(optional_text(root, "notes"));
  m.pub_date = ORV_TRY(optional_text(root, "pub_date"));
  const Value* platforms = ORV_TRY(member(root, "platforms"));
  // A null `platforms` is treated as absent, but a null entry for the target inside it is an
  // error, as it is not an object.
  if (platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object()) return Err(bad("`platforms` is not an object"));
    const Value* mine = ORV_TRY(member(*platforms, target));
    if (mine != nullptr) {
      if (!mine->is_object()) return Err(bad("the entry for " + std::string(target) + " is not an object"));
      // An entry with neither `url` nor `signature` leaves the package empty, so the top-level
      // pair can still fill it.
      m.package = ORV_TRY(package_of(*mine));
    }
  }
  // Read even when the target's entry was found: a top-level `url` without a `signature` makes the
  // manifest an error in either case.
  auto top = ORV_TRY(package_of(root));
  if (!m.package) m.package = std::move(top);
  // Written from the whole root, so members that were not read above are kept in raw_json too.
  json::Writer w;
  write_value(w, root);
  m.raw_json = w.take();
  return m;
}

std::string this_target() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux-unknown";
  return "linux-" + std::string(u.machine);
}

}  // namespace orv::desktop::updater
