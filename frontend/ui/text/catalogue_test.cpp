// The catalogue as data: every key in every locale, the fixed English rows,
// the translations checked against Debian's spelling dictionaries, and the
// lookups, the locale rule and the option texts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frontend/platform/json.h"
#include "frontend/ui/text/text.h"

namespace {

namespace fs = std::filesystem;
using orvik::ui::catalogue_key;
using orvik::ui::catalogue_size;
using orvik::ui::catalogue_text;
using orvik::ui::supported_locales;

// English texts that other windows and checks rely on, word for word.
const std::pair<const char*, const char*> kEnglishRows[] = {
    {"image_source_hint", "Exported image directory, cloud:// or official://"},
    {"image_background_started", "Task started in the background. Open Image tasks to view progress."},
    {"send_keys", "Send keys"},
    // The remote viewer's status line.
    {"node_connected", "Connected"},
    {"node_connecting", "Connecting\u2026"},
    {"node_disconnected", "Disconnected"},
    {"view_only", "View only"},
    {"inactive", "Not running"},
    {"network_nic_add", "Add adapter"},
    {"network_nic_update", "Edit adapter"},
    {"network_nic_remove", "Remove adapter"},
    {"cloud_mapping_download_first", "Download this version first, then return to Run to choose its networks."},
    {"cloud_mapping_legacy", "This older package keeps its recorded network settings; per-adapter mapping is not needed."},
    {"cloud_mapping_topology", "Allow logical networks to be split or merged"},
    {"cloud_mapping_required", "Choose a destination for each adapter."},
    {"network_guest_address", "Guest IPv4 (optional)"},
    {"skill_current", "Installed · current"},
    {"skill_update_available", "Installed · update available"},
    {"skill_modified", "Custom changes · preserved"},
    {"skill_ready", "Client detected · ready to install"},
    {"skill_client_missing", "Client not detected; install or open it separately."},
    {"skill_select", "Select at least one client."},
    {"skill_success", "Skill installed successfully."},
    {"skill_reload", "Reload Skills or reopen your client to use it."},
    {"skill_scope", "Current user only. This program is used; existing VM locations are preserved."},
    {"skill_description", "Add orvik instructions to selected AI clients. This does not install the clients."},
    {"skill_conflict", "Installation stopped to preserve existing changes."},
    {"skill_failed", "Installation failed."},
    {"skill_partial", "Some targets finished before the error. Refresh to inspect each client."},
    {"cli_reference", "Complete CLI reference (English)"},
    {"open_failed", "Could not open the website. You can copy its address above."},
    {"gui_help_intro", "Create a VM, attach installation media, then start it. Open shows its display. Take control to use the keyboard and mouse; press F12 to release. Closing the viewer does not stop the VM."},
    {"positive_number", "Enter a whole number."},
    {"network_stop_to_edit", "Stop the virtual machine to edit its network configuration."},
    {"network_forward_nat_only", "Port forwarding is available for independent NAT and shared NAT networks."},
    {"storage_devices_hint", "Removing a device or ejecting media keeps its files."},
    {"cleanup_plan_changed", "The files or references changed. Review the cleanup plan again."},
    {"config_document_hint", "Edit the complete configuration object, without the CLI response envelope."},
    {"config_unsaved", "Draft — not applied"},
    {"discard_config_draft", "Discard the unapplied draft\?"},
    {"refresh_after_request", "The previous request has finished. Refresh before making another change."},
    {"details", "Details"},
    {"manager", "Virtual machine manager"},
    {"open", "Open display"},
    {"create", "Create virtual machine"},
    {"shutdown", "Request shutdown"},
    {"poweroff", "Force power off"},
    {"node_task_pending", "Unconfirmed"},
    {"node_task_empty", "No tasks recorded on this client."},
    {"node_requests_hint", "Tasks recorded by this client. Check the original result without running the operation again."},
    {"node_task_unsubmitted", "Not submitted"},
    {"node_task_cache_warning", "Result received. The local task list could not be updated."},
    {"service_scope", "Applies to this computer. Active connections must be stopped before maintenance; virtual machines are never stopped automatically."},
    {"service_confirm", "Apply the reviewed plan\? Linux may request administrator approval."},
    {"service_pending", "A previous maintenance request is unresolved. Open Original request to inspect it before another change."},
    {"compatibility_scope", "Historical evidence describes its recorded build and configuration; it does not certify this computer or a different configuration."},
    {"cloud_login_keep_pending", "You can close this window and continue signing in later. Only Cancel sign-in cancels this request."},
    {"preset_optional_hint", "Leave empty to use the selected preset."},
    {"all", "All statuses"},
    {"select_vm_help", "Select a virtual machine to see its details."},
    {"default_source", "Local default directory"},
    {"vm_count", "virtual machines"},
    {"tray_available", "Available from the system tray after closing"},
    {"tray_unavailable", "This desktop has no system tray"},
    {"exit_keeps_running", "Exiting the manager keeps virtual machines running"},
    {"media_catalog_hint", "Removing a registration keeps the original file and existing VM attachments."},
    {"view_only", "View only"},
    {"take_control", "Control keyboard & mouse"},
    {"release_control", "Release control"},
    {"control_active", "Controlling — F12 releases"},
    {"input_owned", "Control acquired"},
    {"input_qcode", "QCODE (use + for a key combination)"},
    {"input_tap", "Press and release"},
    {"input_down", "Hold down"},
    {"input_up", "Release"},
    {"input_relative", "Relative movement"},
    {"input_absolute", "Original-screen coordinates"},
    {"input_steps", "Steps (positive up, negative down)"},
    {"input_release_notice", "Closing this panel or leaving the app releases all held keys and buttons."},
    {"capture_screen", "Save screenshot"},
    {"automatic_location", "Virtual machine folder (automatic name)"},
    {"custom_location", "Choose a file"},
    {"record_idle", "Not recording"},
    {"record_starting", "Starting recording"},
    {"record_finalizing", "Finishing the video file"},
    {"record_failed", "Recording failed"},
    {"record_interrupted", "Recording interrupted"},
    {"network", "Network cable"},
    {"attach_media", "Insert media"},
    {"modify_device", "Edit device"},
    {"empty_media", "No media"},
    {"media_attached", "Media inserted"},
    {"delete", "Delete instance"},
    {"network_forward_add", "Add rule"},
    {"network_forward_update", "Edit rule"},
    {"network_forward_remove", "Remove rule"},
    {"boot_order", "Boot order (a/c/d)"},
    {"input_device", "Mouse device"},
    {"networks", "Networks"},
    {"shared-nat", "Shared NAT"},
    {"internal", "Internal network"},
    {"bridged", "Bridged network"},
    {"network_forwards", "Port forwarding"},
    {"network_host_adapter", "Host network adapter"},
    {"network_reconcile", "Repair network"},
    {"network_prepare_host", "Prepare bridge"},
    {"network_remove_host", "Remove bridge authorization"},
    {"network_create_first", "Create a network of this type in Networks first."},
    {"network_routing_hint", "Guest routing is configured inside the guest. An internal NIC does not isolate other NICs."},
    {"network_lan_confirm", "Allow this exact port to be reached from the local network\? Firewall rules remain unchanged."},
    {"disk_mib", "Disk MiB (0 creates none)"},
    {"invalid_nonnegative", "Enter a valid non-negative integer."},
    {"choose_value", "Choose a value for every field."},
    {"select_device_error", "Select a device first."},
    {"device_id_immutable", "A device ID cannot be changed after creation."},
    {"select_vm_error", "Select a virtual machine first."},
    {"select_root_error", "Select a data source first."},
    {"menu_expired", "This menu item is no longer available. Open the menu again."},
    {"copy_hint", "Select the text to copy it."},
    {"copied", "Copied to clipboard."},
    {"copy_failed", "Could not copy. Try again."},
    {"certificate_hint", "Your browser will ask you to confirm the self-signed certificate on first access."},
    {"reset_web_confirm", "Reset the password and sign out all browser sessions\? Virtual machines and recordings will keep running."},
    {"no_cleanup_resources", "There are no resources that can be safely cleaned up."},
    {"delete_resource_confirm", "Permanently delete the selected resource\? A referenced or busy resource will be rejected."},
    {"no_registered_media", "No Web media is registered."},
    {"unregister_root_confirm", "Unregister this data source\? Every file in the directory will be kept."},
    {"delete_instance_confirm", "Delete this instance from orvik\? Its disks and other files will be kept."},
    {"input_backlog", "The virtual machine is responding too slowly. Keyboard and mouse control was released; select the display to try again."},
    {"software", "Software emulation"},
    {"required", "Hardware acceleration required"},
    {"on", "On"},
    {"off", "Off"},
    {"nat", "NAT"},
    {"disconnected", "Disconnected"},
    {"readonly", "Read-only"},
    {"writable", "Writable"},
    {"local", "This computer only"},
    {"lan", "Local network"},
    {"cloud_login_required", "Open the Cloud menu and choose Sign in, then try again."},
    {"cloud_waitlisted", "Waiting for activation"},
    {"cloud_waitlist_guidance", "You are signed in. New free Cloud storage is awaiting capacity. Local virtual machines remain available."},
    {"cloud_version_only", "Only this Cloud version is affected. Local virtual machines and caches remain unchanged. Permanent deletion cannot be undone."},
    {"cloud_cache_remove_scope", "Removes this local download cache only. Cloud versions and local virtual machines are kept."},
    {"cloud_empty_official", "No official systems match this computer."},
    {"cloud_unavailable", "Cloud is currently unavailable."},
    {"cloud_stage_preflight", "Checking"},
    {"cloud_stage_reserving", "Reserving space"},
    {"cloud_stage_transferring", "Transferring"},
    {"cloud_stage_verifying", "Verifying data"},
    {"cloud_stage_committing", "Saving version"},
    {"cloud_stage_paused", "Paused"},
    {"cloud_stage_waiting_client", "Waiting for this device"},
    {"cloud_stage_waiting_network", "Waiting for network"},
    {"cloud_stage_awaiting_login", "Sign-in required"},
    {"cloud_stage_failed", "Failed"},
    {"cloud_stage_canceled", "Canceled"},
    {"cloud_done", "Operation completed."},
    {"enter_required_value", "Enter a value for this field."},
    {"cloud_reference_hint", "Copy the system address from the official catalog or your repository version."},
    {"cloud_init_hint", "Leave blank for console setup. Enter a user to choose an SSH public key file."},
    {"startup_wait_ms", "Startup wait (milliseconds)"},
    {"cloud_request_budget", "API timeout (ms; blank for default)"},
    {"cloud_request_scope", "Applies to API requests in this running app. Transfers keep their own time limits. The architecture filter affects the official catalog only; automatic shows all architectures."},
    {"cloud_transfer_budget", "Transfer timeout (ms; blank for default)"},
    {"cloud_background_started", "Transfer started in the background. Open Transfers to follow it."},
    {"cloud_sign_out_confirm", "Sign out of Cloud on this computer\?"},
    {"cloud_code", "Activation code"},
};

// Rows given in every locale, in the order of supported_locales.
const std::pair<const char*, std::array<const char*, 12>> kFullRows[] = {
    {"system", {"Use system setting", "跟随系统", "跟隨系統", "Usar ajuste del sistema", "Utiliser le réglage système", "Systemeinstellung verwenden", "Usar configuração do sistema", "Использовать настройки системы", "システム設定に従う", "시스템 설정 사용", "استخدام إعداد النظام", "सिस्टम सेटिंग उपयोग करें"}},
    {"light", {"Light", "浅色", "淺色", "Claro", "Clair", "Hell", "Claro", "Светлая", "ライト", "밝게", "فاتح", "हल्का"}},
    {"dark", {"Dark", "深色", "深色", "Oscuro", "Sombre", "Dunkel", "Escuro", "Тёмная", "ダーク", "어둡게", "داكن", "गहरा"}},
    {"about", {"About orvik", "关于 orvik", "關於 orvik", "Acerca de orvik", "À propos de orvik", "Über orvik", "Sobre orvik", "О orvik", "orvik について", "orvik 정보", "حول orvik", "orvik के बारे में"}},
};

// Every key, in the catalogue's order.
const char* const kKeyOrder =
    "image_source image_source_hint execution_location this_computer image_export image_include image_output "
    "image_run image_select_folder image_tasks image_download image_background_started send_keys next_step "
    "automatic inactive network_nic_add network_nic_update network_nic_remove network_select "
    "network_connected cloud_configure_networks cloud_mapping_download_first cloud_mapping_legacy "
    "cloud_mapping_topology cloud_mapping_required cloud_mapping_source cloud_mapping_target "
    "network_guest_address help about user_guide website developed_by install_skill skill_install_update "
    "skill_current skill_update_available skill_modified skill_ready skill_client_missing skill_select "
    "skill_success skill_reload skill_scope skill_description skill_conflict skill_failed skill_partial "
    "cli_reference open_failed gui_help_intro guest_arch on_this_computer all_machines_short copy_value "
    "browse_file configuration_revision positive_number machines_title open_short create_short "
    "manage_locations storage_media network_empty network_enabled network_cable network_connect_cable "
    "network_disconnect_cable network_stop_to_edit network_forward_nat_only vm_hardware_settings "
    "vm_hardware_hint agent_skill client directory setup_check setup_install setup_update setup_remove "
    "setup_export setup_scope setup_scope_user setup_scope_project project_directory setup_root "
    "output_directory preview_only continue storage_devices storage_devices_hint empty_drive owned_disks "
    "cleanup_available cleanup_retained cleanup_plan_changed cleanup_preview advanced_configuration "
    "config_document config_document_hint config_saved config_unsaved config_edit config_validate "
    "config_apply config_import config_export discard_config_draft keep_draft saved pending_request "
    "refresh_after_request vm_network_hint details all_details manager open open_web create start shutdown poweroff power "
    "reset settings refresh language_appearance application_tools host_information hardware_capabilities "
    "compatibility_records compare_configuration network_service node_task_operation node_task_check "
    "node_task_failed node_task_pending node_task_empty node_task_reboot node_requests node_requests_hint "
    "node_task_state node_task_unsubmitted node_task_cache_warning next_page original_request request_query "
    "preset_details guest_system host_platform host_version configuration_file service_plan service_install "
    "service_update service_start service_stop service_restart service_uninstall service_scope "
    "service_confirm service_pending compatibility_scope request_id operation version "
    "cloud_open_authorization cloud_continue_login cloud_cancel_login cloud_login_keep_pending "
    "use_preset_defaults preset_optional_hint software_emulation hardware_required hypervisor_cannot_run language "
    "appearance "
    "all_vms all search_placeholder select_vm_help select_vm data_sources source default_source status "
    "password access_address certificate available unavailable vm_count tray_available tray_unavailable "
    "exit_keeps_running register_root unregister_root select_root web_access web_enable web_info web_reset "
    "web_disable media_register media_catalog media_catalog_hint media_unregister cleanup_disks "
    "cleanup_firmware more exit view_only remote_vm node_connected node_connecting node_disconnected "
    "take_control release_control control_active input_tools input_owned input_action input_key input_qcode "
    "input_tap input_down input_up input_mode input_relative input_absolute input_move input_button "
    "input_left input_middle input_right input_wheel input_steps input_send input_release_notice "
    "capture_tools capture_screen screen_info save_location automatic_location custom_location record_status "
    "recording_id record_idle record_starting record_finalizing record_failed record_interrupted record_start "
    "record_stop devices network attach_media choose_media open_file eject_media add_device modify_device "
    "remove_device create_disk recording empty_media media_attached delete save cancel close ok name file "
    "all_files general compute network_settings network_forward_add network_forward_update "
    "network_forward_remove firmware_boot display_input network_audio compatibility machine_model cpu_model "
    "cpu_count memory_mib execution_mode firmware boot_order display_device input_device networks shared-nat "
    "internal bridged network_forwards network_protocol network_host_address network_host_adapter "
    "network_reconcile network_prepare_host network_remove_host network_host_port network_guest_port "
    "network_capacity network_create_first network_routing_hint network_lan_confirm network_mode "
    "network_adapter audio_device ide_timing cpu_timing serial_log device_id device_type bus slot format "
    "media access_mode capacity_mib canvas_width canvas_height frame_rate bitrate preset disk_mib web_scope "
    "port full_path new_vm_name invalid_nonnegative choose_value select_device_error device_id_immutable "
    "select_vm_error select_root_error menu_expired current_state copy_hint copy_address copy_password "
    "show_password hide_password copied copy_failed listening disabled certificate_hint reset_web_confirm "
    "no_cleanup_resources resource_id delete_resource_confirm no_registered_media unregister_root_confirm "
    "delete_instance_confirm input_backlog software required hardware_acceleration on off nat disconnected "
    "readonly writable system light dark local lan running stopped cloud cloud_overview cloud_sign_in "
    "cloud_login_required cloud_sign_out cloud_account cloud_waitlisted cloud_waitlist_guidance cloud_plan "
    "cloud_storage cloud_reserved cloud_concurrency cloud_private_repositories cloud_versions "
    "cloud_empty_versions cloud_restore_version cloud_purge_version cloud_trash_version cloud_version_only "
    "cloud_cache_remove_scope resume_original_request cloud_official_catalog cloud_transfers "
    "cloud_local_cache cloud_trash cloud_empty_repositories cloud_empty_official cloud_empty_transfers "
    "cloud_empty_cache cloud_empty_trash cloud_unavailable cloud_stage_preflight cloud_stage_reserving "
    "cloud_stage_transferring cloud_stage_verifying cloud_stage_committing cloud_stage_paused "
    "cloud_stage_waiting_client cloud_stage_waiting_network cloud_stage_awaiting_login cloud_stage_failed "
    "cloud_stage_canceled cloud_done cloud_create_repository cloud_repository_slug enter_required_value "
    "cloud_local_vm cloud_vm_reference cloud_reference_hint cloud_upload cloud_download download_location "
    "cloud_run cloud_reference cloud_init_user cloud_init_hint cloud_version_label cloud_public_key_file "
    "cloud_network_map_file cloud_this_arch cloud_media_default cloud_media_include cloud_media_template "
    "startup_wait_ms cloud_request_settings cloud_request_budget cloud_request_scope cloud_transfer_budget "
    "cloud_background_started cloud_task_id cloud_cache_id cloud_cancel_transfer cloud_resume_transfer "
    "cloud_remove_cache cloud_preflight cloud_sign_out_confirm cloud_code cloud_expires yes no completed "
    "unknown no_match needs_attention engine_error ";

// Column number of a locale code. The function returns a value, so it cannot use a fatal ASSERT;
// an unknown code records a failure and the caller goes on with column 0.
std::size_t index_of(const std::string& code) {
  for (std::size_t i = 0; i < supported_locales.size(); ++i) {
    if (code == supported_locales[i]) return i;
  }
  ADD_FAILURE() << "unknown locale " << code;
  return 0;
}

// Reads one cell by key and locale code without touching the preferences, so it can serve as the
// expected value for text() and option_text(). A missing key gives an empty string, which then
// shows up as a mismatch in the caller's comparison.
std::string column_text(const std::string& key, const std::string& code) {
  auto text = catalogue_text(key, index_of(code));
  return text ? std::string(*text) : std::string();
}

// Code points of a UTF-8 text (the catalogue holds valid UTF-8 only).
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many continuation bytes follow: none below 0x80, one below 0xE0, two
    // below 0xF0, otherwise three.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    // The mask drops the length bits of the lead byte, and each later byte adds six bits. For C3
    // A9, extra is 1, C3 & 1F is 3, and (3 << 6) | 29 gives E9, the letter é.
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    // The bound on the text size keeps a sequence cut off at the end from reading past the string.
    for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

// Letters and combining marks of the scripts in the catalogue; everything
// else (spaces, digits, punctuation of any script) separates words.
bool word_char(char32_t c) {
  // ASCII digits, hyphens and apostrophes separate words too: "IPv4" yields "IPv", and
  // "self-signed" yields two words.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Latin-1 signs such as the middle dot, the guillemets and the no-break space; the
  // multiplication and division signs are named singly because they lie among the accented
  // letters.
  if (c <= 0xBF || c == 0xD7 || c == 0xF7) return false;
  // Includes the ellipsis U+2026, the dashes and the curly apostrophe U+2019, so a word written
  // with that apostrophe is split in two.
  if (c >= 0x2000 && c <= 0x206F) return false;   // general punctuation
  if (c >= 0x3000 && c <= 0x303F) return false;   // CJK punctuation
  if (c >= 0xFF00 && c <= 0xFF20) return false;   // full-width punctuation and digits
  if (c == 0x060C || c == 0x061B || c == 0x061F) return false;  // Arabic comma, semicolon, question mark
  if (c >= 0x0660 && c <= 0x0669) return false;   // Arabic-Indic digits
  if (c == 0x0964 || c == 0x0965) return false;   // Devanagari danda
  if (c >= 0x0966 && c <= 0x096F) return false;   // Devanagari digits
  // Whatever is not excluded above counts as a letter. That keeps combining marks, such as the
  // Hindi vowel signs, inside their word; a new script with its own punctuation or digits needs
  // its own exclusion above.
  return true;
}

// The reverse of code_points(): one, two, three or four bytes for values below 0x80, 0x800,
// 0x10000 and above. E9 becomes C0 | 3 and 80 | 29, that is C3 A9 again.
std::string utf8_of(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Cuts a text into runs of word_char() letters, in order and with repeats kept, so the spelling
// test counts a word as often as it occurs.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::vector<char32_t> current;
  for (char32_t c : code_points(text) ) {
    if (word_char(c)) {
      current.push_back(c);
    } else if (!current.empty()) {
      // The empty check above makes a run of several separators, such as " · ", end one word
      // without adding empty ones.
      words.push_back(utf8_of(current));
      current.clear();
    }
  }
  // A text that ends in a letter has no separator to close its last word, so it is added here.
  if (!current.empty()) words.push_back(utf8_of(current));
  return words;
}

// A fresh directory for one test. The destructor removes it with its contents, also when the test
// leaves early through an ASSERT or a skip, so keep the object alive as long as its paths are in
// use.
class TempDir {
 public:
  TempDir() {
    // A writable array, not a pointer to a literal: mkdtemp replaces the X characters in place and
    // returns this same buffer, which path_ then copies.
    char tmpl[] = "/tmp/orvik-ui-text-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Output of a shell command line made of fixed words and paths of the test.
std::string run_command(const std::string& command) {
  // Collects standard output only. An empty result can mean that the command printed nothing or
  // that the pipe could not be opened; the exit status is not passed on.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Waits for the command to end and frees the pipe.
  pclose(pipe);
  return out;
}

TEST(Catalogue, EveryKeyInOrderWithTwelveTexts) {
  // Extracting with >> splits at any run of blanks, so the line breaks chosen in kKeyOrder do not
  // matter, but the order of its keys does.
  std::istringstream order(kKeyOrder);
  std::vector<std::string> expected;
  for (std::string key; order >> key;) expected.push_back(key);
  // Both counts are fatal checks because the loop below indexes `expected` by row. Adding or
  // removing a key means changing the generated rows, kKeyOrder and the number 462 here, as well
  // as the out-of-range row at the end of this test.
  ASSERT_EQ(expected.size(), 462u);
  ASSERT_EQ(catalogue_size(), 462u);
  std::set<std::string> seen;
  for (std::size_t row = 0; row < catalogue_size(); ++row) {
    const std::string key(catalogue_key(row));
    EXPECT_EQ(key, expected[row]) << "row " << row;
    // insert() reports false for a key seen before. The index keeps just the first row of a
    // repeated key, so a later row with the same key could not be reached by lookup.
    EXPECT_TRUE(seen.insert(key).second) << key;
    for (char c : key) {
      // Keys are lower-case ASCII words with digits and underscores. "shared-nat" is the one
      // exception: option_text() uses the option value itself as the catalogue key, and that value
      // has a hyphen.
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (c == '-' && key == "shared-nat"))
          << key;
    }
    for (std::size_t i = 0; i < supported_locales.size(); ++i) {
      auto text = catalogue_text(key, i);
      // Fatal, because the optional is dereferenced in the checks that follow.
      ASSERT_TRUE(text.has_value()) << key;
      EXPECT_FALSE(text->empty()) << key << " " << supported_locales[i];
      EXPECT_TRUE(orvik::valid_utf8(*text)) << key << " " << supported_locales[i];
      // Each text is a single line, without tabs.
      EXPECT_EQ(text->find_first_of("\n\r\t"), std::string_view::npos) << key;
      EXPECT_NE(text->front(), ' ') << key << " " << supported_locales[i];
      EXPECT_NE(text->back(), ' ') << key << " " << supported_locales[i];
    }
  }
  // The limits of the lookups: an unknown key, column 12 where the last is 11, and row 462 where
  // the last is 461. The first two give no value, the last an empty key.
  EXPECT_FALSE(catalogue_text("no_such_key", 0).has_value());
  EXPECT_FALSE(catalogue_text("about", 12).has_value());
  EXPECT_EQ(catalogue_key(462), "");
}

TEST(Catalogue, FixedRowsAreExact) {
  // The failures here are not fatal, so one run lists each fixed text that has changed rather than
  // the first alone. A deliberate change of wording has to be made in kEnglishRows too.
  for (const auto& [key, english] : kEnglishRows) EXPECT_EQ(column_text(key, "en"), english) << key;
  for (const auto& [key, texts] : kFullRows) {
    // The position in the array is the column number, so a new locale or a new order of
    // supported_locales has to be carried into kFullRows as well.
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(column_text(key, supported_locales[i]), texts[i]) << key;
  }
  EXPECT_EQ(column_text("network_service", "en"), "Linux network service");
}

// The two texts about the privileged network service name this platform.
TEST(Catalogue, ServiceTextsNameLinuxInEveryLocale) {
  // Checked column by column because the word must survive translation: "Linux" has to stand in
  // Latin letters even in the Arabic, Hindi or Japanese text.
  for (const char* key : {"service_confirm", "network_service"}) {
    for (const char* code : supported_locales) {
      const std::string text = column_text(key, code);
      EXPECT_NE(text.find("Linux"), std::string::npos) << key << " " << code << ": " << text;
      EXPECT_EQ(text.find("Windows"), std::string::npos) << key << " " << code;
    }
  }
}

// Each column is a translation: not an English copy of the row, and the
// words are known to the language's dictionary. Words the English text of
// the same row also holds (orvik, JSON, NAT, SSH, ...) are names and do not
// count.
TEST(Catalogue, TranslationsAreSpelledInTheirLanguage) {
  // `code` selects the catalogue column; `dictionary` is the base name shared by the .dic and .aff
  // files.
  struct Column {
    const char* code;
    const char* dictionary;
  };
  // Eight of the twelve locales. English is the reference they are compared with, and the two
  // Chinese columns and Japanese are checked by script in the next test.
  const Column columns[] = {{"de", "de_DE"}, {"fr", "fr_FR"}, {"es", "es_ES"}, {"pt-BR", "pt_BR"},
                            {"ru", "ru_RU"}, {"ar", "ar"},    {"hi", "hi_IN"}, {"ko", "ko_KR"}};
  // `command -v` prints the program's path when it exists and nothing otherwise, so empty output
  // means that it is not installed.
  if (run_command("command -v hunspell").empty()) GTEST_SKIP() << "hunspell is not installed";
  TempDir dir;
  // A missing dictionary does not stop the test: the other columns are still checked, and the
  // names gathered here are reported as a skip at the end.
  std::vector<std::string> missing;
  for (const Column& column : columns) {
    const fs::path dic = fs::path("/usr/share/hunspell") / (std::string(column.dictionary) + ".dic");
    const fs::path aff = fs::path("/usr/share/hunspell") / (std::string(column.dictionary) + ".aff");
    // hunspell needs the pair: the word list and the affix rules that derive inflected forms from
    // it.
    if (!fs::exists(dic) || !fs::exists(aff)) {
      missing.push_back(column.dictionary);
      continue;
    }
    // Kept without an extension, since hunspell's -d option takes the base path and adds .aff and
    // .dic itself.
    fs::path dictionary = fs::path("/usr/share/hunspell") / column.dictionary;
    if (std::string(column.code) == "hi") {
      // Debian's Hindi affix file names no word characters, so hunspell
      // would cut every word at its vowel signs: a copy that names them.
      dictionary = dir.path() / column.dictionary;
      // The word list is copied unchanged, but it must lie beside the altered affix file under the
      // same base name for hunspell to take the two as one dictionary.
      fs::copy_file(dic, dictionary.string() + ".dic");
      std::ifstream in(aff, std::ios::binary);
      std::ofstream out(dictionary.string() + ".aff", std::ios::binary);
      // The original rules go first, whole. The leading line break puts WORDCHARS on a line of its
      // own even if the original does not end with one. Both streams close at the end of this
      // block, so the file is complete before hunspell opens it.
      out << in.rdbuf() << "\nWORDCHARS ँंःऺऻ़ािीुूृॄॅॆेैॉॊोौ्ॎॏॕॖॗॢॣ\n";
    }
    // `words` counts the words written to the list, repeats included; `copies` counts the rows
    // whose text equals the English.
    std::size_t words = 0, copies = 0;
    const fs::path list = dir.path() / (std::string(column.code) + ".words");
    {
      // The enclosing block is needed: its end closes the stream and writes out what is still
      // buffered, before hunspell reads the list.
      std::ofstream out(list);
      for (std::size_t row = 0; row < catalogue_size(); ++row) {
        const std::string key(catalogue_key(row));
        const std::string english = column_text(key, "en");
        const std::string text = column_text(key, column.code);
        // An equal text counts as a copy only from two words on, since a single word such as a
        // name or a technical term may rightly be the same in both languages.
        if (text == english && words_of(english).size() > 1) ++copies;
        const std::vector<std::string> names = words_of(english);
        // Built anew for each row, so a name is excused only where the English text of that same
        // row holds it. The comparison is exact, including upper and lower case.
        const std::set<std::string> english_words(names.begin(), names.end());
        for (const std::string& word : words_of(text)) {
          if (english_words.count(word) != 0) continue;
          // One word per line. Words are cut by words_of() and not by hunspell, so the total in
          // `words` follows the rules of word_char().
          out << word << "\n";
          ++words;
        }
      }
    }
    // A few labels read the same in both languages ("Configuration JSON").
    EXPECT_LE(copies, 5u) << column.code << " has rows copied from English";
    // With -l hunspell prints just the words it does not know, one per line, and -i names the
    // encoding of the input. The quotes keep each path a single shell word.
    const std::string unknown =
        run_command("hunspell -i UTF-8 -d '" + dictionary.string() + "' -l < '" + list.string() + "'");
    std::size_t misses = 0;
    // Each line break stands for one unknown word; the comparison adds 1 or 0. A word that occurs
    // in several rows is counted each time, as it is in `words`, so the two numbers can be
    // divided.
    for (char c : unknown) misses += c == '\n';
    // Fatal, and placed before the division: an empty list would divide by zero, and a very short
    // one would make the share below meaningless.
    ASSERT_GT(words, 1000u) << column.code;
    // The share of known words. With 2000 words and 150 misses it is 1 - 0.075 = 0.925, which
    // passes; with 250 misses it is 0.875, which fails.
    const double known = 1.0 - static_cast<double>(misses) / static_cast<double>(words);
    // Up to a tenth of the words may be missing from the dictionary. On failure the message lists
    // the unknown words, cut to 2000 bytes, as a start for finding the wrong ones.
    EXPECT_GE(known, 0.90) << column.code << ": " << misses << " of " << words << " words unknown to "
                           << column.dictionary << ":\n"
                           << unknown.substr(0, 2000);
    // Stored with the test's result, so the share can be read from the XML report also when the
    // test passes.
    RecordProperty(std::string("known_") + column.code, std::to_string(known));
  }
  // Comes after the loop so that the installed dictionaries have been used by then. A failure
  // recorded above still makes the test fail; the skip does not hide it.
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += " " + m;
    GTEST_SKIP() << "dictionaries not installed:" << names;
  }
}

TEST(Catalogue, ChineseAndJapaneseTextsAreWrittenInTheirScripts) {
  for (const char* code : {"zh-CN", "zh-TW", "ja"}) {
    // Counts rows, not characters: the inner loop breaks at the first native character, so a row
    // adds at most one.
    std::size_t native = 0;
    for (std::size_t row = 0; row < catalogue_size(); ++row) {
      for (char32_t c : code_points(column_text(std::string(catalogue_key(row)), code))) {
        // The unified ideographs, their extension A and the compatibility ideographs. These are
        // shared by Chinese and Japanese, so the test tells native script from Latin text but not
        // one of these languages from the other.
        const bool han = (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF);
        // Hiragana and katakana, for Japanese labels written without ideographs, such as "ダーク".
        const bool kana = c >= 0x3040 && c <= 0x30FF;
        if (han || kana) {
          ++native;
          break;
        }
      }
    }
    // Nine rows in ten, in whole numbers to avoid rounding. With 462 rows the right side is 4158,
    // so 416 native rows pass and 415 do not; the rest may be names or abbreviations in Latin
    // letters.
    EXPECT_GE(native * 10, catalogue_size() * 9) << code << ": " << native << " of " << catalogue_size();
  }
  // The two Chinese columns differ: one is not the other's copy.
  std::size_t same = 0;
  for (std::size_t row = 0; row < catalogue_size(); ++row) {
    const std::string key(catalogue_key(row));
    // Some rows may rightly agree, as "dark" does with "深色" in both columns.
    same += column_text(key, "zh-CN") == column_text(key, "zh-TW");
  }
  // Fewer than a quarter may be alike: with 462 rows, 115 pass (460) and 116 do not (464).
  EXPECT_LT(same * 4, catalogue_size()) << same << " rows alike in zh-CN and zh-TW";
}

// Environment variables of the locale rule, restored afterwards.
class LocaleEnvironment : public ::testing::Test {
 protected:
  // Each test starts with the three variables unset and a default record, whatever the shell that
  // runs it has set. The tests that set only variables depend on the default locale being
  // "system", since current_index() reads the environment for no other value.
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // Copied into a string before the variable is removed, because the pointer from getenv need
      // not stay valid after unsetenv.
      if (value != nullptr) saved_[name] = value;
      unsetenv(name);
    }
    orvik::ui::set_preferences({});
  }
  void TearDown() override {
    // Puts back both states: a variable absent from saved_ was unset and is unset again, while one
    // that was set but empty was saved and returns as empty. The record is process-wide too, so it
    // is reset for the tests that follow.
    for (const char* name : kNames) {
      auto it = saved_.find(name);
      if (it == saved_.end()) {
        unsetenv(name);
      } else {
        setenv(name, it->second.c_str(), 1);
      }
    }
    orvik::ui::set_preferences({});
  }
  // The variables that system_locale_name() reads. If it comes to read another one, that name
  // belongs here too, or the host's value would leak into these tests.
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::string> saved_;
};

