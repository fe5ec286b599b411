/*
 * Turns a command id of the manager window into the form, page or workflow that serves it.
 * manager_cloud_command first settles uploads and exports of machines on nodes, then switches on
 * the id; most branches resolve a data root from the selected source and wrap it in a runner that
 * does the work off the window's thread. The window is reached through the callbacks of
 * ManagerCloudContext, which manager_cloud_context builds over a real owner window, so the same
 * dispatch also works over a scripted one. Selection errors and workflow failures leave as
 * exceptions.
 */
#include "frontend/ui/manager/cloud_commands.h"

#include <filesystem>

#include "frontend/cloud/cloud_workflow.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/request_journal.h"
#include "frontend/ui/manager/remote_commands.h"
#include "frontend/ui/manager/rows.h"
#include "frontend/ui/native/form.h"
#include "frontend/ui/native/list_dialog.h"
#include "frontend/ui/native/modal.h"
#include "frontend/ui/native/opener.h"
#include "frontend/ui/native/review.h"
#include "frontend/ui/network/network_ui.h"
#include "frontend/ui/text/text.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

using cloud_ui::InputAction;
using native_list::Run;

// The values are the command ids callers pass as plain ints, so they must not be renumbered. 350
// and 351 are not used here, and kNodeRequests has a label and a menu place but no case in
// manager_cloud_command.
enum CloudId : int {
  kOverview = 336, kRepositories = 337, kTrash = 338, kSignIn = 339, kSignOut = 340, kCreateRepository = 341,
  kUpload = 342, kDownload = 343, kImageRun = 344, kTransfers = 345, kCancelTransfer = 346, kResumeTransfer = 347,
  kLocalCache = 348, kRemoveCache = 349, kRequestSettings = 352, kImageExport = 353, kImageTasks = 354,
  kNodeRequests = 355,
};

// Null for an id without a label; manager_cloud_label turns that into an empty string.
const char* label_key(int id) {
  switch (id) {
    case kOverview: return "cloud_overview";
    case kRepositories: return "cloud_private_repositories";
    case kTrash: return "cloud_trash";
    case kSignIn: return "cloud_sign_in";
    case kSignOut: return "cloud_sign_out";
    case kCreateRepository: return "cloud_create_repository";
    case kUpload: return "cloud_upload";
    case kDownload: return "cloud_download";
    case kImageRun: return "image_run";
    case kTransfers: return "cloud_transfers";
    case kCancelTransfer: return "cloud_cancel_transfer";
    case kResumeTransfer: return "cloud_resume_transfer";
    case kLocalCache: return "cloud_local_cache";
    case kRemoveCache: return "cloud_remove_cache";
    case kRequestSettings: return "cloud_request_settings";
    case kImageExport: return "image_export";
    case kImageTasks: return "image_tasks";
    case kNodeRequests: return "node_requests";
  }
  return nullptr;
}

// The data root of a command: the local path of the available data source.
fs::path data_root(const ManagerCloudContext& c) { return manager_local_path(c.source(true)); }

// The value of `work`, computed through the background runner (when set).
Json::Value off_window(const std::function<void(const std::function<void()>&)>& background,
                       const std::function<Json::Value()>& work) {
  if (!background) return work();
  Json::Value value;
  // `value` and `work` are borrowed by reference, so the runner must not return before the work
  // has finished; otherwise the result would be read too early and written to a dead local.
  background([&] { value = work(); });
  return value;
}

// Runs cloud commands for a fixed data root (request options, --root), off
// the window's thread.
Run source_runner(const ManagerCloudContext& c, const fs::path& root) {
  // The runner keeps its own copies of the background callback and the root, so it does not depend
  // on `c` staying alive. The inner lambda may borrow `words` because off_window returns after the
  // work is done.
  return [background = c.background, root](std::vector<std::string> words) {
    return off_window(background, [&] { return cloud_ui::invoke(root, words); });
  };
}

// Unlike source_runner this does not go through off_window: the job is started in the thread that
// calls the runner.
Run job_starter(const fs::path& root) {
  return [root](std::vector<std::string> words) { return native_transfer_jobs::start(root, words, ""); };
}

// The result of a cloud command on a view-only form titled by the label.
void show_result(const native_list::Form& form, const std::string& label, const Json::Value& result) {
  network_ui::Field f;
  f.key = "result";
  f.label = label;
  f.value = cloud_ui::result_text(result);
  f.read_only = true;
  // A view-only form has nothing to submit, hence the empty callback.
  form(label, {f}, [](const native_list::Values&) {}, true, "");
}

