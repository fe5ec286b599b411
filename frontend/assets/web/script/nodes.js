// ---------------------------------------------------------------------------
// Machines of other nodes: the node roots this computer may manage, the
// detail panel of their machines, and every change as a typed node operation
// under a request id. The one unresolved change is written to browser
// storage before it is sent; while it is there no other change is sent, and
// only the node's receipt (or a failure proven not submitted) resolves it.

const NODE_PENDING_KEY = "orvik-node-manager-pending-v1";
const NODE_PENDING_LIMIT = 8192;
const NODE_MUTATION_LOCK = "orvik-node-manager-mutation";
const NODE_REQUEST_ID = /^[A-Za-z0-9_-]{1,100}$/;
const NODE_VM_ID = /^vm-[0-9a-f]{32}$/;
const NODE_TASK_CURSOR = /^((client|native|cache)\/([0-9a-f]{64})?)?$/;
const NODE_NETWORK_OPERATIONS = ["nic-add", "nic-update", "nic-remove", "forward-add", "forward-update", "forward-remove"];
const NODE_HARDWARE_OPERATIONS = ["device-add", "device-update", "device-remove", "storage-create", "media-eject",
  "media-attach"].concat(NODE_NETWORK_OPERATIONS);
const NODE_OPERATIONS = new Set(["start", "shutdown", "poweroff", "reboot", "reset", "delete", "config-apply"]
  .concat(NODE_HARDWARE_OPERATIONS));
const NODE_ROLES = ["view", "operator", "manager"];
const NODE_NO_ROOT = { root_id: "", vm_id: "" };
const NODE_MEDIA_LABELS = { default: () => t("node_media_default"), include: () => t("node_media_include"),
  eject: () => t("node_media_eject"), template: () => t("node_media_template") };
let nodeMarkedForm = "";
let nodeTaskView = 0;
let nodeTaskAuthority = null;

function nodeError(code, details) { return new RequestError("\u2066" + code + "\u2069", code, details); }

// Compact JSON with the members of every object in name order: two values
// are the same when these texts are.
function nodeCanonical(value) {
  if (Array.isArray(value)) return "[" + value.map(nodeCanonical).join(",") + "]";
  if (value && typeof value === "object") {
    return "{" + Object.keys(value).sort().map((key) => JSON.stringify(key) + ":" + nodeCanonical(value[key])).join(",") + "}";
  }
  return JSON.stringify(value);
}

function nodeExactMembers(value, names) {
  return !!value && typeof value === "object" && !Array.isArray(value) &&
    Object.keys(value).sort().join(",") === names.slice().sort().join(",");
}

function nodeValidTarget(value) {
  return nodeExactMembers(value, ["schema", "ref", "node_id", "root_id", "vm_id", "placement_revision"]) &&
    value.schema === "orvik-vm-target/1" && typeof value.node_id === "string" && NODE_LOCATION.test(value.node_id) &&
    typeof value.root_id === "string" && ROOT_LOCATION.test(value.root_id) && typeof value.vm_id === "string" &&
    NODE_VM_ID.test(value.vm_id) && value.ref === value.node_id + "/" + value.vm_id &&
    Number.isSafeInteger(value.placement_revision) && value.placement_revision > 0;
}

function nodeTaskRef(target, requestId) { return target.node_id + "/" + target.root_id + "/vm/" + requestId; }

function nodeTargetOf(item) {
  return { schema: "orvik-vm-target/1", ref: item.ref, node_id: item.node_id, root_id: item.root_id, vm_id: item.vm_id,
    placement_revision: item.placement_revision };
}

function nodeRoleText(role) { return t(role === "manager" ? "node_role_manager" : role === "operator" ? "node_role_operator" : "node_role_view"); }

// The node sources of an inventory (`node.inventory`): node roots and the
// node directory, each with its machines.
function nodeSources(inventory) {
  if (!inventory || !Array.isArray(inventory.sources) || !Array.isArray(inventory.machines)) throw nodeError("INVENTORY_INVALID");
  const authority = inventory.manager_authority && typeof inventory.manager_authority === "object" ? inventory.manager_authority : null;
  const keys = new Set();
  const out = [];
  for (const source of inventory.sources) {
    if (!source || (source.kind !== "node-root" && source.kind !== "node-directory")) continue;
    const root = source.kind === "node-root";
    if (root && !(typeof source.node_id === "string" && NODE_LOCATION.test(source.node_id) &&
        typeof source.root_id === "string" && ROOT_LOCATION.test(source.root_id))) throw nodeError("INVENTORY_INVALID");
    const key = root ? source.node_id + "/" + source.root_id : "node-directory";
    if (keys.has(key)) throw nodeError("INVENTORY_INVALID");
    keys.add(key);
    const machines = [];
    for (const machine of root ? inventory.machines : []) {
      const location = machine && machine.location;
      if (!location || location.kind !== "node") continue;
      const rootId = location.root_id !== undefined ? location.root_id : machine.root_id;
      if (location.node_id !== source.node_id || rootId !== source.root_id) continue;
      if ("path" in machine || "root_path" in machine) throw nodeError("INVENTORY_INVALID");
      machines.push(Object.assign({}, machine, { node_id: source.node_id, root_id: rootId }));
    }
    const role = String(source.manager_role || "");
    const nodeName = String(source.node_name || source.node_id || "");
    out.push({ remote: true, source_key: key, node_id: source.node_id || "", node_name: nodeName,
      name: root ? nodeName + " · " + nodeRoleText(role) : t("unavailableSource"), root_id: source.root_id || "",
      manager_role: role, authority, available: source.connection_state === "online" && !!authority, machines,
      error: source.error && typeof source.error === "object" ? String(source.error.code || "") : "" });
  }
  return out;
}