TEST_F(LocaleEnvironment, RequestedNamesMapOntoTheTwelveLocales) {
  // The cases cover each step of resolve_locale(). "zh-tw" and "zh_HK" show that case and
  // separator do not matter. "zh-MO" holds none of tw, hk and hant and so becomes zh-CN, while
  // "zh-Hant-MO" becomes zh-TW. "pt-PT" and "es-MX" match by language alone. "nl-NL", "x" and the
  // empty name match nothing and end at "en".
  const std::pair<const char*, const char*> cases[] = {
      {"zh-HK", "zh-TW"},   {"zh_HK", "zh-TW"}, {"zh-SG", "zh-CN"}, {"zh-MO", "zh-CN"},      {"zh-Hant-MO", "zh-TW"},
      {"zh", "zh-CN"},      {"zh-tw", "zh-TW"}, {"pt-PT", "pt-BR"}, {"pt_PT", "pt-BR"},      {"es-MX", "es"},
      {"en-GB", "en"},      {"de_AT", "de"},    {"FR", "fr"},       {"nl-NL", "en"},         {"nl_NL", "en"},
      {"ar-EG", "ar"},      {"ar_EG", "ar"},    {"ja_JP", "ja"},    {"ko_KR", "ko"},         {"ru_RU", "ru"},
      {"hi_IN", "hi"},      {"en", "en"},       {"", "en"},         {"x", "en"},             {"sr-Latn-RS", "en"}};
  for (const auto& [requested, expected] : cases) EXPECT_EQ(orvik::ui::resolve_locale(requested), expected) << requested;
}

