/*
 * Exercises registration of records in a type collection, resolution of references against
 * type-argument contexts, the list and box wrappers, and the TypeScript text emitted from finished
 * descriptions. Apart from the name-conversion test, which needs no collection, each test builds
 * its own TypeCollection, so nothing carries over between them. A test gives a hand-made record a
 * fill callback, takes its RecordRef and calls it directly or through a resolver or wrapper; that
 * call goes through register_or_refer, which runs the callback. The emitter tests must register
 * their records first, because emit_typescript only walks what the collection already holds.
 */
#include "desktop/typedesc/typedesc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/typedesc/typescript.h"

namespace orv::desktop::typedesc {
namespace {

// A hand-made record for the mechanism: its fields are described by the
// callbacks each test gives it.
struct TestRecord {
  std::string id;
  std::function<DescribeResult<void>(TypeCollection&, Description&)> fill;

  // The returned reference owns a copy of the record, so it may outlive a temporary or a loop
  // variable. It also freezes the callback as it is now: fill must be assigned before ref() is
  // called, or the reference carries the old one.
  RecordRef ref() const {
    auto self = *this;
    return RecordRef{id, [self](TypeCollection& c) {
                       Mention m;
                       m.type_id = self.id;
                       // A fixed location lets a test recognise the placeholder, whose location is
                       // set before fill runs.
                       m.location = SourceLocation{"test.cc", 1, 1};
                       RegistrationPair pair;
                       pair.fill = self.fill;
                       // Answers an inline mention with a bare reference to the same identifier
                       // and does not touch the collection.
                       pair.inline_shape = [id = self.id](TypeCollection&) -> DescribeResult<DataType> {
                         return DataType::reference(id);
                       };
                       return c.register_or_refer(m, pair);
                     }};
  }
};

// The kind stays at its default, kRecord, and no rename marks are set, so member names would be
// emitted unchanged.
Shape record_shape(std::vector<Field> fields) {
  Shape s;
  s.fields = std::move(fields);
  return s;
}

TEST(TypeCollection, RecordMentionedDuringItsOwnRegistrationIsReferredToAndBuiltOnce) {
  // "mod::Node" has a field that names "mod::Node" itself.
  TypeCollection c;
  int fills = 0;
  // The callback comes later because it has to capture ref, which in turn is made from the
  // finished record.
  TestRecord node{"mod::Node", nullptr};
  RecordRef ref;
  node.fill = [&](TypeCollection& cc, Description& d) -> DescribeResult<void> {
    ++fills;
    d.name = "Node";
    d.module_path = "mod";
    // While this runs, the collection holds the placeholder.
    const Description* ph = cc.find("mod::Node");
    EXPECT_NE(ph, nullptr);
    // ASSERT_NE cannot be used in a callback that returns a value, so the null check above only
    // records the failure and this guard prevents the dereference.
    if (ph != nullptr) {
      EXPECT_TRUE(ph->name.empty());
      EXPECT_FALSE(ph->shape.has_value());
      EXPECT_EQ(ph->location.file, "test.cc");
    }
    Field next;
    next.host_name = "next";
    ContextScope scope(cc, {});
    // ref is captured by reference and assigned before registration starts, so this is the
    // record's own reference. The nested call has to return from the placeholder; running fill
    // again would recurse and raise fills above 1.
    next.type = ORV_TRY(ref.plain(cc));
    d.shape = record_shape({next});
    return Ok();
  };
  ref = node.ref();
  auto t = ref.plain(c);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, DataType::reference("mod::Node"));
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(c.count(), 1u);
  const Description* d = c.find("mod::Node");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name, "Node");
  ASSERT_TRUE(d->shape.has_value());
  EXPECT_EQ(d->shape->fields.at(0).type, DataType::reference("mod::Node"));
  EXPECT_EQ(c.context_depth(), 0u);
}

