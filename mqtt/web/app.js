// The boards page: the list from /api/events, commands through the HTTP API.
"use strict";

const boards = new Map(); // name -> {data, element}
const $ = (id) => document.getElementById(id);

function showMessage(text) {
  const box = $("message");
  box.textContent = text;
  box.hidden = !text;
}

async function call(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (!response.ok) {
    throw new Error((data && data.error) || response.status + " " + response.statusText);
  }
  return data;
}

function boardPath(name) {
  return "/api/boards/" + encodeURIComponent(name);
}

function makeBoard(data) {
  const element = $("board-template").content.firstElementChild.cloneNode(true);
  const relays = element.querySelector(".relays");
  for (let k = 0; k < 4; k++) {
    // A cell per relay: its switch, and its pulse button when it has a pulse length
    // (a momentary relay has the pulse button alone).
    const cell = document.createElement("div");
    cell.className = "relay-cell";
    cell.dataset.relay = String(k);
    const button = document.createElement("button");
    button.type = "button";
    button.className = "relay";
    button.dataset.relay = String(k);
    button.innerHTML = '<span class="label"><span class="name"></span> <small class="number"></small></span>' +
      '<span class="state"></span>';
    button.addEventListener("click", () => switchRelay(element.dataset.name, k, button));
    const pulse = document.createElement("button");
    pulse.type = "button";
    pulse.className = "pulse";
    pulse.dataset.relay = String(k);
    pulse.innerHTML = '<span class="label"><span class="name"></span> <small class="number"></small></span>' +
      '<span class="state"></span>';
    pulse.addEventListener("click", () => pulseRelay(element.dataset.name, k, pulse));
    cell.append(button, pulse);
    relays.appendChild(cell);
  }
  const inputs = element.querySelector(".inputs ul");
  for (let k = 0; k < 4; k++) {
    const item = document.createElement("li");
    item.dataset.input = String(k);
    item.innerHTML = '<span class="label"><span class="name"></span> <small class="number"></small></span> ' +
      '<span class="state"></span>';
    inputs.appendChild(item);
  }
  element.querySelector(".rename-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const field = element.querySelector(".rename-to");
    const to = field.value.trim();
    if (!to) return;
    try {
      const renamed = await call("POST", boardPath(element.dataset.name) + "/rename", { to });
      field.value = "";
      if (renamed && renamed.name) renameBoard(element.dataset.name, renamed);
      showMessage("");
    } catch (error) {
      showMessage("Rename failed: " + error.message);
    }
  });
  element.querySelector(".remove").addEventListener("click", async () => {
    const name = element.dataset.name;
    if (!window.confirm("Remove " + name + "? It is found again by the next scan.")) return;
    try {
      await call("DELETE", boardPath(name));
      removeBoard(name);
      showMessage("");
    } catch (error) {
      showMessage("Remove failed: " + error.message);
    }
  });
  return element;
}

function render(entry) {
  const { data, element } = entry;
  element.dataset.name = data.name;
  element.id = "board-" + data.name;
  element.classList.toggle("offline", !data.online);
  element.querySelector(".board-name").textContent = data.name;
  const badge = element.querySelector(".badge");
  badge.textContent = data.online ? "online" : "offline";
  badge.className = "badge " + (data.online ? "online" : "offline");
  element.querySelector(".line").textContent = data.line || data.link || "–";
  element.querySelector(".id").textContent = String(data.id);
  element.querySelector(".version").textContent = data.version || "–";
  const description = data.description || {};
  const pulsing = new Set(data.pulsing || []);
  const momentary = new Set(description.momentary || []);
  element.querySelectorAll(".relay-cell").forEach((cell) => {
    const k = Number(cell.dataset.relay);
    const on = !!(data.relays && data.relays[k]);
    const ms = (description.pulse_ms && description.pulse_ms[k]) || 0;
    const title = relayTitle(description.relays, "RLY", k);
    const state = pulsing.has(k) ? "pulsing" : on ? "on" : "off";
    const button = cell.querySelector(".relay");
    showLabel(button, description.relays, "RLY", k);
    button.setAttribute("aria-pressed", on ? "true" : "false");
    button.querySelector(".state").textContent = state;
    button.setAttribute("aria-label", title + " of " + data.name + ": " + state);
    button.disabled = !data.online;
    button.hidden = momentary.has(k);
    const pulse = cell.querySelector(".pulse");
    pulse.hidden = ms === 0;
    pulse.classList.toggle("alone", momentary.has(k));
    pulse.classList.toggle("pulsing", pulsing.has(k));
    showLabel(pulse, description.relays, "RLY", k);
    // Beside a switch the button says only what it does; alone it also names the relay.
    pulse.querySelector(".label").hidden = !momentary.has(k);
    pulse.querySelector(".state").textContent = pulsing.has(k) ? "pulsing" : "Pulse";
    pulse.setAttribute("aria-label", "Pulse " + title + " of " + data.name + " for " + ms + " ms" +
      (pulsing.has(k) ? ": pulsing" : momentary.has(k) ? ": " + state : ""));
    pulse.disabled = !data.online;
  });
  element.querySelectorAll(".inputs li").forEach((item) => {
    const k = Number(item.dataset.input);
    const on = !!(data.inputs && data.inputs[k]);
    showLabel(item, description.inputs, "IN", k);
    item.querySelector(".state").textContent = on ? "on" : "off";
    item.setAttribute("aria-label", relayTitle(description.inputs, "IN", k) + " of " + data.name + ": " +
      (on ? "on" : "off"));
    item.classList.toggle("on", on);
  });
  element.querySelector(".manage").hidden = data.origin !== "found";
}

