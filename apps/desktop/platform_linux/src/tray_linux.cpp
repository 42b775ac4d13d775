/*
 * Shows tray icons through Ayatana indicators, one per identifier. create() builds an indicator
 * with a one-item menu and keeps both in icons_; set_text finds them there and changes the title
 * and the item together, so that they carry the same text. A duplicate identifier in create() or
 * an unknown one in set_text gives TrayFailed and leaves the existing icons as they are.
 */
#include <libayatana-appindicator/app-indicator.h>

#include <map>

#include "glib_handles.h"
#include "kestravon/platform_linux/facilities.h"

namespace kestravon::platform_linux {
namespace {

class IndicatorTray final : public platform::Tray {
  public:
    ~IndicatorTray() override {
        for (auto& [id, icon] : icons_) {
            // Passive hides the icon before its menu is destroyed. The indicators themselves are
            // released after this body, with icons_.
            app_indicator_set_status(icon.indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
            gtk_widget_destroy(icon.menu);
        }
    }

    platform::PlatformResult<> create(std::string_view id, std::string_view text) override {
        const std::string name(id);
        // Checked before anything is built, so a refused call leaves no widgets behind.
        if (icons_.contains(name)) {
            return std::unexpected(platform::PlatformError{platform::PlatformErrorKind::TrayFailed,
                                                           "the tray icon exists already"});
        }
        // No image is given to the icon; the themed application icon name is only a hint to
        // hosts that insist on one.
        detail::GObjectPtr<AppIndicator> indicator(app_indicator_new(
            name.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
        if (!indicator) {
            return std::unexpected(platform::PlatformError{platform::PlatformErrorKind::TrayFailed,
                                                           "the indicator was not created"});
        }
        const std::string label(text);
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
        gtk_widget_set_sensitive(item, FALSE);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        // GTK 3 widgets start hidden, so without this the menu would have no visible item.
        gtk_widget_show_all(menu);
        app_indicator_set_title(indicator.get(), label.c_str());
        app_indicator_set_menu(indicator.get(), GTK_MENU(menu));
        // Activated last, so the icon appears with its title and menu already set.
        app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
        // The move empties `indicator`, so this has to follow every use of it above.
        icons_.emplace(name, Icon{std::move(indicator), menu, item});
        return {};
    }

    platform::PlatformResult<> set_text(std::string_view id, std::string_view text) override {
        const auto found = icons_.find(std::string(id));
        if (found == icons_.end()) {
            return std::unexpected(platform::PlatformError{platform::PlatformErrorKind::TrayFailed,
                                                           "no tray icon has this identifier"});
        }
        const std::string label(text);
        app_indicator_set_title(found->second.indicator.get(), label.c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(found->second.item), label.c_str());
        return {};
    }

  private:
    // Only the indicator is owned by its handle. The destructor destroys `menu`, and `item` goes
    // with the menu that contains it.
    struct Icon {
        detail::GObjectPtr<AppIndicator> indicator;
        GtkWidget* menu;
        GtkWidget* item;
    };
    std::map<std::string, Icon> icons_;
};

}  // namespace

std::unique_ptr<platform::Tray> make_indicator_tray() {
    return std::make_unique<IndicatorTray>();
}

}  // namespace kestravon::platform_linux
