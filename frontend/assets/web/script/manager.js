// ---------------------------------------------------------------------------
// Inventory and the manager view.

function sourceName(source) {
  if (source.remote) return source.name || source.source_key;
  if (source.default) return t("onThisComputer");
  const parts = String(source.path || "").split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : source.root_id;
}

function machineItems() {
  const items = [];
  for (const source of state.roots) {
    for (const machine of source.machines || []) {
      const item = Object.assign({}, machine, {
        root_id: source.root_id, source_key: source.source_key, source_name: sourceName(source),
        root_available: source.available !== false, remote: !!source.remote,
      });
      if (!source.remote) item.root_path = source.path;
      items.push(item);
    }
  }
  return items;
}

function itemKey(item) { return item.source_key + "/" + item.vm_id; }

function stateOf(item) {
  if (!item || item.root_available === false) return "unknown";
  return item.state === "running" || item.state === "stopped" ? item.state : "unknown";
}

async function inventory() {
  const generation = ++inventoryGeneration;
  let data;
  try { data = await api("roots", {}, { root_id: "", vm_id: "" }); } catch (error) {
    if (generation === inventoryGeneration) notice(errorText(error));
    return;
  }
  if (generation !== inventoryGeneration) return;
  const local = (data.roots || []).map((root) => Object.assign({}, root, { source_key: root.root_id, remote: false }));
  // The node sources shown stay until the node inventory answers again.
  state.roots = local.concat(state.roots.filter((source) => source.remote));
  reconcileDetail();
  renderManager();
  const features = state.capabilities && state.capabilities.features;
  if (features && features.registered_remote_nodes === true) {
    let nodes = [];
    try {
      nodes = nodeSources(await api("node.inventory", {}, { root_id: "", vm_id: "" }));
    } catch (error) {
      nodes = [{ source_key: "node-directory", root_id: "", name: t("unavailableSource"), available: false,
        error: errorText(error), machines: [], remote: true }];
    }
    if (generation !== inventoryGeneration) return;
    state.roots = local.concat(nodes);
    reconcileDetail();
    renderManager();
  }
}

function reconcileDetail() {
  if (!state.detail) return;
  const fresh = machineItems().find((item) => itemKey(item) === itemKey(state.detail));
  if (fresh) {
    state.detail = fresh;
  } else {
    state.detail = Object.assign({}, state.detail, { root_available: false, state: "unknown" });
    state.detailConfig = null;
  }
}

function renderManager() {
  renderSources();
  renderRows();
  renderDetail();
}

function renderSources() {
  const list = $("source-list");
  const items = machineItems();
  const all = button(t("allMachinesShort"), () => { state.sourceFilter = ""; renderManager(); },
    { className: "source-item", dataset: { source: "" } });
  all.append(el("span", { className: "source-count", text: String(items.length) }));
  all.setAttribute("aria-current", state.sourceFilter === "" ? "true" : "false");
  const nodes = [all];
  for (const source of state.roots) {
    const available = source.available !== false;
    const label = source.remote && source.root_id ? sourceName(source) + " · " + source.root_id.slice(0, 13) : sourceName(source);
    const node = button(label, () => { state.sourceFilter = source.source_key; renderManager(); },
      { className: "source-item", dataset: { source: source.source_key }, disabled: !available && !source.remote });
    node.setAttribute("aria-current", state.sourceFilter === source.source_key ? "true" : "false");
    node.append(el("span", { className: "source-count",
      text: available ? String((source.machines || []).length) : t("unavailable") + (source.error ? " · " + source.error : "") }));
    const row = el("div", { className: "source-row" }, node);
    if (!source.remote) {
      row.append(button(t("networks"), () => networkRegistry(source.root_id), { icon: "network", iconOnly: true,
        dataset: { networks: source.root_id }, disabled: !available }));
    }
    nodes.push(row);
  }
  list.replaceChildren(...nodes);
}

