/*
 * Turns host names into the camelCase keys the JSON writers use, builds the matching rename marks
 * for described shapes, and converts JSON names back to snake_case for externally listed records.
 */
#include "desktop/dto/declare.h"

namespace orv::desktop::dto::internal {

td::ContainerMarks camel_case_marks(bool tagged) {
  td::ContainerMarks m;
  m.rename_serialize = "camelCase";
  m.rename_deserialize = "camelCase";
  if (tagged) {
    m.rename_fields_serialize = "camelCase";
    m.rename_fields_deserialize = "camelCase";
    m.tag = "type";
  }
  return m;
}

std::vector<std::string> json_keys(const std::vector<std::string_view>& hosts) { return json_names(hosts); }

std::vector<std::string> json_names(const std::vector<std::string_view>& hosts) {
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (std::string_view h : hosts) out.push_back(td::camel_case(h));
  return out;
}

// Each capital becomes an underscore and its small letter, without an underscore at the start:
// "expiresAtMs" gives "expires_at_ms".
std::string snake_case(std::string_view json_name) {
  std::string out;
  out.reserve(json_name.size() + 4);
  for (char ch : json_name) {
    if (ch >= 'A' && ch <= 'Z') {
      if (!out.empty()) out.push_back('_');
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace orv::desktop::dto::internal
