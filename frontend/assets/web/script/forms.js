// ---------------------------------------------------------------------------
// Form engine, confirmations, menus.

let formState = null;

function form(title, fields, save, readOnly, submitLabel) {
  const dialog = $("form-dialog");
  $("form-title").textContent = title;
  $("form-error").textContent = "";
  const groups = [...new Set(fields.filter((field) => field.group).map((field) => field.group))];
  const inputs = {};
  const fieldNodes = fields.map((field) => {
    const id = "field-" + field.key;
    const fieldRead = readOnly || field.readOnly;
    let input;
    if (field.choices) {
      input = el("select", { id, name: field.key, disabled: fieldRead });
      for (const choice of field.choices) {
        const value = typeof choice === "string" ? choice : choice.value;
        const label = typeof choice === "string" ? optionLabel(choice) : choice.label;
        input.append(el("option", { value, text: label }));
      }
      if (field.value !== undefined) input.value = String(field.value);
    } else {
      input = el("input", { id, name: field.key, type: field.type || "text", readonly: fieldRead });
      if (field.type === "number") {
        input.min = field.min !== undefined ? field.min : 0;
        input.max = field.max !== undefined ? field.max : 1048576;
        input.step = field.step || 1;
      }
      if (field.value !== undefined && field.value !== null) input.value = String(field.value);
    }
    if (!fieldRead && !field.optional) input.required = true;
    inputs[field.key] = { input, field };
    const row = el("div", { className: "value-row" }, input);
    if (fieldRead && !field.choices) {
      row.append(button(t("copyValue"), async () => {
        try { await navigator.clipboard.writeText(input.value); notice(t("copied")); } catch (e) { notice(t("copyFailed")); }
      }, { icon: "copy", iconOnly: true }));
    }
    return el("div", { className: "field", dataset: { group: field.group || "", key: field.key } },
      el("label", { for: id, text: field.label }), row, field.hint ? el("p", { className: "hint", text: field.hint }) : null);
  });
  $("form-fields").replaceChildren(...fieldNodes);
  const tabs = $("form-tabs");
  const sections = $("form-sections");
  const selectGroup = (group) => {
    for (const node of fieldNodes) node.hidden = groups.length > 0 && node.dataset.group !== group;
    for (const tab of tabs.children) tab.setAttribute("aria-selected", tab.dataset.group === group ? "true" : "false");
    sections.value = group;
  };
  tabs.replaceChildren(...groups.map((group, index) => el("button", { type: "button", role: "tab", className: "tab",
    dataset: { group }, text: group, onclick: () => selectGroup(group),
    onkeydown: (event) => {
      let next = index;
      const forward = document.documentElement.dir === "rtl" ? "ArrowLeft" : "ArrowRight";
      const backward = forward === "ArrowRight" ? "ArrowLeft" : "ArrowRight";
      if (event.key === forward) next = (index + 1) % groups.length;
      else if (event.key === backward) next = (index + groups.length - 1) % groups.length;
      else if (event.key === "Home") next = 0;
      else if (event.key === "End") next = groups.length - 1;
      else return;
      event.preventDefault();
      selectGroup(groups[next]);
      tabs.children[next].focus();
    } })));
  sections.replaceChildren(...groups.map((group) => el("option", { value: group, text: group })));
  sections.hidden = groups.length < 2;
  sections.onchange = () => selectGroup(sections.value);
  if (groups.length) selectGroup(groups[0]);
  const submit = $("form-submit");
  submit.hidden = !!readOnly || !save;
  submit.textContent = submitLabel || t("save");
  $("form-cancel").textContent = readOnly ? t("close") : t("cancel");
  formState = { inputs, save, selectGroup };
  if (!dialog.open) dialog.showModal();
  const first = fieldNodes.find((node) => !node.hidden);
  if (first) { const control = first.querySelector("input, select"); if (control) control.focus(); }
}

function optionLabel(value) {
  const labels = { on: t("on"), off: t("off"), nat: t("nat"), running: t("running"), stopped: t("stopped"),
    software: t("software"), required: t("required"), "shared-nat": t("shared-nat"), internal: t("internal"),
    bridged: t("bridged"), disconnected: t("notConnected"), connected: t("on"), readonly: t("readonly"), writable: t("writableValue") };
  return labels[value] || value;
}

