// ---------------------------------------------------------------------------
// Sign-in and session.

function showSignIn() {
  closeSocket();
  state.csrf = "";
  state.lease = false;
  state.vm = "";
  $("app").hidden = true;
  $("signin").hidden = false;
  for (const id of ["form-dialog", "panel-dialog", "confirm-dialog"]) if ($(id).open) $(id).close();
  $("password").focus();
}

function showApplication() {
  $("signin").hidden = true;
  $("app").hidden = false;
  $("viewer").hidden = true;
  $("manager").hidden = false;
}

async function signIn(event) {
  event.preventDefault();
  const field = $("password");
  $("signin-error").textContent = "";
  $("connect").disabled = true;
  try {
    const data = await request("/login", { password: field.value });
    field.value = "";
    state.csrf = data.csrf;
    showApplication();
    await initialInventory();
  } catch (error) {
    $("signin-error").textContent = errorText(error);
  } finally {
    $("connect").disabled = false;
  }
}

async function signOut() {
  try { await request("/logout", {}); } catch (error) { notice(errorText(error)); }
  showSignIn();
}

async function initialInventory() {
  try { state.capabilities = await api("capabilities", {}, { root_id: "", vm_id: "" }); } catch (error) {
    state.capabilities = null;
    notice(errorText(error));
  }
  await inventory();
  const match = /^#(root-[0-9a-f]{32})\/(vm-[0-9a-f]{32})$/.exec(location.hash);
  if (match) openMachine(match[1], match[2]);
  orvikNodeViewer.availability(state.capabilities);
}
