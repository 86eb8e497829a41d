/*
 * Builds request paths by plain string concatenation, holding no state and sending nothing. Longer
 * paths extend shorter ones, so changing a base such as user_by_key, link_side or blob also moves
 * the paths made from it.
 */
#include "core/relay/relay_api.h"

namespace orv::relay::paths {

std::string device_list(const Key32& identity) { return "/v1/devices/" + hex32_string(identity); }
// The name goes in verbatim with no percent-encoding, so it must be checked beforehand: a "/" or
// "?" in it would change which path is requested.
std::string user_by_username(std::string_view checked_username) {
  return "/v1/users/by-username/" + std::string(checked_username);
}
std::string user_by_key(const Key32& identity) {
  return "/v1/users/by-key/" + hex32_string(identity);
}
std::string avatar_by_key(const Key32& identity) { return user_by_key(identity) + "/avatar"; }
std::string mailbox_delivery(const Key32& recipient) {
  return "/v1/mailbox/" + hex32_string(recipient);
}
std::string mailbox_request(const Key32& recipient) {
  return mailbox_delivery(recipient) + "/request";
}
// Names no recipient, unlike the delivery path; get_mailbox passes a session instead.
std::string mailbox_page(uint64_t after) { return "/v1/mailbox?after=" + std::to_string(after); }
// True selects "/b" and false "/a", so link_page with side true and after 7 ends in "/b?after=7".
std::string link_side(const Id16& link, bool side) {
  return "/v1/link/" + hex16_string(link) + (side ? "/b" : "/a");
}
std::string link_page(const Id16& link, bool side, uint64_t after) {
  return link_side(link, side) + "?after=" + std::to_string(after);
}
std::string group_messages(const Id16& group) {
  return "/v1/groups/" + hex16_string(group) + "/messages";
}
std::string group_commit(const Id16& group) {
  return "/v1/groups/" + hex16_string(group) + "/commit";
}
std::string group_page(const Id16& group, uint64_t after) {
  return group_messages(group) + "?after=" + std::to_string(after);
}
std::string blob(const Id16& blob_id) { return "/v1/blobs/" + hex16_string(blob_id); }
std::string blob_chunk(const Id16& blob_id, uint64_t index) {
  return blob(blob_id) + "/chunks/" + std::to_string(index);
}
std::string blob_finish(const Id16& blob_id) { return blob(blob_id) + "/finish"; }
std::string gif_search(std::string_view query, uint32_t limit) {
  return "/api/gifs/search?" + gif_search_query(query, limit);
}
// Nothing is inserted between prefix and id, so kGifMediaPrefix has to carry its own trailing
// slash.
std::string gif_media(std::string_view checked_id) {
  return std::string(kGifMediaPrefix) + std::string(checked_id);
}

}  // namespace orv::relay::paths