function visibleItems() {
  const search = $("search").value.trim().toLocaleLowerCase(locale);
  const status = $("status-filter").value;
  return machineItems().filter((item) => {
    if (state.sourceFilter && item.source_key !== state.sourceFilter) return false;
    if (status && stateOf(item) !== status) return false;
    if (!search) return true;
    return [item.name, item.ref, item.source_name, item.root_path].some((value) =>
      String(value || "").toLocaleLowerCase(locale).includes(search));
  });
}

function stateLabel(value) { return t(value === "running" ? "running" : value === "stopped" ? "stopped" : "unknown"); }

function renderRows() {
  const rows = visibleItems();
  const running = rows.filter((item) => stateOf(item) === "running").length;
  $("vm-count").textContent = vmCountText(rows.length, running);
  $("empty").hidden = rows.length > 0;
  $("vm-rows").replaceChildren(...rows.map((item) => {
    const key = itemKey(item);
    const select = () => selectDetail(item);
    const row = el("tr", { tabindex: "0", "aria-selected": state.detail && itemKey(state.detail) === key ? "true" : "false",
      dataset: { key, vmId: item.vm_id, rootId: item.root_id },
      onclick: (event) => { if (!event.target.closest("button")) select(); },
      onkeydown: (event) => { if ((event.key === "Enter" || event.key === " ") && event.target === row) { event.preventDefault(); select(); } } },
    el("td", {}, el("button", { type: "button", className: "vm-name", text: item.name, disabled: !item.root_available || item.remote,
      onclick: () => openMachine(item.root_id, item.vm_id) })),
    el("td", { text: item.source_name }),
    el("td", {}, el("span", { className: "badge " + stateOf(item), text: stateLabel(stateOf(item)) })));
    return row;
  }));
}

async function selectDetail(item) {
  state.detail = item;
  state.detailConfig = null;
  state.detailRuntime = null;
  renderRows();
  renderDetail();
  const generation = ++detailGeneration;
  if (item.remote) return;
  try {
    const data = await api("show", {}, { root_id: item.root_id, vm_id: item.vm_id });
    if (generation !== detailGeneration) return;
    state.detailConfig = data.config;
    state.detailRuntime = data.runtime;
    renderDetail();
  } catch (error) {
    if (generation === detailGeneration) notice(errorText(error));
  }
}

async function refreshDetail() {
  if (state.detail && !state.detail.remote) await selectDetail(state.detail);
}

function detailLine(list, label, value) { list.append(el("dt", { text: label }), el("dd", { text: value })); }

function renderDetail() {
  const panel = $("detail");
  const item = state.detail;
  if (!item) {
    panel.replaceChildren(el("h2", { text: t("selectVm") }), el("p", { className: "hint", text: t("selectVmHelp") }));
    return;
  }
  if (item.remote) { nodeRenderEntry(panel, item); return; }
  const config = state.detailConfig;
  const runtimeState = state.detailRuntime ? state.detailRuntime.state : stateOf(item);
  const list = el("dl");
  detailLine(list, t("status"), stateLabel(runtimeState));
  if (config) {
    detailLine(list, t("cpu"), (config.cpu ? config.cpu.model + " × " + config.cpu.count : "—"));
    detailLine(list, t("memory"), String(config.memory_mib) + " MiB");
    detailLine(list, t("execution"), t(config.execution === "required" ? "required" : "software"));
  }
  detailLine(list, t("source"), item.source_name);
  if (item.remote) detailLine(list, "ref", item.ref || "");
  const target = { root_id: item.root_id, vm_id: item.vm_id };
  const local = !item.remote && item.root_available;
  const stopped = runtimeState === "stopped";
  panel.replaceChildren(el("h2", { text: item.name }), list, el("div", { className: "row" },
    button(t("openShort"), () => openMachine(item.root_id, item.vm_id), { icon: "monitor", className: "primary", disabled: !local }),
    button(t("power"), (event) => powerMenu(event.currentTarget, target, runtimeState), { icon: "power", disabled: !local }),
    button(t("machineSettings"), () => machineSettings(target), { icon: "settings", disabled: !local || !stopped || !config }),
    button(t("details"), () => detailsForm(item, config), { icon: "info" }),
    button(t("more"), (event) => contextMenu(event.currentTarget, [
      { label: t("details"), run: () => detailsForm(item, config) },
      { label: t("image_export"), disabled: !local || !stopped, run: () => imageExport(target) },
      { label: t("networks"), disabled: !local, run: () => machineInterfaces(target) },
      { label: t("deleteKeepFiles"), disabled: !local, run: () => deleteMachine(target) },
    ]), { icon: "more", iconOnly: true })));
}