// "pump (RLY0)", or "RLY0" when it has no name.
function relayTitle(names, prefix, k) {
  const name = names && names[k];
  return name ? name + " (" + prefix + k + ")" : prefix + k;
}

// Its name, with the number small beside it; the number alone when it has none.
function showLabel(element, names, prefix, k) {
  const name = (names && names[k]) || "";
  element.querySelector(".name").textContent = name || prefix + k;
  const number = element.querySelector(".number");
  number.textContent = name ? prefix + k : "";
  number.hidden = !name;
}

function placeAll() {
  const section = $("boards");
  const names = [...boards.keys()].sort((a, b) => a.localeCompare(b, undefined, { numeric: true }));
  for (const name of names) section.appendChild(boards.get(name).element);
  $("no-boards").hidden = boards.size > 0;
  updateLines();
}

function upsertBoard(data) {
  let entry = boards.get(data.name);
  if (!entry) {
    entry = { data, element: makeBoard(data) };
    boards.set(data.name, entry);
    render(entry);
    placeAll();
  } else {
    entry.data = data;
    render(entry);
  }
}

function renameBoard(from, data) {
  const entry = boards.get(from);
  if (entry) {
    boards.delete(from);
    if (boards.has(data.name)) {
      entry.element.remove();
    } else {
      boards.set(data.name, entry);
    }
  }
  upsertBoard(data);
  placeAll();
}

function removeBoard(name) {
  const entry = boards.get(name);
  if (!entry) return;
  entry.element.remove();
  boards.delete(name);
  placeAll();
}

function updateLines() {
  const select = $("scan-line");
  const lines = new Set();
  for (const { data } of boards.values()) if (data.line) lines.add(data.line);
  const have = new Set([...select.options].map((o) => o.value));
  for (const line of [...lines].sort()) {
    if (!have.has(line)) {
      const option = document.createElement("option");
      option.value = line;
      option.textContent = line;
      select.appendChild(option);
    }
  }
}

async function switchRelay(name, k, button) {
  const entry = boards.get(name);
  if (!entry) return;
  button.setAttribute("aria-busy", "true");
  try {
    const data = await call("POST", boardPath(name) + "/relays/" + k, { action: "toggle" });
    if (data && data.name) upsertBoard(data);
    showMessage("");
  } catch (error) {
    showMessage("RLY" + k + " of " + name + ": " + error.message);
  } finally {
    button.removeAttribute("aria-busy");
  }
}

async function pulseRelay(name, k, button) {
  if (!boards.has(name)) return;
  button.setAttribute("aria-busy", "true");
  try {
    // Answered once the relay is on; its off comes as an event.
    const data = await call("POST", boardPath(name) + "/relays/" + k, { action: "pulse" });
    if (data && data.name) upsertBoard(data);
    showMessage("");
  } catch (error) {
    showMessage("Pulse RLY" + k + " of " + name + ": " + error.message);
  } finally {
    button.removeAttribute("aria-busy");
  }
}

function scanText(event, ended) {
  const line = event.line ? "on " + event.line : "";
  const found = event.found || [];
  const what = found.length ? found.length + " found" : "none found yet";
  if (ended && event.error) return "Scan " + line + " stopped: " + event.error;
  if (ended) return "Scan " + line + " done: " + (found.length ? found.length + " found." : "no new board.");
  return "Scanning " + line + ": " + event.checked + " of " + event.total + " IDs tried, " + what + ".";
}

function showFound(found) {
  const list = $("scan-found");
  list.textContent = "";
  for (const name of found || []) {
    const item = document.createElement("li");
    item.textContent = name;
    list.appendChild(item);
  }
}

$("scan-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const body = {};
  const line = $("scan-line").value;
  const ids = $("scan-ids").value.trim();
  if (line) body.line = line;
  if (ids) body.ids = ids;
  try {
    await call("POST", "/api/scan", body);
    $("scan-text").textContent = "Scan started…";
    $("scan-progress").hidden = false;
    $("scan-progress").value = 0;
    showFound([]);
    showMessage("");
  } catch (error) {
    showMessage("Scan: " + error.message);
  }
});

function connect() {
  const source = new EventSource("/api/events");
  const state = $("connection");
  source.addEventListener("open", () => {
    state.textContent = "Live";
    state.className = "connection live";
  });
  source.addEventListener("error", () => {
    state.textContent = "Connection lost; trying again…";
    state.className = "connection lost";
  });
  source.addEventListener("boards", (event) => {
    const list = JSON.parse(event.data);
    const seen = new Set(list.map((b) => b.name));
    for (const name of [...boards.keys()]) if (!seen.has(name)) removeBoard(name);
    for (const data of list) upsertBoard(data);
  });
  source.addEventListener("board", (event) => upsertBoard(JSON.parse(event.data)));
  source.addEventListener("found", (event) => upsertBoard(JSON.parse(event.data)));
  source.addEventListener("renamed", (event) => {
    const data = JSON.parse(event.data);
    renameBoard(data.from, data.board);
  });
  source.addEventListener("removed", (event) => removeBoard(JSON.parse(event.data).name));
  source.addEventListener("scan", (event) => {
    const data = JSON.parse(event.data);
    const progress = $("scan-progress");
    progress.hidden = false;
    progress.max = Math.max(1, data.total);
    progress.value = data.checked;
    $("scan-text").textContent = scanText(data, false);
    showFound(data.found);
  });
  source.addEventListener("scan-end", (event) => {
    const data = JSON.parse(event.data);
    const progress = $("scan-progress");
    progress.value = progress.max;
    $("scan-text").textContent = scanText(data, true);
    showFound(data.found);
  });
}

connect();
