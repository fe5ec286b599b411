// Opens one window of the native toolkit for the window tests and prints
// what the user did as one JSON line on standard output.
//
//   orvik_gui_probe form3|form7|sections|required|readonly|fail-once|multiline
//   orvik_gui_probe list-compact|list-rows
//   orvik_gui_probe icon NAME       a window painting the icon at 80 x 80 and 20 x 20
//   orvik_gui_probe review FILE     the review question for the text in FILE
//   orvik_gui_probe explain FILE [owned]
//                                   the error box for a failure whose text is the
//                                   bytes of FILE; "owned": over a probe window
//   orvik_gui_probe open ADDRESS    the web address opener
//   orvik_gui_probe metrics         the scale, text size and font of a form
//   orvik_gui_probe file save|open  the file dialog of the pages (in the working
//                                   directory)
//   orvik_gui_probe nested          a form whose submit opens a list page; SIGUSR1
//                                   posts a quit
//   orvik_gui_probe product about|user_guide|install_skill|application_tools [ROOT]
//                                   the product page; commands run through
//                                   $ORVIK_EXE when it is set
//   orvik_gui_probe hardware ROOT VM SECTION
//                                   the hardware form of a machine; commands run
//                                   through $ORVIK_EXE
//   orvik_gui_probe create ROOT    the manager's new-machine form (preset "dos");
//                                   "create" runs through $ORVIK_EXE
//   orvik_gui_probe storage ROOT VM the storage page of a machine; commands run
//                                   through $ORVIK_EXE
//   orvik_gui_probe web-access STATUS PASSWORD [ROOT]
//                                   the Web access dialog for the status record in
//                                   the file STATUS; its reset runs $ORVIK_EXE --root ROOT
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "frontend/platform/error.h"
#include "frontend/ui/native/form.h"
#include "frontend/ui/native/icons.h"
#include "frontend/ui/native/list_dialog.h"
#include "frontend/ui/native/modal.h"
#include "frontend/ui/native/opener.h"
#include "frontend/ui/native/review.h"
#include "frontend/ui/native/product_dialog.h"
#include "frontend/ui/native/settings_dialogs.h"
#include "frontend/ui/native/web_access.h"
#include "frontend/platform/command_line.h"
#include "frontend/ui/native/widgets.h"
#include "frontend/store/presets.h"
#include "frontend/ui/forms/call.h"
#include "frontend/ui/forms/machine_editor.h"
#include "frontend/ui/forms/settings.h"

using namespace orvik;

