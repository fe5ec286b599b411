// ---------------------------------------------------------------------------
// The screen view.

const KEY_NAMES = {
  Enter: "ret", Escape: "esc", Backspace: "backspace", Tab: "tab", Space: "spc", Minus: "minus", Equal: "equal",
  BracketLeft: "bracket_left", BracketRight: "bracket_right", Backslash: "backslash", Semicolon: "semicolon",
  Quote: "apostrophe", Backquote: "grave_accent", Comma: "comma", Period: "dot", Slash: "slash", CapsLock: "caps_lock",
  ShiftLeft: "shift", ShiftRight: "shift_r", ControlLeft: "ctrl", ControlRight: "ctrl_r", AltLeft: "alt",
  AltRight: "alt_r", MetaLeft: "meta_l", MetaRight: "meta_r", ArrowLeft: "left", ArrowRight: "right", ArrowUp: "up",
  ArrowDown: "down", Home: "home", End: "end", PageUp: "pgup", PageDown: "pgdn", Insert: "insert", Delete: "delete",
  PrintScreen: "print", ScrollLock: "scroll_lock", Pause: "pause", NumLock: "num_lock", NumpadEnter: "kp_enter",
  NumpadAdd: "kp_add", NumpadSubtract: "kp_subtract", NumpadMultiply: "kp_multiply", NumpadDivide: "kp_divide",
  NumpadDecimal: "kp_decimal",
};

function keyName(code) {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return "kp_" + m[1];
  m = /^F([1-9]|1[0-2])$/.exec(code);
  if (m) return "f" + m[1];
  return KEY_NAMES[code] || null;
}

const SHORTCUTS = ["ctrl+alt+delete", "alt+tab", "ctrl+esc", "meta_l", "print"];
for (let n = 1; n <= 12; n++) SHORTCUTS.push("alt+f" + n, "ctrl+alt+f" + n);
const SHORTCUT_LABELS = { "ctrl+alt+delete": "Ctrl+Alt+Del", meta_l: "Super / Windows", print: "Print Screen" };

function openMachine(rootId, vmId) {
  if (state.lease) releaseControl();
  closeSocket();
  state.root = rootId;
  state.vm = vmId;
  state.config = null;
  state.runtime = null;
  state.record = null;
  state.frameRuntime = "";
  drawnFrame = false;
  history.replaceState(null, "", "#" + rootId + "/" + vmId);
  const canvas = $("screen");
  canvas.getContext("2d").clearRect(0, 0, canvas.width, canvas.height);
  $("screen-overlay").textContent = t("waitingDisplay");
  $("screen-overlay").hidden = false;
  $("original-size").textContent = "";
  $("manager").hidden = true;
  $("viewer").hidden = false;
  renderViewer();
  refreshMachine();
  connectSocket();
  inventory();
}

function backToManager() {
  if (state.lease) releaseControl();
  closeSocket();
  state.vm = "";
  state.root = "";
  history.replaceState(null, "", location.pathname);
  $("viewer").hidden = true;
  $("manager").hidden = false;
  renderManager();
}

async function refreshMachine() {
  if (!state.vm || state.refreshing) return;
  state.refreshing = true;
  const vm = state.vm;
  try {
    const data = await api("show");
    if (vm !== state.vm) return;
    state.config = data.config;
    state.runtime = data.runtime;
    try { state.record = await api("record.status"); } catch (ignored) { state.record = null; }
    if (vm !== state.vm) return;
  } catch (error) {
    if (vm === state.vm) notice(errorText(error));
  } finally {
    state.refreshing = false;
  }
  renderViewer();
}

function running() { return !!(state.runtime && state.runtime.state === "running"); }

