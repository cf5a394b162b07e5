#include "shell/dialog.h"

#include <gtk/gtk.h>

#include "shell/gtk_display.h"

namespace wl::shell {
namespace {

// GTK takes UTF-8 only; outside text (a path) may hold other bytes.
std::string ValidUtf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

GtkWidget* Label(const std::string& text, bool bold) {
  GtkWidget* label = gtk_label_new(nullptr);
  std::string valid = ValidUtf8(text);
  if (bold) {
    gchar* markup = g_markup_printf_escaped("<b>%s</b>", valid.c_str());
    gtk_label_set_markup(GTK_LABEL(label), markup);
    g_free(markup);
  } else {
    gtk_label_set_text(GTK_LABEL(label), valid.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  }
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

}  // namespace

base::Error ShowError(const ErrorDialogOptions& options) {
  if (!options.program_name.empty()) g_set_prgname(options.program_name.c_str());
  if (!OpenGtkDisplay()) return base::New("show the error: cannot open the display");

  // A plain window with the dialog's type: a message dialog without a parent
  // window makes GTK complain on standard error.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), ValidUtf8(options.title).c_str());
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(window), 18);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_box_pack_start(GTK_BOX(texts), Label(options.heading, true), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(texts), Label(options.message, false), FALSE, FALSE, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);

  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  GtkWidget* close = gtk_button_new_with_mnemonic("_Close");
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  gtk_container_add(GTK_CONTAINER(buttons), close);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_box_pack_start(GTK_BOX(box), row, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  // The button takes the focus: a selectable label that got it first would
  // show its whole text selected.
  gtk_widget_set_can_default(close, TRUE);
  gtk_window_set_default(GTK_WINDOW(window), close);
  gtk_window_set_focus(GTK_WINDOW(window), close);
  gtk_widget_show_all(window);
  // Closing the window, by its button or the window manager, destroys it,
  // which ends this loop.
  gtk_main();
  return {};
}

}  // namespace wl::shell