namespace {

// The empty indentation makes JsonCpp write the whole value on one line. std::endl flushes it, so
// a test reading through a pipe gets the line at once and not only when the process ends.
void print(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::cout << Json::writeString(builder, value) << std::endl;
}

// Sets only the key, label and value. Callers add choices, a section or the required and multiline
// flags to the returned copy before they push it, since the vector then holds a copy of its own.
Field field(const std::string& key, const std::string& label, const std::string& value = "") {
  Field f;
  f.key = key;
  f.label = label;
  f.value = value;
  return f;
}

// Builds the fields the mode asks for, shows them in one Form, then prints whether it was
// accepted, the values submitted and how often the submit callback ran. main passes it any mode
// that no earlier branch took, so the last else below answers a mistyped mode for the whole
// program: status 2, a message on standard error and no JSON line.
int run_form(const std::string& mode) {
  std::vector<Field> fields;
  bool read_only = false;
  if (mode == "form3" || mode == "required" || mode == "fail-once") {
    // The three modes share these fields and differ in one thing each: "required" starts with the
    // required name empty, "fail-once" has its first submit refused in the callback, and "form3"
    // does neither.
    Field name = field("name", "Name", mode == "required" ? "" : "alpha");
    name.required = true;
    fields.push_back(name);
    fields.push_back(field("cpus", "CPUs", "2"));
    Field model = field("model", "Machine model", "q35");
    model.choices = {"pc", "q35"};
    fields.push_back(model);
  } else if (mode == "form7") {
    for (int i = 0; i < 7; ++i) fields.push_back(field("f" + std::to_string(i), "Field " + std::to_string(i), "v"));
  } else if (mode == "sections") {
    const char* sections[] = {"General", "Compute"};
    for (int i = 0; i < 4; ++i) {
      Field f = field("s" + std::to_string(i), "Setting " + std::to_string(i), "x");
      // The index alternates between the two sections: s0 and s2 go to General, s1 and s3 to
      // Compute. The fields of one section are therefore not adjacent in the vector, and only s3,
      // the last one, is required.
      f.section = sections[i % 2];
      f.required = i == 3;
      fields.push_back(f);
    }
  } else if (mode == "readonly") {
    read_only = true;
    fields.push_back(field("address", "Access address", "https://127.0.0.1:8443/"));
    fields.push_back(field("password", "Password", "s3cret-Value"));
  } else if (mode == "multiline") {
    Field doc = field("document", "Document", "{\n  \"a\": 1\n}");
    doc.multiline = true;
    fields.push_back(doc);
  } else {
    std::cerr << "unknown form " << mode << "\n";
    return 2;
  }
  // These two outlive the form and are filled by the callback through references, so they can be
  // printed after show has returned. If nothing is submitted, calls stays 0 and values stays an
  // empty object rather than null.
  int calls = 0;
  Json::Value values(Json::objectValue);
  Form form;
  bool accepted = form.show(nullptr, "Probe form", fields,
                            [&](const FormValues& v) {
                              ++calls;
                              // The counter goes up before the throw, so a refused submit counts
                              // as well. In "fail-once" the first call throws and stores no
                              // values; a second call gets past this test and stores them, and the
                              // output then has calls at 2.
                              if (mode == "fail-once" && calls == 1) {
                                throw Error("CONFIG_CONFLICT", "The configuration changed meanwhile");
                              }
                              for (const auto& [k, value] : v) values[k] = value;
                            },
                            read_only, mode == "readonly" ? "" : "Create");
  Json::Value out;
  out["accepted"] = accepted;
  out["values"] = values;
  out["calls"] = calls;
  print(out);
  return 0;
}

// Shows one list page and prints the action and row chosen. Only "list-compact" is compared by
// name; main sends every mode starting with "list-" here, and the others get the page with rows.
int run_list(const std::string& mode) {
  native_list::Page page;
  page.title = "Probe list";
  page.heading = "Machines of this computer";
  page.empty_text = "There is nothing here yet.";
  page.columns = {"Name", "State"};
  if (mode == "list-compact") {
    page.compact = true;
    // The compact page gets no rows, so it is the one that goes with the empty text set above. Its
    // actions carry no list of row ids.
    page.actions = {{"add", "Add", true, false, "", std::nullopt},
                    {"edit", "Edit", true, true, "", std::nullopt},
                    {"remove", "Remove", true, true, "", std::nullopt}};
  } else {
    // Each row is an id followed by one cell per column. The ids are what the "start" action, the
    // primary row selection and the printed choice refer to: "start" names vm-b and vm-c, the two
    // rows whose state reads "stopped", and leaves out the running vm-a.
    page.rows = {{"vm-a", {"alpha", "running"}}, {"vm-b", {"beta", "stopped"}}, {"vm-c", {"gamma", "stopped"}}};
    page.actions = {{"open", "Open", true, true, "", std::nullopt},
                    {"start", "Start", true, true, "", std::vector<std::string>{"vm-b", "vm-c"}},
                    {"add", "Add", true, false, "", std::nullopt}};
    page.primary = "open";
    page.selected = "vm-b";
  }
  NativeListDialog dialog;
  auto choice = dialog.show(nullptr, page);
  Json::Value out;
  if (choice) {
    out["choice"]["action"] = choice->action;
    out["choice"]["row"] = choice->row;
  } else {
    // A null is stored on purpose, so the "choice" key is present in the output even when the
    // dialog returned no choice.
    out["choice"] = Json::Value();
  }
  print(out);
  return 0;
}

// Shared by the two signal handlers of run_icon, which get its address as their user data. It
// lives on the stack of run_icon, which stays in the modal loop while the handlers use it.
struct IconProbe {
  ui::Icon icon;
  bool done = false;
};

// Looks the name up in a table, paints the icon at two sizes in a window and waits until that
// window is asked to close. An unknown or missing name leaves the icon at none.
int run_icon(const std::string& name) {
  // The position in this table is cast to ui::Icon, so the order must follow the enum exactly:
  // "play" is at index 3 and becomes the icon with value 3. A new icon needs its name at the
  // matching place and a higher bound in the loop below, which is written out as 34.
  static const char* names[] = {"none",   "monitor", "plus",    "play",    "stop",   "power",   "settings",
                                "search", "folder",  "disk",    "cd",      "record", "mouse",   "network",
                                "more",   "chevron", "check",   "sun",     "moon",   "globe",   "arrow",
                                "warning", "refresh", "copy",   "eye",     "eye_off", "languages", "eject",
                                "close",  "cpu",     "memory",  "keyboard", "info",  "floppy"};
  IconProbe probe{ui::Icon::none};
  for (int i = 0; i < 34; ++i) {
    if (name == names[i]) probe.icon = static_cast<ui::Icon>(i);
  }
  GtkWidget* window = native_window("OrvikIconProbe", "Icon " + name, nullptr);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, 200, 100);
  gtk_fixed_put(GTK_FIXED(fixed_of(window)), area, 0, 0);
  // The unary plus turns the lambda, which captures nothing, into a plain function pointer, which
  // G_CALLBACK can cast. State therefore has to come in through the user data pointer.
  g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer p) -> gboolean {
                     auto* probe = static_cast<IconProbe*>(p);
                     // Magenta fills the area first, so any pixel the icon leaves unpainted stands
                     // out from the colours passed to paint_icon.
                     cairo_set_source_rgb(cr, 1, 0, 1);
                     cairo_paint(cr);
                     paint_icon(cr, {0, 0, 80, 80}, probe->icon, rgb(0x17, 0x28, 0x3D), rgb(0xFF, 0xFF, 0xFF));
                     // The rectangle gives left, top, right and bottom, not a width and height:
                     // 100 to 120 across and 0 to 20 down is the 20 x 20 icon, placed to the right
                     // of the 80 x 80 one.
                     paint_icon(cr, {100, 0, 120, 20}, probe->icon, rgb(0xFF, 0xFF, 0xFF), rgb(0x08, 0x6B, 0xCB));
                     return TRUE;
                   }),
                   &probe);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<IconProbe*>(p)->done = true;
                     // TRUE stops GTK's default handling, which would destroy the window. The
                     // handler only sets the flag that run_modal_loop was given, and run_icon
                     // carries on from there.
                     return TRUE;
                   }),
                   &probe);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_widget_show_all(window);
  run_modal_loop(probe.done);
  print(Json::Value(Json::objectValue));
  return 0;
}

