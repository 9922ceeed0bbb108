/*
 * Shows a GtkFileChooserNative for one local executable and passes the outcome to a callback.
 * open_program_dialog allocates a DialogState holding the dialog and the callback. on_response
 * runs on the dialog's "response" signal, reads the path, frees the state and the dialog, then
 * calls the callback.
 */
#include "gtk_file_dialog.h"

#include "page/process_list.h"

namespace rvpn::shell {

namespace {

// Created with new in open_program_dialog and deleted in on_response, which also drops the only
// reference this code holds on the dialog.
struct DialogState {
  GtkFileChooserNative* dialog;
  std::function<void(std::optional<std::string>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<DialogState*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      // A chosen file without a local path yields none, the same as a cancel.
      if (char* local = g_file_get_path(file)) {
        path = local;
        g_free(local);
      }
      g_object_unref(file);
    }
  }
  // done is moved out before the state is deleted and called last, so the callback may open
  // another dialog without touching freed memory.
  auto done = std::move(state->done);
  g_object_unref(state->dialog);
  delete state;
  if (done) done(std::move(path));
}

}  // namespace

void open_program_dialog(std::function<void(std::optional<std::string>)> done) {
  const std::string title(kDialogTitle);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // On Linux a program is an executable file, whatever its name; ".exe" files are kept for names
  // carried over from Windows.
  GtkFileFilter* filter = gtk_file_filter_new();
  const std::string filter_name(kDialogFilterName);
  gtk_file_filter_set_name(filter, filter_name.c_str());
  for (const char* type :
       {"application/x-executable", "application/x-pie-executable", "application/x-sharedlib",
        "application/x-shellscript", "application/x-ms-dos-executable"}) {
    gtk_file_filter_add_mime_type(filter, type);
  }
  gtk_file_filter_add_pattern(filter, "*.exe");
  gtk_file_filter_add_pattern(filter, "*.EXE");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  auto* state = new DialogState{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace rvpn::shell
