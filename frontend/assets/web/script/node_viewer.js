// ---------------------------------------------------------------------------
// The remote viewer: a machine on another node in a dialog of its own, over
// the /node-frames socket. Control is an intent: it is asked for, held only
// while the node reports it, and input goes out only while it is held and
// the screen has focus. The page never reconnects by itself (Refresh does).

const NODE_VIEWER_SHORTCUTS = (() => {
  const list = ["ctrl+alt+delete", "alt+tab", "alt+f4", "ctrl+esc", "meta_l", "print"];
  for (let n = 1; n <= 12; n++) list.push("alt+f" + n, "ctrl+alt+f" + n);
  return [...new Set(list)];
})();
const NODE_FRAGMENT = /^#node\/(node-[0-9a-f]{32})\/(vm-[0-9a-f]{32})\/(root-[0-9a-f]{32})\/([1-9][0-9]{0,14})$/;
const NODE_FRAME_MAX = 64 * 1024 * 1024 + 16388;
const NODE_BUTTONS = ["left", "middle", "right"];

const nodeView = {
  socket: null, target: null, name: "", description: null, holding: false, intentActive: false, dead: false,
  serial: 0, lastMouse: null, wheel: 0, shortcut: null, pressed: new Set(), error: "", parts: null,
};

function nodeTargetValid(target) {
  if (!target || typeof target !== "object" || Array.isArray(target)) return false;
  const names = Object.keys(target).sort().join(",");
  return names === "node_id,placement_revision,ref,root_id,schema,vm_id" && target.schema === "orvik-vm-target/1" &&
    /^node-[0-9a-f]{32}$/.test(target.node_id) && /^root-[0-9a-f]{32}$/.test(target.root_id) &&
    /^vm-[0-9a-f]{32}$/.test(target.vm_id) && target.ref === target.node_id + "/" + target.vm_id &&
    Number.isSafeInteger(target.placement_revision) && target.placement_revision > 0;
}

function nodeSameTarget(a, b) {
  if (!a || typeof a !== "object" || !b) return false;
  const keys = Object.keys(b);
  return Object.keys(a).length === keys.length && keys.every((key) => a[key] === b[key]);
}

function nodeViewerParts() {
  if (nodeView.parts) return nodeView.parts;
  const p = {};
  p.title = el("h2", { id: "node-viewer-title" });
  p.reference = el("input", { id: "node-viewer-target", readonly: true, dir: "ltr", size: 80,
    "aria-labelledby": "node-viewer-title" });
  p.take = button(t("takeControl"), () => nodeTake(), { dataset: { role: "take" } });
  p.release = button(t("releaseControl"), () => nodeRelease(true), { dataset: { role: "release" } });
  p.choice = el("select", { id: "node-viewer-shortcut", "aria-label": t("send_keys") },
    NODE_VIEWER_SHORTCUTS.map((combination) => el("option", { value: combination, text: combination })));
  p.send = button(t("input_send"), () => nodeShortcut(p.choice.value), { dataset: { role: "send" } });
  p.refresh = button(t("refresh"), () => { nodeRelease(true); nodeConnect(); }, { dataset: { role: "refresh" } });
  p.close = button(t("close"), () => nodeViewerClose(), { dataset: { role: "close" } });
  p.status = el("p", { id: "node-viewer-status", role: "status" });
  p.canvas = el("canvas", { id: "node-screen", className: "screen", tabindex: "0", width: "640", height: "400" });
  p.dialog = el("dialog", { id: "node-viewer-dialog", className: "dialog wide" }, p.title, p.reference,
    el("div", { className: "toolbar" }, p.take, p.release, p.choice, p.send, p.refresh, p.close), p.status,
    el("div", { className: "screen-wrap" }, p.canvas));
  p.dialog.addEventListener("close", () => nodeStop());
  p.dialog.addEventListener("cancel", () => nodeStop());
  const c = p.canvas;
  c.addEventListener("keydown", nodeKey);
  c.addEventListener("keyup", nodeKey);
  c.addEventListener("mousemove", nodePointer);
  c.addEventListener("mouseleave", () => { nodeView.lastMouse = null; });
  c.addEventListener("mousedown", nodeButton);
  c.addEventListener("mouseup", nodeButton);
  c.addEventListener("wheel", nodeWheel, { passive: false });
  c.addEventListener("contextmenu", (event) => event.preventDefault());
  c.addEventListener("blur", nodeFocusLost);
  window.addEventListener("blur", nodeFocusLost);
  document.addEventListener("visibilitychange", () => { if (document.hidden) nodeFocusLost(); });
  document.body.append(p.dialog);
  nodeView.parts = p;
  return p;
}