// Prints the scale, font and palette figures the toolkit reports, without waiting for the user.
// The label is there to have text measured, so the font is applied to the window before
// native_text_size is asked about it.
int run_metrics() {
  GtkWidget* window = native_window("OrvikMetricsProbe", "Metrics", nullptr);
  NativeFont font = native_font(window, 14, 400);
  GtkWidget* label = widget(window, STATIC, "Ag", 0, 0, 0, 200, 100, 1);
  apply_font(window, font);
  Json::Value out;
  out["dpi"] = native_dpi();
  out["px100"] = window_px(window, 100);
  out["text_percent"] = native_text_percent();
  out["font_px"] = font.pixel_height;
  out["font_family"] = font.family;
  out["text_height"] = native_text_size(label, nullptr).height;
  NativePalette p = native_palette();
  out["surface"] = colour_text(p.surface);
  out["dark"] = p.dark;
  out["high_contrast"] = p.high_contrast;
  gtk_widget_destroy(window);
  print(out);
  return 0;
}

// The password reset of the built executable, as the manager's in-process
// call would run it.
std::string reset_with_executable(const std::string& root) {
  const char* exe = std::getenv("ORVIK_EXE");
  // An unset variable is reported as an Error from inside the reset callback, so it shows up only
  // when a reset is asked for and not when the dialog opens.
  if (exe == nullptr) throw Error("CAPABILITY_UNAVAILABLE", "ORVIK_EXE is not set");
  gchar* out = nullptr;
  gint status = 0;
  const gchar* argv[] = {exe, "--root", root.c_str(), "web", "password", "reset", nullptr};
  GError* error = nullptr;
  // The flags leave out the PATH search, so ORVIK_EXE has to be a path to the program and not a
  // bare command name. Standard error is discarded, and standard output is captured as a string
  // that must be released with g_free.
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out,
                    nullptr, &status, &error)) {
    // The text is copied before g_error_free releases the GError that owns it.
    std::string message = error->message;
    g_error_free(error);
    throw Error("IO_ERROR", message);
  }
  Json::Value envelope;
  // The stream keeps its own copy of the text, which is why the GLib buffer can be freed before
  // the parsing.
  std::istringstream in(out != nullptr ? out : "");
  g_free(out);
  in >> envelope;
  // The envelope decides whether the reset worked; the child's exit status is not looked at. A
  // refusal is thrown again with the child's own code and message, so the caller sees the same
  // error as from an in-process call.
  if (!envelope["ok"].asBool()) {
    throw Error(envelope["error"]["code"].asString(), envelope["error"]["message"].asString());
  }
  return envelope["data"]["password"].asString();
}

