// Devices and media.

function renderDevices() {
  const config = state.config;
  const list = $("device-list");
  if (!config) { list.replaceChildren(); return; }
  const isRunning = running();
  const stopped = !isRunning;
  list.replaceChildren(...(config.devices || []).map((device) => {
    const medium = (config.media || {})[device.id];
    const kindIcon = device.kind === "floppy" ? "floppy" : device.kind === "cdrom" ? "cd" : "disk";
    const disk = device.kind === "disk";
    return el("li", { dataset: { device: device.id } },
      el("div", { className: "row" }, icon(kindIcon), el("strong", { text: device.id })),
      el("span", { className: "muted", text: device.kind + " · " + device.bus + ":" + device.slot }),
      el("span", { className: "mono", text: medium ? medium.path + " · " + t(medium.readonly ? "readonly" : "writableValue") : t("emptyMedia") }),
      el("div", { className: "row" },
        button(t("attachReplace"), () => attachMedia(device), { disabled: disk && isRunning }),
        button(t("eject"), () => ejectMedia(device), { icon: "eject", disabled: !medium || (disk && isRunning) }),
        button(t("more"), (event) => contextMenu(event.currentTarget, [
          { label: t("createDisk"), disabled: !stopped || !disk || !!medium, run: () => createDisk(device) },
          { label: t("modify"), disabled: !stopped, run: () => deviceForm(device) },
          { label: t("remove"), disabled: !stopped, run: () => removeDevice(device) },
        ]), { icon: "more", iconOnly: true })));
  }));
}

function revision() { return state.config ? state.config.config_revision : 0; }

function deviceForm(device) {
  const capabilities = state.capabilities || {};
  const buses = capabilities.storage_buses || ["ide"];
  form(device ? t("modify") : t("addDevice"), [
    { key: "id", label: t("deviceId"), value: device ? device.id : "disk1", readOnly: !!device },
    { key: "kind", label: t("deviceType"), choices: capabilities.device_kinds || ["disk", "cdrom"], value: device ? device.kind : "disk" },
    { key: "bus", label: t("bus"), choices: buses, value: device ? device.bus : buses[0] },
    { key: "slot", label: t("slot"), type: "number", min: 0, max: 7, value: device ? device.slot : 1 },
  ], (values) => api(device ? "device.update" : "device.add", { value: values, revision: revision() }));
}

async function removeDevice(device) {
  if (!(await confirmText(t("removeDeviceConfirm"), "", t("remove")))) return;
  try { await api("device.remove", { device: device.id, revision: revision() }); } catch (error) { notice(errorText(error)); }
  refreshMachine();
}

function createDisk(device) {
  form(t("createDisk"), [
    { key: "disk_mib", label: t("capacity"), type: "number", min: 1, max: 16777216, value: 1024 },
    { key: "format", label: t("format"), choices: ["qcow2", "raw"], value: "qcow2" },
  ], (values) => api("storage.create", { disk_mib: values.disk_mib, format: values.format, device: device.id, revision: revision() }));
}

async function attachMedia(device) {
  let catalog;
  try { catalog = await api("media-catalog"); } catch (error) { notice(errorText(error)); return; }
  const media = (Array.isArray(catalog) ? catalog : []).filter((entry) => entry.available !== false);
  if (!media.length) { notice(t("hostMediaMissing")); return; }
  form(t("attachReplace"), [
    { key: "media_id", label: t("media"), choices: media.map((entry) => ({ value: entry.id, label: entry.name || entry.path })) },
    { key: "access", label: t("accessMode"), choices: ["readonly", "writable"], value: "readonly" },
  ], (values) => api("media.attach", { device: device.id, revision: revision(), media_id: values.media_id, writable: values.access === "writable" }));
}

async function ejectMedia(device) {
  try { await api("media.eject", { device: device.id, revision: revision() }); } catch (error) { notice(errorText(error)); }
  refreshMachine();
}