function nodeSourceOf(item) { return state.roots.find((source) => source.remote && source.source_key === item.source_key) || null; }

function nodeCan(item, operation) {
  const source = item && item.remote ? nodeSourceOf(item) : null;
  if (!source || !source.available || item.connection_state !== "online" || item.identity_conflict) return false;
  if (!nodeValidTarget(nodeTargetOf(item))) return false;
  const role = item.manager_role || source.manager_role;
  if (!NODE_ROLES.includes(role)) return false;
  if (operation === "show") return true;
  if (operation === "cloud-push" || operation === "delete" || operation === "config-apply" ||
      NODE_HARDWARE_OPERATIONS.includes(operation)) return role === "manager";
  return role === "operator" || role === "manager";
}

// The stored unresolved request, null when there is none.
function nodePending() {
  let text;
  try { text = localStorage.getItem(NODE_PENDING_KEY); } catch (ignored) { throw nodeError("NODE_CLIENT_HISTORY_UNAVAILABLE"); }
  if (text === null) return null;
  let value = null;
  if (text.length <= NODE_PENDING_LIMIT) { try { value = JSON.parse(text); } catch (ignored) { value = null; } }
  if (!nodeExactMembers(value, ["schema", "target", "operation", "request_id", "request_ref"]) || value.schema !== 1 ||
      !nodeValidTarget(value.target) || !NODE_OPERATIONS.has(value.operation) || typeof value.request_id !== "string" ||
      !NODE_REQUEST_ID.test(value.request_id) || value.request_ref !== nodeTaskRef(value.target, value.request_id)) {
    throw nodeError("NODE_CLIENT_HISTORY_INVALID");
  }
  return value;
}

// A storage error or a damaged record counts as an unresolved request.
function nodeHasPending() { try { return nodePending() !== null; } catch (ignored) { return true; } }

function nodeClearPending(record) {
  const now = nodePending();
  if (!now || now.request_ref !== record.request_ref || now.request_id !== record.request_id) throw nodeError("REQUEST_CONFLICT");
  localStorage.removeItem(NODE_PENDING_KEY);
}

function nodeResolved(record) {
  if (nodeMarkedForm && nodeMarkedForm === record.request_ref) {
    nodeMarkedForm = "";
    formState = null;
    if ($("form-dialog").open) $("form-dialog").close();
  }
  inventory();
}

// One change: permission, the browser's lock, the unresolved request
// written first, one send, the receipt checked.
async function nodeCommand(item, operation, change) {
  if (!nodeCan(item, operation)) throw nodeError("NODE_PERMISSION_DENIED");
  if (!navigator.locks || typeof navigator.locks.request !== "function") throw nodeError("CAPABILITY_UNAVAILABLE");
  return navigator.locks.request(NODE_MUTATION_LOCK, { ifAvailable: true }, async (lock) => {
    if (!lock) throw nodeError("OPERATION_BUSY");
    let pending;
    try { pending = nodePending(); } catch (error) { nodeOriginalDialog(null, error); return null; }
    if (pending) { nodeOriginalDialog(pending); return null; }
    const target = nodeTargetOf(item);
    const requestId = uuid();
    const record = { schema: 1, target, operation, request_id: requestId, request_ref: nodeTaskRef(target, requestId) };
    localStorage.setItem(NODE_PENDING_KEY, JSON.stringify(record));
    if (change && change.form) nodeMarkedForm = record.request_ref;
    const authority = nodeSourceOf(item).authority;
    let action = "node.command";
    let params = { target, authority, operation };
    if (NODE_HARDWARE_OPERATIONS.includes(operation)) {
      action = "node.hardware";
      params = { target, authority, operation, arguments: change.arguments };
    } else if (operation === "config-apply") {
      action = "node.config.apply";
      params = { target, authority, config: change.config, revision: change.revision };
    }
    let data;
    try {
      data = await api(action, params, NODE_NO_ROOT, requestId);
      const receipt = data && data.task_receipt;
      if (!receipt || receipt.state !== "completed" || receipt.request_ref !== record.request_ref ||
          receipt.operation !== operation || nodeCanonical(receipt.target) !== nodeCanonical(target)) {
        throw nodeError("OUTCOME_UNKNOWN");
      }
    } catch (error) {
      const details = error && error.details;
      if (details && details.effect_not_submitted === true && details.request_ref === record.request_ref &&
          nodeCanonical(details.target) === nodeCanonical(target)) {
        nodeClearPending(record);
        if (nodeMarkedForm === record.request_ref) nodeMarkedForm = "";
      } else {
        nodeOriginalDialog(record);
      }
      throw error;
    }
    nodeClearPending(record);
    if (operation === "delete" && state.detail && itemKey(state.detail) === itemKey(item)) state.detail = null;
    nodeResolved(record);
    return data;
  });
}

// Runs a change from a button: its failure is shown, never thrown.
async function nodeChange(item, operation, change) {
  try { return await nodeCommand(item, operation, change); } catch (error) { notice(errorText(error)); return null; }
}

