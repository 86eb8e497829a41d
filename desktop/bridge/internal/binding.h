// How the bridge binds a catalogue command to the code that runs it.
//
// Every command is one slot of the bridge's table, made by one of three
// binders, each reading the command's published arguments as the
// catalogue declares them (desktop/bindings/commands.h: keys, order and
// host types) before anything runs:
//
//   plain<"kick", &kick>()
//     F is the command's function in desktop/commands: it takes the
//     desktop state (by reference, or shared for work that may outlive
//     the call) and the arguments, and returns Result<T, AppError>. An
//     error is the page's error as it stands; T is the answer.
//   engine_step<"change_username", &engine::change_username>()
//     F is an engine function: it takes the engine, the arguments (a
//     Secret as its bytes) and, when it has one, the commands' stop
//     token, and returns EngineResult<T> or, for a step that cannot fail,
//     nothing. No engine is not_configured; an engine error is mapped by
//     app_error_from_engine.
//   on<"sign_up", cmd_sign_up>()
//     a hand-written handler, for a command that does more than forward;
//     it takes the Context and the arguments, typed.
//
// The answer of the first two is written from the catalogue: T, or what
// the optional third argument converts it to, must be the catalogue's
// success type (void for a command without a value, answered null), and
// is written as compact JSON the way the page's bindings read that type.
// A function whose parameters or answer are not the catalogue's does not
// compile.
//
// Thread contract: compile-time data and functions of one invoke; nothing
// here is shared.
#pragma once

#include <array>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/engine/hub/engine.h"
#include "desktop/bindings/commands.h"
#include "desktop/bridge/bridge.h"
#include "desktop/commands/args/reader.h"
#include "desktop/dto/declare.h"
#include "desktop/dto/wiped.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"
#include "desktop/typedesc/typedesc.h"

namespace orv::desktop::bridge::internal {

using bindings::declared::NoValue;
using bindings::declared::Secret;
using bindings::declared::Str;
using dto::WipedText;

// Outcome is a command's answer to the page's call.
struct Outcome {
  bool resolved = false;
  WipedText json;
};

inline Outcome resolve(std::string_view json) { return {true, WipedText(json)}; }
inline Outcome resolve(WipedText json) { return {true, std::move(json)}; }
inline Outcome resolve_null() { return resolve("null"); }
inline Outcome reject(const AppError& e) { return {false, WipedText(e.to_json())}; }
// reject_text is a bridge refusal: the text as a JSON string.
inline Outcome reject_text(std::string_view text) {
  WipedText out;
  dto::append_json_string(out, text);
  return {false, std::move(out)};
}
// engine_fault turns an engine failure into the page's error.
inline Outcome engine_fault(const records::EngineError& e) { return reject(app_error_from_engine(e)); }

// Context is what a command's task has to work with; `args` is read by
// `run` alone, before the handler is called.
struct Context {
  DesktopState& state;
  ArgReader& args;
  AppHandle& app;
  ChannelResolver& channels;
  BackgroundLoops& loops;
};

using Handler = Outcome (*)(Context&);

struct CommandSlot {
  std::string_view name;
  Handler run;
  bool synchronous;
};

// read_args reads the command's published arguments, key by key in their
// declared order, into their declared types; the first one that cannot be
// read is the argument error text.
template <typename... A>
Result<std::tuple<typename A::Type...>, std::string> read_args(ArgReader& r, std::tuple<A...>*) {
  std::tuple<typename A::Type...> out;
  // A command without published arguments never looks at its payload.
  if constexpr (sizeof...(A) > 0) {
    static const std::array<std::string, sizeof...(A)> keys = {typedesc::camel_case(A::name)...};
    std::string fault;
    const bool read_all = [&]<size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        auto v = r.get<typename A::Type>(keys[I]);
        if (!v) {
          fault = std::move(v).error();
          return false;
        }
        std::get<I>(out) = std::move(v).value();
        return true;
      }() && ...);
    }(std::index_sequence_for<A...>{});
    if (!read_all) return Err(std::move(fault));
  } else {
    (void)r;
  }
  return out;
}

// run reads command C's arguments and hands them, typed, to H::call.
template <typename C, typename H>
Outcome run(Context& ctx) {
  auto read = read_args(ctx.args, static_cast<typename C::Args*>(nullptr));
  if (!read) return reject_text(read.error());
  return std::apply([&ctx](auto&... a) { return H::call(ctx, a...); }, *read);
}

