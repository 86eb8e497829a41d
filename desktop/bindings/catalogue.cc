#include "desktop/bindings/catalogue.h"

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/bindings/commands.h"
#include "desktop/dto/declare.h"

namespace orv::desktop::bindings {

namespace {

using td::DataType;
using td::DescribeResult;
using td::TypeCollection;
using namespace declared;  // the host types and the page records

using Describer = DescribeResult<DataType> (*)(TypeCollection&);

// ty describes a host type the way a record member of that type is
// described: ids are text, optionals nullable, lists the list wrapper,
// records references registered on first use.
template <typename T>
DescribeResult<DataType> ty(TypeCollection& c) {
  return Codec<T>::describe(c);
}

// A list of numbers has no element reference in the collection's list
// wrapper (which binds a record or text); it is published as the plain list
// of the primitive.
template <>
DescribeResult<DataType> ty<Vec<U32>>(TypeCollection&) {
  return DataType::list(DataType::prim(td::Primitive::kU32));
}

// A secret crosses as plain text.
template <>
DescribeResult<DataType> ty<Secret>(TypeCollection& c) {
  return ty<Str>(c);
}

// A channel reference is the page's event channel.
template <>
DescribeResult<DataType> ty<ChannelRef>(TypeCollection& c) {
  return td::channel_of(c, record_ref<EventDto>());
}

// Param: a parameter by name; a null describer marks a host-side one.
struct Param {
  std::string_view name;
  Describer type;
};

struct Spec {
  std::string_view name;
  bool asynchronous;
  std::vector<Param> params;
  ResultKind result;
  Describer success;  // null: no value
  std::string_view doc;
};

template <typename P>
Param param_of() {
  if constexpr (P::kPublished) {
    return {P::name, &ty<typename P::Type>};
  } else {
    return {P::name, nullptr};
  }
}

template <typename C, typename... P>
Spec spec_of(std::tuple<P...>*) {
  Describer success = nullptr;
  if constexpr (!std::is_same_v<typename C::SuccessType, NoValue>) {
    success = &ty<typename C::SuccessType>;
  }
  return Spec{C::name, C::asynchronous, {param_of<P>()...}, C::result, success, C::doc};
}

// specs are the declarations, in catalogue order, with their types still
// to be described.
const std::vector<Spec>& specs() {
  static const std::vector<Spec> table = []<size_t... I>(std::index_sequence<I...>) {
    using std::tuple_element_t;
    return std::vector<Spec>{spec_of<tuple_element_t<I, Commands>>(
        static_cast<typename tuple_element_t<I, Commands>::ParamList*>(nullptr))...};
  }(std::make_index_sequence<kCommandCount>{});
  return table;
}

DescribeResult<DataType> described(TypeCollection& c, Describer d) {
  // Each type is described inside a fresh, empty type-argument context,
  // as a record member's would be.
  td::ContextScope scope(c, {});
  return d(c);
}

}  // namespace

const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    out.reserve(specs().size());
    for (const Spec& s : specs()) out.push_back(s.name);
    return out;
  }();
  return names;
}

DescribeResult<std::vector<CommandEntry>> collect_command_types(TypeCollection& c) {
  std::vector<CommandEntry> entries;
  entries.reserve(kCommandCount);
  for (const Spec& s : specs()) {
    CommandEntry e;
    e.asynchronous = s.asynchronous;
    e.name = std::string(s.name);
    for (const Param& p : s.params) {
      e.params.emplace_back(p.name);
      if (p.type == nullptr) continue;
      CommandArg arg;
      arg.name = std::string(p.name);
      arg.key = td::camel_case(p.name);
      arg.type = ORV_TRY(described(c, p.type));
      e.args.push_back(std::move(arg));
    }
    e.result = s.result;
    if (s.result != ResultKind::kNone && s.success != nullptr)
      e.success = ORV_TRY(described(c, s.success));
    if (s.result == ResultKind::kPair) e.error = ORV_TRY(described(c, &ty<AppError>));
    e.doc = std::string(s.doc);
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<void, std::string> check_unique_names(const std::vector<CommandEntry>& commands) {
  for (size_t i = 0; i < commands.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (commands[j].name == commands[i].name) {
        return Err("Command '" + commands[i].name +
                   "' is registered multiple times. Remove the duplicate registration.");
      }
    }
  }
  return {};
}

Result<IpcBindings, std::string> build_ipc_bindings() {
  IpcBindings b;
  b.types = std::make_unique<TypeCollection>();
  auto commands = collect_command_types(*b.types);
  if (!commands) return Err(std::move(commands).error().message);
  b.commands = std::move(commands).value();
  ORV_TRY(check_unique_names(b.commands));
  auto event = plain_reference<EventDto>(*b.types);
  if (!event) return Err(std::move(event).error().message);
  b.event_type = std::move(event).value();
  return b;
}

}  // namespace orv::desktop::bindings