// The authority to ask a node about a request under: the machine's source,
// else the one the task pages name.
async function nodeAuthorityFor(target) {
  const source = state.roots.find((entry) => entry.remote && entry.node_id === target.node_id && entry.root_id === target.root_id);
  if (source && source.authority) return source.authority;
  const page = await api("node.tasks", { cursor: "" }, NODE_NO_ROOT);
  return page && page.authority;
}

// The original request: its reference, the machine, the unresolved-result
// sentence and a Check button that asks the node for its receipt.
function nodeOriginalDialog(record, failure) {
  const body = $("product-body");
  $("product-title").textContent = t("node_original_request");
  const result = el("p", { id: "node-original-result", className: "muted" });
  if (!record) {
    result.textContent = errorText(failure || nodeError("NODE_CLIENT_HISTORY_INVALID"));
    body.replaceChildren(el("p", { id: "node-original-text", text: t("node_unresolved") }), result);
    if (!$("product-dialog").open) $("product-dialog").showModal();
    return;
  }
  const check = button(t("node_check_result"), async () => {
    check.disabled = true;
    try {
      const authority = await nodeAuthorityFor(record.target);
      const answer = await api("node.tasks.check", { target: record.target, authority, request_ref: record.request_ref }, NODE_NO_ROOT);
      const receipt = answer && answer.receipt;
      if (!receipt || receipt.request_ref !== record.request_ref || receipt.request_id !== record.request_id ||
          receipt.operation !== record.operation || nodeCanonical(receipt.target) !== nodeCanonical(record.target)) {
        throw nodeError("REQUEST_CONFLICT");
      }
      result.dataset.state = String(receipt.state || "");
      if (receipt.state === "completed" || receipt.state === "failed") {
        const code = receipt.result && receipt.result.error ? String(receipt.result.error.code || "") : "";
        result.textContent = receipt.state === "completed" ? t("image_task_completed") : t("node_task_failed") + " · " + code;
        nodeClearPending(record);
        nodeResolved(record);
      } else {
        result.textContent = t("node_task_pending");
      }
    } catch (error) { result.textContent = errorText(error); }
    check.disabled = false;
  }, { icon: "refresh" });
  check.id = "node-original-check";
  body.replaceChildren(el("dl", {},
    el("dt", { text: t("image_request") }), el("dd", { id: "node-original-ref", className: "mono", text: record.request_ref }),
    el("dt", { text: "ref" }), el("dd", { className: "mono", text: record.target.ref })),
  el("p", { id: "node-original-text", text: t("node_unresolved") }), result, el("div", { className: "row" }, check));
  if (!$("product-dialog").open) $("product-dialog").showModal();
}

function nodeShowPending() {
  try {
    const record = nodePending();
    if (record) nodeOriginalDialog(record);
  } catch (error) { nodeOriginalDialog(null, error); }
}

// ---------------------------------------------------------------------------
// The detail panel of a node machine.

function nodeRenderEntry(panel, item) {
  const running = item.state === "running";
  const stopped = item.state === "stopped";
  const pending = nodeHasPending();
  const allowed = (operation) => nodeCan(item, operation) && !pending;
  const list = el("dl");
  detailLine(list, t("status"), stateLabel(stateOf(item)));
  detailLine(list, t("source"), item.source_name);
  detailLine(list, t("node_role"), nodeRoleText(item.manager_role));
  detailLine(list, "ref", item.ref || "");
  const power = (operation, confirmKey) => async () => {
    if (confirmKey && !(await confirmText(t(confirmKey), "", t(operation)))) return;
    await nodeChange(item, operation);
  };
  const change = (label, operation, run, options) => {
    const node = button(label, run, Object.assign({ disabled: !allowed(operation), dataset: { nodeChange: operation } }, options || {}));
    return node;
  };
  const viewer = window.orvikNodeViewer;
  panel.replaceChildren(el("h2", { text: item.name }), list, el("div", { className: "row" },
    button(t("openShort"), () => viewer && viewer.open(nodeTargetOf(item), item), { icon: "monitor", className: "primary",
      disabled: !nodeCan(item, "show"), dataset: { nodeOpen: item.vm_id } }),
    change(t("start"), "start", power("start"), { icon: "play", disabled: !allowed("start") || running }),
    change(t("shutdown"), "shutdown", power("shutdown"), { disabled: !allowed("shutdown") || !running }),
    change(t("poweroff"), "poweroff", power("poweroff", "poweroffConfirm"), { disabled: !allowed("poweroff") || !running }),
    change(t("reset"), "reset", power("reset", "resetConfirm"), { disabled: !allowed("reset") || !running }),
    change(t("machineSettings"), "config-apply", () => nodeConfigure(item), { icon: "settings", disabled: !allowed("config-apply") || !stopped }),
    button(t("more"), (event) => nodeMore(event.currentTarget, item), { icon: "more", iconOnly: true, dataset: { nodeMore: item.vm_id } })),
  ...(pending ? [el("p", { className: "hint", id: "node-pending-hint", text: t("node_unresolved") })] : []));
}

function nodeMore(anchor, item) {
  const pending = nodeHasPending();
  const stopped = item.state === "stopped";
  contextMenu(anchor, [
    { label: t("node_upload_cloud"), disabled: pending || !nodeCan(item, "cloud-push"), dataset: { nodeChange: "cloud-push" },
      run: () => nodeUpload(item) },
    { label: t("details"), run: () => nodeDetails(item) },
    { label: t("devices"), dataset: { nodeChange: "devices" }, disabled: !nodeCan(item, "show"), run: () => nodeHardware(item) },
    { label: t("networks"), dataset: { nodeChange: "networks" }, disabled: !nodeCan(item, "show"), run: () => nodeNetwork(item) },
    ...(pending ? [{ label: t("node_original_request"), dataset: { nodeChange: "original" }, run: nodeShowPending }] : []),
    { label: t("deleteKeepFiles"), disabled: pending || !nodeCan(item, "delete") || !stopped, dataset: { nodeChange: "delete" },
      run: async () => { if (await confirmText(t("deleteConfirm"), "", t("remove"))) await nodeChange(item, "delete"); } },
  ]);
}

