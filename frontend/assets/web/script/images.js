// ---------------------------------------------------------------------------
// Image workflows: a run from a folder of this computer (uploaded object by
// object) or from a cloud reference, a download to the cache, an export, and
// the task dialog of the background jobs they start on the host. The page
// never sends a path of this computer: only the folder's files.

const IMAGE_DRAFTS_KEY = "orvik-image-drafts-v1";
const IMAGE_JOBS_KEY = "orvik-image-jobs-v1";
const IMAGE_LIST_LIMIT = 100;
const IMAGE_OBJECT_LIMIT = 8388608;
const IMAGE_KEY_LIMIT = 32768;
const UUID_FORM = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const NODE_LOCATION = /^node-[0-9a-f]{32}$/;
const ROOT_LOCATION = /^root-[0-9a-f]{32}$/;
let imageTaskView = 0;

function storedImageList(key) {
  try {
    const value = JSON.parse(localStorage.getItem(key) || "[]");
    return Array.isArray(value) ? value.filter((entry) => entry && typeof entry === "object") : [];
  } catch (ignored) { return []; }
}

function storeImageList(key, list) {
  try { localStorage.setItem(key, JSON.stringify(list.slice(0, IMAGE_LIST_LIMIT))); } catch (ignored) { /* storage full or off */ }
}

function rememberImageJob(root, id, kind) {
  const list = storedImageList(IMAGE_JOBS_KEY).filter((entry) => !(entry.root === root && entry.id === id));
  list.unshift({ root, id, kind });
  storeImageList(IMAGE_JOBS_KEY, list);
}

