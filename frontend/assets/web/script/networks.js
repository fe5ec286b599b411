// ---------------------------------------------------------------------------
// Network dialogs.

function panel(title, rootId, actions, body) {
  $("panel-title").textContent = title;
  const root = state.roots.find((source) => source.root_id === rootId);
  $("panel-hint").textContent = t("source") + ": " + (root ? sourceName(root) : rootId);
  $("panel-actions").replaceChildren(...actions);
  $("panel-body").replaceChildren(...body);
  if (!$("panel-dialog").open) $("panel-dialog").showModal();
}

function closing(run) { return () => { $("panel-dialog").close(); run(); }; }

function jsonLines(value) {
  if (Array.isArray(value)) return value.map((entry) => el("div", { className: "plan-line", text: JSON.stringify(entry) }));
  if (value && typeof value === "object") return Object.entries(value).map(([key, entry]) => el("div", { className: "plan-line", text: key + ": " + JSON.stringify(entry) }));
  return [el("div", { className: "plan-line", text: JSON.stringify(value) })];
}

function readOnlyForm(title, value) {
  const entries = Array.isArray(value) ? value.map((entry, index) => [String(index), entry])
    : value && typeof value === "object" ? Object.entries(value) : [["value", value]];
  form(title, entries.map(([key, entry]) => ({ key: "ro-" + key, label: key, value: typeof entry === "string" ? entry : JSON.stringify(entry) })), null, true);
}

async function machineInterfaces(target) {
  let shown;
  let network;
  try {
    [shown, network] = await Promise.all([api("show", {}, target), api("network.show", {}, target)]);
  } catch (error) { notice(errorText(error)); return; }
  const config = shown.config;
  const stopped = !shown.runtime || shown.runtime.state !== "running";
  const interfaces = network.interfaces || [];
  const cards = interfaces.map((nic, index) => {
    const effective = nic.effective || {};
    return el("div", { className: "panel-card", dataset: { nic: nic.id } },
      el("strong", { text: t("networkCard") + " " + (index + 1) }),
      el("span", { className: "mono", text: [nic.id, "slot " + nic.slot, nic.mode, nic.model, nic.mac].join(" · ") }),
      el("span", { text: (nic.enabled ? t("on") : t("off")) + " · " + t("networkCable") + " " + (nic.link_state === "connected" ? t("on") : t("notConnected")) + (nic.network_id ? " · " + nic.network_id : "") }),
      el("span", { className: "muted", text: [effective.state, effective.reason_code, effective.reserved_ipv4 || nic.reserved_ipv4].filter(Boolean).join(" · ") }),
      el("div", { className: "row" },
        button(t("networkCable"), closing(async () => {
          try { await api(nic.link_state === "connected" ? "network.disconnect" : "network.connect", { nic_id: nic.id, revision: config.config_revision }, target); } catch (error) { notice(errorText(error)); }
          machineInterfaces(target);
        }), { disabled: !nic.enabled }),
        button(t("modify"), closing(() => interfaceForm(target, config, nic)), { disabled: !stopped }),
        button(t("remove"), closing(async () => {
          if (await confirmText(t("remove") + " " + nic.id + "?", "", t("remove"))) {
            try { await api("network.nic.remove", { nic_id: nic.id, revision: config.config_revision }, target); } catch (error) { notice(errorText(error)); }
          }
          machineInterfaces(target);
        }), { disabled: !stopped }),
        button(t("network_forwards"), closing(() => forwardsDialog(target, nic)))));
  });
  panel(t("network") + " · " + config.name, target.root_id, [
    button(t("addDevice"), closing(() => interfaceForm(target, config, null)), { icon: "plus", disabled: !stopped, dataset: { action: "nic-add" } }),
    button(t("networks"), closing(() => networkRegistry(target.root_id)), { icon: "network" }),
  ], [el("p", { className: "hint", text: t("network_routing_hint") }), interfaces.length ? null : el("p", { text: "0" }), ...cards].filter(Boolean));
}

