#include "desktop/webview/page_channels.h"

#include <functional>
#include <string>
#include <utility>

#include "core/base/secret.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "desktop/shell/channel.h"
#include "desktop/webview/main_thread.h"

namespace orv::desktop {

const char kDeliverScript[] =
    "const ipc = window.__ORVANE_IPC__;"
    "if (ipc !== undefined) ipc.deliver(id, JSON.parse(record));";

namespace internal {

// PageLife: which page the view shows, counted by committed loads, and
// whether the view is still there. `view` is used on the main thread only.
struct PageLife {
  conc::Mutex mu;
  uint64_t page ORV_GUARDED_BY(mu) = 0;
  bool view_gone ORV_GUARDED_BY(mu) = false;
  WebKitWebView* view = nullptr;

  bool showing(uint64_t p) ORV_EXCLUDES(mu) {
    conc::MutexLock lock(mu);
    return !view_gone && page == p;
  }
};

}  // namespace internal

namespace {

using internal::PageLife;

void on_delivered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A page that went away meanwhile refuses the call; nothing is owed.
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
}

void wipe_text(gpointer p) {
  auto* text = static_cast<std::string*>(p);
  secure_wipe(text->data(), text->capacity());
  delete text;
}

// wiped_string_variant: `text` as a string GVariant over the host's own
// copy, zeroed when the variant lets it go: a record or an answer may
// spell a recovery phrase or a pairing code. Text that is not UTF-8 reads
// as the empty string.
GVariant* wiped_string_variant(std::string text) {
  auto* owned = new std::string(std::move(text));
  // A serialised GVariant string is its bytes and the closing nul.
  GBytes* bytes = g_bytes_new_with_free_func(owned->c_str(), owned->size() + 1, wipe_text, owned);
  GVariant* v = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE);
  g_bytes_unref(bytes);
  return v;
}

// deliver_record hands one record to the page's callback `id`, on the main thread.
void deliver_record(const std::shared_ptr<PageLife>& life, uint64_t page, uint64_t id, std::string record) {
  if (!life->showing(page)) {
    secure_wipe(record.data(), record.capacity());
    return;
  }
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "id", g_variant_new_double(static_cast<double>(id)));
  g_variant_dict_insert_value(&args, "record", wiped_string_variant(std::move(record)));
  webkit_web_view_call_async_javascript_function(life->view, kDeliverScript, -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, nullptr, on_delivered, nullptr);
}

class WebViewChannel final : public bridge::PageChannel {
 public:
  WebViewChannel(std::shared_ptr<PageLife> life, uint64_t page, uint64_t id)
      : life_(std::move(life)),
        page_(page),
        records_(id, [life = life_, page](uint64_t to, std::string record) {
          // Posted in index order: the main loop runs what it is handed in
          // turn.
          post_to_main([life, page, to, record = std::move(record)]() mutable {
            deliver_record(life, page, to, std::move(record));
          });
        }) {}

  ~WebViewChannel() override {
    if (life_->showing(page_)) records_.end();
  }

  Result<void, std::string> send(std::string json) override {
    if (!life_->showing(page_) || !records_.send(json)) return Err(std::string("the page is gone"));
    return {};
  }

 private:
  const std::shared_ptr<PageLife> life_;
  const uint64_t page_;
  desktop::PageChannel records_;
};

template <typename T>
void release_life(gpointer p, GClosure*) {
  delete static_cast<std::shared_ptr<T>*>(p);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  PageLife& life = **static_cast<std::shared_ptr<PageLife>*>(data);
  conc::MutexLock lock(life.mu);
  ++life.page;
}

void on_view_destroyed(GtkWidget*, gpointer data) {
  PageLife& life = **static_cast<std::shared_ptr<PageLife>*>(data);
  conc::MutexLock lock(life.mu);
  life.view_gone = true;
}

}  // namespace

WebViewChannels::WebViewChannels(WebKitWebView* view) : life_(std::make_shared<PageLife>()) {
  life_->view = view;
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), new std::shared_ptr<PageLife>(life_),
                        release_life<PageLife>, GConnectFlags(0));
  g_signal_connect_data(view, "destroy", G_CALLBACK(on_view_destroyed), new std::shared_ptr<PageLife>(life_),
                        release_life<PageLife>, GConnectFlags(0));
}

namespace {

class PageBoundChannels final : public bridge::ChannelResolver {
 public:
  PageBoundChannels(std::shared_ptr<PageLife> life, uint64_t page) : life_(std::move(life)), page_(page) {}
  std::unique_ptr<bridge::PageChannel> resolve(bridge::ChannelRef ref) override {
    if (!life_->showing(page_)) return nullptr;
    return std::make_unique<WebViewChannel>(life_, page_, ref.id);
  }

 private:
  const std::shared_ptr<PageLife> life_;
  const uint64_t page_;
};

}  // namespace

std::shared_ptr<bridge::ChannelResolver> WebViewChannels::for_current_page() {
  uint64_t page;
  {
    conc::MutexLock lock(life_->mu);
    page = life_->page;
  }
  return std::make_shared<PageBoundChannels>(life_, page);
}

PageCallAnswer WebViewChannels::answer_for_current_page(uint64_t id) {
  conc::MutexLock lock(life_->mu);
  return PageCallAnswer(life_, life_->page, id);
}

void PageCallAnswer::deliver(std::string envelope) const {
  post_to_main([life = life_, page = page_, id = id_, envelope = std::move(envelope)]() mutable {
    deliver_record(life, page, id, std::move(envelope));
  });
}

std::unique_ptr<bridge::PageChannel> WebViewChannels::resolve(bridge::ChannelRef ref) {
  uint64_t page;
  {
    conc::MutexLock lock(life_->mu);
    if (life_->view_gone) return nullptr;
    page = life_->page;
  }
  return std::make_unique<WebViewChannel>(life_, page, ref.id);
}

}  // namespace orv::desktop