// Opens the transfer workflow for an upload, download, image run or export. With a source at
// /data/source and a selected machine at /data/other, an upload works in /data/other with that
// machine's id, while a download stays in /data/source and never reads the machine.
void transfer_command(int id, const ManagerCloudContext& c) {
  // 1.-3. The data source; an upload or export takes the selected machine
  // and its data root when there is one.
  Json::Value row = c.source(false);
  // The source was read without requiring availability, because a machine may still replace it. A
  // missing source selection ends the command even when a machine is selected.
  std::string vm;
  if (id == kUpload || id == kImageExport) {
    const Json::Value machine = c.machine();
    if (machine.isNull()) {
      // No machine selected: the data source stays, the machine is typed in.
    } else if (member(machine, "available") != Json::Value(true)) {
      // Falling back to the source here would silently upload or export from another root than the
      // selected machine's.
      throw Error("ROOT_UNAVAILABLE", ui::text("unavailable"));
    } else {
      row = machine;
      vm = text_of(member(machine, "vm_id"));
    }
  }
  // Checks whichever row was chosen above; anything but a boolean true counts as unavailable.
  if (member(row, "available") != Json::Value(true)) throw Error("ROOT_UNAVAILABLE", ui::text("unavailable"));
  const fs::path root = manager_local_path(row);
  // The last arm takes every other id as an export, so callers may pass only the four transfer
  // ids.
  const InputAction action = id == kUpload     ? InputAction::push
                             : id == kDownload ? InputAction::download
                             : id == kImageRun ? InputAction::run
                                               : InputAction::export_image;
  // The network map editor holds its own form and page callbacks and runs
  // its commands (the network list) in the run's data root.
  const native_list::Form map_form = c.form();
  const native_list::Choose map_choose = c.choose();
  const Run map_runner = source_runner(c, root);
  // The editor captures copies, so it refers neither to the context nor to locals of this
  // function.
  const cloud_workflow_ui::NetworkMapEditor map_editor =
      [map_form, map_choose, map_runner, root](const native_list::Values& values) {
        return cloud_network_ui::configure(root, values, map_form, map_choose, map_runner);
      };
  // The workflow gets two runners for the same root: one that returns a command's result and one
  // that starts a transfer job.
  cloud_workflow_ui::transfer(action, manager_cloud_label(id), vm, c.form(), c.key_file, source_runner(c, root),
                              job_starter(root), utf8(root), map_editor, c.registry);
}

}  // namespace

// False for 355 although it has a label, so a label does not tell whether an id can be run.
bool manager_cloud_command_id(int id) { return (id >= kOverview && id <= kRemoveCache) || (id >= 352 && id <= 354); }

std::string manager_cloud_label(int id) {
  const char* key = label_key(id);
  return key ? ui::text(key) : std::string();
}

// Built on the first call and kept for the whole run, so the reference stays valid. Ids 346, 347,
// 349, 353 and 354 are not in the menu, yet manager_cloud_command runs them.
const std::vector<int>& manager_cloud_menu() {
  static const std::vector<int> ids = {kOverview,  kRepositories, kTrash,     kSignIn,       kSignOut,
                                       kCreateRepository, kUpload, kDownload, kImageRun,     kTransfers,
                                       kNodeRequests, kLocalCache,  kRequestSettings};
  return ids;
}