function renderViewer() {
  if (!state.vm) return;
  const config = state.config || {};
  const runtimeState = state.runtime ? state.runtime.state : "unknown";
  const isRunning = running();
  $("viewer-name").textContent = config.name || state.vm;
  const badge = $("viewer-state");
  badge.textContent = stateLabel(runtimeState);
  badge.className = "badge " + (isRunning ? "running" : runtimeState === "stopped" ? "stopped" : "unknown");
  $("viewer-mode").textContent = t("runtimeMode", { state: stateLabel(runtimeState), mode: t(config.execution === "required" ? "required" : "software") });
  const record = state.record || {};
  const recordState = record.state || "idle";
  $("viewer-record").textContent = t("recording") + ": " + recordState + (record.frames ? " · " + t("frames", { count: record.frames }) : "");
  const network = config.network ? (config.network.mode === "off" ? t("off") : optionLabel(config.network.mode)) : "—";
  $("viewer-summary").textContent = [t("platform") + " " + (config.guest_arch || "—"),
    t("cpu") + " " + (config.cpu ? config.cpu.model + " × " + config.cpu.count : "—"),
    t("memory") + " " + (config.memory_mib || "—") + " MiB", t("execution") + " " + (config.execution || "—"),
    t("display") + " " + (config.display || "—"), t("network") + " " + network,
    t("firmware") + " " + (config.firmware ? config.firmware.type : "—")].join(" · ");
  const busyRecording = ["starting", "recording", "finalizing"].includes(recordState);
  $("viewer-start").hidden = isRunning;
  $("record-start").disabled = !isRunning || busyRecording;
  $("record-stop").hidden = !["starting", "recording"].includes(recordState);
  $("device-add").disabled = isRunning;
  $("viewer-settings").disabled = isRunning || !state.config;
  // A greyed entry says why.
  $("viewer-settings").title = isRunning ? t("settingsNeedStop") : "";
  $("take-control").hidden = state.lease;
  $("take-control").disabled = !isRunning;
  $("release-control").hidden = !state.lease;
  const pill = $("control-pill");
  pill.textContent = state.lease ? t("controlling") : t("viewOnly");
  pill.classList.toggle("controlled", state.lease);
  // The view-only line tells how control is given back; while controlling,
  // the pill says it.
  $("control-hint").hidden = state.lease;
  $("screen").classList.toggle("controlled", state.lease);
  if (state.runtime && !isRunning) {
    $("screen-overlay").textContent = t("notRunning");
    $("screen-overlay").hidden = false;
    state.lease = false;
  }
  const others = machineItems().filter((item) => item.vm_id !== state.vm && !item.remote);
  $("other-machines").replaceChildren(...others.slice(0, 12).map((item) => button(item.name,
    () => openMachine(item.root_id, item.vm_id), { className: "ghost", disabled: !item.root_available })));
  renderDevices();
}

function closeSocket() {
  clearTimeout(reconnectTimer);
  const socket = state.ws;
  state.ws = null;
  if (socket) socket.close();
}

// The screen socket is read, and its pictures decoded, by a worker running
// this script, so that the page's own thread only draws; where a worker
// cannot run, the page reads the socket itself.
function connectSocket() {
  clearTimeout(reconnectTimer);
  if (!state.vm || !state.csrf) return;
  const url = "wss://" + location.host + "/frames";
  const target = { root_id: state.root, vm_id: state.vm };
  let feed = null;
  let worker = null;
  let closed = false;
  const socket = {
    close() {
      closed = true;
      if (worker) worker.terminate();
      if (feed) feed.close();
    },
  };
  const drawn = () => {
    if (worker) worker.postMessage({ drawn: true });
    else if (feed) feed.drawn();
  };
  const sink = {
    picture(header, image) {
      try {
        if (state.ws === socket) drawPicture(header, image);
      } finally { image.close(); }
      drawn();
    },
    notice(text) { if (state.ws === socket) notice(text); },
    failure(failure) { if (state.ws === socket) notice(failure.key ? t(failure.key) : failure.message); },
    closed() {
      if (closed || state.ws !== socket) return;
      closed = true;
      if (worker) worker.terminate();
      state.ws = null;
      state.lease = false;
      $("screen-overlay").textContent = t("disconnected");
      $("screen-overlay").hidden = false;
      renderViewer();
      if (state.csrf && state.vm) reconnectTimer = setTimeout(connectSocket, 1500);
    },
  };
  const inPage = () => { feed = screenFeed(url, target, sink); };
  state.ws = socket;
  if (typeof Worker !== "function") { inPage(); return; }
  try {
    worker = new Worker("/app.js");
  } catch (ignored) {
    inPage();
    return;
  }
  let heard = false;
  worker.onmessage = (event) => {
    heard = true;
    const message = event.data || {};
    try {
      if (message.picture) sink.picture(message.picture, message.image);
      else if (message.notice !== undefined) sink.notice(message.notice);
      else if (message.failure) sink.failure(message.failure);
      else if (message.closed) sink.closed();
    } catch (error) {
      // A picture the page cannot draw breaks the socket, as a broken message does.
      sink.failure({ message: errorText(error) });
      sink.closed();
    }
  };
  worker.onerror = (event) => {
    if (event && event.preventDefault) event.preventDefault();
    worker.terminate();
    worker = null;
    if (closed) return;
    // A worker that never ran gives way to the page; one that broke later
    // is a broken socket.
    if (!heard) inPage();
    else sink.closed();
  };
  worker.postMessage({ open: { url, target } });
}