// The command line of this build in a child process: the envelope it prints.
Json::Value executable_runner(std::vector<std::string> words) {
  const char* exe = std::getenv("ORVIK_EXE");
  if (exe == nullptr) throw Error("CAPABILITY_UNAVAILABLE", "ORVIK_EXE is not set");
  std::vector<gchar*> argv{const_cast<gchar*>(exe)};
  // GLib wants mutable char pointers, and words is taken by value to provide them. argv points
  // into these strings, so words must not be changed before the spawn has returned. The closing
  // nullptr marks the end of the arguments.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out, nullptr,
                    &status, &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw Error("IO_ERROR", message);
  }
  Json::Value envelope;
  const std::string text = out != nullptr ? out : "";
  g_free(out);
  // The manual is printed as it stands; in process it is the envelope's
  // "content".
  if (!words.empty() && words[0] == "help") {
    // This branch has to come before the parsing, because the manual is not JSON and the
    // extraction below would throw on it.
    envelope["ok"] = true;
    envelope["data"]["content"] = text;
    return envelope;
  }
  std::istringstream in(text);
  in >> envelope;
  // The envelope goes back as it is, even when its "ok" is false. Unlike reset_with_executable,
  // this function throws only when the program cannot be started or its output cannot be parsed.
  return envelope;
}

// Needs ROOT, VM and SECTION after the mode, hence at least five arguments; with fewer it returns
// 2 and prints nothing. The empty object printed at the end tells the test that the form has
// returned.
int run_hardware(int argc, char** argv) {
  if (argc < 5) return 2;
  // The runner is installed before the form opens, so that the commands the form issues go to the
  // child process.
  set_command_line_runner(&executable_runner);
  edit_hardware_settings(nullptr, argv[2], argv[3], argv[4], {}, {}, {});
  print(Json::Value(Json::objectValue));
  return 0;
}