function nodeDetails(item) {
  form(t("details"), [
    { key: "name", label: t("name"), value: item.name },
    { key: "vm_id", label: "ID", value: item.vm_id },
    { key: "ref", label: "ref", value: item.ref },
    { key: "root", label: t("dataDirectory"), value: item.node_id + "/" + item.root_id },
    { key: "role", label: t("node_role"), value: nodeRoleText(item.manager_role) },
  ], null, true);
}

// The node's description and resources of the machine, both naming the
// selected target at one configuration revision.
async function nodeLoad(item) {
  const target = nodeTargetOf(item);
  const authority = nodeSourceOf(item).authority;
  const shown = await api("node.show", { target, authority }, NODE_NO_ROOT);
  if (!state.detail || itemKey(state.detail) !== itemKey(item)) throw nodeError("VM_LOCATION_CHANGED");
  const resources = (await api("node.resources", { target, authority }, NODE_NO_ROOT)).resources || {};
  const config = shown && shown.description ? shown.description.config : null;
  if (!config || nodeCanonical(resources.target) !== nodeCanonical(target) ||
      resources.config_revision !== config.config_revision) throw nodeError("CONFIG_CHANGED");
  return { config, runtime: shown.description.runtime, resources, catalog: resources.catalog || {} };
}

async function nodeConfigure(item) {
  if (!nodeCan(item, "config-apply")) { notice(errorText(nodeError("NODE_PERMISSION_DENIED"))); return; }
  let loaded;
  try { loaded = await nodeLoad(item); } catch (error) { notice(errorText(error)); return; }
  const { config, runtime, catalog } = loaded;
  if (runtime && runtime.state && runtime.state !== "stopped") { notice(errorText(nodeError("VM_NOT_STOPPED"))); return; }
  const choices = {};
  for (const [name, current] of [["machine_models", config.machine], ["cpu_models", config.cpu && config.cpu.model],
    ["firmware_types", config.firmware && config.firmware.type], ["display_models", config.display], ["input_models", config.input],
    ["audio_models", config.audio], ["ide_timing_modes", config.ide_timing], ["cpu_timing_modes", config.cpu_timing]]) {
    if (!Array.isArray(catalog[name])) { notice(errorText(nodeError("NODE_PROTOCOL_ERROR"))); return; }
    choices[name] = catalog[name].map(String);
    if (current !== undefined && !choices[name].includes(String(current))) choices[name].push(String(current));
  }
  form(t("editSettings"), [
    { key: "name", label: t("name"), value: config.name },
    { key: "source", label: t("dataDirectory"), value: item.node_id + "/" + item.root_id, readOnly: true },
    { key: "machine", label: t("machineModel"), choices: choices.machine_models, value: config.machine },
    { key: "cpu_model", label: t("cpuModel"), choices: choices.cpu_models, value: config.cpu.model },
    { key: "cpu_count", label: t("cpuCount"), type: "number", min: 1, max: 64, value: config.cpu.count },
    { key: "memory_mib", label: t("memoryMib"), type: "number", min: 4, value: config.memory_mib },
    { key: "firmware", label: t("firmware"), choices: choices.firmware_types, value: config.firmware.type },
    { key: "display", label: t("displayDevice"), choices: choices.display_models, value: config.display },
    { key: "input", label: t("mouseDevice"), choices: choices.input_models, value: config.input },
    { key: "audio", label: t("audioDevice"), choices: choices.audio_models, value: config.audio },
    { key: "ide_timing", label: t("ideTiming"), choices: choices.ide_timing_modes, value: config.ide_timing },
    { key: "cpu_timing", label: t("cpuTiming"), choices: choices.cpu_timing_modes, value: config.cpu_timing },
  ], async (values) => {
    const value = JSON.parse(JSON.stringify(config));
    for (const key of ["name", "machine", "memory_mib", "display", "input", "audio", "ide_timing", "cpu_timing"]) value[key] = values[key];
    value.cpu = Object.assign({}, value.cpu, { model: values.cpu_model, count: values.cpu_count });
    value.firmware = Object.assign({}, value.firmware, { type: values.firmware });
    if (value.vm_id !== config.vm_id || value.config_revision !== config.config_revision) throw nodeError("CONFIG_CHANGED");
    await nodeCommand(item, "config-apply", { form: true, config: value, revision: config.config_revision });
  });
}