// The worker's side: one screen feed, its pictures passed to the page.
function screenWorker() {
  let feed = null;
  self.onmessage = (event) => {
    const message = event.data || {};
    if (message.open && !feed) {
      feed = screenFeed(message.open.url, message.open.target, {
        picture: (header, image) => self.postMessage({ picture: header, image }, [image]),
        notice: (text) => self.postMessage({ notice: String(text) }),
        failure: (failure) => self.postMessage({ failure }),
        closed: () => self.postMessage({ closed: true }),
      });
    } else if (message.drawn && feed) {
      feed.drawn();
    }
  };
}

// Decoding a busy full-screen picture takes longer than the stream's
// spacing of pictures, so up to this many are decoded side by side and
// handed on in the order they came. The next picture is asked for while
// fewer than this many wait to be drawn.
const SCREEN_DEPTH = 2;
const ACK = JSON.stringify({ ack: true });

// Client side of the screen socket: opens URL, names TARGET, decodes each
// picture (header, PNG of the changed rectangle) and gives it to
// sink.picture in order; the caller reports each drawing through drawn().
// A failure (noticed through sink.failure as a text key or a message)
// closes the socket; sink.closed follows any close but our own.
function screenFeed(url, target, sink) {
  const ws = new WebSocket(url);
  ws.binaryType = "arraybuffer";
  let pending = 0;
  let owed = false;
  let failed = false;
  let order = Promise.resolve();
  const fail = (error) => {
    if (failed) return;
    failed = true;
    sink.failure(error && error.key ? { key: error.key } : { message: errorText(error) });
    try { ws.close(); } catch (ignored) { /* closing anyway */ }
  };
  const picture = (bytes) => {
    if (bytes.byteLength < 4) throw { key: "noDisplay" };
    const length = new DataView(bytes).getUint32(0, true);
    if (4 + length > bytes.byteLength) throw { key: "noDisplay" };
    const header = JSON.parse(new TextDecoder().decode(new Uint8Array(bytes, 4, length)));
    if (!header || typeof header !== "object") throw { key: "noDisplay" };
    pending++;
    if (pending < SCREEN_DEPTH) ws.send(ACK);
    else owed = true;
    const decoded = decodePicture(new Uint8Array(bytes, 4 + length));
    decoded.catch(() => undefined);  // reported in order below
    order = order.then(() => decoded).then((image) => {
      if (failed) image.close();
      else sink.picture(header, image);
    });
    order.catch(fail);
  };
  ws.onopen = () => ws.send(JSON.stringify(target));
  ws.onmessage = (event) => {
    if (failed) return;
    try {
      if (typeof event.data !== "string") { picture(event.data); return; }
      const message = JSON.parse(event.data);
      if (message && message.error) sink.notice(message.error.message || String(message.error));
    } catch (error) { fail(error); }
  };
  ws.onclose = () => sink.closed();
  return {
    drawn() {
      pending--;
      if (owed && !failed) { owed = false; ws.send(ACK); }
    },
    close() {
      ws.onclose = null;
      try { ws.close(); } catch (ignored) { /* already closed */ }
    },
  };
}