TEST_F(LocaleEnvironment, UserLocaleComesFromTheFirstSetVariable) {
  // A null field leaves the variable unset and "" sets it to an empty value. The lookup passes
  // over both, but they take different paths in the code, so both are covered.
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* locale;
  };
  // The order is LC_ALL, LC_MESSAGES, LANG. The suffix after "." or "@" is cut first, so "C.UTF-8"
  // is treated as "C". In the last case LC_ALL=C ends the search with English although LC_MESSAGES
  // names Korean; in the case of two empty values the search goes on to LANG.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "en"},          {nullptr, nullptr, "zh_HK.UTF-8", "zh-TW"},
      {nullptr, nullptr, "zh_SG", "zh-CN"},       {nullptr, nullptr, "pt_PT", "pt-BR"},
      {nullptr, nullptr, "de_AT.UTF-8", "de"},    {nullptr, nullptr, "nl_NL", "en"},
      {nullptr, nullptr, "C", "en"},              {nullptr, nullptr, "POSIX", "en"},
      {nullptr, nullptr, "C.UTF-8", "en"},        {nullptr, nullptr, "ar_EG.UTF-8", "ar"},
      {nullptr, nullptr, "sr_RS@latin", "en"},    {nullptr, nullptr, "fr_FR@euro", "fr"},
      {"", "", "ja_JP.UTF-8", "ja"},              {nullptr, "ko_KR.UTF-8", "de_DE.UTF-8", "ko"},
      {"ru_RU.UTF-8", "ko_KR", "de_DE", "ru"},    {"C", "ko_KR", "de_DE", "en"},
  };
  for (const Case& c : cases) {
    // Sets or removes, so each case defines all three variables and nothing is left over from the
    // case before. The last argument of setenv makes it replace an existing value.
    auto set = [](const char* name, const char* value) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    };
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    // Runs the whole path: environment, system_locale_name(), resolve_locale() and the column
    // number. The message shows "-" for a variable that was unset.
    EXPECT_EQ(orvik::ui::locale(), c.locale) << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-")
                                             << " " << (c.lang ? c.lang : "-");
    EXPECT_EQ(orvik::ui::rtl(), std::string(c.locale) == "ar");
  }
}