// Devices of a node machine: add, edit, remove, create a disk, attach
// retained media, eject.
async function nodeHardware(item) {
  let loaded;
  try { loaded = await nodeLoad(item); } catch (error) { notice(errorText(error)); return; }
  const { config, runtime, catalog } = loaded;
  const kinds = catalog.device_kinds;
  const buses = catalog.storage_buses;
  if (!Array.isArray(kinds) || !Array.isArray(buses) || !buses.length) { notice(errorText(nodeError("CONFIG_CHANGED"))); return; }
  const stopped = !runtime || !runtime.state || runtime.state === "stopped";
  const enabled = (operation) => nodeCan(item, operation) && !nodeHasPending() && stopped;
  const revision = config.config_revision;
  const devices = Array.isArray(config.devices) ? config.devices : [];
  const media = config.media && typeof config.media === "object" ? config.media : {};
  const send = (operation, argumentsValue) => nodeCommand(item, operation, { form: true, arguments: argumentsValue });
  const done = (promise) => promise.then(() => $("panel-dialog").close(), (error) => notice(errorText(error)));
  const deviceForm = (device) => {
    let free = 1;
    while (devices.some((entry) => entry.id === "disk" + free)) free += 1;
    form(device ? t("modify") : t("addDevice"), [
      { key: "id", label: t("deviceId"), value: device ? device.id : "disk" + free, readOnly: true },
      { key: "kind", label: t("deviceType"), choices: kinds.map(String), value: device ? device.kind : kinds[0] },
      { key: "bus", label: t("bus"), choices: buses.map(String), value: device ? device.bus : buses[0] },
      { key: "slot", label: t("slot"), type: "number", min: 0, max: 7, value: device ? device.slot : 1 },
    ], (values) => send(device ? "device-update" : "device-add", {
      device: { id: values.id, kind: values.kind, bus: values.bus, slot: values.slot }, revision }));
  };
  // The node's retained media a device takes: any for a disk, raw ones
  // for the other kinds; a CD-ROM reads only, a disk on IDE writes only.
  const retained = Array.isArray(loaded.resources.retained_media) ? loaded.resources.retained_media : [];
  const offered = (device) => retained.filter((asset) => device.kind === "disk" || asset.format === "raw");
  const attachForm = (device) => {
    const access = device.kind === "cdrom" ? ["readonly"] : device.kind === "disk" && device.bus === "ide" ? ["writable"]
      : ["readonly", "writable"];
    const assets = offered(device);
    form(t("attachReplace") + " · " + device.id, [
      { key: "asset", label: t("media"), value: assets[0].asset_id, choices: assets.map((asset) => ({ value: asset.asset_id,
        label: [asset.asset_id, asset.format, Math.ceil(Number(asset.capacity_bytes) / 1048576) + " MiB"].join(" · ") })) },
      { key: "access", label: t("accessMode"), choices: access, value: access[0] },
    ], (values) => {
      const asset = assets.find((entry) => entry.asset_id === values.asset);
      if (!asset) throw nodeError("MEDIA_REFERENCE_CHANGED");
      return send("media-attach", { device: device.id, asset: asset.asset_id, asset_revision: asset.asset_revision,
        readonly: values.access === "readonly", revision });
    });
  };
  const rows = devices.map((device) => {
    const medium = media[device.id];
    return el("li", { dataset: { device: device.id } },
      el("div", { className: "row" }, el("strong", { text: device.id }),
        el("span", { className: "muted", text: device.kind + " · " + device.bus + ":" + device.slot + " · " + (medium ? t("media") : t("emptyMedia")) })),
      el("div", { className: "row" },
        button(t("modify"), () => deviceForm(device), { disabled: !enabled("device-update"), dataset: { nodeChange: "device-update" } }),
        button(t("remove"), async () => {
          if (await confirmText(t("removeDeviceConfirm"), "", t("remove"))) done(send("device-remove", { device: device.id, revision }));
        }, { disabled: !enabled("device-remove"), dataset: { nodeChange: "device-remove" } }),
        button(t("createDisk"), () => form(t("createDisk"), [
          { key: "disk_mib", label: t("capacity"), type: "number", min: 1, max: 16777216, value: 1024 },
          { key: "format", label: t("format"), choices: ["qcow2", "raw"], value: "qcow2" },
        ], (values) => send("storage-create", { device: device.id, disk_mib: values.disk_mib, format: values.format, revision })),
        { disabled: !enabled("storage-create") || device.kind !== "disk" || !!medium, dataset: { nodeChange: "storage-create" } }),
        button(t("attachReplace"), () => attachForm(device), { disabled: !enabled("media-attach") || !offered(device).length,
          dataset: { nodeChange: "media-attach" } }),
        button(t("eject"), () => done(send("media-eject", { device: device.id, revision })),
          { disabled: !enabled("media-eject") || !medium, dataset: { nodeChange: "media-eject" } })));
  });
  $("panel-title").textContent = t("devices") + " · " + item.name;
  $("panel-hint").textContent = nodeHasPending() ? t("node_unresolved") : "";
  $("panel-actions").replaceChildren(button(t("addDevice"), () => deviceForm(null),
    { disabled: !enabled("device-add"), dataset: { nodeChange: "device-add" } }));
  $("panel-body").replaceChildren(el("ul", { className: "device-list" }, ...rows));
  if (!$("panel-dialog").open) $("panel-dialog").showModal();
}