// answer writes a command's value as the catalogue's success type S.
template <typename S, auto Convert, typename T>
Outcome answer(T&& value) {
  if constexpr (std::is_null_pointer_v<decltype(Convert)>) {
    static_assert(std::is_same_v<std::remove_cvref_t<T>, S>, "the command answers the catalogue's success type");
    return resolve(dto::to_page_json(value));
  } else {
    return answer<S, nullptr>(Convert(std::forward<T>(value)));
  }
}

// answer_result answers a Result: its error through `fault`, its value (or
// null for void) as the catalogue's success type S.
template <typename S, auto Convert, typename R, typename Fault>
Outcome answer_result(R&& r, Fault fault) {
  if (!r) return fault(r.error());
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    static_assert(std::is_same_v<S, NoValue>, "a command without a value has none in the catalogue");
    return resolve_null();
  } else {
    return answer<S, Convert>(std::move(r).value());
  }
}

template <auto F>
struct HandWritten {
  static Outcome call(Context& ctx, auto&... a) { return F(ctx, a...); }
};

template <typename C, auto F, auto Convert>
struct Forwarded {
  static Outcome call(Context& ctx, auto&... a) {
    constexpr bool kByReference = std::is_invocable_v<decltype(F), DesktopState&, decltype(std::move(a))...>;
    static_assert(kByReference || std::is_invocable_v<decltype(F), const SharedState&, decltype(std::move(a))...>,
                  "the function takes the state and the catalogue's arguments, in order");
    auto r = [&] {
      if constexpr (kByReference) {
        return F(ctx.state, std::move(a)...);
      } else {
        return F(ctx.state.shared_from_this(), std::move(a)...);
      }
    }();
    return answer_result<typename C::SuccessType, Convert>(std::move(r), [](const AppError& e) { return reject(e); });
  }
};

// engine_arg is an argument as the engine takes it: a secret as its bytes,
// anything else as read.
template <typename A>
decltype(auto) engine_arg(A& a) {
  if constexpr (std::is_same_v<A, Secret>) {
    return as_bytes(a.view());
  } else {
    return std::move(a);
  }
}

template <typename C, auto F, auto Convert>
struct EngineStep {
  static Outcome call(Context& ctx, auto&... a) {
    auto got = current_engine(ctx.state);
    if (!got) return reject(got.error());
    engine::Engine& e = **got;
    using S = typename C::SuccessType;
    constexpr bool kStoppable =
        std::is_invocable_v<decltype(F), engine::Engine&, decltype(engine_arg(a))..., std::stop_token>;
    static_assert(kStoppable || std::is_invocable_v<decltype(F), engine::Engine&, decltype(engine_arg(a))...>,
                  "the engine function takes the engine and the catalogue's arguments, in order");
    auto step = [&] {
      if constexpr (kStoppable) {
        return F(e, engine_arg(a)..., ctx.state.commands_stop.get_token());
      } else {
        return F(e, engine_arg(a)...);
      }
    };
    if constexpr (std::is_void_v<decltype(step())>) {
      static_assert(std::is_same_v<S, NoValue>, "a command without a value has none in the catalogue");
      step();
      return resolve_null();
    } else {
      return answer_result<S, Convert>(step(), [](const records::EngineError& err) { return engine_fault(err); });
    }
  }
};

template <bindings::declared::Text Name>
using CommandOf = std::tuple_element_t<bindings::command_index(Name.view()), bindings::Commands>;

template <bindings::declared::Text Name>
constexpr bool kIsCommand = bindings::command_index(Name.view()) < bindings::kCommandCount;

// on binds the catalogue's command `Name` to a hand-written handler, which
// takes the command's arguments in their declared order and types.
template <bindings::declared::Text Name, auto F>
  requires kIsCommand<Name>
constexpr CommandSlot on() {
  using C = CommandOf<Name>;
  return CommandSlot{C::name, &run<C, HandWritten<F>>, !C::asynchronous};
}

// plain binds `Name` to a function of desktop/commands, answered as the
// catalogue says; Convert, when given, turns its value into the answer.
template <bindings::declared::Text Name, auto F, auto Convert = nullptr>
  requires kIsCommand<Name>
constexpr CommandSlot plain() {
  using C = CommandOf<Name>;
  return CommandSlot{C::name, &run<C, Forwarded<C, F, Convert>>, !C::asynchronous};
}

// engine_step binds `Name` to an engine function, answered as the
// catalogue says; Convert, when given, turns its value into the answer.
template <bindings::declared::Text Name, auto F, auto Convert = nullptr>
  requires kIsCommand<Name>
constexpr CommandSlot engine_step() {
  using C = CommandOf<Name>;
  return CommandSlot{C::name, &run<C, EngineStep<C, F, Convert>>, !C::asynchronous};
}

}  // namespace orv::desktop::bridge::internal
