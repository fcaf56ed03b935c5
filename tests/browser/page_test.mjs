// The browser page in Debian's chromium, headless, against quillmere-demo-agent over TLS,
// and against a stand-in agent (page.routeWebSocket) for what the demo cannot show.
// Usage: node page_test.mjs DEMO_AGENT CASE [SCREENSHOT_DIR]
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [demoPath, which, shots] = process.argv.slice(2);
const fail = (why) => {
  throw new Error(why);
};
const expect = (ok, why) => ok || fail(why);

// ---- The demo agent ----
class Demo {
  constructor(args) {
    this.child = spawn(demoPath, args, { stdio: ["pipe", "pipe", "inherit"] });
    this.lines = [];
    this.waiters = [];
    let rest = "";
    this.child.stdout.on("data", (chunk) => {
      rest += chunk;
      let at;
      while ((at = rest.indexOf("\n")) >= 0) {
        this.lines.push(rest.slice(0, at));
        rest = rest.slice(at + 1);
        this.waiters.forEach((w) => w());
      }
    });
  }
  async line(prefix, seen = 0) {
    for (;;) {
      const found = this.lines.slice(seen).find((l) => l.startsWith(prefix));
      if (found) return found.slice(prefix.length);
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("no line " + prefix)), 30000);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }
  say(command) {
    this.child.stdin.write(command + "\n");
  }
  async inputs() {
    const seen = this.lines.length;
    this.say("inputs");
    return JSON.parse(await this.line("[", seen).then((l) => "[" + l));
  }
  async stop() {
    this.say("quit");
    await once(this.child, "exit");
  }
}

async function browser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox"],
  });
}

async function shot(page, name) {
  if (shots) await page.screenshot({ path: join(shots, name + ".png") });
}