// Shows the creation form for the "dos" preset and, on submit, turns the values into command words
// and runs them. The output holds the words as well as the new machine's id, so a test can check
// both.
int run_create(int argc, char** argv) {
  if (argc < 3) return 2;
  set_command_line_runner(&executable_runner);
  const std::filesystem::path root = argv[2];
  const native_list::Choices choices = [](const std::string& name) { return catalog_choices(name); };
  Json::Value out;
  out["accepted"] = form_callback(nullptr)("Create", native_settings::creation_fields("dos", choices),
                                           [&](const native_list::Values& values) {
                                             std::vector<std::string> words =
                                                 native_settings::creation_arguments(values);
                                             Json::Value list(Json::arrayValue);
                                             for (const std::string& word : words) list.append(word);
                                             // The arguments are stored before the command runs.
                                             // If call throws, out still has the words that were
                                             // tried, and a later submit overwrites them.
                                             out["arguments"] = list;
                                             out["vm_id"] = call(root, words)["vm_id"];
                                           },
                                           false, "");
  print(out);
  return 0;
}

// Builds the machine editor from the same kind of callbacks for forms, questions, lists and files
// as the other modes use, then opens its storage page. Needs ROOT and VM after the mode.
int run_storage(int argc, char** argv) {
  if (argc < 4) return 2;
  set_command_line_runner(&executable_runner);
  const std::filesystem::path root = argv[2];
  const std::string vm = argv[3];
  native_list::Confirm confirm = [](const std::string& question) {
    // The owner is looked up when the question is asked, not when the lambda is made, so the
    // message box belongs to whichever dialog is active at that moment.
    return message_box(active_dialog_owner(nullptr), question, MessageKind::warning_question, "Settings");
  };
  machine_ui::Editor editor(root, vm, form_callback(nullptr), root_runner(root), confirm, choose_callback(nullptr),
                            file_callback(nullptr), [](const std::string& key) { return catalog_choices(key); },
                            native_request_journal::local(root, vm), nullptr);
  editor.storage();
  print(Json::Value(Json::objectValue));
  return 0;
}

// Checks that a quit posted while a list is open inside a form's submit is seen at both levels.
// With SIGUSR1 sent while the list is up, the flag is read once after the list returns and again
// after the form does.
int run_nested() {
  // GLib runs this handler from the main loop and not in signal context, so it may call toolkit
  // code. It is installed before the form opens, because the default action of SIGUSR1 would end
  // the process. The source removes itself after one signal.
  g_unix_signal_add(SIGUSR1, +[](gpointer) -> gboolean {
    post_quit(5);
    return G_SOURCE_REMOVE;
  }, nullptr);
  Json::Value out;
  Form form;
  bool accepted = form.show(nullptr, "Outer form", {field("name", "Name", "alpha")},
                            [&](const FormValues&) {
                              // Must be read before the list opens, while the outer form is still
                              // the active dialog.
                              WindowHandle owner = active_dialog_owner(nullptr);
                              out["owner_is_form"] = owner != nullptr && owner == form.window();
                              native_list::Page page;
                              page.title = "Inner list";
                              page.columns = {"Name"};
                              page.rows = {{"a", {"alpha"}}};
                              page.actions = {{"pick", "Pick", true, true, "", std::nullopt}};
                              auto choice = choose_callback(nullptr)(page);
                              out["list_choice"] = choice ? Json::Value(choice->action) : Json::Value();
                              out["quit_seen_in_list"] = quit_posted();
                            },
                            false, "Next");
  out["form_accepted"] = accepted;
  out["quit"] = quit_posted();
  out["code"] = quit_code();
  print(out);
  return 0;
}

