#include "desktop/typedesc/typescript.h"

#include <map>
#include <string_view>

namespace orv::desktop::typedesc {

namespace {

std::string escape_doc_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '*' && i + 1 < line.size() && line[i + 1] == '/') {
      out.append("*\\/");
      ++i;
    } else {
      out.push_back(line[i]);
    }
  }
  return out;
}

// jsdoc writes a doc text as a JSDoc block at the given indent; nothing for
// an empty text. Each stored line already begins with its blank.
void jsdoc(std::string& out, std::string_view doc, std::string_view indent) {
  if (doc.empty()) return;
  out.append(indent).append("/**\n");
  size_t start = 0;
  while (true) {
    const size_t nl = doc.find('\n', start);
    std::string_view line = doc.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out.append(indent).append(" *").append(escape_doc_line(line)).append("\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out.append(indent).append(" */\n");
}

class Emitter {
 public:
  explicit Emitter(const TypeCollection& c) : c_(c) {}

  DescribeResult<std::string> type(const DataType& t) const {
    switch (t.kind) {
      case DataType::Kind::kPrimitive:
        switch (t.primitive) {
          case Primitive::kString:
            return std::string("string");
          case Primitive::kBool:
            return std::string("boolean");
          case Primitive::kU32:
          case Primitive::kU64:
            return std::string("number");
        }
        break;
      case DataType::Kind::kReference: {
        const Description* d = c_.find(t.type_id);
        if (d == nullptr || !d->shape) {
          return Err(DescribeError{"a reference to `" + t.type_id + "`, which has no description to export"});
        }
        return d->name;
      }
      case DataType::Kind::kList: {
        std::string inner = ORV_TRY(type(t.inner.at(0)));
        if (inner.find(' ') != std::string::npos) inner = "(" + inner + ")";
        return inner + "[]";
      }
      case DataType::Kind::kNullable: {
        std::string inner = ORV_TRY(type(t.inner.at(0)));
        return inner + " | null";
      }
      case DataType::Kind::kParameter:
        return t.parameter;
    }
    return Err(DescribeError{"a type the emitter does not know"});
  }

  static std::string member_name(const Field& f, const std::optional<std::string>& rule) {
    return rule == "camelCase" ? camel_case(f.host_name) : f.host_name;
  }

  DescribeResult<void> fields(std::string& out, const std::vector<Field>& fs, const std::optional<std::string>& rule,
                              std::string_view indent) const {
    for (const Field& f : fs) {
      jsdoc(out, f.doc, indent);
      std::string t = ORV_TRY(type(f.type));
      out.append(indent).append(member_name(f, rule)).append(": ").append(t).append(";\n");
    }
    return Ok();
  }

  DescribeResult<void> description(std::string& out, const Description& d) const {
    const Shape& s = *d.shape;
    jsdoc(out, d.doc, "");
    out.append("export type ").append(d.name).append(" =");
    if (s.kind == Shape::Kind::kRecord) {
      out.append(" {\n");
      ORV_TRY(fields(out, s.fields, s.marks.rename_serialize, "  "));
      out.append("};\n");
      return Ok();
    }
    if (s.variants.empty()) {
      out.append(" never;\n");
      return Ok();
    }
    out.append("\n");
    for (size_t i = 0; i < s.variants.size(); ++i) {
      const Variant& v = s.variants[i];
      jsdoc(out, v.doc, "  ");
      const std::string name = s.marks.rename_serialize == "camelCase" ? camel_case(v.host_name) : v.host_name;
      out.append("  | ");
      if (!s.marks.tag) {
        out.append("\"").append(name).append("\"");
      } else if (v.fields.empty()) {
        out.append("{ ").append(*s.marks.tag).append(": \"").append(name).append("\" }");
      } else {
        out.append("{\n      ").append(*s.marks.tag).append(": \"").append(name).append("\";\n");
        ORV_TRY(fields(out, v.fields, s.marks.rename_fields_serialize, "      "));
        out.append("    }");
      }
      out.append(i + 1 == s.variants.size() ? ";\n" : "\n");
    }
    return Ok();
  }

 private:
  const TypeCollection& c_;
};

}  // namespace

DescribeResult<std::string> typescript_type(const TypeCollection& c, const DataType& t) { return Emitter(c).type(t); }

void append_jsdoc(std::string& out, std::string_view doc, std::string_view indent) { jsdoc(out, doc, indent); }

DescribeResult<std::string> emit_typescript(const TypeCollection& c) {
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& [id, d] : c.descriptions()) {
    if (!d.shape || !d.type_params.empty()) continue;
    auto [it, fresh] = names.emplace(d.name, id);
    if (!fresh) {
      return Err(DescribeError{"two records are named `" + d.name + "`: `" + it->second + "` and `" + id + "`"});
    }
  }
  Emitter e(c);
  std::string out =
      "// The page's view of the host's records, written by orvane-bindgen from\n"
      "// the records' own declarations. Do not edit: regenerate instead.\n";
  for (const auto& [id, d] : c.descriptions()) {
    if (!d.shape || !d.type_params.empty()) continue;
    out.append("\n");
    ORV_TRY(e.description(out, d));
  }
  return out;
}

}  // namespace orv::desktop::typedesc
