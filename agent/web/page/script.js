"use strict";
(() => {
  const $ = (id) => document.getElementById(id);
  const form = $("form"), codeField = $("code"), connectButton = $("connect");
  const errorLine = $("error"), check = $("check"), numberText = $("number");
  const bar = $("bar"), nameText = $("name"), note = $("note"), picker = $("display");
  const stage = $("stage"), canvas = $("screen"), paint = canvas.getContext("2d");
  const STORE = "quillmere";
  const PASTE_LIMIT = 500000;

  let socket = null, remoteOs = "", controlAllowed = false, connected = false;
  let reconnectTimer = null, chain = Promise.resolve();
  const heldKeys = new Map(), pressedButtons = new Set();
  let copied = null, synced = null, lastPaste = null, pasteTimer = null;

  const isMac = () => /Mac|iPhone|iPad/.test(navigator.platform || "");

  function savedCredential() {
    try {
      const value = JSON.parse(localStorage.getItem(STORE));
      return value && typeof value === "object" ? value : null;
    } catch (_) {
      return null;
    }
  }
  const forgetCredential = () => localStorage.removeItem(STORE);

  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }
  function sendInput(event) {
    if (controlAllowed) send({ Input: event });
  }

  // ---- Views ----
  function showLogin(error) {
    connected = false;
    const old = socket;
    socket = null;
    if (old) old.close();
    document.body.classList.remove("dark");
    $("login").hidden = false;
    bar.hidden = true;
    stage.hidden = true;
    check.hidden = true;
    codeField.disabled = false;
    connectButton.disabled = false;
    errorLine.textContent = error;
    codeField.focus();
  }
  function showSession() {
    document.body.classList.add("dark");
    $("login").hidden = true;
    bar.hidden = false;
    stage.hidden = false;
    note.textContent = "";
    stage.focus();
  }

  // ---- Connecting ----
  function connect(greeting, byCode) {
    clearTimeout(reconnectTimer);
    reconnectTimer = null;
    errorLine.textContent = "";
    codeField.disabled = byCode;
    connectButton.disabled = byCode;
    const ws = new WebSocket("wss://" + location.host + "/ws");
    ws.binaryType = "arraybuffer";
    socket = ws;
    ws.onopen = () => ws.send(JSON.stringify(greeting));
    ws.onmessage = (event) => {
      if (ws !== socket) return;
      if (typeof event.data === "string") return admission(JSON.parse(event.data), byCode);
      const data = event.data;
      chain = chain.then(() => (ws === socket ? handle(data) : null)).catch(() => ws.close());
    };
    ws.onclose = () => {
      if (ws !== socket) return;
      releaseAll();
      controlAllowed = false;
      if (connected && savedCredential()) {
        note.textContent = "Connection lost. Reconnecting…";
        reconnectTimer = setTimeout(() => connect({ credential: savedCredential() }, false), 1500);
      } else if (!errorLine.textContent) {
        showLogin("Can't reach that computer. Is sharing still on?");
      }
    };
  }

  function admission(reply, byCode) {
    if ("number" in reply) {
      numberText.textContent = String(reply.number);
      check.hidden = false;
    } else if ("error" in reply) {
      forgetCredential();
      showLogin(byCode ? String(reply.error) : "");
    } else {
      localStorage.setItem(STORE, JSON.stringify(reply.credential));
      connected = true;
      check.hidden = true;
      codeField.disabled = false;
      connectButton.disabled = false;
      showSession();
      viewReport();
    }
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const code = codeField.value.toUpperCase().replace(/[^A-Z0-9]/g, "").slice(-8);
    connect({ code }, true);
  });

  // ---- Agent messages ----
  async function handle(buffer) {
    const bytes = new Uint8Array(buffer);
    const length = new DataView(buffer).getUint32(0);
    const header = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + length)));
    const kind = typeof header === "string" ? header : Object.keys(header)[0];
    const body = typeof header === "string" ? null : header[kind];
    if (kind === "Hello") {
      remoteOs = body.os;
      nameText.textContent = body.machine_name;
      document.title = body.machine_name;
    } else if (kind === "State") {
      state(body);
    } else if (kind === "Clipboard") {
      copied = body.text === null || body.text === undefined ? null : body.text;
      synced = copied !== null ? copied : lastPaste;
      writeClipboard();
    } else if (kind === "Frame") {
      await frame(body, bytes.subarray(4 + length));
    }
  }

  function state(s) {
    if (!s.control_allowed) releaseAll();
    controlAllowed = !!s.control_allowed;
    const chosen = picker.value;
    picker.replaceChildren();
    for (const d of s.displays || []) {
      const option = document.createElement("option");
      option.value = String(d.id);
      option.textContent = d.name;
      picker.append(option);
    }
    if ([...picker.options].some((o) => o.value === chosen)) picker.value = chosen;
    picker.hidden = picker.options.length < 2;
    note.textContent = s.problem != null ? s.problem : controlAllowed ? "" : "View only";
  }

  async function frame(f, payload) {
    const pictures = [];
    let at = 0;
    for (const strip of f.strips) {
      pictures.push(payload.subarray(at, at + strip.len));
      at += strip.len;
    }
    const decoded = await Promise.all(
      pictures.map((p) => createImageBitmap(new Blob([p], { type: "image/jpeg" }))));
    if (canvas.width !== f.width || canvas.height !== f.height) {
      canvas.width = f.width;
      canvas.height = f.height;
      fit();
    }
    f.strips.forEach((strip, i) => paint.drawImage(decoded[i], 0, strip.y));
    decoded.forEach((d) => d.close());
    send({ Ack: { seq: f.seq } });
  }

  // ---- Fitting and views ----
  function fit() {
    if (!canvas.width) return;
    const k = Math.min(stage.clientWidth / canvas.width, stage.clientHeight / canvas.height);
    const w = canvas.width * k, h = canvas.height * k;
    canvas.style.width = w + "px";
    canvas.style.height = h + "px";
    canvas.style.left = (stage.clientWidth - w) / 2 + "px";
    canvas.style.top = (stage.clientHeight - h) / 2 + "px";
  }
  function viewReport() {
    fit();
    const display = Number(picker.value);
    send({
      View: {
        active: !document.hidden,
        max_width: Math.round(Math.max(320, stage.clientWidth) * devicePixelRatio),
        display: picker.value && display ? display : null,
      },
    });
  }
  picker.addEventListener("change", () => {
    viewReport();
    stage.focus();
  });
  new ResizeObserver(() => {
    if (connected) viewReport();
  }).observe(stage);
  document.addEventListener("visibilitychange", () => {
    if (connected) viewReport();
  });

  // ---- Keyboard ----
  const CODES = {
    ArrowUp: "Up", ArrowDown: "Down", ArrowLeft: "Left", ArrowRight: "Right",
    ShiftLeft: "Shift", ShiftRight: "Shift", AltLeft: "Alt", AltRight: "Alt",
    Minus: "-", Equal: "=", BracketLeft: "[", BracketRight: "]", Backslash: "\\",
    Semicolon: ";", Quote: "'", Backquote: "`", Comma: ",", Period: ".", Slash: "/",
    NumpadEnter: "Enter",
  };
  function keyName(event) {
    const code = event.code;
    if (code.startsWith("Meta")) return isMac() && remoteOs !== "macos" ? "Control" : "Meta";
    if (code.startsWith("Control")) return !isMac() && remoteOs === "macos" ? "Meta" : "Control";
    if (/^[a-z]$/i.test(event.key)) return event.key.toUpperCase();
    if (code in CODES) return CODES[code];
    const short = /^(?:Key|Digit|Numpad)(.)$/.exec(code);
    return short ? short[1] : code;
  }
  const sendKey = (code, pressed) => sendInput({ Key: { code, pressed } });

  stage.addEventListener("keydown", (event) => {
    writeClipboard();
    const mac = isMac();
    const paste = event.code === "KeyV" && !event.altKey && !event.shiftKey &&
      (mac ? event.metaKey && !event.ctrlKey : event.ctrlKey);
    if (paste) {
      if (!event.repeat) {
        clearTimeout(pasteTimer);
        pasteTimer = setTimeout(() => pasteText(""), 150);
      }
      return;
    }
    event.preventDefault();
    const name = heldKeys.has(event.code) ? heldKeys.get(event.code) : keyName(event);
    sendKey(name, true);
    if (event.metaKey && !event.code.startsWith("Meta")) {
      sendKey(name, false);
    } else {
      heldKeys.set(event.code, name);
    }
  });
  stage.addEventListener("keyup", (event) => {
    event.preventDefault();
    if (!heldKeys.has(event.code)) return;
    sendKey(heldKeys.get(event.code), false);
    heldKeys.delete(event.code);
  });
  function releaseAll() {
    for (const name of heldKeys.values()) sendKey(name, false);
    heldKeys.clear();
    for (const button of pressedButtons) sendInput({ MouseButton: { button, pressed: false } });
    pressedButtons.clear();
  }
  window.addEventListener("blur", releaseAll);
  stage.addEventListener("blur", releaseAll);

  // ---- Mouse ----
  const BUTTONS = ["Left", "Middle", "Right"];
  function position(event) {
    const r = canvas.getBoundingClientRect();
    const clamp = (v) => Math.min(1, Math.max(0, v));
    return {
      MouseMove: {
        x: clamp((event.clientX - r.left) / r.width),
        y: clamp((event.clientY - r.top) / r.height),
      },
    };
  }
  canvas.addEventListener("pointermove", (event) => sendInput(position(event)));
  canvas.addEventListener("pointerdown", (event) => {
    event.preventDefault();
    stage.focus();
    writeClipboard();
    const button = BUTTONS[event.button];
    if (!button) return;
    canvas.setPointerCapture(event.pointerId);
    pressedButtons.add(button);
    sendInput(position(event));
    sendInput({ MouseButton: { button, pressed: true } });
  });
  window.addEventListener("pointerup", (event) => {
    const button = BUTTONS[event.button];
    if (!button || !pressedButtons.has(button)) return;
    pressedButtons.delete(button);
    sendInput(position(event));
    sendInput({ MouseButton: { button, pressed: false } });
  });
  canvas.addEventListener("contextmenu", (event) => event.preventDefault());
  canvas.addEventListener("wheel", (event) => {
    event.preventDefault();
    const k = event.deltaMode === WheelEvent.DOM_DELTA_PIXEL ? 1 / 20 : 1;
    sendInput({ MouseScroll: { dx: event.deltaX * k, dy: event.deltaY * k } });
  }, { passive: false });

  // ---- Clipboard ----
  function writeClipboard() {
    if (copied === null || !navigator.clipboard) return;
    const text = copied;
    navigator.clipboard.writeText(text).then(() => {
      if (copied === text) copied = null;
    }, () => {});
  }
  document.addEventListener("paste", (event) => {
    if (stage.hidden) return;
    event.preventDefault();
    pasteText((event.clipboardData.getData("text/plain") || "").replace(/\r\n/g, "\n"));
  });
  function pasteText(text) {
    if (pasteTimer === null) return;
    clearTimeout(pasteTimer);
    pasteTimer = null;
    if (text && text !== synced && text.length < PASTE_LIMIT) {
      if (controlAllowed) send({ Clipboard: { text } });
      synced = text;
    }
    if (text) lastPaste = text;
    sendKey("V", true);
    sendKey("V", false);
  }

  // ---- Buttons ----
  $("leave").addEventListener("click", () => {
    forgetCredential();
    showLogin("");
  });
  $("full").addEventListener("click", async () => {
    try {
      await document.documentElement.requestFullscreen();
      if (navigator.keyboard && navigator.keyboard.lock) await navigator.keyboard.lock();
    } catch (_) {}
    stage.focus();
  });

  const start = savedCredential();
  if (start) connect({ credential: start }, false);
  else codeField.focus();
})();
