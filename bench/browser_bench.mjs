// Frames per second and the time from a frame's arrival to its acknowledgement, in headless
// chromium on the browser page, with 1 and then 16 browsers on the demo screen at once.
// Usage: node bench/browser_bench.mjs DEMO_AGENT [SECONDS]
// Figures: "fps" counts the frames one page received per second (mean over the pages);
// "ack ms" is the median time from a frame leaving the socket layer into the page to the
// page's acknowledgement of it (decode and draw), as the driver sees the browser's socket
// events (both ends pass the same channel, so its delay is mostly left out). Built with the
// sanitizers the agent is several times slower: use the optimised demo agent for figures.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), "../tests/browser/"));
const { chromium } = require("playwright-core");
const [demoPath, secondsText] = process.argv.slice(2);
const seconds = Number(secondsText || 5);

const demo = spawn(demoPath, [], { stdio: ["pipe", "pipe", "inherit"] });
const out = await new Promise((resolve) => {
  let text = "";
  demo.stdout.on("data", (c) => {
    text += c;
    if (/code \S+\n/.test(text)) resolve(text);
  });
});
const port = /browser (\d+)/.exec(out)[1];
const code = /code (\S+)/.exec(out)[1];
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
  args: ["--no-sandbox"] });

async function run(count) {
  // One profile, as one person's browser: its pages share their connections for the files.
  const context = await browser.newContext({ ignoreHTTPSErrors: true,
    viewport: { width: 1280, height: 800 } });
  const pages = [];
  for (let i = 0; i < count; ++i) {
    const page = await context.newPage();
    const record = { frames: 0, acks: [], arrived: new Map(), measuring: false };
    page.on("websocket", (ws) => {
      ws.on("framereceived", ({ payload }) => {
        if (typeof payload === "string") return;
        const length = payload.readUInt32BE(0);
        const header = JSON.parse(payload.subarray(4, 4 + length).toString());
        if (header.Frame && record.measuring) {
          record.frames++;
          record.arrived.set(header.Frame.seq, performance.now());
        }
      });
      ws.on("framesent", ({ payload }) => {
        if (typeof payload !== "string" || !payload.startsWith('{"Ack"')) return;
        const seq = JSON.parse(payload).Ack.seq;
        const at = record.arrived.get(seq);
        if (at !== undefined) record.acks.push(performance.now() - at);
      });
    });
    await page.goto(`https://127.0.0.1:${port}/`);
    if (i === 0) {
      await page.fill("#code", code);
      await page.press("#code", "Enter");
    }
    await page.waitForSelector("#stage:not([hidden])");
    pages.push(record);
  }
  await new Promise((r) => setTimeout(r, 1000));
  pages.forEach((p) => (p.measuring = true));
  await new Promise((r) => setTimeout(r, seconds * 1000));
  pages.forEach((p) => (p.measuring = false));
  const fps = pages.reduce((s, p) => s + p.frames, 0) / pages.length / seconds;
  const acks = pages.flatMap((p) => p.acks).sort((a, b) => a - b);
  const median = acks.length ? acks[Math.floor(acks.length / 2)] : NaN;
  console.log(`browsers ${count}: ${fps.toFixed(1)} fps per page, ack ms median ${median.toFixed(1)}`);
  await context.close();
}

await run(1);
await run(16);
await browser.close();
demo.stdin.write("quit\n");