// The network adapters of a node machine and their port forwards: add,
// edit and remove each. After a change the dialog is drawn again, unless
// the user closed it meanwhile (`redraw`).
async function nodeNetwork(item, redraw) {
  let loaded;
  try { loaded = await nodeLoad(item); } catch (error) { notice(errorText(error)); return; }
  if (redraw && !$("panel-dialog").open) return;
  const { config, runtime, resources, catalog } = loaded;
  if (!Array.isArray(resources.networks) || !Array.isArray(resources.interfaces)) { notice(errorText(nodeError("CONFIG_CHANGED"))); return; }
  if (!Array.isArray(catalog.network_models)) { notice(errorText(nodeError("NODE_PROTOCOL_ERROR"))); return; }
  const stopped = !runtime || !runtime.state || runtime.state === "stopped";
  const pending = nodeHasPending();
  const enabled = (operation) => nodeCan(item, operation) && !pending && stopped;
  const revision = config.config_revision;
  const change = (operation, argumentsValue) => nodeCommand(item, operation, { form: true, arguments: argumentsValue })
    .then((data) => { if ($("panel-dialog").open) setTimeout(() => nodeNetwork(item, true), 0); return data; });
  const removal = (operation, label, argumentsValue) => async () => {
    if (!(await confirmText(t("remove"), label, t("remove")))) return;
    try { await change(operation, argumentsValue); } catch (error) { notice(errorText(error)); }
  };
  const rows = resources.interfaces.map((nic) => {
    const forwards = Array.isArray(nic.forwards) ? nic.forwards : [];
    const forwarding = nic.id !== "legacy" && (nic.mode === "nat" || nic.mode === "shared-nat");
    return el("li", { dataset: { nic: String(nic.id) } },
      el("div", { className: "row" }, el("strong", { text: String(nic.id) }),
        el("span", { className: "muted", text: [nic.mode, nic.model, nic.mac, nic.enabled ? t("on") : t("off"),
          t("networkCable") + " " + (nic.link_state === "connected" ? t("on") : t("notConnected"))].filter(Boolean).join(" · ") })),
      el("div", { className: "row" },
        button(t("modify"), () => nodeInterfaceForm(item, loaded, nic, change), { disabled: !enabled("nic-update"), dataset: { nodeChange: "nic-update" } }),
        button(t("remove"), removal("nic-remove", String(nic.id), { revision, nic: nic.id }),
          { disabled: !enabled("nic-remove"), dataset: { nodeChange: "nic-remove" } }),
        ...(forwarding ? [button(t("node_add_forward"), () => nodeForwardForm(item, loaded, nic, null, change),
          { icon: "plus", disabled: !enabled("forward-add"), dataset: { nodeChange: "forward-add" } })] : [])),
      ...forwards.map((rule) => el("div", { className: "row", dataset: { rule: String(rule.rule_id) } },
        el("span", { className: "mono", text: String(rule.protocol).toUpperCase() + " " + (rule.host_address || "127.0.0.1") + ":" +
          rule.host_port + " → " + (rule.guest_ipv4 || nic.id) + ":" + rule.guest_port + " · " + (rule.enabled ? t("on") : t("off")) }),
        button(t("modify"), () => nodeForwardForm(item, loaded, nic, rule, change),
          { disabled: !forwarding || !enabled("forward-update"), dataset: { nodeChange: "forward-update" } }),
        button(t("remove"), removal("forward-remove", String(rule.name || rule.rule_id), { revision, nic: nic.id, rule: rule.rule_id }),
          { disabled: !enabled("forward-remove"), dataset: { nodeChange: "forward-remove" } }))));
  });
  $("panel-title").textContent = t("networks") + " · " + item.name;
  $("panel-hint").textContent = pending ? t("node_unresolved") : "";
  $("panel-actions").replaceChildren(button(t("addDevice"), () => nodeInterfaceForm(item, loaded, null, change),
    { icon: "plus", disabled: !enabled("nic-add"), dataset: { nodeChange: "nic-add" } }));
  $("panel-body").replaceChildren(el("ul", { className: "device-list", dataset: { revision: String(revision) } }, ...rows));
  if (!$("panel-dialog").open) $("panel-dialog").showModal();
}

// Adds or edits (`nic`) a network adapter of a node machine; a mode other
// than nat joins a network of that type on the node.
function nodeInterfaceForm(item, loaded, nic, change) {
  const { config, resources, catalog } = loaded;
  const models = catalog.network_models.map(String);
  if (nic && nic.model && !models.includes(String(nic.model))) models.push(String(nic.model));
  form(nic ? t("modify") : t("addDevice"), [
    { key: "id", label: t("deviceId"), value: nic ? nic.id : "", readOnly: true, optional: true },
    { key: "mode", label: t("networkMode"), choices: ["nat", "shared-nat", "internal", "bridged"], value: nic ? nic.mode : "nat" },
    { key: "model", label: t("networkCard"), choices: models, value: nic ? nic.model : models[0] },
    { key: "enabled", label: t("status"), choices: ["on", "off"], value: nic && !nic.enabled ? "off" : "on" },
    { key: "link_state", label: t("networkCable"), choices: ["connected", "disconnected"], value: nic ? nic.link_state : "connected" },
    { key: "slot", label: t("slot"), type: "number", min: 0, max: 31, value: nic ? nic.slot : "", optional: true },
    { key: "mac", label: "MAC", value: nic ? nic.mac : "", optional: true },
    { key: "nat_cidr", label: "IPv4 CIDR", value: nic && nic.nat_cidr ? nic.nat_cidr : "", optional: true },
    { key: "network_id", label: t("networks"), optional: true, value: nic && nic.network_id ? nic.network_id : "",
      choices: [{ value: "", label: "—" }].concat(resources.networks.map((net) => ({ value: net.network_id,
        label: [net.name, net.type, net.network_id].join(" · ") }))) },
  ], async (values) => {
    const { value, network } = interfaceValue(nic, Object.assign({}, values, { slot: String(values.slot) }), resources.networks);
    const argumentsValue = { revision: config.config_revision, nic: value };
    if (values.mode !== "nat") {
      if (!network) throw nodeError("NETWORK_NOT_FOUND");
      argumentsValue.network_revision = network.revision;
    }
    if (await forwardsReachLan(Array.isArray(value.forwards) ? value.forwards : [], String(value.id || ""))) argumentsValue.allow_lan = true;
    await change(nic ? "nic-update" : "nic-add", argumentsValue);
  });
}