async function submitForm(event) {
  event.preventDefault();
  if (!formState || !formState.save) { $("form-dialog").close(); return; }
  const { inputs, save, selectGroup } = formState;
  const values = {};
  for (const { input, field } of Object.values(inputs)) {
    input.removeAttribute("aria-invalid");
    if (!input.checkValidity()) {
      input.setAttribute("aria-invalid", "true");
      if (field.group) selectGroup(field.group);
      $("form-error").textContent = t("formError");
      input.focus();
      return;
    }
    values[field.key] = field.type === "number" && input.value !== "" ? Number(input.value) : input.value;
  }
  const submit = $("form-submit");
  submit.disabled = true;
  $("form-error").textContent = "";
  const current = formState;
  try {
    await save(values);
    if (formState === current) { formState = null; $("form-dialog").close(); }
    if (state.vm) refreshMachine();
    inventory();
    refreshDetail();
  } catch (error) {
    if (formState === current) $("form-error").textContent = errorText(error);
  } finally {
    submit.disabled = false;
  }
}

// A yes-or-no question in the one confirmation dialog; `okLabel` names the
// action that confirming runs.
function confirmText(text, detail, okLabel) {
  const dialog = $("confirm-dialog");
  $("confirm-text").textContent = text;
  $("confirm-detail").textContent = detail || "";
  $("confirm-ok").textContent = okLabel || t("save");
  return new Promise((resolve) => {
    dialog.returnValue = "";
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
    dialog.showModal();
    $("confirm-ok").focus();
  });
}

let popoverReturn = null;
function contextMenu(anchor, items) {
  const pop = $("popover");
  pop.replaceChildren(...items.map((item) => el("button", { type: "button", role: "menuitem", disabled: item.disabled,
    dataset: item.dataset, text: item.label, onclick: () => { closePopover(); item.run(); } })));
  pop.hidden = false;
  popoverReturn = anchor;
  const box = anchor.getBoundingClientRect();
  const width = pop.offsetWidth;
  const height = pop.offsetHeight;
  const left = Math.max(8, Math.min(box.left, window.innerWidth - width - 8));
  const top = box.bottom + height + 8 > window.innerHeight ? Math.max(8, box.top - height - 4) : box.bottom + 4;
  pop.style.left = left + "px";
  pop.style.top = top + "px";
  const first = pop.querySelector("button:not(:disabled)");
  if (first) first.focus();
}

function closePopover() {
  const pop = $("popover");
  if (pop.hidden) return;
  pop.hidden = true;
  if (popoverReturn) popoverReturn.focus();
  popoverReturn = null;
}

function popoverKeys(event) {
  const enabled = [...$("popover").querySelectorAll("button:not(:disabled)")];
  const at = enabled.indexOf(document.activeElement);
  let next = -1;
  if (event.key === "Escape") { event.preventDefault(); closePopover(); return; }
  if (event.key === "ArrowDown") next = (at + 1) % enabled.length;
  else if (event.key === "ArrowUp") next = (at + enabled.length - 1) % enabled.length;
  else if (event.key === "Home") next = 0;
  else if (event.key === "End") next = enabled.length - 1;
  if (next >= 0 && enabled.length) { event.preventDefault(); enabled[next].focus(); }
}

function tooltips() {
  const tip = $("tooltip");
  const show = (event) => {
    const target = event.target.closest && event.target.closest("button.icon-button");
    if (!target) return;
    tip.textContent = target.getAttribute("aria-label") || "";
    tip.hidden = !tip.textContent;
    const box = target.getBoundingClientRect();
    tip.style.left = Math.max(4, Math.min(box.left, window.innerWidth - tip.offsetWidth - 4)) + "px";
    tip.style.top = (box.bottom + 4) + "px";
  };
  const hide = () => { tip.hidden = true; };
  document.addEventListener("mouseover", show);
  document.addEventListener("focusin", show);
  document.addEventListener("mouseout", hide);
  document.addEventListener("focusout", hide);
}