TEST(TypeCollection, FailingRegistrationLeavesNoPlaceholderAndTheStackAsItWas) {
  TypeCollection c;
  TestRecord inner{"mod::Inner", [](TypeCollection&, Description&) -> DescribeResult<void> {
                     return Err(DescribeError{"inner refused"});
                   }};
  TestRecord outer{"mod::Outer", nullptr};
  outer.fill = [&](TypeCollection& cc, Description& d) -> DescribeResult<void> {
    d.name = "Outer";
    d.module_path = "mod";
    Field f;
    f.host_name = "inner";
    ContextScope scope(cc, {});
    // The failure of the inner record leaves this callback here, before the shape is set. Both
    // placeholders are then pending, and the scope's destructor closes the context opened above.
    f.type = ORV_TRY(inner.ref().plain(cc));
    d.shape = record_shape({f});
    return Ok();
  };
  // One record registered before, so the count has something to keep.
  TestRecord fine{"mod::Fine", [](TypeCollection&, Description& d) -> DescribeResult<void> {
                    d.name = "Fine";
                    d.module_path = "mod";
                    d.shape = Shape{};
                    return Ok();
                  }};
  ASSERT_TRUE(fine.ref().plain(c).has_value());
  // Leaves one context open across the failing call, so the depth check can tell a restored stack
  // (1) from one that was emptied (0) or left with an extra entry (2).
  c.push_context({ContextEntry::bind("T", "mod::Other")});

  auto t = outer.ref().plain(c);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "inner refused");
  EXPECT_EQ(c.find("mod::Outer"), nullptr);
  EXPECT_EQ(c.find("mod::Inner"), nullptr);
  EXPECT_EQ(c.count(), 1u);
  EXPECT_EQ(c.descriptions().size(), 1u);
  EXPECT_EQ(c.context_depth(), 1u);
  c.pop_context();
}

TEST(TypeCollection, PositionalAndNamedReferencesFollowTheInnermostContext) {
  TypeCollection c;
  auto plain_fill = [](std::string name) {
    return [name](TypeCollection&, Description& d) -> DescribeResult<void> {
      d.name = name;
      d.module_path = "mod";
      d.shape = Shape{};
      return Ok();
    };
  };
  TestRecord a{"mod::A", plain_fill("A")};
  TestRecord b{"mod::B", plain_fill("B")};

  struct Case {
    const char* why;
    std::vector<ContextEntry> context;
    bool positional;
    RefForm form;
    DataType want;
  };
  // An entry holding a context of its own, in which "U" is bound; the case below expects the plain
  // reference, not the parameter "U".
  ContextEntry nested;
  nested.kind = ContextEntry::Kind::kNested;
  nested.nested = {ContextEntry::bind("U", "mod::B")};
  // Every case resolves record "mod::A". By position the bound identifier does not matter: "T"
  // bound to "mod::B" still gives parameter "T". By name only the identifier counts: "X" bound to
  // "mod::B" is passed over and the second entry, "T" bound to "mod::A", is chosen.
  const std::vector<Case> cases = {
      {"no context: the plain reference", {}, true, RefForm::kBare, DataType::reference("mod::A")},
      {"positional takes the entry at the cursor", {ContextEntry::bind("T", "mod::B")}, true, RefForm::kBare,
       DataType::param("T")},
      {"an empty entry gives the plain reference", {ContextEntry{}}, true, RefForm::kBare,
       DataType::reference("mod::A")},
      {"a nested list is a context of its own", {nested}, true, RefForm::kBare, DataType::reference("mod::A")},
      {"named finds the parameter bound to its own id", {ContextEntry::bind("X", "mod::B"), ContextEntry::bind("T", "mod::A")},
       false, RefForm::kBare, DataType::param("T")},
      {"named with no binding for its id falls back to plain", {ContextEntry::bind("T", "mod::B")}, false,
       RefForm::kBare, DataType::reference("mod::A")},
      {"list form wraps", {}, false, RefForm::kList, DataType::list(DataType::reference("mod::A"))},
      {"nullable form wraps a bound parameter", {ContextEntry::bind("T", "mod::A")}, false, RefForm::kNullable,
       DataType::nullable(DataType::param("T"))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    // An empty list means that no context is opened at all, which differs from an open context
    // without entries.
    const bool open = !k.context.empty();
    if (open) c.push_context(k.context);
    // Taken after the push, so the later comparison covers only what the resolution itself opened
    // and closed.
    const size_t depth = c.context_depth();
    auto got = k.positional ? positional_reference(c, a.ref()) : named_reference(c, a.ref(), k.form);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, k.want);
    EXPECT_EQ(c.context_depth(), depth);
    if (open) c.pop_context();
  }
  (void)b;
  // The collection is shared by all cases, yet "mod::A" is registered once; "mod::B" occurs only
  // as an identifier in bindings and is never registered.
  EXPECT_EQ(c.count(), 1u);
}