// Adds or edits (`rule`) a port forward of a node machine's adapter.
function nodeForwardForm(item, loaded, nic, rule, change) {
  form(t("network_forwards") + " · " + nic.id, [
    { key: "name", label: t("name"), value: rule ? rule.name : "forward" },
    { key: "protocol", label: t("network_protocol"), choices: ["tcp", "udp"], value: rule ? rule.protocol : "tcp" },
    { key: "host_address", label: t("network_host_address"), value: rule && rule.host_address ? rule.host_address : "127.0.0.1" },
    { key: "host_adapter_id", label: t("network_host_adapter"), value: rule && rule.host_adapter_id ? rule.host_adapter_id : "", optional: true },
    { key: "host_port", label: t("network_host_port"), type: "number", min: 1, max: 65535, value: rule ? rule.host_port : 8080 },
    { key: "guest_port", label: t("network_guest_port"), type: "number", min: 1, max: 65535, value: rule ? rule.guest_port : 80 },
    { key: "guest_ipv4", label: t("node_guest_ipv4"), value: rule && rule.guest_ipv4 ? rule.guest_ipv4 : "", optional: true },
    { key: "enabled", label: t("status"), choices: ["on", "off"], value: rule && !rule.enabled ? "off" : "on" },
  ], async (values) => {
    const value = forwardValue(rule, values);
    if (values.guest_ipv4) value.guest_ipv4 = values.guest_ipv4; else delete value.guest_ipv4;
    const argumentsValue = { revision: loaded.config.config_revision, nic: nic.id, rule: value };
    if (await forwardsReachLan([value], String(nic.id))) argumentsValue.allow_lan = true;
    await change(rule ? "forward-update" : "forward-add", argumentsValue);
  });
}

// Upload to Cloud: the plan first, then the job under the same request id.
async function nodeUpload(item) {
  if (!nodeCan(item, "cloud-push") || nodeHasPending()) { notice(errorText(nodeError("NODE_PERMISSION_DENIED"))); return; }
  if (item.state !== "stopped") { notice(errorText(nodeError("REQUIRES_STOPPED"))); return; }
  const roots = window.orvikImageTasks.roots();
  if (!roots.length) { notice(t("noDataDirectory")); return; }
  let loaded;
  try { loaded = await nodeLoad(item); } catch (error) { notice(errorText(error)); return; }
  const media = loaded.config.media && typeof loaded.config.media === "object" ? loaded.config.media : {};
  const devices = (Array.isArray(loaded.config.devices) ? loaded.config.devices : []).filter((device) => media[device.id]);
  const choicesOf = (device) => device.kind === "disk" ? ["default", "include"]
    : device.kind === "cdrom" ? ["default", "include", "eject", "template"] : ["default", "include", "eject"];
  const requestId = uuid();
  form(t("node_upload_cloud"), [
    { key: "root", label: t("dataDirectory"), choices: roots, value: roots[0].value },
    { key: "repository", label: t("node_repository"), value: "" },
    { key: "version", label: t("node_version_label"), value: "", optional: true },
    ...devices.map((device) => ({ key: "media_" + device.id, label: device.id, value: "default",
      choices: choicesOf(device).map((value) => ({ value, label: NODE_MEDIA_LABELS[value]() })) })),
  ], async (values) => {
    const include = [];
    const eject = [];
    const template = [];
    for (const device of devices) {
      const choice = values["media_" + device.id];
      if (choice === "include") include.push(device.id);
      else if (choice === "eject") eject.push(device.id);
      else if (choice === "template") template.push(device.id);
    }
    if (template.length > 1) throw nodeError("INVALID_ARGUMENT");
    const params = { root: values.root, target: nodeTargetOf(item), authority: nodeSourceOf(item).authority,
      arguments: { repository: values.repository, version: values.version, include_devices: include, eject_devices: eject,
        template_init_device: template[0] || "" } };
    const target = { root_id: values.root, vm_id: "" };
    const plan = await api("image.push.plan", params, target, requestId);
    if (!plan || plan.ready !== true) {
      const actions = plan && Array.isArray(plan.required_actions) ? plan.required_actions : [];
      throw new Error(actions.map((action) => [action.device_id, action.reason,
        Array.isArray(action.choices) ? action.choices.join(" | ") : ""].filter(Boolean).join(" · ")).join("; ") || "—");
    }
    if (!(await confirmText(t("node_upload_cloud"), values.repository, t("node_upload_cloud")))) throw new Error(t("cancel"));
    const job = await api("image.push", params, target, requestId);
    window.orvikImageTasks.remember(values.root, job.id, "push");
    setTimeout(() => window.orvikImageTasks.open(values.root, job.id, job), 0);
  }, false, t("node_upload_cloud"));
}

// ---------------------------------------------------------------------------
// Node tasks: pages of the requests sent to other nodes and their outcome.