async function sha256Hex(text) {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

// The request id of a run: the same form values reach the same host transfer.
async function imageDraft(values, descriptor, publicKey, networkMap) {
  const signature = await sha256Hex(JSON.stringify({ root: values.root, name: values.name, arch: values.arch || "",
    init_user: values.init_user || "", descriptor, publicKey, networkMap }));
  const drafts = storedImageList(IMAGE_DRAFTS_KEY);
  const found = drafts.find((entry) => entry.signature === signature && typeof entry.id === "string" && UUID_FORM.test(entry.id));
  if (found) return { signature, id: found.id };
  const id = uuid();
  storeImageList(IMAGE_DRAFTS_KEY, [{ signature, id }].concat(drafts.filter((entry) => entry.signature !== signature)));
  return { signature, id };
}

function forgetImageDraft(signature) {
  storeImageList(IMAGE_DRAFTS_KEY, storedImageList(IMAGE_DRAFTS_KEY).filter((entry) => entry.signature !== signature));
}

function imageRootChoices() { return localRoots().map((root) => ({ value: root.root_id, label: root.path })); }

function imageDefaultRoot() {
  const roots = localRoots();
  const selected = currentLocalRoot();
  return (selected && roots.includes(selected) ? selected : roots[0]).root_id;
}

// This computer, and every available node data root this browser manages.
function imageLocations() {
  const out = [{ value: "local", label: t("this_computer") }];
  for (const source of state.roots) {
    if (!source.remote || source.available === false || source.manager_role !== "manager") continue;
    if (!NODE_LOCATION.test(source.node_id || "") || !ROOT_LOCATION.test(source.root_id || "")) continue;
    out.push({ value: source.node_id + "/" + source.root_id, label: sourceName(source) });
  }
  return out;
}

function imageTarget(rootId) { return { root_id: rootId, vm_id: "" }; }

// Rows appended to the open form below its fields.
function imageFormRow(label, ...controls) {
  const row = el("div", { className: "field" }, el("label", { text: label }), el("div", { className: "value-row" }, ...controls));
  $("form-fields").append(row);
  return row;
}

function readFileText(file) { return file.text(); }

// The chosen folder: its files by path below it, and its image.json.
async function readImageFolder(fileList) {
  const files = new Map();
  let name = "";
  for (const file of fileList) {
    const parts = String(file.webkitRelativePath || file.name).split("/");
    name = name || parts[0];
    const path = parts.slice(1).join("/");
    if (!path || files.has(path)) throw new Error(t("image_source_hint"));
    files.set(path, file);
  }
  const declared = files.get("image.json");
  if (!declared || declared.size > IMAGE_OBJECT_LIMIT) throw new Error(t("image_source_hint"));
  let descriptor;
  try { descriptor = JSON.parse(await readFileText(declared)); } catch (ignored) { throw new Error(t("image_source_hint")); }
  if (!descriptor || descriptor.format !== "orvik-image-directory/1" || descriptor.state !== "complete") {
    throw new Error(t("image_source_hint"));
  }
  return { files, descriptor, name };
}

async function uploadImageObjects(folder, rootId, requestId, progress, aborted) {
  const begun = await api("image.upload.begin", { descriptor: folder.descriptor }, imageTarget(rootId), requestId);
  progress.max = Math.max(1, begun.bytes || 0);
  progress.value = 0;
  for (const entry of begun.objects || []) {
    if (aborted.signal.aborted || !$("form-dialog").open) throw new Error(t("cancel"));
    const path = "objects/" + entry.digest.slice(0, 2) + "/" + entry.digest;
    const file = folder.files.get(path);
    if (!file || file.size !== entry.size) throw new Error(t("image_source_hint") + ": " + path);
    const response = await fetch("/image/upload/" + begun.upload_id + "/" + entry.digest, {
      method: "POST", credentials: "same-origin", body: file, signal: aborted.signal,
      headers: { "Content-Type": "application/octet-stream", "X-ORVIK-CSRF": state.csrf } });
    let envelope = null;
    try { envelope = await response.json(); } catch (ignored) { envelope = null; }
    if (!envelope || !envelope.ok) {
      const error = (envelope && envelope.error) || { code: "INTERNAL_ERROR", message: "HTTP " + response.status };
      throw new RequestError(error.message + " \u2066(" + error.code + ")\u2069", error.code, error.details);
    }
    progress.value += entry.size;
  }
  const done = await api("image.upload.complete", { upload_id: begun.upload_id }, imageTarget(rootId), requestId);
  return done.upload_id;
}

// Aborted when the form closes (or another form takes its place).
function formAbort() {
  const aborted = new AbortController();
  const current = formState;
  const dialog = $("form-dialog");
  const stop = () => aborted.abort();
  dialog.addEventListener("close", stop, { once: true });
  const watch = setInterval(() => { if (formState !== current && !aborted.signal.aborted) { aborted.abort(); } }, 500);
  aborted.signal.addEventListener("abort", () => { clearInterval(watch); dialog.removeEventListener("close", stop); });
  return aborted;
}

async function imageRun() {
  if (!localRoots().length) { notice(t("noDataDirectory")); return; }
  const arch = (state.capabilities || {}).guest_arch;
  let folder = null;
  let publicKey = "";
  let networkMap = null;
  form(t("image_run"), [
    { key: "root", label: t("dataDirectory"), choices: imageRootChoices(), value: imageDefaultRoot() },
    { key: "source", label: t("image_source"), optional: true, hint: t("image_source_hint") },
    { key: "location", label: t("execution_location"), choices: imageLocations(), value: "local" },
    { key: "name", label: t("name"), value: t("createVmName") },
    { key: "arch", label: t("guest_arch"), optional: true,
      choices: [{ value: "", label: t("image_automatic") }].concat(arch ? [{ value: arch, label: arch }] : []), value: "" },
    { key: "init_user", label: t("cloud_init_user"), optional: true, hint: t("cloud_init_hint") },
  ], async (values) => {
    if (values.location !== "local" && (values.init_user || publicKey)) throw new Error(t("unavailable"));
    if (folder && values.source !== folder.name) folder = null;
    const params = { root: values.root, source: values.source, location: values.location, name: values.name,
      init_user: values.init_user || "" };
    let draft = null;
    if (folder) {
      draft = await imageDraft(values, folder.descriptor, publicKey, networkMap);
      params.upload_id = await uploadImageObjects(folder, values.root, draft.id, progress, aborted);
    }
    if (aborted.signal.aborted || !$("form-dialog").open) throw new Error(t("cancel"));
    if (values.arch) params.arch = values.arch;
    if (publicKey) params.ssh_public_key = publicKey;
    if (networkMap) params.network_map = networkMap;
    const job = await api("image.run", params, imageTarget(values.root), draft ? draft.id : runId);
    rememberImageJob(values.root, job.id, "run");
    if (draft) forgetImageDraft(draft.signature);
    setTimeout(() => openImageTask(values.root, job.id, job), 0);
  }, false, t("image_run"));
  const runId = uuid();
  const aborted = formAbort();
  const choose = el("input", { type: "file", id: "image-folder", webkitdirectory: true, multiple: true,
    "aria-label": t("image_select_folder") });
  choose.addEventListener("change", async () => {
    $("form-error").textContent = "";
    try {
      folder = await readImageFolder(choose.files);
      $("field-source").value = folder.name;
    } catch (error) { folder = null; $("form-error").textContent = errorText(error); }
  });
  const mapFile = el("input", { type: "file", id: "image-network-map", accept: ".json,application/json",
    "aria-label": t("image_network_map") });
  mapFile.addEventListener("change", async () => {
    $("form-error").textContent = "";
    try {
      const value = mapFile.files[0] ? JSON.parse(await readFileText(mapFile.files[0])) : null;
      if (value !== null && (typeof value !== "object" || Array.isArray(value))) throw new Error(t("image_network_map"));
      networkMap = value;
    } catch (error) { networkMap = null; $("form-error").textContent = errorText(error); }
  });
  const keyFile = el("input", { type: "file", id: "image-public-key", accept: ".pub,text/plain",
    "aria-label": t("cloud_public_key_file") });
  keyFile.addEventListener("change", async () => {
    $("form-error").textContent = "";
    const file = keyFile.files[0];
    if (file && file.size > IMAGE_KEY_LIMIT) { publicKey = ""; $("form-error").textContent = t("cloud_public_key_file"); return; }
    publicKey = file ? await readFileText(file) : "";
  });
  const progress = el("progress", { id: "image-progress", max: "1", value: "0" });
  imageFormRow(t("image_select_folder"), choose);
  imageFormRow(t("image_network_map"), mapFile);
  imageFormRow(t("cloud_public_key_file"), keyFile);
  imageFormRow(t("status"), progress);
}

async function imagePull() {
  if (!localRoots().length) { notice(t("noDataDirectory")); return; }
  const requestId = uuid();
  form(t("image_cache_pull"), [
    { key: "root", label: t("dataDirectory"), choices: imageRootChoices(), value: imageDefaultRoot() },
    { key: "source", label: t("image_source"), hint: t("image_source_hint") },
    { key: "location", label: t("download_location"), choices: imageLocations(), value: "local" },
  ], async (values) => {
    if (!/^(cloud|official):\/\//.test(values.source)) throw new Error(t("image_source_hint"));
    const job = await api("image.pull", { root: values.root, source: values.source, location: values.location },
      imageTarget(values.root), requestId);
    rememberImageJob(values.root, job.id, "cloud");
    setTimeout(() => openImageTask(values.root, job.id, job), 0);
  }, false, t("image_cache_pull"));
}

async function imageExport(target) {
  let shown;
  try { shown = await api("show", {}, target); } catch (error) { notice(errorText(error)); return; }
  const config = (shown && shown.config) || {};
  const media = config.media && typeof config.media === "object" ? config.media : {};
  const external = Object.keys(media).filter((id) => media[id] && media[id].ownership === "external");
  const requestId = uuid();
  form(t("image_export"), [{ key: "name", label: t("name"), value: config.name || target.vm_id, readOnly: true }].concat(
    external.map((id) => ({ key: "media-" + id, label: id, value: "", optional: true,
      choices: [{ value: "", label: t("image_automatic") }, { value: "include", label: t("image_include") },
        { value: "eject", label: t("eject") }] }))),
  async (values) => {
    const include = external.filter((id) => values["media-" + id] === "include");
    const eject = external.filter((id) => values["media-" + id] === "eject");
    const plan = await api("image.export", { include, eject, plan: true }, target, requestId);
    if (!plan || !plan.ready) throw new Error(JSON.stringify((plan && plan.required_actions) || [], null, 2));
    const job = await api("image.export", { include, eject }, target, requestId);
    rememberImageJob(target.root_id, job.id, "image");
    setTimeout(() => openImageTask(target.root_id, job.id, job), 0);
  }, false, t("image_export"));
}

function imageStageText(stage) {
  const texts = { starting: "image_task_starting", transferring: "image_task_transferring",
    completed: "image_task_completed", failed: "node_task_failed" };
  return t(texts[stage] || "unknown");
}

// A record as "name: value" lines, a nested member named by its path
// ("error · code"), a list of plain values on one line: what a task
// reports, without JSON syntax.
function recordLines(value, path = "", out = []) {
  const plain = (entry) => entry === null || typeof entry !== "object";
  if (Array.isArray(value) && value.every(plain)) {
    out.push([path, value.map((entry) => entry === null ? "" : String(entry)).join(", ")]);
  } else if (value && typeof value === "object") {
    const entries = Array.isArray(value) ? value.map((entry, i) => [String(i + 1), entry]) : Object.entries(value);
    if (!entries.length && path) out.push([path, ""]);
    for (const [key, entry] of entries) recordLines(entry, path ? path + " · " + key : key, out);
  } else {
    out.push([path, value === null || value === undefined ? "" : String(value)]);
  }
  return out;
}

// The task dialog of one job, polled while it runs.
function openImageTask(rootId, jobId, record) {
  const view = ++imageTaskView;
  const dialog = $("product-dialog");
  const status = el("p", { id: "image-task-status" });
  const identity = el("p", { id: "image-task-request" });
  const details = el("div", { id: "image-task-details", className: "help-text" });
  const signIn = el("p", { id: "image-task-sign-in", text: t("cloudSignIn") });
  const link = el("a", { id: "image-task-download", text: t("image_download"),
    href: "/image/download/" + encodeURIComponent(rootId) + "/" + encodeURIComponent(jobId) });
  const start = button(t("start"), async () => {
    start.disabled = true;
    try { show(await api("image.resume", { job_id: jobId }, imageTarget(rootId), "resume-" + jobId)); } catch (error) { failed(error); }
    start.disabled = false;
  }, { icon: "play" });
  start.id = "image-task-start";
  const body = $("product-body");
  $("product-title").textContent = t("image_tasks");
  body.replaceChildren(el("dl", {}, el("dt", { text: t("status") }), el("dd", {}, status),
    el("dt", { text: t("image_request") }), el("dd", {}, identity)), details, signIn,
    el("div", { className: "row" }, link, start));
  const current = () => view === imageTaskView && dialog.open && status.isConnected;
  let timer = 0;
  const poll = async () => {
    if (!current()) return;
    try { show(await api("image.task", { job_id: jobId }, imageTarget(rootId))); } catch (error) { failed(error); }
  };
  function show(job) {
    if (!current()) return;
    const stage = String(job.stage || "unknown");
    const result = job.result && typeof job.result === "object" ? job.result : null;
    const data = result && result.data && typeof result.data === "object" ? result.data : null;
    status.textContent = imageStageText(stage);
    status.dataset.stage = stage;
    identity.textContent = String((data && data.request_ref) || job.request_id || "");
    const shown = result && result.error ? result.error : data ? data : job.worker || {};
    // A cloud task that ended for want of a cloud sign-in says where to sign in.
    signIn.hidden = !(result && result.error && result.error.code === "LOGIN_REQUIRED");
    details.replaceChildren(...recordLines(shown).map(([name, text]) =>
      el("div", { className: "plan-line", text: name ? name + ": " + text : text })));
    const words = Array.isArray(job.arguments) ? job.arguments : [];
    link.hidden = !(stage === "completed" && words[0] === "image");
    start.hidden = !(stage === "failed" || stage === "unknown");
    clearTimeout(timer);
    if (stage === "starting" || stage === "transferring") timer = setTimeout(poll, 1500);
  }
  function failed(error) {
    if (!current()) return;
    details.textContent = errorText(error);
    signIn.hidden = true;  // the error's own text says it
    start.hidden = false;
  }
  link.hidden = true;
  start.hidden = true;
  signIn.hidden = true;
  if (!dialog.open) dialog.showModal();
  if (record) show(record);
  else poll();
}

async function imageTasks() {
  const roots = localRoots();
  const listed = storedImageList(IMAGE_JOBS_KEY).filter((entry) => typeof entry.root === "string" && typeof entry.id === "string");
  const seen = new Set(listed.map((entry) => entry.root + "/" + entry.id));
  for (const root of roots) {
    let jobs;
    try { jobs = await api("image.tasks", {}, imageTarget(root.root_id)); } catch (ignored) { continue; }
    for (const job of Array.isArray(jobs) ? jobs : []) {
      const key = root.root_id + "/" + job.id;
      if (seen.has(key)) continue;
      seen.add(key);
      const words = Array.isArray(job.arguments) ? job.arguments : [];
      listed.push({ root: root.root_id, id: String(job.id), kind: words[0] === "cloud" && words[1] === "push" ? "push" : words[0] || "" });
    }
  }
  if (!listed.length) { notice(t("image_tasks") + ": 0"); return; }
  const kindText = (kind) => t(kind === "run" ? "image_run" : kind === "cloud" ? "image_cache_pull"
    : kind === "push" ? "node_upload_cloud" : "image_export");
  form(t("image_tasks"), [{ key: "job", label: t("image_tasks"), choices: listed.map((entry, index) => ({
    value: String(index), label: kindText(entry.kind) + " · " + entry.id })) }],
  async (values) => {
    const chosen = listed[Number(values.job)];
    setTimeout(() => openImageTask(chosen.root, chosen.id), 0);
  }, false, t("details"));
}
