// Drives headless Chromium against a running plant and checks the page as an operator uses it.
// Usage: node browser_test.cjs <server program> <node_modules folder> <screenshot path>
"use strict";

const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const http = require("http");

const [serverPath, modulesDir, screenshotPath] = process.argv.slice(2);
if (!serverPath || !modulesDir || !screenshotPath) {
  console.error("usage: node browser_test.cjs <server> <node_modules> <screenshot>");
  process.exit(2);
}
const { chromium } = require(path.join(modulesDir, "playwright-core"));

const CHROMIUM = "/usr/bin/chromium";
const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
// The plant of the server program, and the order the page must show (code-unit order).
const NAMES = ["Final1", "Horn1", "Scale10", "Scale2", "Zeta", "alpha", "simulator"];

const failures = [];
function check(cond, message) {
  if (!cond) failures.push(message);
  console.log((cond ? "ok   " : "FAIL ") + message);
}

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(serverPath, [], { stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => {
      out += d.toString();
      const m = out.match(/listening (\d+)/);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on("exit", (code) => reject(new Error("server exited early with " + code)));
  });
}

function getJson(port, urlPath) {
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port, path: urlPath }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => {
        try {
          resolve(JSON.parse(body));
        } catch (e) {
          reject(e);
        }
      });
    }).on("error", reject);
  });
}

async function main() {
  const { child, port } = await startServer();
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "morvik-browser-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM, headless: true, args: FLAGS, viewport: { width: 1400, height: 900 },
    });
    const page = context.pages()[0] || (await context.newPage());
    const errors = [];
    page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
    page.on("pageerror", (e) => errors.push(String(e)));
    // Count stream events as the page receives them.
    await page.addInitScript(() => {
      const Original = window.EventSource;
      window.__events = 0;
      window.EventSource = function (url) {
        const source = new Original(url);
        source.addEventListener("message", () => { window.__events += 1; });
        return source;
      };
    });
    const waitEvents = async (n) => {
      const start = await page.evaluate(() => window.__events);
      await page.waitForFunction((target) => window.__events >= target, start + n, { timeout: 10000 });
      await page.waitForTimeout(50);
    };

    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForSelector("div.node", { timeout: 30000 });
    await waitEvents(1);

    const shown = await page.$$eval("div.node", (nodes) => nodes.map((n) =>
      Array.from(n.childNodes).filter((c) => c.nodeName !== "DETAILS").map((c) => c.textContent).join("")));
    check(JSON.stringify(shown) === JSON.stringify(NAMES.map((n) => "/" + n + ":")),
      "one box per node, sorted by code units: " + shown.join(" "));
    check(await page.textContent("h1") === "simulator", "heading reads simulator");

    // Open one box and type into another one's input without Enter: both survive redraws.
    const box = (name) => page.locator("div.node", { hasText: "/" + name + ":" }).first();
    await box("Scale2").locator("summary").click();
    await box("Scale10").locator("summary").click();
    await box("Scale10").locator('input[data-override-name="tare"]').fill("77");
    await box("Scale10").locator("summary").click();  // closed again
    await waitEvents(2);
    check(await box("Scale2").locator("details").evaluate((d) => d.open), "an opened box stays open over two events");
    check(!(await box("Scale10").locator("details").evaluate((d) => d.open)), "a closed box stays closed");
    check(await box("Scale10").locator('input[data-override-name="tare"]').inputValue() === "77",
      "typed text is kept over redraws");

    // Enter sends the override; the next GET of the node shows it.
    const input = box("Scale2").locator('input[data-override-name="tare"]');
    await input.fill("12.5");
    const answered = page.waitForResponse((r) => r.url().includes("/Scale2/override/tare/12.5"));
    await input.press("Enter");
    check((await answered).status() === 200, "override request answered 200");
    const scale = await getJson(port, "/Scale2");
    check(scale.overrides.tare === 12.5, "GET /Scale2 shows tare 12.5, got " + JSON.stringify(scale.overrides.tare));
    await waitEvents(2);
    check((await box("Scale2").locator(".overrides").textContent()).includes("tare: 12.5"),
      "the box shows the new slot value");

    // Other keys send nothing; a value with "/" and "%" reaches the server whole.
    const sent = [];
    page.on("request", (r) => { if (r.url().includes("/override/")) sent.push(r.url()); });
    await input.fill("3");
    await input.press("a");
    await input.press("Tab");
    await page.waitForTimeout(300);
    check(sent.length === 0, "keys other than Enter send nothing");
    await box("Scale2").locator("summary").click({ force: true });
    await box("Scale2").locator("summary").click({ force: true });
    const noise = box("Scale2").locator('input[data-override-name="noise_sigma"]');
    await noise.fill("a/b%c");
    const encoded = page.waitForResponse((r) => r.url().includes("/override/noise_sigma/"));
    await noise.press("Enter");
    check((await encoded).status() === 200, "a value with / and % is sent encoded and answered 200");

    // An empty input clears the slot.
    await input.fill("");
    const cleared = page.waitForResponse((r) => r.url().endsWith("/Scale2/override/tare/"));
    await input.press("Enter");
    await cleared;
    check((await getJson(port, "/Scale2")).overrides.tare === null, "an empty value clears the slot");

    await page.click("text=expand all");
    check(await page.$$eval("details", (ds) => ds.every((d) => d.open)), "expand all opens every box");
    await page.screenshot({ path: screenshotPath, fullPage: true });
    await page.click("text=collapse all");
    check(await page.$$eval("details", (ds) => ds.every((d) => !d.open)), "collapse all closes every box");

    check(errors.length === 0, "no console errors" + (errors.length ? ": " + errors.join(" | ") : ""));
  } finally {
    if (context) await context.close();
    child.stdin.end();
    await new Promise((r) => child.once("exit", r));
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

main().then(
  () => {
    console.log(failures.length ? `${failures.length} check(s) failed` : "all browser checks passed");
    process.exit(failures.length ? 1 : 0);
  },
  (e) => {
    console.error(e);
    process.exit(1);
  });