// Takes the status file and the password as arguments and an optional root after them. A status
// file that is missing or is not JSON makes the extraction throw, and main then prints the
// exception and returns 1.
int run_web_access(int argc, char** argv) {
  if (argc < 4) return 2;
  std::ifstream in(argv[2], std::ios::binary);
  Json::Value status;
  in >> status;
  std::string root = argc > 4 ? argv[4] : "";
  WebAccessDialog dialog;
  dialog.show(nullptr, status, argv[3], [root]() -> std::string {
    // A test may stand in for the web server with a fixed new password.
    if (const char* fresh = std::getenv("ORVIK_PROBE_NEW_PASSWORD")) return fresh;
    return reset_with_executable(root);
  });
  print(Json::Value(Json::objectValue));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: orvik_gui_probe MODE [ARG]\n";
    return 2;
  }
  const std::string mode = argv[1];
  try {
    if (mode == "open") {
      Json::Value out;
      // This mode runs before native_init, so it does not depend on the toolkit being started.
      // Only Error is caught here, to report its code; other exceptions go to the outer handler.
      try {
        open_web_address(argc > 2 ? argv[2] : "");
        out["ok"] = true;
      } catch (const Error& error) {
        out["ok"] = false;
        out["code"] = error.code;
      }
      print(out);
      return 0;
    }
    native_init();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (mode.rfind("list-", 0) == 0) return run_list(mode);
    if (mode == "icon") return run_icon(argc > 2 ? argv[2] : "");
    if (mode == "metrics") return run_metrics();
    if (mode == "web-access") return run_web_access(argc, argv);
    if (mode == "hardware") return run_hardware(argc, argv);
    if (mode == "create") return run_create(argc, argv);
    if (mode == "storage") return run_storage(argc, argv);
    if (mode == "nested") return run_nested();
    if (mode == "file") {
      Json::Value out;
      // Only the exact word "save" asks for the save dialog; anything else, or no word at all,
      // gives the open dialog.
      out["path"] = file_callback(nullptr)(argc > 2 && std::string(argv[2]) == "save");
      print(out);
      return 0;
    }
    if (mode == "product") {
      // Without ORVIK_EXE the runner is left as it was, so the product page can be shown without a
      // built executable.
      if (std::getenv("ORVIK_EXE") != nullptr) set_command_line_runner(&executable_runner);
      ProductDialog dialog;
      std::string which = argc > 2 ? argv[2] : "";
      const ProductDialog::Mode modes[] = {ProductDialog::Mode::about, ProductDialog::Mode::user_guide,
                                           ProductDialog::Mode::install_skill, ProductDialog::Mode::application_tools};
      const char* names[] = {"about", "user_guide", "install_skill", "application_tools"};
      // The two arrays run in parallel, so an index found in names picks the mode. Starting at 1
      // makes user_guide the answer for a missing or unknown word.
      int chosen = 1;
      for (int i = 0; i < 4; ++i) {
        if (which == names[i]) chosen = i;
      }
      dialog.show(nullptr, modes[chosen], argc > 3 ? argv[3] : "");
      print(Json::Value(Json::objectValue));
      return 0;
    }
    if (mode == "review") {
      // A file that cannot be opened is not reported: the text simply stays empty, and the
      // question is asked about that.
      std::ifstream in(argc > 2 ? argv[2] : "", std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      Json::Value out;
      // The short form is computed apart from the question, so the output shows both the condensed
      // text and the user's answer.
      out["short"] = short_review(text.str());
      out["result"] = confirm_native_review(nullptr, text.str());
      print(out);
      return 0;
    }
    if (mode == "explain") {
      std::ifstream in(argc > 2 ? argv[2] : "", std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // Stays null unless "owned" is given, so the same mode covers an error box with a parent
      // window and one without. The owner is shown first, so that the box has a visible window to
      // sit over.
      GtkWidget* owner = nullptr;
      if (argc > 3 && std::string(argv[3]) == "owned") {
        owner = native_window("OrvikExplainOwner", "Owner", nullptr);
        gtk_window_set_default_size(GTK_WINDOW(owner), 400, 300);
        gtk_widget_show_all(owner);
      }
      explain(owner, std::runtime_error(text.str()));
      Json::Value out;
      out["returned"] = true;
      print(out);
      return 0;
    }
    return run_form(mode);
  } catch (const std::exception& error) {
    // Failures are reported as a JSON line too, so a test can parse standard output and tell them
    // apart by the "exception" key and status 1.
    Json::Value out;
    out["exception"] = error.what();
    print(out);
    return 1;
  }
}