void manager_cloud_command(int id, const ManagerCloudContext& c) {
  // A machine on a node: its upload, or a refusal; never a local fallback.
  if (id == kUpload || id == kImageExport) {
    Json::Value machine;
    // An error while reading the machine is held back here. transfer_command reads the source
    // first and then the machine again, so a source error comes out before a machine error.
    try {
      machine = c.machine();
    } catch (...) {
    }
    if (!machine.isNull() && manager_remote_row(machine)) {
      if (id == kImageExport) {
        throw Error("CAPABILITY_UNAVAILABLE",
                    "This action is not connected to the selected remote node; no local fallback was attempted");
      }
      // The node upload gets the row and a form but no local root or runner, and it does its own
      // checks of the node's state and the user's role.
      manager_node_upload(machine, c.form());
      return;
    }
  }
  const std::string label = manager_cloud_label(id);
  switch (id) {
    // Reads no data source, so the settings open even when none is available.
    case kRequestSettings: cloud_workflow_ui::request_settings(c.form()); return;
    case kOverview: {
      // The selection is read before the work leaves this thread; the background part uses only
      // the resolved root.
      const fs::path root = data_root(c);
      const Json::Value snapshot =
          off_window(c.background, [&] { return cloud_ui::snapshot(root, cloud_ui::SnapshotSection::account); });
      c.overview(label, cloud_ui::fields(snapshot));
      return;
    }
    case kRepositories:
    case kTrash:
    case kLocalCache:
    case kRemoveCache: {
      const fs::path root = data_root(c);
      // The journal serves the repository and trash pages; the cache page does without it.
      const native_request_journal::Journal journal = native_request_journal::local(root, "cloud-versions");
      if (id == kRepositories) {
        cloud_library_ui::repositories(c.form(), c.choose(), c.review, source_runner(c, root), journal, utf8(root));
      } else if (id == kTrash) {
        cloud_library_ui::versions("", "", true, c.form(), c.choose(), c.review, source_runner(c, root), journal,
                                   utf8(root));
      } else {
        // Both cache ids open this same page.
        cloud_library_ui::cache(c.form(), c.choose(), c.review, source_runner(c, root), utf8(root));
      }
      return;
    }
    case kSignIn: {
      // The page reads the data source again at each command it runs.
      const std::function<Json::Value(bool)> source = c.source;
      // Holds `c` by reference, so this runner may be used only until login returns. As no root is
      // resolved up front, an unavailable source fails at the page's first command instead of
      // before the page opens.
      const Run current = [source, &c](std::vector<std::string> words) {
        const fs::path root = manager_local_path(source(true));
        return source_runner(c, root)(std::move(words));
      };
      cloud_workflow_ui::login(c.form(), c.choose(), c.question, c.open, current);
      return;
    }
    case kSignOut: {
      // Asked before the data source is read, so a No ends the command without any selection
      // error.
      if (!c.ask(ui::text("cloud_sign_out_confirm"), label)) return;
      const Json::Value result = source_runner(c, data_root(c))({"logout"});
      show_result(c.form(), label, result);
      return;
    }
    case kCreateRepository: {
      const native_list::Form form = c.form();
      const std::function<Json::Value(bool)> source = c.source;
      // The callback borrows locals by reference and must therefore run before form() returns. It
      // reads the source at submission, so an unavailable source is refused inside the open form.
      form(label, cloud_ui::input_fields<network_ui::Field>(InputAction::create_repository, ""),
           [&](const native_list::Values& values) {
             // Slug "team-repo" and name "Team" give: cloud repository create team-repo
             // --display-name Team.
             const std::vector<std::string> words = {"cloud",           "repository",
                                                     "create",          cloud_workflow_ui::value(values, "slug"),
                                                     "--display-name", cloud_workflow_ui::value(values, "name")};
             const Json::Value result = source_runner(c, manager_local_path(source(true)))(words);
             show_result(form, label, result);
           },
           false, cloud_ui::submit_label(InputAction::create_repository));
      return;
    }
    case kUpload:
    case kDownload:
    case kImageRun:
    case kImageExport: transfer_command(id, c); return;
    case kTransfers:
    case kCancelTransfer:
    case kResumeTransfer:
    case kImageTasks: {
      const fs::path root = data_root(c);
      // Listing, reading and launching jobs run in the thread that calls them; only the
      // source_runner commands go through the background. The last argument is false for 354 and
      // true for 345 to 347.
      cloud_workflow_ui::transfers(
          c.form(), c.choose(), c.review, source_runner(c, root), [root] { return native_transfer_jobs::list(root); },
          [root](const std::string& job) { return native_transfer_jobs::read(root, job); },
          [root](const std::string& job) { return native_transfer_jobs::launch(root, job); }, job_starter(root),
          utf8(root), id != kImageTasks);
      return;
    }
  }
  // Reached by ids without a case, among them 355.
  throw Error("CAPABILITY_UNAVAILABLE", label + " is not available in this build");
}

// The callbacks capture the owner handle by value and nothing of `c`, so the context can be
// returned and copied freely; the window must outlive their use.
ManagerCloudContext manager_cloud_context(WindowHandle owner, std::function<Json::Value()> machine,
                                          std::function<Json::Value(bool)> source, Json::Value registry) {
  ManagerCloudContext c;
  c.machine = std::move(machine);
  c.source = std::move(source);
  c.form = [owner] { return form_callback(owner); };
  c.choose = [owner] { return choose_callback(owner); };
  c.review = [owner](const std::string& text) { return confirm_native_review(owner, text); };
  c.question = [owner](const std::string& text) {
    // The sign-in page asks this while it is open itself, so the box is owned by the active
    // dialog; `ask` below uses the manager window directly.
    return message_box(active_dialog_owner(owner), text, MessageKind::question);
  };
  c.open = [](const std::string& address) { open_web_address(address); };
  c.key_file = [owner] { return choose_file(owner); };
  c.ask = [owner](const std::string& text, const std::string& caption) {
    return message_box(owner, text, MessageKind::question, caption);
  };
  c.overview = [owner](const std::string& title, const std::vector<cloud_ui::DisplayField>& lines) {
    std::vector<Field> fields;
    for (const cloud_ui::DisplayField& line : lines) {
      Field f;
      f.key = line.key;
      f.label = line.label;
      f.value = line.value;
      f.section = line.section;
      f.read_only = true;
      fields.push_back(std::move(f));
    }
    Form form;
    form.show(owner, title, std::move(fields), [](const FormValues&) {}, true, "");
  };
  c.registry = std::move(registry);
  // off_window relies on this call coming back only when `work` is done.
  c.background = [owner](const std::function<void()>& work) { run_off_window(owner, work); };
  return c;
}

}  // namespace orvik
