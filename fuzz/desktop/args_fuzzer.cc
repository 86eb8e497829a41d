// The page's command arguments, read as the bridge reads them. The input is
// a command name, a line feed, then the payload's JSON text; a name that is
// not a command picks one by its first byte. Every published argument of
// that command is read from the payload by its key into its declared type,
// on one reader, as a call would.
//
// A failed read must be the argument error text for that key and command.
// What reads must write back (the page record writers; a secret as a JSON
// string, a channel as its id) to JSON that reads again, under the same key,
// to a value that is equal where the type compares, and writes to the same
// text. The strings read are offered to the parsers commands run on their
// ids and bytes: 32 or 64 hex digits of either case, which must format back
// as their lower-case text, and strict base64, which must encode back to
// the very text; read markers must parse exactly when every room and stamp
// device is 32 hex digits, one per room.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/records/base64.h"
#include "desktop/bindings/commands.h"
#include "desktop/commands/args/reader.h"
#include "desktop/commands/mod/parse_args.h"
#include "desktop/dto/declare.h"
#include "desktop/typedesc/typedesc.h"

using namespace orv;
using namespace orv::desktop;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// arg_json writes one argument value as the page would send it.
template <typename T>
std::string arg_json(const T& v) {
  if constexpr (std::is_same_v<T, dto::WipedText>) {
    dto::WipedText out;
    dto::append_json_string(out, v.view());
    return std::string(out.view());
  } else if constexpr (std::is_same_v<T, bridge::ChannelRef>) {
    return std::to_string(v.id);
  } else if constexpr (IsOptional<T>::value) {
    return v ? arg_json(*v) : std::string("null");
  } else if constexpr (IsVector<T>::value) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i > 0 ? "," : "") + arg_json(v[i]);
    return out + "]";
  } else {
    return dto::to_page_json(v);
  }
}

template <typename T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, dto::WipedText>) {
    return a.view() == b.view();
  } else if constexpr (IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
  } else if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    return true;  // compared by their written text alone
  }
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void check_id_text(std::string_view s) {
  auto id16 = parse_hex_id16_arg(s, "room");
  require(id16.has_value() == (s.size() == 32 && is_hex(s)));
  if (id16) require(hex_encode(ByteView(id16->data(), id16->size())) == lower(s));
  auto id32 = parse_hex_id32_arg(s, "member");
  require(id32.has_value() == (s.size() == 64 && is_hex(s)));
  if (id32) require(hex_encode(ByteView(id32->data(), id32->size())) == lower(s));
  auto bytes = records::base64_decode(s);
  if (bytes) require(records::base64_encode(*bytes) == s);
}

// check_texts runs the id parsers on every string inside a read value.
template <typename T>
void check_texts(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    check_id_text(v);
  } else if constexpr (std::is_same_v<T, dto::WipedText>) {
    check_id_text(v.view());
  } else if constexpr (IsOptional<T>::value) {
    if (v) check_texts(*v);
  } else if constexpr (IsVector<T>::value) {
    for (const auto& item : v) check_texts(item);
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      const bool all = std::all_of(
          v.begin(), v.end(), [](const std::string& s) { return s.size() == 64 && is_hex(s); });
      require(parse_identity_list_arg(v, "members").has_value() == all);
    }
    if constexpr (std::is_same_v<T, std::vector<dto::ReadMarkerDto>>) {
      const bool all = std::all_of(v.begin(), v.end(), [](const dto::ReadMarkerDto& m) {
        return m.room_id.size() == 32 && is_hex(m.room_id) && m.sent.device.size() == 32 &&
               is_hex(m.sent.device);
      });
      auto markers = parse_read_markers_arg(v);
      require(markers.has_value() == all);
      if (markers) {
        // A later marker for a room replaces an earlier one, whatever the
        // case of its digits.
        std::set<std::string> rooms;
        for (const dto::ReadMarkerDto& m : v) rooms.insert(lower(m.room_id));
        require(markers->size() == rooms.size());
      }
    }
  } else if constexpr (dto::DtoRecord<T>) {
    std::apply([&](const auto&... m) { (check_texts(v.*(m.ptr)), ...); }, T::dto_members());
  }
}

template <typename A>
void read_one(std::string_view command, bridge::ArgReader& reader) {
  using T = typename A::Type;
  const std::string key = typedesc::camel_case(A::name);
  auto first = reader.get<T>(key);
  if (!first) {
    const std::string prefix =
        "invalid args `" + key + "` for command `" + std::string(command) + "`: ";
    require(first.error().starts_with(prefix));
    return;
  }
  check_texts(*first);
  const std::string text = arg_json(*first);
  const bridge::Payload again_payload("{\"" + key + "\":" + text + "}");
  bridge::ArgReader again(command, again_payload);
  auto second = again.get<T>(key);
  require(second.has_value());
  require(same(*first, *second));
  require(arg_json(*second) == text);
}

template <typename C>
void read_command(std::string_view json_text) {
  const bridge::Payload payload(json_text);
  bridge::ArgReader reader(C::name, payload);
  [&]<typename... A>(std::tuple<A...>*) {
    (read_one<A>(C::name, reader), ...);
  }(static_cast<typename C::Args*>(nullptr));
}

using Runner = void (*)(std::string_view);

template <size_t... I>
constexpr std::array<Runner, sizeof...(I)> runners(std::index_sequence<I...>) {
  return {&read_command<std::tuple_element_t<I, bindings::Commands>>...};
}

constexpr auto kRunners = runners(std::make_index_sequence<bindings::kCommandCount>{});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t line = input.find('\n');
  const std::string_view name =
      line == std::string_view::npos ? input.substr(0, 1) : input.substr(0, line);
  const std::string_view body =
      line == std::string_view::npos ? input.substr(1) : input.substr(line + 1);
  size_t index = bindings::command_index(name);
  if (index == bindings::kCommandCount) index = data[0] % bindings::kCommandCount;
  kRunners[index](body);
  return 0;
}