TEST_F(LocaleEnvironment, TextsFollowTheProcessRecord) {
  // The record still has its default from SetUp(), so the text comes from LANG.
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(orvik::ui::text("about"), "Über orvik");
  // LANG stays German for the rest of the test, so these results also show that a saved locale
  // goes before the environment. The first field of the record is the locale, the second the
  // theme. Each change takes effect at the next call, as no text is kept between calls.
  orvik::ui::set_preferences({"zh-CN", "system"});
  EXPECT_EQ(orvik::ui::text("about"), "关于 orvik");
  orvik::ui::set_preferences({"en", "system"});
  EXPECT_EQ(orvik::ui::text("about"), "About orvik");
  orvik::ui::set_preferences({"ar", "system"});
  EXPECT_TRUE(orvik::ui::rtl());
  orvik::ui::set_preferences({"fr", "system"});
  EXPECT_FALSE(orvik::ui::rtl());
  EXPECT_EQ(orvik::ui::locale(), "fr");
  EXPECT_EQ(orvik::ui::text("cancel"), "Annuler");
  // Unknown keys read as themselves; the empty key as the empty text.
  EXPECT_EQ(orvik::ui::text("no_such_key"), "no_such_key");
  // The empty key has no row in the catalogue, so it follows the rule for unknown keys and is
  // returned as it is.
  EXPECT_EQ(orvik::ui::text(""), "");
}