function openNodeViewer(target, name) {
  if (!nodeTargetValid(target)) {
    const error = new Error("Viewer needs an exact machine target");
    error.code = "INVALID_ARGUMENT";
    throw error;
  }
  nodeViewerClose();
  nodeView.target = Object.freeze(Object.assign({}, target));
  nodeView.name = typeof name === "string" ? name : "";
  const p = nodeViewerParts();
  p.reference.value = target.ref;
  if (!p.dialog.open) p.dialog.showModal();
  nodeConnect();
}

function nodeViewerClose() {
  const p = nodeView.parts;
  if (p && p.dialog.open) p.dialog.close();
  nodeStop();
}

// Ends the socket; messages of it that are still on their way are dropped.
function nodeStop() {
  nodeView.serial++;
  const socket = nodeView.socket;
  nodeView.socket = null;
  nodeView.holding = false;
  nodeView.intentActive = false;
  nodeView.pressed.clear();
  nodeView.shortcut = null;
  if (socket) socket.close();
  if (document.pointerLockElement) document.exitPointerLock();
}

function nodeConnect() {
  const old = nodeView.socket;
  nodeStop();
  nodeView.dead = false;
  nodeView.error = "";
  nodeView.description = null;
  const serial = nodeView.serial;
  // The service ends a browser session's node view whenever one of its
  // sockets closes: a socket opened before the old one is closed would be
  // ended with it. Open the new one once the old one is gone.
  if (old && old.readyState !== WebSocket.CLOSED) {
    old.addEventListener("close", () => { if (serial === nodeView.serial) nodeOpen(serial); });
    nodeClear();
    nodeRender();
    return;
  }
  nodeOpen(serial);
}

function nodeOpen(serial) {
  const socket = new WebSocket("wss://" + location.host + "/node-frames");
  socket.binaryType = "arraybuffer";
  socket.onopen = () => {
    if (serial === nodeView.serial) socket.send(JSON.stringify({ target: nodeView.target, csrf: state.csrf }));
  };
  socket.onmessage = (event) => {
    if (serial !== nodeView.serial) return;
    if (typeof event.data === "string") {
      let message = null;
      try { message = JSON.parse(event.data); } catch (ignored) { return nodeFail("NODE_PROTOCOL_ERROR"); }
      nodeText(message);
    } else {
      nodeBinary(event.data, serial);
    }
  };
  socket.onclose = () => {
    if (serial !== nodeView.serial) return;
    nodeView.socket = null;
    nodeView.dead = true;
    nodeView.holding = false;
    nodeRender();
  };
  nodeView.socket = socket;
  nodeClear();
  nodeRender();
}

function nodeFail(code) {
  nodeStop();
  nodeView.dead = true;
  nodeView.error = code;
  nodeClear();
  nodeRender();
}

function nodeClear() {
  const c = nodeViewerParts().canvas;
  c.getContext("2d").clearRect(0, 0, c.width, c.height);
}

function nodeErrorOf(s) {
  if (!s) return "";
  return s.dispatch_error || s.last_error || (s.control && s.control.last_error) || "";
}

function nodeText(message) {
  if (!message || typeof message !== "object") return;
  if (message.error) return nodeFail(String(message.error.code || "NODE_VIEW_UNAVAILABLE"));
  const s = message.node_viewer;
  if (!s || typeof s !== "object") return;
  if (!nodeSameTarget(s.target, nodeView.target)) return nodeFail("VM_LOCATION_CHANGED");
  nodeView.description = s;
  const control = s.control || {};
  nodeView.holding = nodeView.intentActive && control.controlling === true;
  if (nodeErrorOf(s)) {
    nodeView.intentActive = false;
    nodeView.holding = false;
    nodeView.shortcut = null;
  }
  const pending = nodeView.shortcut;
  if (pending) {
    if (Date.now() > pending.expires) {
      nodeRelease(true);
    } else if (nodeView.holding && !pending.sent && Number(control.surface_generation) > pending.after) {
      pending.requestId = nodeSend("input", { action: "key", arguments: { key: pending.key },
        surface_generation: control.surface_generation });
      pending.sent = !!pending.requestId;
    } else if (pending.sent && control.last_input_request_id === pending.requestId && control.pending === 0 &&
               control.in_flight === false) {
      nodeRelease(true);
    }
  }
  if (!s.has_frame) nodeClear();
  nodeRender();
}

function nodeFrameSize(value) { return Number.isInteger(value) && value >= 1 && value <= 8192; }

