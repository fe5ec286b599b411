// Text lookup, locale choice, the machine count's plural forms, preferences,
// language and theme. The tables come from the generated texts module.

const MERGED = {};
(function mergeTables() {
  for (const code of LOCALES) {
    const own = Object.assign({}, TRANSLATIONS[code] || {});
    const index = WEB_LOCALES.indexOf(code);
    if (index >= 0) {
      for (const [key, texts] of Object.entries(WEB_SUPPLEMENT)) {
        if (!(key in own) && texts[index] !== undefined) own[key] = texts[index];
      }
    }
    const merged = Object.assign({}, BASE, own);
    const at = LOCALES.indexOf(code);
    for (const [key, texts] of Object.entries(HUMAN_LABELS)) merged[key] = texts[at];
    for (const [key, texts] of Object.entries(SEND_KEYS_LABELS)) merged[key] = texts[at];
    MERGED[code] = merged;
  }
})();

// The machine count of the list, by the plural categories of each language
// (Intl.PluralRules): the machines, then the running ones.
function vmCountText(count, running, code) {
  const language = code || locale;
  const forms = COUNT_FORMS[language] || COUNT_FORMS.en;
  const rules = new Intl.PluralRules(language);
  const pick = (table, n) => (table[rules.select(n)] || table.other).replace(/\{(\w+)\}/g, () => String(n));
  return pick(forms[0], count) + " · " + pick(forms[1], running);
}

const PREFERENCES_KEY = "orvik.ui.preferences.v1";
let locale = "en";

function loadPreferences() {
  try {
    const value = JSON.parse(localStorage.getItem(PREFERENCES_KEY));
    const localeOk = value && (value.locale === "system" || LOCALES.includes(value.locale));
    const themeOk = value && ["system", "light", "dark"].includes(value.theme);
    if (localeOk && themeOk) return { locale: value.locale, theme: value.theme };
  } catch (ignored) { /* unreadable means the defaults */ }
  return { locale: "system", theme: "system" };
}

function savePreferences(preferences) {
  try { localStorage.setItem(PREFERENCES_KEY, JSON.stringify(preferences)); } catch (ignored) { /* private mode */ }
}

function chooseLocale(requested) {
  for (const raw of requested) {
    const tag = String(raw || "").replace(/_/g, "-");
    if (!tag) continue;
    if (LOCALES.includes(tag)) return tag;
    const lower = tag.toLowerCase();
    if (lower.startsWith("zh")) return /tw|hk|hant/.test(lower) ? "zh-TW" : "zh-CN";
    const primary = lower.split("-")[0];
    const found = LOCALES.find((code) => code.toLowerCase().split("-")[0] === primary);
    if (found) return found;
  }
  return "en";
}

function t(key, vars) {
  const at = LOCALES.indexOf(locale);
  let text;
  if (PAGE_TEXTS[key]) text = PAGE_TEXTS[key][at];
  if (text === undefined && IMAGE_LABELS[key]) text = IMAGE_LABELS[key][at];
  if (text === undefined && NETWORK_LABELS[key]) text = NETWORK_LABELS[key][at];
  if (text === undefined && PRODUCT_I18N[locale] && PRODUCT_I18N[locale][key] !== undefined) text = PRODUCT_I18N[locale][key];
  if (text === undefined && MERGED[locale] && MERGED[locale][key] !== undefined) text = MERGED[locale][key];
  if (text === undefined && BASE[key] !== undefined) text = BASE[key];
  if (text === undefined) text = key;
  if (vars) text = text.replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? String(vars[name]) : whole));
  return text;
}

// ---------------------------------------------------------------------------
// Language and theme.

let preferences = typeof document === "undefined" ? null : loadPreferences();

function applyTheme() {
  const root = document.documentElement;
  if (preferences.theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", preferences.theme);
  for (const radio of document.querySelectorAll('input[name="theme"]')) radio.checked = radio.value === preferences.theme;
}

function applyLanguage() {
  const requested = preferences.locale === "system" ? (navigator.languages && navigator.languages.length
    ? navigator.languages : [navigator.language]) : [preferences.locale];
  locale = chooseLocale(requested);
  document.documentElement.lang = locale;
  document.documentElement.dir = locale === "ar" ? "rtl" : "ltr";
  for (const node of document.querySelectorAll("[data-i18n]")) node.textContent = t(node.dataset.i18n);
  for (const node of document.querySelectorAll("[data-i18n-aria]")) node.setAttribute("aria-label", t(node.dataset.i18nAria));
  for (const node of document.querySelectorAll("[data-i18n-title]")) node.title = t(node.dataset.i18nTitle);
  for (const node of document.querySelectorAll("[data-i18n-placeholder]")) node.placeholder = t(node.dataset.i18nPlaceholder);
  const choice = $("locale-choice");
  choice.replaceChildren(el("option", { value: "system", text: locale === "zh-CN" ? "跟随系统" : "System default" }),
    ...LOCALES.map((code) => el("option", { value: code, text: LOCALE_NAMES[code] })));
  choice.value = preferences.locale;
  document.title = "orvik";
  if (state.csrf) { renderManager(); if (state.vm) renderViewer(); }
  nodeViewerLocalize();
}

function openPreferences(section) {
  const dialog = $("prefs-dialog");
  if (!dialog.open) dialog.showModal();
  const target = $(section === "appearance" ? "prefs-appearance" : "prefs-language");
  const focus = target.querySelector("select, input:checked, input");
  if (focus) focus.focus();
}
