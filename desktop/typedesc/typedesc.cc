/*
 * Builds descriptions of types as DataType trees and registers each named type once in a
 * TypeCollection. The generic helpers, such as list_of, first describe their arguments in the
 * caller's context, then pass a Mention and a RegistrationPair to register_or_refer. That answers
 * with a reference or expands the type in place. For an expansion it pushes a context binding
 * parameters to type ids, lets named_reference turn matching types into parameters, and finally
 * substitutes the real arguments. Contexts form a stack whose cursors advance as references are
 * resolved, so the order of calls matters.
 */
#include "desktop/typedesc/typedesc.h"

#include <algorithm>
#include <utility>

namespace orv::desktop::typedesc {

DataType DataType::prim(Primitive p) {
  DataType t;
  t.kind = Kind::kPrimitive;
  t.primitive = p;
  return t;
}

DataType DataType::reference(std::string type_id, std::vector<DataType> args) {
  DataType t;
  t.kind = Kind::kReference;
  t.type_id = std::move(type_id);
  t.args = std::move(args);
  return t;
}

DataType DataType::list(DataType element) {
  DataType t;
  t.kind = Kind::kList;
  t.inner.push_back(std::move(element));
  return t;
}

DataType DataType::nullable(DataType value) {
  DataType t;
  t.kind = Kind::kNullable;
  t.inner.push_back(std::move(value));
  return t;
}

DataType DataType::param(std::string name) {
  DataType t;
  t.kind = Kind::kParameter;
  t.parameter = std::move(name);
  return t;
}

// type_id is the concrete type the parameter stands for; named_reference compares it with the
// record it is asked about.
ContextEntry ContextEntry::bind(std::string parameter, std::string type_id) {
  ContextEntry e;
  e.kind = Kind::kParameter;
  e.parameter = std::move(parameter);
  e.type_id = std::move(type_id);
  return e;
}

namespace {

// substitute puts the bound type arguments in place of the parameters.
DataType substitute(DataType t, const std::vector<std::string>& params, const std::vector<DataType>& args) {
  // The argument is returned without being substituted again, so binding T to a list of T ends
  // after one step. A parameter with no argument stays as it is.
  if (t.kind == DataType::Kind::kParameter) {
    for (size_t i = 0; i < params.size() && i < args.size(); ++i) {
      if (params[i] == t.parameter) return args[i];
    }
    return t;
  }
  for (auto& a : t.args) a = substitute(std::move(a), params, args);
  for (auto& a : t.inner) a = substitute(std::move(a), params, args);
  return t;
}

}  // namespace

DescribeResult<DataType> TypeCollection::register_or_refer(const Mention& mention, const RegistrationPair& pair) {
  auto found = descriptions_.find(mention.type_id);
  if (found == descriptions_.end()) {
    // The entry goes in before fill runs, so a type that mentions itself while being filled finds
    // it and does not start a second fill.
    Description placeholder;
    placeholder.location = mention.location;
    descriptions_.emplace(mention.type_id, placeholder);
    const bool saved_inline = inline_state_;
    // Mentions inside the body become references unless they carry their own inline mark. The
    // saved value is put back before the error check, so a failed fill restores it too.
    inline_state_ = false;
    // fill writes to a local copy, because nested mentions may add to descriptions_ meanwhile.
    Description filled = placeholder;
    DescribeResult<void> done = pair.fill(*this, filled);
    inline_state_ = saved_inline;
    if (!done.has_value()) {
      // Removing the placeholder lets a later mention try again. Types that were completed during
      // the failed fill stay registered.
      descriptions_.erase(mention.type_id);
      return Err(std::move(done).error());
    }
    descriptions_[mention.type_id] = std::move(filled);
    ++count_;
  }

  const bool in_place = mention.inline_mark || inline_state_;
  if (!in_place) return DataType::reference(mention.type_id, mention.type_args);

  // An inline expansion already under way for this type (a record that
  // names itself in place) yields a reference rather than recursing.
  if (std::find(inline_in_progress_.begin(), inline_in_progress_.end(), mention.type_id) !=
      inline_in_progress_.end()) {
    return DataType::reference(mention.type_id, mention.type_args);
  }
  const Description& desc = descriptions_.at(mention.type_id);
  // Copied, because params is needed again after inline_shape, which may register more types.
  std::vector<std::string> params = desc.type_params;
  std::vector<ContextEntry> entries;
  // Pairs parameters with type ids by position and stops at the shorter list, so surplus
  // parameters stay unbound.
  for (size_t i = 0; i < params.size() && i < mention.arg_type_ids.size(); ++i) {
    entries.push_back(ContextEntry::bind(params[i], mention.arg_type_ids[i]));
  }
  inline_in_progress_.push_back(mention.type_id);
  // The lambda limits the life of scope, so the context is finished with before the in-progress
  // mark is removed. The mark goes on failure too.
  DescribeResult<DataType> shape = [&]() -> DescribeResult<DataType> {
    ContextScope scope(*this, std::move(entries));
    return pair.inline_shape(*this);
  }();
  inline_in_progress_.pop_back();
  if (!shape.has_value()) return shape;
  // For a list of record R the shape is a list of parameter T, and T is replaced by the mention's
  // first argument, giving a list of R.
  return substitute(std::move(shape).value(), params, mention.type_args);
}

const Description* TypeCollection::find(std::string_view type_id) const {
  auto it = descriptions_.find(type_id);
  return it == descriptions_.end() ? nullptr : &it->second;
}

void TypeCollection::push_context(std::vector<ContextEntry> entries) {
  contexts_.push_back(TypeContext{std::move(entries), 0});
}

void TypeCollection::pop_context() {
  if (!contexts_.empty()) contexts_.pop_back();
}

// The pointer leads into contexts_, so do not rely on it after another context is pushed.
TypeContext* TypeCollection::innermost() { return contexts_.empty() ? nullptr : &contexts_.back(); }

// Resolves by position alone: each call uses up one entry of the innermost context, whatever its
// type id. With no context, or past its end, the record describes itself.
DescribeResult<DataType> positional_reference(TypeCollection& c, const RecordRef& r) {
  TypeContext* ctx = c.innermost();
  if (ctx == nullptr || ctx->cursor >= ctx->entries.size()) return r.plain(c);
  // Copied out, since the scope below adds a context and may move the one ctx points into.
  ContextEntry entry = ctx->entries[ctx->cursor++];
  switch (entry.kind) {
    // An empty entry still takes up its position, so the entries after it stay aligned.
    case ContextEntry::Kind::kEmpty:
      return r.plain(c);
    case ContextEntry::Kind::kNested: {
      ContextScope scope(c, std::move(entry.nested));
      return r.plain(c);
    }
    case ContextEntry::Kind::kParameter:
      return DataType::param(entry.parameter);
  }
  return r.plain(c);
}

namespace {

DataType wrap(DataType t, RefForm form) {
  switch (form) {
    case RefForm::kBare:
      return t;
    case RefForm::kList:
      return DataType::list(std::move(t));
    case RefForm::kNullable:
      return DataType::nullable(std::move(t));
  }
  return t;
}

}  // namespace

// Resolves by type id, searching from the cursor to the end and then from the start. With T and E
// both bound to the same type, the first call gives T, the second E, and a third wraps round to T
// again.
DescribeResult<DataType> named_reference(TypeCollection& c, const RecordRef& r, RefForm form) {
  TypeContext* ctx = c.innermost();
  if (ctx != nullptr) {
    const size_t n = ctx->entries.size();
    auto binds = [&](size_t i) {
      const ContextEntry& e = ctx->entries[i];
      return e.kind == ContextEntry::Kind::kParameter && e.type_id == r.type_id;
    };
    for (size_t i = ctx->cursor; i < n; ++i) {
      if (binds(i)) {
        // Moving past the match lets the next field of the same type reach the next parameter. The
        // wrapped search below leaves the cursor alone.
        ctx->cursor = i + 1;
        return wrap(DataType::param(ctx->entries[i].parameter), form);
      }
    }
    for (size_t i = 0; i < ctx->cursor && i < n; ++i) {
      if (binds(i)) return wrap(DataType::param(ctx->entries[i].parameter), form);
    }
    // Tried only when no parameter matches. The nested entries are copied and the cursor advanced
    // before the new scope is pushed, as that may invalidate ctx.
    if (ctx->cursor < n && ctx->entries[ctx->cursor].kind == ContextEntry::Kind::kNested) {
      std::vector<ContextEntry> nested = ctx->entries[ctx->cursor].nested;
      ++ctx->cursor;
      ContextScope scope(c, std::move(nested));
      DataType t = ORV_TRY(r.plain(c));
      return wrap(std::move(t), form);
    }
  }
  DataType t = ORV_TRY(r.plain(c));
  return wrap(std::move(t), form);
}

namespace {

// generic_pair registers one of the collection's own generic descriptions:
// type parameters, no shape of its own.
RegistrationPair generic_pair(std::string name, std::string module, std::vector<std::string> params,
                              std::function<DescribeResult<DataType>(TypeCollection&)> inline_shape) {
  RegistrationPair pair;
  // Runs only for the first mention of the generic; later mentions use the stored description.
  // inline_shape runs for each expansion in place.
  pair.fill = [name = std::move(name), module = std::move(module), params = std::move(params)](
                  TypeCollection&, Description& d) -> DescribeResult<void> {
    d.name = name;
    d.module_path = module;
    d.type_params = params;
    return Ok();
  };
  pair.inline_shape = std::move(inline_shape);
  return pair;
}

// A default argument is evaluated where the function is called, so the location is that of the
// calling helper and not of this line.
SourceLocation here(const source_location& where = source_location::current()) {
  return SourceLocation::from(where);
}

// Text has no record and is always a string, so it uses up no context entry.
DescribeResult<DataType> element_positional(TypeCollection& c, const ElementRef& e) {
  if (!e.record) return DataType::prim(Primitive::kString);
  return positional_reference(c, *e.record);
}

std::string element_id(const ElementRef& e) { return e.record ? e.record->type_id : std::string(kTextId); }

}  // namespace

DescribeResult<DataType> list_of(TypeCollection& c, const ElementRef& element) {
  // Resolved before register_or_refer, so it draws on the caller's context and not on the one
  // pushed for the list's own parameter.
  DataType t = ORV_TRY(element_positional(c, element));
  Mention m{std::string(kListId), {std::move(t)}, {element_id(element)}, true, here()};
  return c.register_or_refer(
      m, generic_pair("Vec", "std::vec", {"T"}, [element](TypeCollection& cc) -> DescribeResult<DataType> {
        // A list of text is spelled out directly; with no parameter in the shape, the substitution
        // changes nothing.
        if (!element.record) return DataType::list(DataType::prim(Primitive::kString));
        return named_reference(cc, *element.record, RefForm::kList);
      }));
}

DescribeResult<DataType> box_of(TypeCollection& c, const RecordRef& element) {
  DataType t = ORV_TRY(positional_reference(c, element));
  Mention m{std::string(kBoxId), {std::move(t)}, {element.type_id}, true, here()};
  return c.register_or_refer(m, generic_pair("Box", "std::boxed", {"T"},
                                             [element](TypeCollection& cc) -> DescribeResult<DataType> {
                                               // The bare form adds no wrapper, so once T is
                                               // substituted a box is described as its element.
                                               return named_reference(cc, element, RefForm::kBare);
                                             }));
}

DescribeResult<DataType> result_of(TypeCollection& c, const ElementRef& value, const RecordRef& error) {
  DataType v = ORV_TRY(element_positional(c, value));
  // The value comes first, so it takes the earlier context entry. A text value takes none, and the
  // error then gets the entry at the cursor.
  DataType e = ORV_TRY(positional_reference(c, error));
  Mention m{std::string(kResultId), {std::move(v), std::move(e)}, {element_id(value), error.type_id}, false, here()};
  return c.register_or_refer(m, generic_pair("Result", "std::result", {"T", "E"},
                                             [](TypeCollection&) -> DescribeResult<DataType> {
                                               // Used only when the surrounding state asks for
                                               // expansion, as the mention itself is not marked
                                               // inline. The expansion is the value type alone,
                                               // without the error.
                                               return DataType::param("T");
                                             }));
}

DescribeResult<DataType> channel_of(TypeCollection& c, const RecordRef& element) {
  DataType t = ORV_TRY(positional_reference(c, element));
  Mention m{std::string(kChannelId), {std::move(t)}, {element.type_id}, false, here()};
  // Like a result, a channel is normally a reference, and its expansion is just the element type.
  return c.register_or_refer(m, generic_pair("Channel", "orvane_desktop_lib::shell", {"T"},
                                             [](TypeCollection&) -> DescribeResult<DataType> {
                                               return DataType::param("T");
                                             }));
}

// Drops underscores and raises the letter after them: relay_url becomes relayUrl. Only ASCII
// letters change case; other bytes are copied.
std::string camel_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper_next = false;
  for (size_t i = 0; i < name.size(); ++i) {
    char ch = name[i];
    if (ch == '_') {
      // Leading underscores are dropped without raising what follows, and a run counts as one:
      // _Foo__bar becomes fooBar.
      upper_next = !out.empty();
      continue;
    }
    if (out.empty()) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    } else if (upper_next && ch >= 'a' && ch <= 'z') {
      ch = static_cast<char>(ch - 'a' + 'A');
    }
    // Cleared by any character, so a digit uses up the raise: a_1b becomes a1b.
    upper_next = false;
    out.push_back(ch);
  }
  return out;
}

}  // namespace orv::desktop::typedesc
