// The status page of the running agent in headless Chromium: the built agent as a process
// against the development cloud, printing into the CUPS capture queues of
// scripts/cups-test-setup.sh.
//   ORVANTIS_AGENT=<agent> ORVANTIS_DEVCLOUD=<devcloud> node --test status_page.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, statSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const CAPTURE_DIR = "/var/spool/orvantis-test";
const QUEUES = ["Caja_1", "Cocina_Barra", "Oficina"];
const TOKEN = "tok-status-" + process.pid;
const AGENT_NAME = "Caja estado " + process.pid;

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

const waitFor = async (what, check, ms = 60000) => {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const v = await check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error("timed out waiting for " + what);
};

// A raw request, so that the Host and the fetch headers are exactly the test's.
const request = (port, method, pathname, headers = {}, body = "") =>
  new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: pathname, headers, setHost: false },
      (res) => {
        let text = "";
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve({ status: res.statusCode, text }));
      });
    req.on("error", reject);
    req.end(body);
  });

const captureSize = (q) => (existsSync(`${CAPTURE_DIR}/${q}.out`) ? statSync(`${CAPTURE_DIR}/${q}.out`).size : 0);
const captureFrom = (q, from) => readFileSync(`${CAPTURE_DIR}/${q}.out`).subarray(from).toString("latin1");

let cloud, agent, browser, cloudPort, agentPort, dir;

before(async () => {
  execFileSync("lpstat", ["-a", QUEUES[0]]);  // CUPS and its queues: scripts/cups-test-setup.sh
  cloudPort = await freePort();
  agentPort = await freePort();
  cloud = spawn(process.env.ORVANTIS_DEVCLOUD, ["--port", String(cloudPort), "--token", TOKEN,
    "--agent-name", AGENT_NAME, "--quiet"], { stdio: "ignore" });
  await waitFor("the cloud", () => request(cloudPort, "GET", "/control/state", { Host: "x" })
    .then((r) => r.status === 200, () => false));
  dir = mkdtempSync(path.join(os.tmpdir(), "status-page-"));
  copyFileSync(process.env.ORVANTIS_AGENT, path.join(dir, "orvantis-agent"));
  execFileSync("chmod", ["755", path.join(dir, "orvantis-agent")]);
  writeFileSync(path.join(dir, ".env"), [
    `ORVANTIS_API_URL=http://127.0.0.1:${cloudPort}/api/v1`, `ORVANTIS_AGENT_TOKEN=${TOKEN}`,
    `AGENT_NAME=${AGENT_NAME}`, `AGENT_HTTP_PORT=${agentPort}`, "LOG_LEVEL=INFO", ""].join("\n"));
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  agent = spawn(path.join(dir, "orvantis-agent"), [], { cwd: dir, env, stdio: "ignore" });
  await waitFor("the status page", () => request(agentPort, "GET", "/", { Host: `localhost:${agentPort}` })
    .then((r) => r.status === 200 && r.text.includes("Caja_1"), () => false));
  browser = await chromium.launch({
    executablePath: ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find(existsSync),
    headless: true,
    chromiumSandbox: !(process.getuid && process.getuid() === 0),
    args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
});

after(async () => {
  await browser?.close();
  agent?.kill();
  cloud?.kill();
});

test("the page lists the queues and a cloud job with its outcome; a button prints a test page", async () => {
  const before = captureSize("Oficina");
  const added = await request(cloudPort, "POST", "/control/jobs", { Host: "x", "Content-Type": "application/json" },
    JSON.stringify({ printer: "Oficina", title: "Ticket <b>7</b>", text: "TICKET " + process.pid + "\n" }));
  const { id } = JSON.parse(added.text);

  const page = await (await browser.newContext()).newPage();
  await page.goto(`http://localhost:${agentPort}/`);
  assert.equal(await page.title(), "Orvantis Print Agent — Estado");
  const body = await page.textContent("body");
  for (const q of QUEUES) assert.ok(body.includes(q), q);
  assert.ok(body.includes(AGENT_NAME));
  assert.ok(!body.includes(TOKEN), "the agent token never shows");
  // The page refreshes itself: the job appears with its outcome without a reload.
  await page.waitForFunction((jobId) => [...document.querySelectorAll("tr")].some(
    (r) => r.cells[0]?.textContent === String(jobId) && r.textContent.includes("impreso")), id, { timeout: 60000 });
  assert.ok((await page.textContent("body")).includes("Ticket <b>7</b>"), "the title is shown as written");

  const queued = captureSize("Caja_1");
  await page.click('button[data-printer="Caja_1"]');
  await page.waitForSelector("#aviso.ok");
  const printed = await waitFor("the test page in the queue", () =>
    captureSize("Caja_1") > queued && captureFrom("Caja_1", queued).includes(`Agente: ${AGENT_NAME}`) &&
    captureFrom("Caja_1", queued));
  assert.ok(printed.startsWith("%PDF-1.4"));
  assert.ok(captureSize("Oficina") > before);
  await page.screenshot({ path: path.join(dir, "status.png"), fullPage: true });

  // Nothing about the test page reached the cloud's reports.
  const state = JSON.parse((await request(cloudPort, "GET", "/control/state", { Host: "x" })).text);
  const reports = JSON.stringify(state.reports ?? state);
  assert.ok(!reports.includes("Página de prueba") && !reports.includes("\\u00e1gina de prueba"));
});

test("another host name and a cross-site post are refused", async () => {
  const rebound = await request(agentPort, "GET", "/", { Host: `evil.example:${agentPort}` });
  assert.equal(rebound.status, 403);
  const before = captureSize("Caja_1");
  // A foreign page posting to the agent: the browser sends its own origin and cross-site.
  const foreign = await (await browser.newContext()).newPage();
  await foreign.route("http://evil.example/", (r) => r.fulfill({ contentType: "text/html", body: "<p>x</p>" }));
  await foreign.goto("http://evil.example/");
  const status = await foreign.evaluate(async (port) => {
    try {
      const r = await fetch(`http://localhost:${port}/test-print`, { method: "POST", mode: "no-cors",
        headers: { "Content-Type": "text/plain" }, body: JSON.stringify({ printer: "Caja_1" }) });
      return r.type;
    } catch (e) {
      return "error";
    }
  }, agentPort);
  assert.ok(["opaque", "error"].includes(status));
  const direct = await request(agentPort, "POST", "/test-print", { Host: `localhost:${agentPort}`,
    Origin: "http://evil.example", "Sec-Fetch-Site": "cross-site", "Content-Type": "application/json" },
    JSON.stringify({ printer: "Caja_1" }));
  assert.equal(direct.status, 403);
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(captureSize("Caja_1"), before, "nothing printed");
});