async function interfaceForm(target, config, nic) {
  let capabilities = {};
  let networks = [];
  try {
    const [caps, list] = await Promise.all([api("network.capabilities", {}, target), api("network.list", {}, { root_id: target.root_id, vm_id: "" })]);
    capabilities = caps || {};
    networks = Array.isArray(list) ? list : (list && list.networks) || [];
  } catch (error) { notice(errorText(error)); return; }
  const hardware = capabilities.hardware || {};
  const models = hardware.models || (state.capabilities || {}).network_models || ["e1000"];
  const slots = [""].concat((hardware.available_slots || []).map(String));
  if (nic && nic.slot !== undefined && !slots.includes(String(nic.slot))) slots.push(String(nic.slot));
  const requestId = uuid();
  form(nic ? t("modify") : t("addDevice"), [
    { key: "id", label: t("deviceId"), value: nic ? nic.id : "", readOnly: !!nic, optional: true },
    { key: "mode", label: t("networkMode"), choices: ["nat", "shared-nat", "internal", "bridged"], value: nic ? nic.mode : "nat" },
    { key: "model", label: t("networkCard"), choices: models, value: nic ? nic.model : models[0] },
    { key: "slot", label: t("slot"), choices: slots.map((slot) => ({ value: slot, label: slot || "—" })), value: nic && nic.slot !== undefined ? String(nic.slot) : "", readOnly: !!nic, optional: true },
    { key: "mac", label: "MAC", value: nic ? nic.mac : "", optional: true },
    { key: "enabled", label: t("status"), choices: ["on", "off"], value: nic && !nic.enabled ? "off" : "on" },
    { key: "link_state", label: t("networkCable"), choices: [{ value: "connected", label: t("on") }, { value: "disconnected", label: t("off") }], value: nic ? nic.link_state : "connected" },
    { key: "network_id", label: t("networks"), choices: [{ value: "", label: "—" }].concat(networks.map((net) => ({ value: net.network_id, label: [net.name, net.type, net.network_id].join(" · ") }))),
      value: nic && nic.network_id ? nic.network_id : "", optional: true },
    { key: "nat_cidr", label: "NAT IPv4 CIDR", value: nic && nic.nat_cidr ? nic.nat_cidr : "", optional: true },
    { key: "capacity", label: t("network_capacity"), value: JSON.stringify(hardware), readOnly: true },
  ], async (values) => {
    const { value, network } = interfaceValue(nic, values, networks);
    delete value.forwards;
    const params = { value, revision: config.config_revision };
    if (values.mode !== "nat") {
      if (!network) throw new Error(t("network_create_first"));
      params.network_revision = network.revision;
    }
    if (nic) params.nic_id = nic.id;
    await api(nic ? "network.nic.update" : "network.nic.add", params, target, requestId);
    setTimeout(() => machineInterfaces(target), 0);
  });
}

async function forwardsDialog(target, nic) {
  let shown;
  let rules;
  try {
    [shown, rules] = await Promise.all([api("show", {}, target), api("network.forward.list", { nic_id: nic.id }, target)]);
  } catch (error) { notice(errorText(error)); return; }
  const stopped = !shown.runtime || shown.runtime.state !== "running";
  const list = Array.isArray(rules) ? rules : (rules && rules.forwards) || [];
  const canAdd = stopped && (nic.mode === "nat" || nic.mode === "shared-nat");
  panel(t("network_forwards") + " · " + nic.id, target.root_id, [
    button(t("addDevice"), closing(() => forwardForm(target, shown.config, nic, null)), { icon: "plus", disabled: !canAdd, dataset: { action: "forward-add" } }),
  ], list.map((rule) => el("div", { className: "panel-card" },
    el("span", { className: "mono", text: String(rule.protocol || "").toUpperCase() + " " + rule.host_address + ":" + rule.host_port + " → " +
      (rule.guest_ipv4 || nic.reserved_ipv4 || (nic.effective || {}).reserved_ipv4 || nic.id) + ":" + rule.guest_port }),
    el("span", { text: (rule.enabled ? t("on") : t("off")) + ((rule.effective && rule.effective.state) ? " · " + rule.effective.state : "") }),
    el("div", { className: "row" },
      button(t("modify"), closing(() => forwardForm(target, shown.config, nic, rule)), { disabled: !stopped }),
      button(t("remove"), closing(async () => {
        if (await confirmText(t("remove") + " " + (rule.name || rule.rule_id) + "?", "", t("remove"))) {
          try { await api("network.forward.remove", { nic_id: nic.id, rule_id: rule.rule_id, revision: shown.config.config_revision }, target); } catch (error) { notice(errorText(error)); }
        }
        forwardsDialog(target, nic);
      }), { disabled: !stopped })))));
}