async function nodeBinary(buffer, serial) {
  const bytes = new Uint8Array(buffer);
  if (bytes.length < 4 || bytes.length > NODE_FRAME_MAX) return nodeFail("NODE_PROTOCOL_ERROR");
  const length = new DataView(buffer).getUint32(0, true);
  if (length < 1 || length > 16384 || 4 + length >= bytes.length) return nodeFail("NODE_PROTOCOL_ERROR");
  let header = null;
  try { header = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes.subarray(4, 4 + length))); } catch (ignored) {
    return nodeFail("NODE_PROTOCOL_ERROR");
  }
  if (!header || typeof header !== "object" || Array.isArray(header) || !header.target || typeof header.target !== "object") {
    return nodeFail("NODE_PROTOCOL_ERROR");
  }
  if (!nodeSameTarget(header.target, nodeView.target)) return nodeFail("VM_LOCATION_CHANGED");
  if (header.x !== 0 || header.y !== 0 || header.width !== header.screen_width || header.height !== header.screen_height ||
      !nodeFrameSize(header.width) || !nodeFrameSize(header.height) || header.width * header.height > 16777216) {
    return nodeFail("NODE_PROTOCOL_ERROR");
  }
  let image = null;
  try { image = await createImageBitmap(new Blob([bytes.subarray(4 + length)], { type: "image/png" })); } catch (ignored) {
    if (serial === nodeView.serial) nodeFail("NODE_PROTOCOL_ERROR");
    return;
  }
  try {
    const s = nodeView.description;
    if (serial !== nodeView.serial || !s || nodeErrorOf(s) || !s.has_frame || s.runtime_id !== header.runtime_id) return;
    if (image.width !== header.width || image.height !== header.height) return nodeFail("NODE_PROTOCOL_ERROR");
    const c = nodeViewerParts().canvas;
    if (c.width !== header.width || c.height !== header.height) {
      c.width = header.width;
      c.height = header.height;
    }
    const context = c.getContext("2d");
    context.imageSmoothingEnabled = false;
    context.drawImage(image, 0, 0);
    if (nodeView.socket) nodeView.socket.send(JSON.stringify({ ack: true }));
  } finally { image.close(); }
}

// Sends one viewer message; its request id, or "" when it could not go.
function nodeSend(operation, members) {
  const socket = nodeView.socket;
  const s = nodeView.description;
  if (!socket || socket.readyState !== WebSocket.OPEN || !s || !s.viewer_id) {
    nodeViewerParts().status.textContent = t("node_viewer_disconnected");
    return "";
  }
  if (socket.bufferedAmount > 65536) {
    nodeFail("VIEWER_INPUT_BACKLOG");
    return "";
  }
  const requestId = uuid();
  socket.send(JSON.stringify(Object.assign({ schema_version: 1, viewer_id: s.viewer_id, operation, request_id: requestId },
    members || {})));
  return requestId;
}

function nodeFocused() {
  const p = nodeView.parts;
  return !!p && p.dialog.open && !document.hidden && document.hasFocus() && document.activeElement === p.canvas;
}

function nodeTakeAllowed() {
  const s = nodeView.description;
  return !!s && (s.root_role === "operator" || s.root_role === "manager") && s.has_frame === true && !nodeErrorOf(s) &&
    !nodeView.dead && !!nodeView.socket;
}

function nodeTake() {
  nodeView.intentActive = true;
  nodeView.shortcut = null;
  nodeViewerParts().canvas.focus();
  nodeSend("active", { active: nodeFocused() });
  nodeSend("take");
  nodeRender();
}

function nodeRelease(send) {
  nodeView.intentActive = false;
  nodeView.holding = false;
  nodeView.pressed.clear();
  nodeView.lastMouse = null;
  nodeView.shortcut = null;
  if (send && nodeView.socket && nodeView.description && nodeView.description.viewer_id) nodeSend("release");
  if (document.pointerLockElement) document.exitPointerLock();
  nodeRender();
}

function nodeFocusLost() {
  if (!nodeView.socket || !nodeView.description) return;
  if (nodeView.intentActive || nodeView.holding) nodeRelease(true);
  nodeSend("active", { active: false });
}

function nodeShortcut(combination) {
  if (!NODE_VIEWER_SHORTCUTS.includes(combination) || !nodeTakeAllowed()) return;
  const control = (nodeView.description && nodeView.description.control) || {};
  const after = Number(control.surface_generation) || 0;
  nodeRelease(true);
  nodeView.intentActive = true;
  nodeView.shortcut = { key: combination, after, expires: Date.now() + 5000, sent: false, requestId: "" };
  nodeViewerParts().canvas.focus();
  nodeSend("take");
  nodeRender();
}

function nodeInput(action, args) {
  const control = (nodeView.description && nodeView.description.control) || {};
  if (!nodeView.holding || !nodeView.intentActive || !nodeFocused() || !control.surface_generation) return;
  nodeSend("input", { action, arguments: args, surface_generation: control.surface_generation });
}