async function waitFor(check, why, limit = 20000) {
  const until = Date.now() + limit;
  for (;;) {
    if (await check()) return;
    if (Date.now() > until) fail(why);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Logs in by code with the door closed: the number shows, the owner answers.
async function logIn(page, demo, code) {
  await page.fill("#code", code.toLowerCase());
  await page.press("#code", "Enter");
  await page.waitForSelector("#check:not([hidden])");
  const number = (await page.textContent("#number")).trim();
  expect(/^\d\d$/.test(number), "number " + number);
  demo.say("answer 3 " + number);
  await page.waitForSelector("#stage:not([hidden])");
}

const cases = {
  // Code typed in lower case with its dash; the knock answered; the name shown as text;
  // frames drawn at their size and acknowledged; keys and clicks arrive with their names.
  async session() {
    const demo = new Demo(["--name", "<b>Box</b> & co"]);
    const port = await demo.line("browser ");
    const code = await demo.line("code ");
    demo.say("door closed");
    const b = await browser();
    const page = await b.newPage({ ignoreHTTPSErrors: true });
    await page.goto(`https://127.0.0.1:${port}/`);
    await shot(page, "login");
    await logIn(page, demo, code);
    await waitFor(async () => (await page.textContent("#name")) === "<b>Box</b> & co", "name");
    expect((await page.$$("#name b")).length === 0, "markup in the name");
    expect((await page.title()) === "<b>Box</b> & co", "title");
    await waitFor(async () => (await page.$eval("#screen", (c) => c.width)) > 0, "no frame");
    const size = await page.$eval("#screen", (c) => [c.width, c.height]);
    expect(size[0] >= 320, "frame width " + size);
    // Drawn: the middle of the picture is not empty.
    const drawn = await page.$eval("#screen", (c) => {
      const d = c.getContext("2d").getImageData(c.width / 2, c.height / 2, 1, 1).data;
      return d[3] > 0;
    });
    expect(drawn, "nothing drawn");
    await page.waitForTimeout(1000);
    await shot(page, "session");
    await page.click("#screen", { position: { x: 5, y: 5 } });
    await page.keyboard.press("a");
    await page.keyboard.press("Digit7");
    await waitFor(async () => {
      const inputs = JSON.stringify(await demo.inputs());
      return inputs.includes('{"Key":{"code":"A","pressed":true}}') &&
        inputs.includes('{"Key":{"code":"7","pressed":false}}') &&
        inputs.includes('{"MouseButton":{"button":"Left","pressed":true}}');
    }, "inputs");
    // A reload uses the saved credential: no number this time.
    await page.reload();
    await page.waitForSelector("#stage:not([hidden])");
    expect(await page.isHidden("#check"), "check shown on reload");
    // Sharing restarted: the page says so and comes back by itself.
    demo.say("restart");
    await waitFor(async () => (await page.textContent("#note")) === "Connection lost. Reconnecting…",
      "no reconnecting note", 10000);
    await waitFor(async () => (await page.textContent("#note")) === "", "not resumed", 20000);
    // Forgotten: the saved credential is refused and the login comes back without an error.
    demo.say("forget");
    await page.reload();
    await page.waitForSelector("#login:not([hidden])");
    expect((await page.textContent("#error")) === "", "error after forget");
    expect(await page.evaluate(() => localStorage.getItem("quillmere")) === null, "kept");
    await b.close();
    await demo.stop();
  },

  // On a Mac (platform overridden) viewing Linux, Command goes as "Control", and a key
  // pressed with Command down is released at once.
  async mac() {
    const demo = new Demo([]);
    const port = await demo.line("browser ");
    const code = await demo.line("code ");
    const b = await browser();
    const page = await b.newPage({ ignoreHTTPSErrors: true });
    await page.addInitScript(() =>
      Object.defineProperty(navigator, "platform", { get: () => "MacIntel" }));
    await page.goto(`https://127.0.0.1:${port}/`);
    await page.fill("#code", code);
    await page.press("#code", "Enter");
    await page.waitForSelector("#stage:not([hidden])");
    await waitFor(async () => (await page.textContent("#note")) === "", "control");
    await page.focus("#stage");
    await page.keyboard.down("Meta");
    await page.keyboard.down("KeyK");
    await page.keyboard.up("KeyK");
    await page.keyboard.up("Meta");
    await waitFor(async () => {
      const s = JSON.stringify(await demo.inputs());
      return s.includes('{"Key":{"code":"Control","pressed":true}}') &&
        s.includes('{"Key":{"code":"K","pressed":true}},{"Key":{"code":"K","pressed":false}}') &&
        s.includes('{"Key":{"code":"Control","pressed":false}}');
    }, "mac keys");
    await b.close();
    await demo.stop();
  },

  // A stand-in agent: refusals, the display picker, withdrawn control and the wheel.
  async standin() {
    const b = await browser();
    const page = await b.newPage({ ignoreHTTPSErrors: true });
    const demo = new Demo([]);
    const port = await demo.line("browser ");
    const sent = [];
    let agent = null;
    await page.routeWebSocket(/\/ws$/, (ws) => {
      agent = ws;
      ws.onMessage((m) => {
        sent.push(JSON.parse(m));
        if ("code" in sent.at(-1)) {
          if (sent.at(-1).code === "WRONG123") ws.send('{"error":"That <i>code</i> isn\'t right"}');
          else ws.send('{"credential":{"id":"x","key":[1]}}');
        }
      });
    });
    await page.goto(`https://127.0.0.1:${port}/`);
    await page.fill("#code", "wrong-123");
    await page.press("#code", "Enter");
    await waitFor(async () => (await page.textContent("#error")) === "That <i>code</i> isn't right",
      "refusal text");
    await shot(page, "refused");
    await page.fill("#code", "abcd-efgh-k7pm-3xqd");
    await page.press("#code", "Enter");
    await page.waitForSelector("#stage:not([hidden])");
    expect(sent.some((m) => m.code === "K7PM3XQD"), "last 8 sent: " + JSON.stringify(sent));
    const frame = (json) => {
      const text = new TextEncoder().encode(JSON.stringify(json));
      const out = new Uint8Array(4 + text.length);
      new DataView(out.buffer).setUint32(0, text.length);
      out.set(text, 4);
      return Buffer.from(out);
    };
    const state = (control, displays, problem = null) => frame({ State: {
      control_allowed: control, displays, problem } });
    const two = [{ id: 1, name: "Left <screen>" }, { id: 2, name: "Right" }];
    agent.send(state(true, two));
    await page.waitForSelector("#display:not([hidden])");
    expect(await page.$eval("#display option", (o) => o.textContent) === "Left <screen>", "option");
    await page.selectOption("#display", "2");
    agent.send(state(true, two));
    await page.waitForTimeout(300);
    expect(await page.$eval("#display", (s) => s.value) === "2", "choice kept");
    agent.send(state(true, [two[0]]));
    await page.waitForSelector("#display", { state: "hidden" });
    // The wheel: pixels divided by 20.
    agent.send(state(true, two));
    await page.evaluate(() => {
      const c = document.getElementById("screen");
      c.width = 100;
      c.height = 100;
    });
    await page.hover("#screen");
    await page.mouse.wheel(0, 100);
    await waitFor(async () => sent.some((m) => m.Input && m.Input.MouseScroll &&
      m.Input.MouseScroll.dy === 5), "wheel " + JSON.stringify(sent.slice(-3)));
    // Control withdrawn while a key is held: its release goes first, then nothing more.
    await page.focus("#stage");
    await page.keyboard.down("KeyQ");
    agent.send(state(false, two));
    await waitFor(async () => (await page.textContent("#note")) === "View only", "view only");
    const released = sent.findIndex((m) => m.Input && m.Input.Key && m.Input.Key.code === "Q" &&
      !m.Input.Key.pressed);
    expect(released >= 0, "held key not released");
    const before = sent.length;
    await page.keyboard.press("KeyW");
    await page.waitForTimeout(300);
    expect(!sent.slice(before).some((m) => m.Input), "input after control went");
    await shot(page, "standin");
    await b.close();
    await demo.stop();
  },
};

if (!demoPath || !cases[which]) {
  console.error("usage: page_test.mjs DEMO_AGENT " + Object.keys(cases).join("|") + " [DIR]");
  process.exit(2);
}
try {
  await cases[which]();
  console.log("passed " + which);
  process.exit(0);
} catch (error) {
  console.error("failed " + which + ": " + error.message);
  process.exit(1);
}
