// The file dialog: options from the page, the desktop's file chooser (a
// portal where there is one) and the chosen paths back.
#include "kestrun/webshell/dialog.hpp"

#include <gtk/gtk.h>

#include "core.hpp"
#include "kestrun/webshell/scripts.hpp"

namespace kestrun::webshell {

namespace {

// Lets the page open the desktop's file chooser and sends back what was picked. parse_open_options
// checks the page's arguments through the member helpers, which read a missing or null member as
// its default and refuse a wrong type with a text for the page. open_dialog builds the chooser
// from the result and returns while it is still showing; the answer is given later by chosen,
// which runs on the dialog's response signal. A Choosing on the heap carries the reply across that
// gap.
kestrun::expected<std::string, std::string> text_member(const wire::Value& options, std::string_view key) {
  const wire::Value* value = options.find(key);
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) return kestrun::unexpected("dialog.open: " + std::string(key) + " must be a text");
  return value->as_string();
}

kestrun::expected<bool, std::string> flag_member(const wire::Value& options, std::string_view key) {
  const wire::Value* value = options.find(key);
  if (value == nullptr || value->is_null()) return false;
  if (!value->is_bool()) return kestrun::unexpected("dialog.open: " + std::string(key) + " must be true or false");
  return value->as_bool();
}

// One bad entry refuses the whole list, so a chooser never opens with only some of the filters
// asked for. A missing list gives no filters.
kestrun::expected<std::vector<DialogFilter>, std::string> filters_member(const wire::Value& options) {
  std::vector<DialogFilter> filters;
  const wire::Value* list = options.find("filters");
  if (list == nullptr || list->is_null()) return filters;
  const std::string refusal = "dialog.open: filters must be a list of {name, extensions}";
  if (!list->is_array()) return kestrun::unexpected(refusal);
  for (const auto& item : list->as_array()) {
    if (!item.is_object()) return kestrun::unexpected(refusal);
    const wire::Value* name = item.find("name");
    const wire::Value* extensions = item.find("extensions");
    if (name == nullptr || !name->is_string() || extensions == nullptr || !extensions->is_array()) {
      return kestrun::unexpected(refusal);
    }
    DialogFilter filter{name->as_string(), {}};
    for (const auto& extension : extensions->as_array()) {
      if (!extension.is_string()) return kestrun::unexpected(refusal);
      filter.extensions.push_back(extension.as_string());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// What chosen needs once open_dialog has returned. Its copy of the reply shares the slot, and
// without it the slot would be destroyed early and answer the page with an error.
struct Choosing {
  AppHandle app;
  Reply reply;
  bool multiple = false;
};

void chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* choosing = static_cast<Choosing*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK hands over both the list and its strings, so they are copied and then freed together.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.emplace_back(static_cast<const char*>(item->data));
    }
    g_slist_free_full(files, g_free);
  }
  // What the rider chose here the page may hand back to the commands.
  for (const auto& path : paths) choosing->app.asset_scope().add_chosen(path);
  // Anything but an accept leaves `paths` empty, so cancelling resolves the call with null and
  // does not reject it.
  choosing->reply.resolve(chosen_paths(paths, choosing->multiple));
  // Ends what open_dialog allocated for this one response; neither the Choosing nor the dialog may
  // be used after these two lines.
  delete choosing;
  g_object_unref(dialog);
}

void open_dialog(const AppHandle& app, Call& call) {
  // A payload of another kind, such as a raw body, counts as a default value instead of being
  // refused.
  const auto* args = std::get_if<wire::Value>(&call.payload);
  auto options = parse_open_options(args != nullptr ? *args : wire::Value());
  if (!options) {
    call.reply.reject(wire::Value(options.error()));
    return;
  }
  // Stays null when there is no shell or the calling window is gone; the chooser then opens
  // without a parent.
  GtkWindow* parent = nullptr;
  if (app.core()->shell) {
    if (detail::Window* window = app.core()->shell->find(call.window)) parent = GTK_WINDOW(window->widget);
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options->title.empty() ? nullptr : options->title.c_str(), parent,
      options->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options->multiple ? TRUE : FALSE);
  for (const auto& filter : options->filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      // Extensions are expected without their dot: "png" becomes the pattern "*.png".
      gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    }
    // The chooser takes over the filter's floating reference, so there is nothing to unref here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  if (options->default_path) {
    // A folder is opened itself, while for anything else the chooser goes to the folder around it
    // and selects the name.
    if (g_file_test(options->default_path->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, options->default_path->c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, options->default_path->c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(chosen), (new Choosing{app, call.reply, options->multiple}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// Stops at the first member that is wrong and returns its text. Calling open() in the page without
// options sends {}, since JSON leaves out undefined members, and that yields the defaults.
kestrun::expected<OpenOptions, std::string> parse_open_options(const wire::Value& args) {
  OpenOptions out;
  if (args.is_null()) return out;
  if (!args.is_object()) return kestrun::unexpected(std::string("dialog.open takes an object {options}"));
  const wire::Value* options = args.find("options");
  if (options == nullptr || options->is_null()) return out;
  if (!options->is_object()) return kestrun::unexpected(std::string("dialog.open: options must be an object"));
  auto title = text_member(*options, "title");
  if (!title) return kestrun::unexpected(title.error());
  out.title = *title;
  auto multiple = flag_member(*options, "multiple");
  if (!multiple) return kestrun::unexpected(multiple.error());
  out.multiple = *multiple;
  auto directory = flag_member(*options, "directory");
  if (!directory) return kestrun::unexpected(directory.error());
  out.directory = *directory;
  auto filters = filters_member(*options);
  if (!filters) return kestrun::unexpected(filters.error());
  out.filters = std::move(*filters);
  auto path = text_member(*options, "defaultPath");
  if (!path) return kestrun::unexpected(path.error());
  // text_member gives an empty text for a missing member too, so both mean no starting path.
  if (!path->empty()) out.default_path = *path;
  return out;
}

// No paths give null even when `multiple` is set. "/a" alone gives the text "/a" without
// `multiple` and a list of one with it.
wire::Value chosen_paths(const std::vector<std::string>& paths, bool multiple) {
  if (paths.empty()) return nullptr;
  if (!multiple) return wire::Value(paths.front());
  wire::Value::Array list;
  for (const auto& path : paths) list.emplace_back(path);
  return wire::Value(std::move(list));
}

// The command name must stay the one that the dialog script passes to invoke, or the page's call
// finds no handler.
Plugin dialog_plugin() {
  return Plugin{"dialog", {{"dialog.open", open_dialog}}, std::string(dialog_script())};
}

}  // namespace kestrun::webshell
