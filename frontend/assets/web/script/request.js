// ---------------------------------------------------------------------------
// Page state.

const state = {
  csrf: "", roots: [], root: "", vm: "", config: null, runtime: null, record: null, lease: false, ws: null,
  frameRuntime: "", refreshing: false, pointer: null, capabilities: null, sourceFilter: "", detail: null,
  detailConfig: null, detailRuntime: null,
};
let inventoryGeneration = 0;
let detailGeneration = 0;
let drawnFrame = false;
let reconnectTimer = 0;
let pendingInputs = 0;
let inputChain = Promise.resolve();
let writeChain = Promise.resolve();
let product = { version: "", company: "", website: "" };

// ---------------------------------------------------------------------------
// Requests.

class RequestError extends Error {
  constructor(message, code, details) { super(message); this.code = code; this.details = details || {}; }
}

async function request(path, body) {
  const init = { credentials: "same-origin", headers: {} };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.headers["X-ORVIK-CSRF"] = state.csrf;
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  let envelope = null;
  try { envelope = await response.json(); } catch (ignored) { envelope = null; }
  if (response.status === 401 && path !== "/login") showSignIn();
  if (envelope && envelope.ok) return envelope.data;
  const error = (envelope && envelope.error) || { code: "INTERNAL_ERROR", message: "HTTP " + response.status };
  let message = error.message;
  if (error.code === "RATE_LIMITED") message = t("tryAgainLater");
  else if (error.code === "UNAUTHENTICATED") message = path === "/login" ? t("loginIncorrect") : t("sessionExpired");
  else if (SERVICE_TEXTS[message]) message = SERVICE_TEXTS[message][Math.max(0, LOCALES.indexOf(locale))];
  // A cloud action without a cloud sign-in says where to sign in.
  if (error.code === "LOGIN_REQUIRED") message += " " + t("cloudSignIn");
  // The code is isolated left to right, so that a right-to-left text keeps
  // it whole, brackets included.
  throw new RequestError(message + " \u2066(" + error.code + ")\u2069", error.code, error.details);
}

const READ_ACTIONS = new Set(["node.inventory", "node.show", "node.resources", "node.request", "node.tasks",
  "node.tasks.check", "image.task", "image.tasks", "roots", "presets", "capabilities", "media-catalog", "list", "show", "record.status",
  "storage.list", "network.show", "network.nic.list", "network.list", "network.inspect", "network.members",
  "network.adapters", "network.capabilities", "network.host.inspect", "network.forward.list", "host"]);

function uuid() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 15) | 64; b[8] = (b[8] & 63) | 128;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" + h.slice(16, 20) + "-" + h.slice(20);
}

function api(action, params, target, requestId) {
  const body = {
    action,
    root_id: target && target.root_id !== undefined ? target.root_id : state.root,
    vm_id: target && target.vm_id !== undefined ? target.vm_id : state.vm,
    params: params || {},
    request_id: requestId || uuid(),
  };
  if (READ_ACTIONS.has(action)) return request("/api", body);
  const run = writeChain.then(() => request("/api", body));
  writeChain = run.catch(() => undefined);
  return run;
}
