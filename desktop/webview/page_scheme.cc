/*
 * Answers WebKit's requests for the application's pages from the embedded assets.
 * serve_page_scheme puts on_scheme_request on the context, with the asset tables as its bare user
 * data. A request is checked for its origin, looked up by path, and finished once, either with an
 * error or with a 200 response carrying the body, its MIME type and, where the asset has one, its
 * content security policy.
 */
#include "desktop/webview/page_scheme.h"

#include <string>
#include <string_view>

#include "desktop/webview/page_address.h"
#include "desktop/webview/startup_trace.h"

namespace orv::desktop {

namespace {

void finish_error(WebKitURISchemeRequest* request, const std::string& text) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const AssetService*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_page_address(uri)) {
    finish_error(request, "not a page address");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(assets, path != nullptr && *path != '\0' ? path : "/");
  startup_mark("asset", path != nullptr ? path : "");
  if (!served.has_value()) {
    finish_error(request, served.error());
    return;
  }
  AssetResponse& r = served.value();
  // g_bytes_new copies the body, so the stream can still be read after `served` is gone.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, r.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.mime_type.c_str());
  if (r.csp) {
    soup_message_headers_append(headers, "Content-Security-Policy", r.csp->c_str());
  }
  // The response takes over `headers`, which is why they are not released below with the rest.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void serve_page_scheme(WebKitWebContext* web, const AssetService& assets) {
  // WebKit's user data is not const; the handler only reads the tables.
  webkit_web_context_register_uri_scheme(web, kScheme, on_scheme_request, const_cast<AssetService*>(&assets),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace orv::desktop