async function machineSettings(target) {
  let config = state.config;
  if (!target || target.vm_id !== state.vm) {
    try { config = (await api("show", {}, target)).config; } catch (error) { notice(errorText(error)); return; }
  }
  if (!config) return;
  const c = state.capabilities || {};
  const groups = { general: t("machineGeneral"), compute: t("machineCompute"), firmware: t("machineFirmware"),
    display: t("machineDisplay"), network: t("machineNetwork"), compat: t("machineCompatibility") };
  const fields = [
    { key: "name", label: t("name"), value: config.name, group: groups.general },
    { key: "vm_id", label: "ID", value: config.vm_id, readOnly: true, group: groups.general },
    { key: "guest_arch", label: t("platform"), value: config.guest_arch, readOnly: true, group: groups.general },
    { key: "config_revision", label: t("configurationRevision"), value: config.config_revision, readOnly: true, group: groups.general },
    { key: "machine", label: t("machineModel"), choices: c.machine_models || [config.machine], value: config.machine, group: groups.compute },
    { key: "cpu_model", label: t("cpuModel"), choices: c.cpu_models || [config.cpu.model], value: config.cpu.model, group: groups.compute },
    { key: "cpu_count", label: t("cpuCount"), type: "number", min: 1, max: 64, value: config.cpu.count, group: groups.compute },
    { key: "memory_mib", label: t("memoryMib"), type: "number", min: 4, value: config.memory_mib, group: groups.compute },
    { key: "execution", label: t("executionMode"), choices: ["software", "required"], value: config.execution, group: groups.compute },
    { key: "firmware", label: t("firmware"), choices: c.firmware_types || [config.firmware.type], value: config.firmware.type, group: groups.firmware },
    { key: "boot_order", label: t("bootOrder"), value: config.boot_order, group: groups.firmware },
    { key: "display", label: t("displayDevice"), choices: c.display_models || [config.display], value: config.display, group: groups.display },
    { key: "input", label: t("mouseDevice"), choices: c.input_models || [config.input], value: config.input, group: groups.display },
  ];
  const legacy = !Array.isArray(config.interfaces);
  if (legacy && config.network) {
    fields.push({ key: "network_mode", label: t("networkMode"), choices: ["off", "nat", "disconnected"], value: config.network.mode, group: groups.network },
      { key: "network_model", label: t("networkCard"), choices: c.network_models || [config.network.model], value: config.network.model, group: groups.network });
  } else if (!legacy) {
    config.interfaces.forEach((nic, index) => fields.push({ key: "nic" + index, label: t("networkCard"), readOnly: true,
      value: [nic.id, nic.mode, nic.model].join(" · "), group: groups.network }));
  }
  fields.push(
    { key: "audio", label: t("audioDevice"), choices: c.audio_models || [config.audio], value: config.audio, group: groups.compat },
    { key: "ide_timing", label: t("ideTiming"), choices: c.ide_timing_modes || ["standard"], value: config.ide_timing || "standard", group: groups.compat },
    { key: "cpu_timing", label: t("cpuTiming"), choices: c.cpu_timing_modes || ["standard"], value: config.cpu_timing || "standard", group: groups.compat },
    { key: "serial", label: t("serialLog"), choices: ["on", "off"], value: config.serial ? "on" : "off", group: groups.compat });
  form(t("editSettings"), fields, (values) => {
    const value = JSON.parse(JSON.stringify(config));
    for (const key of ["name", "machine", "memory_mib", "execution", "boot_order", "display", "input", "audio", "ide_timing", "cpu_timing"]) {
      if (key in values) value[key] = values[key];
    }
    value.cpu = { model: values.cpu_model, count: values.cpu_count };
    value.firmware = Object.assign({}, value.firmware, { type: values.firmware });
    value.serial = values.serial === "on";
    if ("network_mode" in values) value.network = Object.assign({}, value.network, { mode: values.network_mode, model: values.network_model });
    return api("config.apply", { value, revision: config.config_revision }, target || undefined);
  });
}