async function forwardForm(target, config, nic, rule) {
  let adapters = [];
  try { adapters = await api("network.adapters", {}, { root_id: target.root_id, vm_id: "" }); } catch (error) { notice(errorText(error)); }
  adapters = Array.isArray(adapters) ? adapters : (adapters && adapters.adapters) || [];
  const requestId = uuid();
  form(t("network_forwards"), [
    { key: "name", label: t("name"), value: rule ? rule.name : "forward" },
    { key: "protocol", label: t("network_protocol"), choices: ["tcp", "udp"], value: rule ? rule.protocol : "tcp" },
    { key: "host_address", label: t("network_host_address"), value: rule ? rule.host_address : "127.0.0.1" },
    { key: "host_adapter_id", label: t("network_host_adapter"), optional: true, value: rule && rule.host_adapter_id ? rule.host_adapter_id : "",
      choices: [{ value: "", label: "—" }].concat(adapters.map((adapter) => ({ value: adapter.adapter_id,
        label: adapter.display_name + " · " + (adapter.ipv4 || []).map((entry) => entry.address).join(", ") }))) },
    { key: "host_port", label: t("network_host_port"), type: "number", min: 1, max: 65535, value: rule ? rule.host_port : 8080 },
    { key: "guest_port", label: t("network_guest_port"), type: "number", min: 1, max: 65535, value: rule ? rule.guest_port : 80 },
    { key: "enabled", label: t("status"), choices: ["on", "off"], value: rule && !rule.enabled ? "off" : "on" },
    { key: "nic", label: t("networkCard"), value: nic.id, readOnly: true },
  ], async (values) => {
    const value = forwardValue(rule, values);
    const params = { value, nic_id: nic.id, revision: config.config_revision };
    if (await forwardsReachLan([value], (rule && rule.guest_ipv4) || nic.reserved_ipv4 || nic.id)) params.allow_lan = true;
    await api(rule ? "network.forward.update" : "network.forward.add", params, target, requestId);
    setTimeout(() => forwardsDialog(target, nic), 0);
  });
}

// The interface value of an interface form's values over `nic` (null when
// adding), and the named network of the chosen type it joins (null for nat
// or when there is none).
function interfaceValue(nic, values, networks) {
  const value = Object.assign({}, nic || {}, { mode: values.mode, model: values.model, enabled: values.enabled === "on", link_state: values.link_state });
  delete value.effective;
  delete value.reserved_ipv4;
  if (values.slot !== "") value.slot = Number(values.slot); else if (!nic) delete value.slot;
  if (values.mac) value.mac = values.mac; else if (!nic) delete value.mac;
  let network = null;
  if (values.mode === "nat") {
    delete value.network_id;
    if (values.nat_cidr) value.nat_cidr = values.nat_cidr;
  } else {
    delete value.nat_cidr;
    network = networks.find((net) => net.network_id === values.network_id && net.type === values.mode) || null;
    if (network) value.network_id = network.network_id;
  }
  return { value, network };
}