// ImageDecoder decodes from the bytes as they are; browsers without it (or
// without its PNG support) go through a Blob. Its frame becomes a bitmap
// here, which is several times cheaper to draw than the frame itself.
let imageDecoderWorks = typeof ImageDecoder === "function";
const BITMAP_OPTIONS = { colorSpaceConversion: "none", premultiplyAlpha: "none" };

async function decodePicture(png) {
  if (imageDecoderWorks) {
    let decoder = null;
    try {
      decoder = new ImageDecoder({ data: png, type: "image/png", ...BITMAP_OPTIONS });
      const frame = (await decoder.decode()).image;
      try {
        return await createImageBitmap(frame, BITMAP_OPTIONS);
      } finally { frame.close(); }
    } catch (error) {
      if (!error || error.name !== "NotSupportedError") throw error;
      imageDecoderWorks = false;
    } finally {
      if (decoder) decoder.close();
    }
  }
  return createImageBitmap(new Blob([png], { type: "image/png" }), BITMAP_OPTIONS);
}

function drawPicture(header, image) {
  const canvas = $("screen");
  if (canvas.width !== header.screen_width || canvas.height !== header.screen_height || header.runtime_id !== state.frameRuntime) {
    canvas.width = header.screen_width;
    canvas.height = header.screen_height;
  }
  const size = t("originalSize", { width: header.screen_width, height: header.screen_height });
  if ($("original-size").textContent !== size) $("original-size").textContent = size;
  state.frameRuntime = header.runtime_id;
  const context = canvas.getContext("2d");
  context.imageSmoothingEnabled = false;
  context.drawImage(image, header.x, header.y);
  drawnFrame = true;
  if (running() || !state.runtime) $("screen-overlay").hidden = true;
}

async function takeControl() {
  try {
    await api("control.open");
    state.lease = true;
    renderViewer();
    $("screen").focus();
  } catch (error) { notice(errorText(error)); }
}

function releaseControl() {
  const held = state.lease;
  state.lease = false;
  pendingInputs = 0;
  if (document.pointerLockElement) document.exitPointerLock();
  renderViewer();
  if (held) return api("control.close").catch(() => undefined);
  return Promise.resolve();
}

function sendInput(action, params) {
  if (!state.lease) return;
  if (pendingInputs >= 32) {
    releaseControl();
    notice(t("inputBacklog"));
    return;
  }
  pendingInputs++;
  inputChain = inputChain.then(() => (state.lease ? api(action, params) : undefined)).then(() => {
    pendingInputs = Math.max(0, pendingInputs - 1);
  }, (error) => {
    pendingInputs = Math.max(0, pendingInputs - 1);
    if (state.lease) { releaseControl(); notice(errorText(error)); }
  });
}

function screenKey(event) {
  if (!state.lease) return;
  event.preventDefault();
  event.stopPropagation();
  if (event.code === "F12") {
    if (event.type === "keydown") releaseControl();
    return;
  }
  if (event.type === "keydown" && event.repeat) return;
  const name = keyName(event.code);
  if (name) sendInput(event.type === "keydown" ? "input.key-down" : "input.key-up", { key: name });
}

function ps2() { return !!(state.config && state.config.input === "ps2"); }

function screenPointer(event) {
  if (!state.lease) return;
  const canvas = $("screen");
  if (ps2()) {
    if (document.pointerLockElement !== canvas) return;
    const previous = state.pointer && state.pointer.mode === "relative" ? state.pointer : { mode: "relative", x: 0, y: 0 };
    state.pointer = { mode: "relative", x: previous.x + event.movementX, y: previous.y + event.movementY };
    return;
  }
  const box = canvas.getBoundingClientRect();
  const x = Math.floor((event.clientX - box.left) * canvas.width / box.width);
  const y = Math.floor((event.clientY - box.top) * canvas.height / box.height);
  state.pointer = { mode: "absolute", x: Math.min(canvas.width - 1, Math.max(0, x)), y: Math.min(canvas.height - 1, Math.max(0, y)) };
}

