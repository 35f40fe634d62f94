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
    const button = document.createElement("button");
    button.type = "button";
    button.className = "relay";
    button.dataset.relay = String(k);
    button.innerHTML = '<span class="label"></span><span class="state"></span>';
    button.querySelector(".label").textContent = "RLY" + k;
    button.addEventListener("click", () => switchRelay(element.dataset.name, k, button));
    relays.appendChild(button);
  }
  const inputs = element.querySelector(".inputs ul");
  for (let k = 0; k < 4; k++) {
    const item = document.createElement("li");
    item.dataset.input = String(k);
    item.innerHTML = '<span class="label"></span> <span class="state"></span>';
    item.querySelector(".label").textContent = "IN" + k;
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
  element.querySelectorAll(".relay").forEach((button) => {
    const k = Number(button.dataset.relay);
    const on = !!(data.relays && data.relays[k]);
    button.setAttribute("aria-pressed", on ? "true" : "false");
    button.querySelector(".state").textContent = on ? "on" : "off";
    button.setAttribute("aria-label", "RLY" + k + " of " + data.name + ": " + (on ? "on" : "off"));
    button.disabled = !data.online;
  });
  element.querySelectorAll(".inputs li").forEach((item) => {
    const k = Number(item.dataset.input);
    const on = !!(data.inputs && data.inputs[k]);
    item.querySelector(".state").textContent = on ? "on" : "off";
    item.setAttribute("aria-label", "IN" + k + " of " + data.name + ": " + (on ? "on" : "off"));
    item.classList.toggle("on", on);
  });
  element.querySelector(".manage").hidden = data.origin !== "found";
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
