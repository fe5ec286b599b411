// ---------------------------------------------------------------------------
// Small DOM helpers: text always goes in through textContent.

const $ = (id) => document.getElementById(id);

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "text") node.textContent = String(value);
    else if (name === "className") node.className = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else if (name === "dataset") Object.assign(node.dataset, value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function icon(name) { return el("span", { className: "icon i-" + name, "aria-hidden": "true" }); }

function button(label, onclick, options) {
  const o = options || {};
  const node = el("button", { type: "button", className: o.className, disabled: o.disabled, onclick,
    dataset: o.dataset, "aria-label": o.iconOnly ? label : undefined }, o.icon ? icon(o.icon) : null,
  o.iconOnly ? null : el("span", { text: label }));
  if (o.iconOnly) node.classList.add("icon-button");
  return node;
}

let noticeTimer = 0;
function notice(text) {
  const line = $("notice");
  line.textContent = String(text);
  line.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { line.hidden = true; }, 6500);
}

function errorText(error) { return error && error.message ? error.message : String(error); }