// The forward rule of a forward form's values over `rule` (null when adding).
function forwardValue(rule, values) {
  const value = Object.assign({}, rule || {}, { name: values.name, protocol: values.protocol, host_address: values.host_address,
    host_port: values.host_port, guest_port: values.guest_port, enabled: values.enabled === "on" });
  delete value.effective;
  if (values.host_adapter_id) value.host_adapter_id = values.host_adapter_id; else delete value.host_adapter_id;
  return value;
}

// True when an enabled rule of `rules` accepts connections from other
// computers and the user allowed that; throws when the user declines.
async function forwardsReachLan(rules, guest) {
  const open = rules.filter((rule) => rule.enabled && (rule.host_address || "127.0.0.1") !== "127.0.0.1");
  if (!open.length) return false;
  const lines = open.map((rule) => String(rule.protocol).toUpperCase() + " " + rule.host_address + ":" + rule.host_port + " → " +
    (rule.guest_ipv4 || guest) + ":" + rule.guest_port);
  if (!(await confirmText(t("network_lan_confirm"), lines.join("\n")))) throw new Error(t("cancel"));
  return true;
}

async function networkRegistry(rootId) {
  const target = { root_id: rootId, vm_id: "" };
  let list;
  try { list = await api("network.list", {}, target); } catch (error) { notice(errorText(error)); return; }
  const networks = Array.isArray(list) ? list : (list && list.networks) || [];
  panel(t("networks"), rootId, [
    button(t("addDevice"), closing(() => registryForm(target, null)), { icon: "plus", dataset: { action: "network-add" } }),
    button(t("network_host_adapter"), closing(async () => {
      try { readOnlyForm(t("network_host_adapter"), await api("network.host.inspect", {}, target)); } catch (error) { notice(errorText(error)); }
    })),
  ], networks.map((net) => el("div", { className: "panel-card", dataset: { network: net.network_id } },
    el("strong", { text: net.name }),
    el("span", { className: "mono", text: [optionLabel(net.type), net.network_id, net.ipv4 && net.ipv4.cidr].filter(Boolean).join(" · ") }),
    el("div", { className: "row" },
      button(t("details"), closing(async () => {
        try { readOnlyForm(t("details"), await api("network.inspect", { network_id: net.network_id }, target)); } catch (error) { notice(errorText(error)); }
      })),
      button(t("network_reconcile"), closing(() => reconcile(target, net))),
      button(t("modify"), closing(() => registryForm(target, net))),
      button(t("remove"), closing(async () => {
        if (await confirmText(t("remove") + " " + net.name + "?", "", t("remove"))) {
          try { await api("network.delete", { network_id: net.network_id, revision: net.revision }, target); } catch (error) { notice(errorText(error)); }
        }
        networkRegistry(rootId);
      })),
      net.type === "bridged" ? button(t("network_prepare_host"), closing(() => hostBridge(target, net, true))) : null,
      net.type === "bridged" ? button(t("network_remove_host"), closing(() => hostBridge(target, net, false))) : null))));
}

function registryForm(target, net) {
  const requestId = uuid();
  const ipv4 = (net && net.ipv4) || {};
  form(net ? t("modify") : t("networks"), [
    { key: "name", label: t("name"), value: net ? net.name : "" },
    { key: "type", label: t("deviceType"), choices: ["shared-nat", "internal", "bridged"], value: net ? net.type : "shared-nat", readOnly: !!net },
    { key: "cidr", label: "IPv4 CIDR", value: ipv4.cidr || "", optional: true },
    { key: "dhcp_start", label: "dhcp_start", value: ipv4.dhcp_start || "", optional: true },
    { key: "dhcp_end", label: "dhcp_end", value: ipv4.dhcp_end || "", optional: true },
    { key: "dns", label: "dns", value: ipv4.dns || "", optional: true },
    { key: "gateway", label: "gateway", value: ipv4.gateway || "", optional: true },
  ], async (values) => {
    const value = { name: values.name };
    if (!net) value.type = values.type;
    const type = net ? net.type : values.type;
    if (type !== "bridged" && (values.cidr || values.dhcp_start || values.dhcp_end || values.dns || values.gateway)) {
      value.ipv4 = { cidr: values.cidr, dhcp_start: values.dhcp_start, dhcp_end: values.dhcp_end, dns: values.dns };
      if (type === "shared-nat") value.ipv4.gateway = values.gateway;
    }
    const params = { value };
    if (net) { params.network_id = net.network_id; params.revision = net.revision; }
    await api(net ? "network.update" : "network.create", params, target, requestId);
    setTimeout(() => networkRegistry(target.root_id), 0);
  });
}