function screenButton(event) {
  const canvas = $("screen");
  canvas.focus();
  if (!state.lease) return;
  event.preventDefault();
  if (ps2() && document.pointerLockElement !== canvas) {
    if (event.type === "mousedown" && canvas.requestPointerLock) {
      try { const p = canvas.requestPointerLock(); if (p && p.catch) p.catch(() => undefined); } catch (ignored) { /* refused */ }
    }
    return;
  }
  const names = ["left", "middle", "right"];
  if (event.button > 2) return;
  sendInput("input.button", { button: names[event.button], state: event.type === "mousedown" ? "down" : "up" });
}

function screenWheel(event) {
  if (!state.lease) return;
  event.preventDefault();
  sendInput("input.wheel", { steps: event.deltaY > 0 ? -1 : 1 });
}

function pointerTick() {
  if (state.pointer && state.lease && pendingInputs < 3) {
    const pointer = state.pointer;
    state.pointer = null;
    sendInput("input.move", pointer);
  }
}

async function controlTick() {
  if (!state.csrf) return;
  if (state.lease) {
    try { await api("control.renew"); } catch (error) {
      state.lease = false;
      renderViewer();
      notice(errorText(error));
    }
  }
  refreshMachine();
}

function sendKeys() {
  const vm = state.vm;
  form(t("send_keys"), [{ key: "keys", label: t("send_keys"), value: "ctrl+alt+delete",
    choices: SHORTCUTS.map((value) => ({ value, label: SHORTCUT_LABELS[value] || value })) }], async (values) => {
    if (state.vm !== vm || !running()) throw new Error(t("notRunning"));
    if (!SHORTCUTS.includes(values.keys)) throw new RequestError("INVALID_ARGUMENT", "INVALID_ARGUMENT");
    await releaseControl();
    await inputChain;
    await api("control.open");
    try { await api("input.key", { key: values.keys }); } finally { await api("control.close").catch(() => undefined); }
  }, false, t("input_send"));
}

function powerMenu(anchor, target, runtimeState) {
  const isRunning = runtimeState === "running";
  const run = async (action, confirmKey) => {
    if (confirmKey && !(await confirmText(t(confirmKey), "", t(action)))) return;
    try { await api(action, {}, target); } catch (error) { notice(errorText(error)); }
    if (state.vm) refreshMachine();
    inventory();
    refreshDetail();
  };
  contextMenu(anchor, [
    { label: t("start"), disabled: isRunning, dataset: { power: "start" }, run: () => run("start") },
    { label: t("shutdown"), disabled: !isRunning, dataset: { power: "shutdown" }, run: () => run("shutdown") },
    { label: t("reset"), disabled: !isRunning, dataset: { power: "reset" }, run: () => run("reset", "resetConfirm") },
    { label: t("poweroff"), disabled: !isRunning, dataset: { power: "poweroff" }, run: () => run("poweroff", "poweroffConfirm") },
  ]);
}

function recordStart() {
  form(t("recordVm"), [
    { key: "width", label: t("canvasWidth"), type: "number", value: 1920, min: 64, max: 3840 },
    { key: "height", label: t("canvasHeight"), type: "number", value: 1080, min: 64, max: 2160 },
    { key: "fps", label: t("frameRate"), type: "number", value: 30, min: 1, max: 60 },
    { key: "bitrate", label: t("bitrate"), type: "number", value: 6000000, min: 100000, max: 50000000 },
  ], (values) => api("record.start", values), false, t("startRecording"));
}

async function recordStop() {
  try { await api("record.stop", { recording_id: (state.record || {}).recording_id || "" }); } catch (error) { notice(errorText(error)); }
  refreshMachine();
}

function screenshot() {
  if (!drawnFrame) { notice(t("saveScreenshotMissing")); return; }
  $("screen").toBlob((blob) => {
    if (!blob) { notice(t("saveScreenshotMissing")); return; }
    const link = el("a", { href: URL.createObjectURL(blob), download: ((state.config || {}).name || state.vm) + ".png" });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }, "image/png");
}
