/*
 * Lets the user choose a folder in GTK's native dialog and returns its local path. pick_folder
 * asks parent_ for a window, runs the dialog and then reads the choice. A dismissed dialog is a
 * success with an empty optional, whereas PickerFailed means that an accepted choice gave no file
 * or no local path, so callers must check both layers of the result.
 */
#include "glib_handles.h"
#include "kestravon/platform_linux/facilities.h"
#include "kestravon/support/core_dumps.h"

namespace kestravon::platform_linux {
namespace {

class GtkFolderPicker final : public platform::FolderPicker {
  public:
    explicit GtkFolderPicker(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    platform::PlatformResult<std::optional<std::filesystem::path>> pick_folder(
        std::optional<std::string> title) override {
        detail::GObjectPtr<GtkFileChooserNative> dialog(
            gtk_file_chooser_native_new(title ? title->c_str() : nullptr, parent_(),
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
        gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog.get()), TRUE);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
        gint response = GTK_RESPONSE_NONE;
        {
            // The desktop's portal, which shows the dialog when GTK uses one, answers a caller
            // it cannot identify as refused, which GTK reports as dismissed.
            const support::DumpableWhileShown identifiable;
            // This serves the event loop until the user answers, so other handlers of the process
            // can run before it returns.
            response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get()));
        }
        if (response != GTK_RESPONSE_ACCEPT) {
            return std::optional<std::filesystem::path>();
        }
        detail::GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog.get())));
        if (!file) {
            return std::unexpected(platform::PlatformError{
                platform::PlatformErrorKind::PickerFailed, "no folder was chosen"});
        }
        // GIO gives null for a location that has no local path, as some remote folders do not.
        detail::GCharPtr path(g_file_get_path(file.get()));
        if (!path) {
            return std::unexpected(platform::PlatformError{
                platform::PlatformErrorKind::PickerFailed, "the folder has no local path"});
        }
        return std::optional<std::filesystem::path>(path.get());
    }

  private:
    // Called anew for each dialog, so a window made after the picker is still found.
    std::function<GtkWindow*()> parent_;
};

}  // namespace

std::unique_ptr<platform::FolderPicker> make_gtk_folder_picker(GtkWindow* parent) {
    // The pointer itself is captured, so a window given here must still exist whenever a dialog is
    // shown.
    return std::make_unique<GtkFolderPicker>([parent] { return parent; });
}

std::unique_ptr<platform::FolderPicker> make_gtk_folder_picker(std::function<GtkWindow*()> parent) {
    return std::make_unique<GtkFolderPicker>(std::move(parent));
}

}  // namespace kestravon::platform_linux