TEST_F(LocaleEnvironment, OptionTexts) {
  // A fixed locale, so that the expected English does not depend on the environment.
  orvik::ui::set_preferences({"en", "system"});
  // One or more cases for each way through option_text(): actions with two parts and with one,
  // language names, values translated by their own key, and values returned unchanged. "details"
  // belongs to the last group: its catalogue row says "Details", but the value is not on the list
  // of translated ones.
  const std::pair<const char*, const char*> english[] = {
      {"network_connect", "On · Network cable"},
      {"network_registry", "Networks"},
      {"network_adapters", "Details · Host network adapter"},
      {"network_forward_remove", "Remove rule"},
      {"fr", "Français"},
      {"zh-TW", "繁體中文"},
      {"dark", "Dark"},
      {"shared-nat", "Shared NAT"},
      {"readonly", "Read-only"},
      {"details", "details"},
      {"unheard-of", "unheard-of"},
      {"", ""},
  };
  for (const auto& [value, shown] : english) EXPECT_EQ(orvik::ui::option_text(value), shown) << value;
  orvik::ui::set_preferences({"zh-CN", "system"});
  // The same values under another locale: "dark" changes with it, while the language name
  // "Français" stays.
  EXPECT_EQ(orvik::ui::option_text("dark"), "深色");
  EXPECT_EQ(orvik::ui::option_text("fr"), "Français");
  // Compared with the catalogue's own cells, so a new Chinese wording for these rows needs no
  // change here; what is checked is which rows are used and how they are joined.
  EXPECT_EQ(orvik::ui::option_text("network_registry"), column_text("networks", "zh-CN"));
  EXPECT_EQ(orvik::ui::option_text("network_connect"),
            column_text("on", "zh-CN") + " · " + column_text("network", "zh-CN"));
}