TEST(TypeCollection, ListAndBoxWrappersShowTheElement) {
  TypeCollection c;
  TestRecord a{"mod::A", [](TypeCollection&, Description& d) -> DescribeResult<void> {
                 d.name = "A";
                 d.module_path = "mod";
                 d.shape = Shape{};
                 return Ok();
               }};
  auto list = list_of(c, ElementRef::of(a.ref()));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, DataType::list(DataType::reference("mod::A")));
  auto texts = list_of(c, ElementRef::text());
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(*texts, DataType::list(DataType::prim(Primitive::kString)));
  auto box = box_of(c, a.ref());
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(*box, DataType::reference("mod::A"));
  // The generic list and box are registered once each, with their one
  // parameter and no shape.
  const Description* vec = c.find(kListId);
  ASSERT_NE(vec, nullptr);
  EXPECT_EQ(vec->type_params, std::vector<std::string>{"T"});
  EXPECT_FALSE(vec->shape.has_value());
  EXPECT_NE(c.find(kBoxId), nullptr);
  // The three are "mod::A", the generic list and the generic box. The list of text adds none, as
  // it reuses the generic list and its element is a primitive.
  EXPECT_EQ(c.count(), 3u);
  EXPECT_EQ(c.context_depth(), 0u);
}

TEST(CamelCase, FieldAndVariantNames) {
  // Snake case drops each underscore and raises the letter after it, while Pascal case only lowers
  // its first letter; a single lower-case word such as "private" stays as it is.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"room_id", "roomId"},           {"expires_at_ms", "expiresAtMs"}, {"cert_der_b64", "certDerB64"},
      {"RelayFallback", "relayFallback"}, {"NoVault", "noVault"},      {"private", "private"},
      {"Text", "text"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(camel_case(in), want);
  }
}

Description shaped(std::string name, std::string module, std::string doc, std::vector<Field> fields) {
  Description d;
  d.name = std::move(name);
  d.module_path = std::move(module);
  d.doc = std::move(doc);
  d.shape = record_shape(std::move(fields));
  // The emitter converts member names only under this mark; without it "wall_ms" would be written
  // as is.
  d.shape->marks.rename_serialize = "camelCase";
  return d;
}

TEST(TypeScript, TwoRecordsOfOneNameAreRefused) {
  TypeCollection c;
  for (const char* module : {"a", "b"}) {
    TestRecord r{std::string(module) + "::Same", [module](TypeCollection&, Description& d) -> DescribeResult<void> {
                   // Replaces the placeholder whole, its location included, which the emitter does
                   // not read.
                   d = shaped("Same", module, "", {});
                   return Ok();
                 }};
    ASSERT_TRUE(r.ref().plain(c).has_value());
  }
  // Registration accepts both, since "a::Same" and "b::Same" are different identifiers. The clash
  // appears only here, where the exported name is the bare "Same".
  auto out = emit_typescript(c);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message.find("Same"), std::string::npos);
}

TEST(TypeScript, DocTextsBecomeJsDocWithTheirEndMarkEscaped) {
  TypeCollection c;
  Field f;
  f.host_name = "wall_ms";
  f.doc = " Ends */ here.";
  f.type = DataType::prim(Primitive::kU64);
  Field g;
  g.host_name = "tags";
  g.type = DataType::nullable(DataType::list(DataType::prim(Primitive::kString)));
  TestRecord r{"m::Stamp", [&](TypeCollection&, Description& d) -> DescribeResult<void> {
                 d = shaped("Stamp", "m", " First line.\n Second line.", {f, g});
                 return Ok();
               }};
  ASSERT_TRUE(r.ref().plain(c).has_value());
  auto out = emit_typescript(c);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // The leading newline is the separator written before each record. An unescaped end mark would
  // close the comment early, hence "*\/". The second field has no doc text and so gets no block,
  // and its list is written "string[]" before " | null" is added.
  const std::string want =
      "\n/**\n * First line.\n * Second line.\n */\nexport type Stamp = {\n  /**\n   * Ends *\\/ here.\n   */\n"
      "  wallMs: number;\n  tags: string[] | null;\n};\n";
  // Searches for the block instead of comparing the whole text, because the output opens with a
  // fixed header.
  EXPECT_NE(out->find(want), std::string::npos) << *out;
}

}  // namespace
}  // namespace orv::desktop::typedesc