async function reconcile(target, net) {
  const requestId = uuid();
  let plan;
  try { plan = await api("network.reconcile", { network_id: net.network_id, revision: net.revision, plan: true }, target, requestId); } catch (error) { notice(errorText(error)); return; }
  const fields = jsonLines(plan).map((line, index) => ({ key: "plan" + index, label: String(index + 1), value: line.textContent, readOnly: true }));
  form(t("network_reconcile"), fields, plan && plan.executable === true ? async () => {
    await api("network.reconcile", { network_id: net.network_id, revision: net.revision, plan_id: plan.plan_id }, target, requestId);
  } : null, plan && plan.executable !== true, t("network_reconcile"));
}

async function hostBridge(target, net, prepare) {
  let inspection;
  try { inspection = await api("network.host.inspect", {}, target); } catch (error) { notice(errorText(error)); return; }
  const preparation = ((inspection || {}).capabilities || inspection || {}).bridge_preparation || {};
  if (preparation.requires_installed_service_authorization !== true) {
    form(prepare ? t("network_prepare_host") : t("network_remove_host"), [
      { key: "network", label: t("networks"), value: net.name + " · " + net.network_id },
      { key: "help", label: t("network_local_bridge_help"), value: t("network_local_bridge_help") },
      { key: "inspection", label: t("details"), value: JSON.stringify(inspection) },
    ], null, true);
    return;
  }
  const requestId = uuid();
  if (!prepare) {
    let plan;
    try { plan = await api("network.host.remove", { network_id: net.network_id, plan: true }, target, requestId); } catch (error) { notice(errorText(error)); return; }
    form(t("network_remove_host"), jsonLines(plan).map((line, i) => ({ key: "p" + i, label: String(i + 1), value: line.textContent, readOnly: true })),
      plan && plan.backend_executable !== false ? async () => {
        await api("network.host.remove", { network_id: net.network_id, plan_id: plan.plan_id }, target, requestId);
        setTimeout(() => networkRegistry(target.root_id), 0);
      } : null, plan && plan.backend_executable === false, t("network_remove_host"));
    return;
  }
  const candidates = (inspection.adapters || []).filter((adapter) => adapter.bridge_candidate === true && adapter.link_state === "up");
  if (!candidates.length) { readOnlyForm(t("network_prepare_host"), inspection); return; }
  let kept = null;
  form(t("network_prepare_host"), [{ key: "adapter_id", label: t("network_host_adapter"),
    choices: candidates.map((adapter) => ({ value: adapter.adapter_id, label: adapter.display_name })) }], async (values) => {
    if (kept && kept.adapter !== values.adapter_id) throw new Error("Keep the original adapter while this request is unresolved.");
    if (!kept) {
      const plan = await api("network.host.prepare", { network_id: net.network_id, revision: net.revision, adapter_id: values.adapter_id, plan: true }, target, requestId);
      kept = { adapter: values.adapter_id, plan };
    }
    if (!kept.plan || kept.plan.backend_executable !== true) throw new Error(JSON.stringify(kept.plan));
    if (!(await confirmText(t("network_prepare_host"), JSON.stringify(kept.plan), t("network_prepare_host")))) throw new Error(t("cancel"));
    await api("network.host.prepare", { network_id: net.network_id, plan_id: kept.plan.plan_id }, target, requestId);
    setTimeout(() => networkRegistry(target.root_id), 0);
  }, false, t("network_prepare_host"));
}
