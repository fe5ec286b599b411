// ---------------------------------------------------------------------------
// Start-up.

function wire() {
  $("signin-form").addEventListener("submit", signIn);
  for (const node of document.querySelectorAll("[data-open]")) node.addEventListener("click", () => openPreferences(node.dataset.open));
  $("prefs-close").addEventListener("click", () => $("prefs-dialog").close());
  $("product-close").addEventListener("click", () => $("product-dialog").close());
  $("panel-close").addEventListener("click", () => $("panel-dialog").close());
  $("locale-choice").addEventListener("change", (event) => {
    preferences.locale = event.target.value;
    savePreferences(preferences);
    applyLanguage();
  });
  for (const radio of document.querySelectorAll('input[name="theme"]')) {
    radio.addEventListener("change", () => { preferences.theme = radio.value; savePreferences(preferences); applyTheme(); });
  }
  $("form").addEventListener("submit", submitForm);
  $("form-cancel").addEventListener("click", () => { formState = null; $("form-dialog").close(); });
  $("logout").addEventListener("click", signOut);
  $("refresh").addEventListener("click", inventory);
  $("search").addEventListener("input", renderRows);
  $("status-filter").addEventListener("change", renderRows);
  $("create-button").addEventListener("click", createMachine);
  $("cleanup-disks").addEventListener("click", cleanupDisks);
  $("cleanup-firmware").addEventListener("click", cleanupFirmware);
  $("image-run").addEventListener("click", imageRun);
  $("image-tasks").addEventListener("click", imageTasks);
  $("image-pull").addEventListener("click", imagePull);
  $("node-tasks").addEventListener("click", () => nodeTasks(""));
  $("help-button").addEventListener("click", (event) => helpMenu(event.currentTarget));
  $("sources-toggle").addEventListener("click", (event) => {
    const open = $("sources").classList.toggle("open");
    event.currentTarget.setAttribute("aria-expanded", open ? "true" : "false");
  });
  $("back").addEventListener("click", backToManager);
  $("take-control").addEventListener("click", takeControl);
  $("release-control").addEventListener("click", () => releaseControl());
  $("send-keys").addEventListener("click", sendKeys);
  $("viewer-start").addEventListener("click", async () => {
    try { await api("start"); } catch (error) { notice(errorText(error)); }
    refreshMachine();
    inventory();
  });
  $("viewer-power").addEventListener("click", (event) => powerMenu(event.currentTarget, { root_id: state.root, vm_id: state.vm },
    state.runtime ? state.runtime.state : "unknown"));
  $("record-start").addEventListener("click", recordStart);
  $("record-stop").addEventListener("click", recordStop);
  $("viewer-network").addEventListener("click", () => machineInterfaces({ root_id: state.root, vm_id: state.vm }));
  $("screenshot").addEventListener("click", screenshot);
  $("devices-toggle").addEventListener("click", (event) => {
    const panelNode = $("devices-panel");
    panelNode.hidden = !panelNode.hidden;
    $("devices-toggle-label").dataset.i18n = panelNode.hidden ? "showDevices" : "hideDevices";
    $("devices-toggle-label").textContent = t(panelNode.hidden ? "showDevices" : "hideDevices");
    event.currentTarget.setAttribute("aria-expanded", panelNode.hidden ? "false" : "true");
  });
  $("device-add").addEventListener("click", () => deviceForm(null));
  $("viewer-settings").addEventListener("click", () => machineSettings({ root_id: state.root, vm_id: state.vm }));
  $("viewer-delete").addEventListener("click", () => deleteMachine({ root_id: state.root, vm_id: state.vm }));
  const canvas = $("screen");
  canvas.addEventListener("keydown", screenKey);
  canvas.addEventListener("keyup", screenKey);
  canvas.addEventListener("mousemove", screenPointer);
  canvas.addEventListener("mousedown", screenButton);
  canvas.addEventListener("mouseup", screenButton);
  canvas.addEventListener("wheel", screenWheel, { passive: false });
  canvas.addEventListener("contextmenu", (event) => event.preventDefault());
  window.addEventListener("blur", () => { if (state.lease) releaseControl(); });
  document.addEventListener("visibilitychange", () => { if (document.hidden && state.lease) releaseControl(); });
  document.addEventListener("keydown", (event) => { if (!$("popover").hidden) popoverKeys(event); });
  document.addEventListener("mousedown", (event) => { if (!$("popover").hidden && !$("popover").contains(event.target)) closePopover(); });
  tooltips();
  setInterval(pointerTick, 33);
  setInterval(controlTick, 2000);
}

async function start() {
  wire();
  applyTheme();
  applyLanguage();
  request("/product").then((data) => {
    product = data || product;
    $("version").textContent = "orvik " + product.version;
  }).catch(() => undefined);
  try {
    const data = await request("/session");
    state.csrf = data.csrf;
    showApplication();
    await initialInventory();
  } catch (ignored) {
    showSignIn();
  }
}

if (typeof document !== "undefined") {
  window.orvikNodeViewer = orvikNodeViewer;
  window.orvikNodeManager = orvikNodeManager;
  window.orvikImageTasks = { roots: imageRootChoices, remember: rememberImageJob, open: openImageTask };
  Object.assign(window, { t, api, request, form, contextMenu, notice, button, el });
  start();
}