TEST_F(LocaleEnvironment, DarkThemeRequest) {
  // Theme, the desktop's preference, expected result. The desktop's preference decides only for
  // "system"; "dark" and "light" are tried against both values or the opposite one to show that it
  // is ignored.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"dark", false, true}, {"dark", true, true},  {"light", true, false},
      {"light", false, false}, {"system", true, true}, {"system", false, false}};
  for (const auto& [theme, system_dark, dark] : cases) {
    orvik::ui::set_preferences({"system", theme});
    EXPECT_EQ(orvik::ui::dark_requested(system_dark), dark) << theme << " " << system_dark;
  }
}

// Windows read the record on any thread while the thread of a preference
// change assigns a new one: every read sees one whole record.
TEST_F(LocaleEnvironment, RecordIsReplacedWhileOtherThreadsRead) {
  // Read before the threads start, through column_text(), which does not depend on the record
  // being replaced.
  const std::string german = column_text("about", "de"), french = column_text("about", "fr");
  // Must come before the readers start: the default record is neither of the two pairs they
  // accept, so an early read would count as an error.
  orvik::ui::set_preferences({"fr", "light"});
  std::atomic<bool> stop{false};
  // The readers just count, and the number is judged once on the main thread, so a fault seen
  // thousands of times gives one failure instead of a flood of messages.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // text() reads the record once per call, so its result must be the German or the French
        // text, whichever record is current at that moment.
        const std::string text = orvik::ui::text("about");
        if (text != german && text != french) ++bad;
        const orvik::ui::Preferences p = orvik::ui::preferences();
        // Locale and theme change together, always de with dark or fr with light. A mixed pair
        // such as de with light would mean that a read had seen half of one record and half of the
        // other. Which of the two whole records is seen does not matter.
        if (!((p.locale == "de" && p.theme == "dark") || (p.locale == "fr" && p.theme == "light"))) ++bad;
      }
    });
  }
  // Alternates between the two accepted records, so the fields differ at each step: even numbers
  // give fr and light, odd ones de and dark. No fatal check may stand between starting the threads
  // and joining them, since returning with unjoined threads ends the process.
  for (int i = 0; i < 20000; ++i) {
    orvik::ui::set_preferences(i % 2 ? orvik::ui::Preferences{"de", "dark"} : orvik::ui::Preferences{"fr", "light"});
  }
  // Set before joining, as the readers loop until they see it. They hold references to the locals
  // of this test, so they must all have ended before it reads the count and returns.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

