/*
 * Shows the application's tray icon through the Ayatana indicator library, with a GTK menu whose
 * choices go back to the caller by item id. The indicator takes its picture as a file path, so
 * each picture is saved as a PNG in a private folder first. create must succeed before set_picture
 * can work: it prepares the folder, clears out files of dead processes, builds the menu and only
 * then makes the indicator. Nothing here locks, so calls belong on the GTK main thread, where the
 * menu callbacks also run.
 */
#include "desktop/tray/indicator.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>

namespace orv::desktop {

namespace {

// picture_folder: the private folder the pictures go to, made with mode
// 0700; empty when there is none.
std::string picture_folder() {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  // A relative or unset runtime directory falls back to the user's cache directory.
  std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : g_get_user_cache_dir();
  if (base.empty() || base[0] != '/') {
    return "";
  }
  std::string dir = base + "/app.orvane.desktop";
  // This also succeeds for a folder that already exists and leaves its mode as it was, hence the
  // checks that follow.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return "";
  }
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test.
  struct stat st {};
  // The folder must be our own and closed to others: the indicator reads
  // pictures by name from it.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return "";
  }
  // 077 covers the group and other bits: 0755 leaves 055 and is tightened to 0700, while 0700
  // leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return "";
  }
  return dir;
}

// remove_stale_pictures lets go of the pictures of earlier runs that ended
// without cleaning up (killed, crashed); a running instance's stay.
void remove_stale_pictures(const std::string& dir) {
  GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr) {
    return;
  }
  while (const char* name = g_dir_read_name(d)) {
    long pid = 0;
    // "tray-4321-7.png" gives pid 4321. Names of another form and this process's own files are
    // skipped.
    if (std::sscanf(name, "tray-%ld-", &pid) != 1 || pid <= 0 || pid == static_cast<long>(getpid())) {
      continue;
    }
    // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH means it is
    // gone; a failure such as EPERM means it is there, so its files stay.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      g_remove((dir + "/" + name).c_str());
    }
  }
  g_dir_close(d);
}

class IndicatorTrayHost final : public TrayHost {
 public:
  ~IndicatorTrayHost() override {
    for (const std::string& p : written_) {
      g_remove(p.c_str());
    }
    if (indicator_ != nullptr) {
      g_object_unref(indicator_);
    }
  }

  bool create(std::string_view id, std::string_view title, const std::vector<TrayMenuItem>& menu,
              const TrayPicture& picture, std::function<void(std::string_view item)> on_menu) override {
    folder_ = picture_folder();
    if (folder_.empty()) {
      return false;
    }
    remove_stale_pictures(folder_);
    on_menu_ = std::move(on_menu);
    GtkWidget* gtk_menu = gtk_menu_new();
    for (const TrayMenuItem& item : menu) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      // The entry owns a copy of the id, freed along with it, so the callback does not depend on
      // the caller's menu vector.
      g_object_set_data_full(G_OBJECT(entry), "orvane-item", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                         auto* host = static_cast<IndicatorTrayHost*>(data);
                         const char* chosen = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "orvane-item"));
                         if (host->on_menu_ && chosen != nullptr) {
                           host->on_menu_(chosen);
                         }
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), entry);
    }
    gtk_widget_show_all(gtk_menu);
    const std::string path = write_picture(picture);
    if (path.empty()) {
      // The new menu's reference is still floating, so it is sunk and then dropped to free the
      // menu and its entries.
      g_object_ref_sink(gtk_menu);
      g_object_unref(gtk_menu);
      return false;
    }
    // A string_view need not end in a null character, so the C calls get a copy.
    const std::string id_text(id);
    indicator_ = app_indicator_new(id_text.c_str(), path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) {
      g_object_ref_sink(gtk_menu);
      g_object_unref(gtk_menu);
      return false;
    }
    const std::string title_text(title);
    app_indicator_set_title(indicator_, title_text.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
    // A new indicator is passive, which means hidden, until this call.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  }

  bool set_picture(const TrayPicture& picture) override {
    if (indicator_ == nullptr) {
      return false;
    }
    const std::string path = write_picture(picture);
    // On failure the icon stays on its earlier picture.
    if (path.empty()) {
      return false;
    }
    app_indicator_set_icon_full(indicator_, path.c_str(), "Orvane");
    return true;
  }

 private:
  // write_picture saves the picture under a name not used before and lets
  // all but the two newest go; empty on failure.
  std::string write_picture(const TrayPicture& picture) {
    // Four bytes a pixel: 22 by 22 needs 1936. The cast comes first so that the product is
    // computed as size_t.
    if (picture.width == 0 || picture.height == 0 ||
        picture.rgba.size() < static_cast<size_t>(picture.width) * picture.height * 4) {
      return "";
    }
    // The pixbuf borrows the caller's pixels without copying them, so it must be saved and
    // released before this call returns.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(picture.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(picture.width), static_cast<int>(picture.height),
                                                 static_cast<int>(picture.width * 4), nullptr, nullptr);
    if (pixbuf == nullptr) {
      return "";
    }
    char name[64];
    // The pid lets a later run recognise leftovers, and the counter gives each picture a new path,
    // which the indicator takes as a changed icon.
    std::snprintf(name, sizeof(name), "/tray-%ld-%llu.png", static_cast<long>(getpid()),
                  static_cast<unsigned long long>(++count_));
    const std::string path = folder_ + name;
    const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      return "";
    }
    written_.push_back(path);
    // Two are kept because the indicator still shows the previous file until set_picture hands it
    // the new path: writing the third removes the first.
    while (written_.size() > 2) {
      g_remove(written_.front().c_str());
      written_.pop_front();
    }
    return path;
  }

  // Null until create has succeeded; set_picture relies on that.
  AppIndicator* indicator_ = nullptr;
  std::string folder_;
  // Oldest first; the destructor removes what is left.
  std::deque<std::string> written_;
  unsigned long long count_ = 0;
  std::function<void(std::string_view)> on_menu_;
};

}  // namespace

std::unique_ptr<TrayHost> make_indicator_tray_host() { return std::make_unique<IndicatorTrayHost>(); }

}  // namespace orv::desktop