function nodeCheckPage(page, authority) {
  if (!page || !Array.isArray(page.entries) || page.entries.length > 64 || typeof page.next_cursor !== "string" ||
      !NODE_TASK_CURSOR.test(page.next_cursor) || !page.authority || typeof page.authority !== "object") {
    throw nodeError("NODE_PROTOCOL_ERROR");
  }
  if (authority && nodeCanonical(authority) !== nodeCanonical(page.authority)) throw nodeError("NODE_AUTHORITY_CHANGED");
  for (const entry of page.entries) {
    if (entry && entry.domain === "cache") {
      const location = entry.location;
      if (!nodeExactMembers(location, ["node_id", "root_id", "schema"]) || location.schema !== "orvik-node-image-location/1" ||
          typeof entry.request_id !== "string" || !NODE_REQUEST_ID.test(entry.request_id) || entry.operation !== "cloud-pull" ||
          entry.request_ref !== location.node_id + "/" + location.root_id + "/cache/" + entry.request_id) throw nodeError("NODE_PROTOCOL_ERROR");
    } else if (!entry || !nodeValidTarget(entry.target) || typeof entry.request_id !== "string" || !NODE_REQUEST_ID.test(entry.request_id) ||
        entry.request_ref !== nodeTaskRef(entry.target, entry.request_id) ||
        !(NODE_OPERATIONS.has(entry.operation) || entry.operation === "cloud-push")) {
      throw nodeError("NODE_PROTOCOL_ERROR");
    }
  }
  return page;
}

function nodeTaskStateText(value) {
  return value === "completed" ? t("image_task_completed") : value === "failed" ? t("node_task_failed")
    : value === "unsubmitted" ? t("node_task_unsubmitted") : t("node_task_pending");
}

async function nodeTasks(cursor) {
  const view = ++nodeTaskView;
  let page;
  try { page = nodeCheckPage(await api("node.tasks", { cursor: typeof cursor === "string" ? cursor : "" }, NODE_NO_ROOT),
    cursor ? nodeTaskAuthority : null); } catch (error) {
    notice(errorText(error));
    return;
  }
  if (view !== nodeTaskView) return;
  nodeTaskAuthority = page.authority;
  const rows = page.entries.map((entry) => {
    const result = el("pre", { className: "help-text", hidden: true });
    const check = button(t("node_task_check"), async () => {
      check.disabled = true;
      try {
        const cache = entry.domain === "cache";
        const params = cache ? { location: entry.location, authority: page.authority, request_ref: entry.request_ref }
          : { target: entry.target, authority: page.authority, request_ref: entry.request_ref };
        const answer = await api("node.tasks.check", params, NODE_NO_ROOT);
        const receipt = answer && answer.receipt;
        const fits = cache
          ? receipt && receipt.schema === "orvik-node-cache-pull/1" && receipt.request_ref === entry.request_ref &&
            receipt.VM_created === false && receipt.receipt_is_current_authority === false &&
            ["not_started", "incomplete", "completed"].includes(receipt.state)
          : receipt && receipt.request_ref === entry.request_ref && receipt.request_id === entry.request_id &&
            receipt.operation === entry.operation && nodeCanonical(receipt.target) === nodeCanonical(entry.target);
        if (!fits) throw nodeError("REQUEST_CONFLICT");
        result.textContent = JSON.stringify(receipt, null, 2) + (answer.local_cache_warning ? "\n" + t("node_task_cache_warning") : "");
        result.hidden = false;
        let pending = null;
        try { pending = nodePending(); } catch (ignored) { pending = null; }
        if (!cache && pending && pending.request_ref === entry.request_ref && (receipt.state === "completed" || receipt.state === "failed")) {
          nodeClearPending(pending);
          nodeResolved(pending);
        }
      } catch (error) { result.textContent = errorText(error); result.hidden = false; }
      check.disabled = false;
    });
    const what = entry.domain === "cache" ? entry.location.node_id + "/" + entry.location.root_id : entry.target.ref;
    return el("li", { dataset: { requestRef: entry.request_ref } },
      el("div", { className: "row" }, el("strong", { text: String(entry.operation) }), el("span", { className: "mono", text: what })),
      el("div", { className: "row" }, el("span", { className: "mono", text: entry.request_ref }),
        el("span", { className: "badge", text: nodeTaskStateText(entry.state) }), check), result);
  });
  $("panel-title").textContent = t("node_requests");
  $("panel-hint").textContent = t("node_requests_hint");
  $("panel-actions").replaceChildren(button(t("refresh"), () => { nodeTaskAuthority = null; nodeTasks(""); }, { icon: "refresh" }),
    ...(page.next_cursor ? [button(t("next_page"), () => nodeTasks(page.next_cursor))] : []));
  $("panel-body").replaceChildren(rows.length ? el("ul", { className: "device-list" }, ...rows) : el("p", { text: t("node_task_empty") }));
  if (!$("panel-dialog").open) $("panel-dialog").showModal();
}

// Another tab changed the unresolved request: the detail panel shows it.
if (typeof window !== "undefined" && typeof document !== "undefined") {
  window.addEventListener("storage", (event) => { if (event.key === NODE_PENDING_KEY || event.key === null) renderDetail(); });
}

const orvikNodeManager = {
  can: nodeCan, sources: nodeSources, hasPending: nodeHasPending, command: nodeCommand, configure: nodeConfigure,
  hardware: nodeHardware, storage: nodeHardware, network: nodeNetwork, power: nodeChange, upload: nodeUpload, more: nodeMore,
  originalDialog: nodeOriginalDialog, validTarget: nodeValidTarget, renderEntry: nodeRenderEntry, tasksDialog: nodeTasks,
  open: nodeTasks,
};