function detailsForm(item, config) {
  form(t("details"), [
    { key: "name", label: t("name"), value: item.name },
    { key: "vm_id", label: "ID", value: item.vm_id },
    { key: "root", label: t("dataDirectory"), value: item.root_path || item.source_name },
    { key: "machine", label: t("machineModel"), value: config ? config.machine : "—" },
    { key: "execution", label: t("executionMode"), value: config ? config.execution : "—" },
  ], null, true);
}

async function deleteMachine(target) {
  if (!(await confirmText(t("deleteConfirm"), "", t("remove")))) return;
  try {
    await api("delete", {}, target);
    if (state.vm === target.vm_id) backToManager();
    if (state.detail && state.detail.vm_id === target.vm_id) state.detail = null;
    await inventory();
  } catch (error) { notice(errorText(error)); }
}

function localRoots() { return state.roots.filter((source) => !source.remote && source.available !== false); }

function currentLocalRoot() {
  const chosen = state.roots.find((source) => source.source_key === state.sourceFilter);
  if (chosen && chosen.remote) return null;
  if (chosen) return chosen;
  if (state.detail && !state.detail.remote) return state.roots.find((source) => source.root_id === state.detail.root_id) || null;
  return localRoots()[0] || null;
}

// Whether `host inspect`'s acceleration facts say that this computer's KVM
// cannot run guests: no usable hypervisor, or no hardware virtualization
// under it.
function hypervisorCannotRun(host) {
  const acceleration = host && host.acceleration;
  if (!acceleration) return false;
  const available = acceleration.host_available && acceleration.host_available.whpx === true;
  const probe = acceleration.whpx_probe || {};
  return !available || probe.hardware_virtualization === false;
}

async function createMachine() {
  const selected = state.roots.find((source) => source.source_key === state.sourceFilter);
  if (selected && selected.remote) { notice(t("unavailable")); return; }
  const roots = localRoots();
  if (!roots.length) { notice(t("noDataDirectory")); return; }
  const capabilities = state.capabilities || {};
  // Each element holds its preset under "preset"; its id is the choice.
  const presets = (capabilities.presets || []).map((entry) => entry && entry.preset && entry.preset.id).filter((id) => typeof id === "string");
  const fallback = capabilities.guest_arch === "aarch64" ? "arm64" : "modern-x64";
  const requestId = uuid();
  // Beside the execution choice: whether this computer's hypervisor can
  // run guests at all (the default stays the preset's).
  let host = null;
  try { host = await api("host", {}, { root_id: "", vm_id: "" }); } catch (ignored) { host = null; }
  form(t("createVm"), [
    { key: "root_id", label: t("dataDirectory"), choices: roots.map((root) => ({ value: root.root_id, label: sourceName(root) + " · " + root.path })),
      value: (selected || roots[0]).root_id },
    { key: "name", label: t("name"), value: t("createVmName") },
    { key: "preset", label: t("preset"), choices: presets.length ? presets : [fallback], value: presets.includes(fallback) ? fallback : presets[0] },
    { key: "disk_mib", label: t("diskSize"), type: "number", value: 32768, min: 0, max: 16777216 },
    { key: "execution", label: t("executionMode"), value: "", optional: true,
      choices: [{ value: "", label: t("presetDefaults") }, "software", "required"],
      hint: hypervisorCannotRun(host) ? t("hypervisorCannotRun") : "" },
  ], async (values) => {
    const created = await api("create", { name: values.name, preset: values.preset, disk_mib: values.disk_mib,
      execution: values.execution },
      { root_id: values.root_id, vm_id: "" }, requestId);
    await inventory();
    const item = machineItems().find((entry) => entry.vm_id === created.vm_id);
    if (item) selectDetail(item);
  }, false, t("createShort"));
}