// The desktop's colour scheme, read in a fresh child each time: GLib keeps
// its settings back end and schema list for the life of a process.
int dark_in_child(const std::vector<std::pair<std::string, std::string>>& environment) {
  // The environment is changed in the child alone, so the parent's variables need no restoring and
  // GLib's settings are not loaded in the parent by this call.
  pid_t pid = fork();
  if (pid == 0) {
    // This variable adds a directory in which GLib looks for schemas; one inherited from the host
    // could supply the schema that a case means to be absent.
    unsetenv("GSETTINGS_SCHEMA_DIR");
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    // The answer travels as the exit code, 1 for dark and 0 for light. _exit skips the exit
    // handlers and does not flush the output buffers copied from the parent, which would otherwise
    // be printed twice.
    _exit(orvik::ui::system_prefers_dark() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which equals neither answer, so a crash fails the check
  // instead of passing as light.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DesktopTheme, ColourSchemeFromGSettings) {
  // The cases below point XDG_DATA_DIRS at /usr/share, so they need the compiled schemas there.
  if (!fs::exists("/usr/share/glib-2.0/schemas/gschemas.compiled")) {
    GTEST_SKIP() << "no compiled GSettings schemas on this host";
  }
  TempDir dir;
  // The place where GLib's keyfile back end looks under XDG_CONFIG_HOME, which is set to the
  // temporary directory. The desktop settings of the user running the test are neither read nor
  // changed.
  const fs::path keyfile = dir.path() / "glib-2.0" / "settings" / "keyfile";
  fs::create_directories(keyfile.parent_path());
  // XDG_DATA_DIRS must stay the last entry, since the case without a schema replaces it through
  // back().
  const std::vector<std::pair<std::string, std::string>> keyfile_backend = {
      {"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", dir.path().string()}, {"XDG_DATA_DIRS", "/usr/share"}};
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the child reads it. Opening it again in the later cases empties it first.
  std::ofstream(keyfile) << "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n";
  EXPECT_EQ(dark_in_child(keyfile_backend), 1);
  std::ofstream(keyfile) << "[org/gnome/desktop/interface]\ncolor-scheme='prefer-light'\n";
  EXPECT_EQ(dark_in_child(keyfile_backend), 0);
  // An empty file leaves the key unset, so the value comes from the schema's default, and the
  // expected answer is light.
  std::ofstream(keyfile) << "";
  EXPECT_EQ(dark_in_child(keyfile_backend), 0);
  // No schema installed: light.
  auto no_schema = keyfile_backend;
  // Points the system data directories at a path that is never created, so no compiled schemas are
  // found there.
  no_schema.back().second = (dir.path() / "nothing").string();
  // The user's data directory is searched for schemas as well, so it is moved to the same absent
  // path.
  no_schema.push_back({"XDG_DATA_HOME", (dir.path() / "nothing").string()});
  // The file asks for dark again, so the answer 0 can come only from the absent schema and not
  // from the stored setting.
  std::ofstream(keyfile) << "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n";
  EXPECT_EQ(dark_in_child(no_schema), 0);
}

}  // namespace