function nodeKey(event) {
  event.preventDefault();
  event.stopPropagation();
  if (event.code === "F12") {
    if (event.type === "keydown") nodeRelease(true);
    return;
  }
  const name = keyName(event.code);
  if (!name) return;
  if (event.type === "keydown") {
    if (event.repeat || nodeView.pressed.has(name) || !nodeView.holding) return;
    nodeView.pressed.add(name);
    nodeInput("key-down", { key: name });
  } else if (nodeView.pressed.delete(name)) {
    nodeInput("key-up", { key: name });
  }
}

function nodePointer(event) {
  const s = nodeView.description;
  const frame = (s && s.frame) || {};
  const c = nodeView.parts.canvas;
  const rect = c.getBoundingClientRect();
  const scale = Math.min(rect.width / c.width, rect.height / c.height);
  const x = (event.clientX - rect.left - (rect.width - c.width * scale) / 2) / scale;
  const y = (event.clientY - rect.top - (rect.height - c.height * scale) / 2) / scale;
  const last = nodeView.lastMouse;
  nodeView.lastMouse = { x: event.clientX, y: event.clientY };
  if (frame.absolute_input && x >= 0 && y >= 0 && x < c.width && y < c.height) {
    nodeInput("move", { mode: "absolute", x: Math.floor(x), y: Math.floor(y) });
  } else if (frame.relative_input && last) {
    const dx = Math.round(event.clientX - last.x);
    const dy = Math.round(event.clientY - last.y);
    if (dx || dy) nodeInput("move", { mode: "relative", x: dx, y: dy });
  }
}

function nodeButton(event) {
  if (event.button < 0 || event.button > 2) return;
  event.preventDefault();
  if (!nodeView.holding) {
    if (event.type === "mousedown" && nodeTakeAllowed()) nodeTake();
    return;
  }
  nodeInput("button", { button: NODE_BUTTONS[event.button], state: event.type === "mousedown" ? "down" : "up" });
}

function nodeWheel(event) {
  event.preventDefault();
  nodeView.wheel += -(event.deltaY / 100);
  const whole = Math.trunc(nodeView.wheel);
  if (!whole) return;
  nodeView.wheel -= whole;
  nodeInput("wheel", { steps: Math.max(-100, Math.min(100, whole)) });
}

function nodeStateWord() {
  const s = nodeView.description;
  if (nodeView.dead) return t("node_viewer_disconnected");
  if (!s || s.state === "connecting") return t("node_viewer_connecting");
  if (s.state === "connected") return t("node_viewer_connected");
  if (s.state === "running" || s.state === "stopped") return t(s.state);
  return t("unknown");
}

function nodeRender() {
  const p = nodeView.parts;
  if (!p) return;
  const s = nodeView.description;
  const name = s && s.view && s.view.config && typeof s.view.config.name === "string" ? s.view.config.name : "";
  p.title.textContent = name || nodeView.name || t("node_viewer_remote");
  const control = (s && s.control) || {};
  const allowed = nodeTakeAllowed();
  p.take.disabled = !allowed || nodeView.holding || control.state === "acquiring";
  p.release.disabled = !nodeView.holding;
  p.choice.disabled = !allowed;
  p.send.disabled = !allowed;
  p.canvas.classList.toggle("controlled", nodeView.holding);
  const error = nodeView.error || nodeErrorOf(s);
  p.status.textContent = nodeStateWord() + " · " + t(nodeView.holding ? "controlling" : "viewOnly") +
    (error ? " · " + error : "");
}

function nodeViewerLocalize() {
  const p = nodeView.parts;
  if (!p) return;
  p.take.querySelector("span").textContent = t("takeControl");
  p.release.querySelector("span").textContent = t("releaseControl");
  p.send.querySelector("span").textContent = t("input_send");
  p.refresh.querySelector("span").textContent = t("refresh");
  p.close.querySelector("span").textContent = t("close");
  p.choice.setAttribute("aria-label", t("send_keys"));
  nodeRender();
}

// With registered nodes, an address naming a machine of a node opens it.
function nodeViewerAvailability(capabilities) {
  const features = capabilities && capabilities.features;
  if (!features || features.registered_remote_nodes !== true) return;
  const match = NODE_FRAGMENT.exec(location.hash);
  if (!match) return;
  openNodeViewer({ schema: "orvik-vm-target/1", ref: match[1] + "/" + match[2], node_id: match[1], root_id: match[3],
    vm_id: match[2], placement_revision: Number(match[4]) }, "");
}

const orvikNodeViewer = { open: openNodeViewer, close: nodeViewerClose, localize: nodeViewerLocalize,
  availability: nodeViewerAvailability };