async function cleanupDisks() {
  const root = currentLocalRoot();
  if (!root) { notice(t("noDataDirectory")); return; }
  const target = { root_id: root.root_id, vm_id: "" };
  let entries;
  try { entries = await api("storage.list", {}, target); } catch (error) { notice(errorText(error)); return; }
  const disks = (Array.isArray(entries) ? entries : (entries && entries.disks) || []).filter((entry) => !entry.removed);
  if (!disks.length) { notice(t("storageEmpty")); return; }
  form(t("cleanupDisks"), [{ key: "path", label: t("disk"), choices: disks.map((disk) => ({ value: disk.path, label: disk.path })) }],
    async (values) => {
      const plan = await api("storage.cleanup", { path: values.path, plan: true }, target);
      if (!plan || plan.can_remove !== true) throw new RequestError("MEDIA_IN_USE", "MEDIA_IN_USE");
      if (!(await confirmText(t("deleteDiskConfirm"), plan.absolute_path || values.path, t("remove")))) throw new Error(t("cancel"));
      await api("storage.cleanup", { path: values.path, plan: false }, target);
    }, false, t("remove"));
}

async function cleanupFirmware() {
  const root = currentLocalRoot();
  if (!root) { notice(t("noDataDirectory")); return; }
  const target = { root_id: root.root_id, vm_id: "" };
  let entries;
  try { entries = await api("firmware.list", {}, target); } catch (error) { notice(errorText(error)); return; }
  const bundles = (Array.isArray(entries) ? entries : (entries && entries.bundles) || []).filter((entry) => entry.can_remove);
  if (!bundles.length) { notice(t("firmwareEmpty")); return; }
  form(t("cleanupFirmware"), [{ key: "bundle", label: t("firmwareBundle"), choices: bundles.map((entry) => ({
    value: entry.bundle, label: String(entry.bundle).slice(0, 16) + " · " + Math.round((entry.size || 0) / 1024) + " KiB" })) }],
  async (values) => {
    if (!(await confirmText(t("deleteFirmwareConfirm"), "", t("remove")))) throw new Error(t("cancel"));
    await api("firmware.cleanup", { bundle: values.bundle, plan: false }, target);
  }, false, t("remove"));
}

// ---------------------------------------------------------------------------
// Help and product.

function helpMenu(anchor) {
  contextMenu(anchor, [
    { label: t("user_guide"), run: userGuide },
    { label: t("website"), disabled: !product.website, run: () => window.open(product.website, "_blank", "noopener") },
    { label: t("about"), run: about },
  ]);
}

async function userGuide() {
  const body = $("product-body");
  $("product-title").textContent = t("user_guide");
  const manual = el("div", { className: "help-text", text: "…" });
  body.replaceChildren(el("p", { text: t("gui_help_intro") }), el("p", { text: t("cli_reference") }), manual);
  $("product-dialog").showModal();
  try {
    const response = await fetch("/help", { credentials: "same-origin" });
    manual.textContent = await response.text();
  } catch (error) { manual.textContent = errorText(error); }
}

function about() {
  $("product-title").textContent = t("about");
  const parts = [el("p", { text: "orvik " + product.version }), el("p", { text: t("developed_by") + " " + product.company })];
  if (/^https:\/\//.test(product.website)) parts.push(el("a", { href: product.website, target: "_blank", rel: "noopener", text: product.website }));
  $("product-body").replaceChildren(...parts);
  $("product-dialog").showModal();
}
