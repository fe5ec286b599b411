// The engine's argument vector for one machine configuration.
#include "frontend/network/network.h"
#include "frontend/platform/json.h"
#include "frontend/store/config.h"
#include "frontend/store/machine.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

// Turns one machine configuration into the list of arguments that starts the engine. The
// configuration is validated first, then the network arguments are built and the firmware is
// prepared on disk, and only after that is the vector filled, so a throw in any of those steps
// leaves no half-built list. Architecture, schema version and machine type choose between device
// variants. Devices refer to each other by id, so a controller or drive is added before whatever
// attaches to it.
std::string text(const Json::Value& config, const char* key, const char* fallback = "") {
  const Json::Value& value = config[key];
  return value.isString() ? value.asString() : std::string(fallback);
}

// Null converts to 0 here, so a missing count or size would be written as 0 rather than reported;
// the caller validates the configuration first.
std::string number(const Json::Value& value) { return std::to_string(value.asInt64()); }

}  // namespace

// Passes an empty object as the backends, so both overloads share one path.
std::vector<std::string> engine_args(const Store& store, const Json::Value& config) {
  return engine_args(store, config, Json::Value(Json::objectValue));
}

std::vector<std::string> engine_args(const Store& store, const Json::Value& config, const Json::Value& backends) {
  validate(config);
  // Built before the firmware step so that an exception here leaves the data root untouched; the
  // result is spliced in further down.
  const std::vector<std::string> network = network_engine_args(config, backends);
  prepare_firmware(store, config);

  const std::string machine = text(config, "machine");
  const bool q35 = machine == "pc-q35-11.1";
  const bool arm = text(config, "guest_arch") == "aarch64";
  const fs::path dir = store.vm_dir(text(config, "vm_id"));
  // The parameter named store does not hide the namespace: a name in front of :: is looked up only
  // among namespaces, types and templates.
  const bool schema1 = store::is_int(config["schema_version"], 1);
  const bool schema2 = store::is_int(config["schema_version"], 2);
  const std::string execution = text(config, "execution");
  const std::string model = text(config["cpu"], "model");
  const std::string input = text(config, "input");
  const std::string display = text(config, "display");
  const std::string audio = text(config, "audio");
  auto suffix = [&](const std::string& role) { return network_pci_device_suffix(config, role); };

  std::string accel = execution == "software" ? "tcg" : "whpx";
  std::string cpu = model;
  if (execution == "required" && arm) cpu = "host";
  // This case overrides both choices above: an x86 pentium3 that requires hardware execution gets
  // its own accelerator options and a CPU level of 3, while the same model under software
  // execution stays plain pentium3 on tcg.
  if (execution == "required" && !arm && model == "pentium3") {
    accel = "whpx,kernel-irqchip=off";
    cpu = "pentium3,level=3";
  }

  std::vector<std::string> args;
  auto add = [&](std::initializer_list<std::string> items) { args.insert(args.end(), items); };
  add({"-machine", input == "usb-tablet" ? machine + ",vmport=off" : machine});
  add({"-accel", accel});
  add({"-cpu", cpu});
  add({"-m", number(config["memory_mib"])});
  add({"-smp", number(config["cpu"]["count"])});
  add({"-nodefaults"});
  add({"-boot", "order=" + text(config, "boot_order") + ",menu=on"});
  if (text(config, "ide_timing", "standard") == "win2000-install") add({"-global", "ide-device.win2k-install-hack=on"});
  if (text(config, "cpu_timing", "standard") == "legacy-paced") add({"-icount", "shift=5,align=off,sleep=on"});
  if (arm) {
    add({"-device", "virtio-gpu-pci" + suffix("display")});
    add({"-device", "virtio-scsi-pci,id=scsi" + suffix("scsi")});
  } else if (schema2) {
    std::string adapter = display == "std" ? "VGA" : display == "cirrus" ? "cirrus-vga" : "virtio-vga";
    // With -vga none the engine adds no adapter of its own, so the one named by -device, carrying
    // its PCI suffix, is the only one.
    add({"-vga", "none", "-device", adapter + suffix("display")});
  } else {
    add({"-vga", display == "virtio-vga" ? "none" : display});
  }
  if (display == "virtio-vga" && schema1) add({"-device", "virtio-vga"});
  if (input == "usb-tablet") {
    // The id usb makes the bus name usb.0, which the tablet and the arm keyboard plug into, so the
    // controller has to come first.
    add({"-device", "yavo-xhci,id=usb" + suffix("usb")});
    add({"-device", "usb-tablet,bus=usb.0"});
  }
  if (arm) add({"-device", "usb-kbd,bus=usb.0"});
  args.insert(args.end(), network.begin(), network.end());
  if (config["serial"].asBool()) add({"-serial", "file:" + utf8(dir / "logs" / "serial.log")});
  if (audio != "off") {
    add({"-audiodev", "dsound,id=audio0,in.voices=0"});
    if (audio == "hda") {
      add({"-device", "intel-hda" + suffix("audio")});
      add({"-device", "hda-output,audiodev=audio0"});
    } else if (audio == "ac97") {
      add({"-device", "AC97,audiodev=audio0" + suffix("audio")});
    } else {
      // An ISA card, hence no PCI suffix, unlike the two above.
      add({"-device", "sb16,audiodev=audio0"});
    }
  }
  if (text(config["firmware"], "type") == "uefi") {
    const fs::path bundle = store.root / "resources" / text(config["firmware"], "bundle");
    const fs::path code = bundle / (arm ? "edk2-aarch64-code.fd" : "edk2-x86_64-code.fd");
    // The order of the two flash drives matters: the read-only code image becomes the first flash
    // unit and the machine's writable variables the second. prepare_firmware has already put both
    // in place.
    add({"-drive", "if=pflash,format=raw,readonly=on,file=" + store::kvpath(code)});
    add({"-drive", "if=pflash,format=raw,file=" + store::kvpath(dir / "firmware-state" / "uefi-vars.fd")});
  }
  const Json::Value& media = config["media"];
  for (const Json::Value& device : config["devices"]) {
    const std::string id = text(device, "id");
    const std::string kind = text(device, "kind");
    const std::string bus = text(device, "bus");
    const long long slot = device["slot"].asInt64();
    const bool has_media = media.isMember(id);
    // A disk needs a file behind it, but a drive with removable media stays as an empty one, for
    // example if=none,id=drive-cd0,media=cdrom for a cdrom whose id is cd0.
    if (kind == "disk" && !has_media) continue;
    std::string drive = "if=none,id=drive-" + id;
    if (has_media) {
      const Json::Value& medium = media[id];
      drive += ",file=" + store::kvpath(media_path(store, config, medium)) + ",format=" + text(medium, "format") +
               ",readonly=" + (medium["readonly"].asBool() ? "on" : "off");
    }
    if (kind == "cdrom") drive += ",media=cdrom";
    add({"-drive", drive});
    std::string device_text;
    if (bus == "floppy") {
      device_text = "floppy,unit=" + std::to_string(slot);
    } else if (bus == "virtio") {
      device_text = "virtio-blk-pci" + suffix("storage:" + id);
    } else if (bus == "scsi") {
      device_text = std::string(kind == "cdrom" ? "scsi-cd" : "scsi-hd") + ",bus=scsi.0,channel=0,scsi-id=" +
                    std::to_string(slot) + ",lun=0";
    } else {
      // On q35 each slot is a bus of its own with unit 0; elsewhere two slots share a bus. Slot 3
      // becomes ide.3 unit 0 on q35 and ide.1 unit 1 otherwise.
      const long long ide_bus = q35 ? slot : slot / 2;
      const long long unit = q35 ? 0 : slot % 2;
      device_text = std::string(kind == "cdrom" ? "ide-cd" : "ide-hd") + ",bus=ide." + std::to_string(ide_bus) +
                    ",unit=" + std::to_string(unit);
    }
    add({"-device", device_text + ",drive=drive-" + id + ",id=" + id});
  }
  return args;
}

}  // namespace orvik
