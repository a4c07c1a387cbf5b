// The setup page in headless Chromium against the real setup service (setup_page_server).
//   SETUP_PAGE_SERVER=<path of setup_page_server> node --test setup_page.test.mjs
// Screenshots of each screen go to ./artifacts (or $ARTIFACTS_DIR).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { accessSync, constants, mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = process.env.ARTIFACTS_DIR || path.join(here, "artifacts");
const serverBinary = process.env.SETUP_PAGE_SERVER;

function findOnPath(names) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  return null;
}

// One setup service with its fake cloud per test, so no test sees another's state.
async function startServer(scenario, apiUrl = "v1") {
  const child = spawn(serverBinary, ["--scenario", scenario, "--api-url", apiUrl], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  let output = "";
  const ready = new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const m = output.match(/READY (\d+) (\S+)/);
      if (m) resolve({ port: Number(m[1]), cloud: m[2] });
    });
    child.on("exit", (code) => reject(new Error(`setup_page_server ended with ${code}`)));
  });
  const { port, cloud } = await ready;
  return {
    url: `http://127.0.0.1:${port}/setup`,
    cloud,
    done: () => /\bDONE\b/.test(output),
    stop: () => child.stdin.end(),
  };
}

let browser;

before(async () => {
  assert.ok(serverBinary, "SETUP_PAGE_SERVER must name the setup_page_server executable");
  const executablePath = findOnPath(["chromium", "chromium-browser"]);
  assert.ok(executablePath, "chromium must be on PATH");
  mkdirSync(artifacts, { recursive: true });
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  browser = await chromium.launch({
    executablePath,
    headless: true,
    // Playwright passes --no-sandbox exactly when this is false; only root needs that.
    chromiumSandbox: !root,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
});

after(async () => {
  await browser?.close();
});

// A fresh page on a fresh server; counts the requests the page makes to the service.
async function open(t, scenario, apiUrl) {
  const server = await startServer(scenario, apiUrl);
  const context = await browser.newContext({ viewport: { width: 900, height: 820 } });
  const page = await context.newPage();
  const requests = [];
  page.on("request", (r) => requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  t.after(async () => {
    await context.close();
    server.stop();
  });
  await page.goto(server.url);
  return { server, page, requests, errors, count: (what) => requests.filter((r) => r === what).length };
}

async function logIn(page, email, password = "clave-91", agentName = "Caja 1") {
  await page.fill("#email", email);
  await page.fill("#password", password);
  await page.fill("#agent_name", agentName);
  await page.click("#submit");
}

const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });

const rows = (page) =>
  page.$$eval(".printer", (els) =>
    els.map((e) => ({
      name: e.querySelector(".printer-name").textContent,
      id: e.querySelector(".printer-id").textContent,
    })),
  );

describe("log-in screen", () => {
  test("shows the texts, the machine and focuses the e-mail field", async (t) => {
    const { page } = await open(t, "normal");
    assert.equal(await page.title(), "Orvantis Print Agent — Configuración");
    assert.equal(await page.getAttribute("html", "lang"), "es");
    assert.equal(await page.textContent("h1"), "Conectar con tu cuenta");
    assert.equal(await page.textContent(".subtitle"), "Ingresa tus credenciales del panel Orvantis Impresión.");
    assert.deepEqual(await page.$$eval("label", (ls) => ls.map((l) => l.textContent)), [
      "Correo electrónico",
      "Contraseña",
      "Nombre de este agente (opcional)",
    ]);
    // Shown in capitals by the style, not by the text.
    assert.equal(await page.innerText("label[for=email]"), "CORREO ELECTRÓNICO");
    assert.equal(await page.getAttribute("#password", "placeholder"), "••••••••");
    assert.equal(await page.getAttribute("#agent_name", "placeholder"), "Ej: Caja 1, Bodega, Recepción");
    assert.equal(await page.getAttribute("#password", "type"), "password");
    assert.equal(await page.textContent("#submit"), "Conectar e instalar");
    assert.equal(await page.evaluate(() => document.activeElement.id), "email");
    assert.equal(await page.textContent(".info"), "Equipo: caja-01 \u00a0·\u00a0 Linux 6.1.0-21-amd64");
    assert.equal(await page.textContent(".logo-name"), "Orvantis Print Agent");
    assert.equal(await page.textContent(".logo-sub"), "Configuración inicial");
    assert.equal(await page.isHidden("#success"), true);
    await shot(page, "login");
  });

  test("follows the design's colours and sizes", async (t) => {
    const { page } = await open(t, "normal");
    const style = await page.evaluate(() => {
      const cs = (sel) => getComputedStyle(document.querySelector(sel));
      const card = document.querySelector(".card").getBoundingClientRect();
      const tile = document.querySelector(".logo-tile").getBoundingClientRect();
      return {
        body: cs("body").backgroundColor,
        text: cs("body").color,
        card: cs(".card").backgroundColor,
        cardRadius: cs(".card").borderTopLeftRadius,
        cardPadding: cs(".card").paddingTop,
        cardWidth: card.width,
        centred: Math.abs(card.left + card.width / 2 - window.innerWidth / 2) < 1,
        tile: [tile.width, tile.height],
        tileImage: cs(".logo-tile").backgroundImage,
        button: cs("#submit").backgroundImage,
        buttonRadius: cs("#submit").borderTopLeftRadius,
        field: cs("#agent_name").backgroundColor,
        fieldBorder: cs("#agent_name").borderTopColor,
        label: [cs("label").color, cs("label").textTransform, cs("label").fontSize],
        sizing: cs("#email").boxSizing,
      };
    });
    assert.equal(style.body, "rgb(15, 23, 42)");
    assert.equal(style.text, "rgb(241, 245, 249)");
    assert.equal(style.card, "rgb(30, 41, 59)");
    assert.equal(style.cardRadius, "16px");
    assert.equal(style.cardPadding, "40px");
    assert.equal(style.cardWidth, 440);
    assert.ok(style.centred);
    assert.deepEqual(style.tile, [44, 44]);
    assert.equal(style.tileImage, "linear-gradient(135deg, rgb(26, 86, 219), rgb(99, 102, 241))");
    assert.equal(style.button, "linear-gradient(135deg, rgb(26, 86, 219), rgb(79, 70, 229))");
    assert.equal(style.buttonRadius, "10px");
    assert.equal(style.field, "rgb(15, 23, 42)");
    assert.equal(style.fieldBorder, "rgba(255, 255, 255, 0.15)");
    assert.deepEqual(style.label, ["rgb(148, 163, 184)", "uppercase", "12px"]);
    assert.equal(style.sizing, "border-box");
    await page.focus("#password");
    await page.waitForTimeout(300);  // past the border's 0.2 s transition
    assert.equal(await page.$eval("#password", (e) => getComputedStyle(e).borderTopColor), "rgb(26, 86, 219)");
  });

  test("the browser's own checks stop an incomplete form", async (t) => {
    const { page, count } = await open(t, "normal");
    await page.click("#submit");
    await page.fill("#email", "no-es-un-correo");
    await page.fill("#password", "x");
    await page.click("#submit");
    await page.waitForTimeout(200);
    assert.equal(count("POST /setup/connect"), 0);
    assert.equal(await page.isDisabled("#submit"), false);
  });
});

describe("refused log-in", () => {
  test("waits disabled, then shows ✗ and the error and lets the user try again", async (t) => {
    const { page, count } = await open(t, "normal");
    await logIn(page, "lento@example.com", "mala");
    await page.waitForFunction(() => document.querySelector("#submit").textContent === "Conectando...");
    assert.equal(await page.isDisabled("#submit"), true);
    await page.waitForTimeout(300);  // past the opacity's 0.2 s transition
    assert.equal(
      await page.$eval("#submit", (b) => [getComputedStyle(b).cursor, getComputedStyle(b).opacity].join()),
      "not-allowed,0.5",
    );
    await page.waitForSelector(".alert");
    assert.equal(await page.textContent(".alert"), "✗ Credenciales inválidas");
    assert.equal(await page.isDisabled("#submit"), false);
    assert.equal(await page.textContent("#submit"), "Conectar e instalar");
    assert.equal(await page.inputValue("#email"), "lento@example.com");
    assert.equal(await page.inputValue("#password"), "mala");
    assert.equal(await page.$eval(".alert", (e) => getComputedStyle(e).color), "rgb(252, 165, 165)");
    await page.mouse.move(0, 0);
    await shot(page, "login-error");

    // A second try replaces the alert instead of adding one.
    await page.click("#submit");
    await page.waitForFunction(() => document.querySelector("#submit").textContent === "Conectar e instalar"
      && document.querySelectorAll(".alert").length === 1 && !document.querySelector("#submit").disabled);
    assert.equal(count("POST /setup/connect"), 2);
    assert.equal(count("POST /setup/finish"), 0);
  });

  test("a reply with only a message shows the message", async (t) => {
    const { page } = await open(t, "normal");
    await logIn(page, "mensaje@example.com", "mala");
    await page.waitForSelector(".alert");
    assert.equal(await page.textContent(".alert"), "✗ Credenciales inválidas");
  });

  test("markup in the error text is shown literally", async (t) => {
    const { page, errors } = await open(t, "normal");
    await logIn(page, "marcado@example.com", "mala");
    await page.waitForSelector(".alert");
    assert.equal(await page.textContent(".alert"), '✗ <img src=x onerror="window.__pwned=1">');
    assert.equal(await page.$$eval("img", (i) => i.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
  });

  for (const [name, handle] of [
    ["the request fails outright", (route) => route.abort("connectionrefused")],
    ["the reply is not JSON", (route) =>
      route.fulfill({ status: 502, contentType: "text/html", body: "<html>proxy</html>" })],
    ["a success status without JSON", (route) =>
      route.fulfill({ status: 200, contentType: "text/plain", body: "ok" })],
  ]) {
    test(`${name}: an alert in Spanish and the button back`, async (t) => {
      const { page } = await open(t, "normal");
      await page.route("**/setup/connect", handle);
      await logIn(page, "ana@example.com");
      await page.waitForSelector(".alert");
      const text = await page.textContent(".alert");
      assert.match(text, /^✗ (No se pudo contactar al agente|El agente respondió HTTP \d+ con una respuesta que no se pudo leer)/);
      assert.equal(await page.isDisabled("#submit"), false);
      assert.equal(await page.textContent("#submit"), "Conectar e instalar");
      assert.equal(await page.isHidden("#success"), true);
    });
  }
});

describe("success screen", () => {
  test("shows the account, the plan and one row per printer, and finishes once", async (t) => {
    const { page, server, count, errors } = await open(t, "normal");
    const finished = page.waitForResponse((r) => r.url().endsWith("/setup/finish"));
    await logIn(page, "ana@example.com");
    await page.waitForSelector("#success:not([hidden])");
    assert.equal(await page.isHidden("#login"), true);
    assert.equal(await page.textContent("#account"), "Panadería Ñandú");
    assert.equal(await page.textContent("#plan"), "Plan Pro · 5000 jobs/mes · 10 impresoras");
    assert.equal(await page.textContent(".printers-title"), "Impresoras detectadas en este equipo");
    assert.equal(await page.innerText(".printers-title"), "IMPRESORAS DETECTADAS EN ESTE EQUIPO");
    assert.deepEqual(await rows(page), [
      { name: "HP LaserJet Oficina", id: "ID #1" },
      { name: "Epson TM-T20 Caja", id: "ID #2" },
    ]);
    assert.equal(await page.textContent("#portal"), "Abrir portal de administración →");
    assert.equal(await page.getAttribute("#portal", "href"), `${server.cloud}/printers`);
    assert.equal(await page.getAttribute("#portal", "target"), "_blank");

    await finished;
    await page.waitForTimeout(500);
    assert.equal(count("POST /setup/finish"), 1);
    assert.equal(count("POST /setup/connect"), 1);
    for (let i = 0; i < 50 && !server.done(); i++) await new Promise((r) => setTimeout(r, 20));
    assert.ok(server.done(), "the service got the setup-done signal");
    assert.deepEqual(errors, []);
    await page.mouse.move(0, 0);
    await shot(page, "success");
  });

  test("markup in names is shown literally", async (t) => {
    const { page, errors } = await open(t, "markup");
    assert.equal(await page.textContent(".info"),
      'Equipo: <img src=x onerror="window.__pwned=2"> \u00a0·\u00a0 Linux </div><b>6.1</b>');
    await logIn(page, "ana@example.com");
    await page.waitForSelector("#success:not([hidden])");
    assert.equal(await page.textContent("#account"), "<b>Cuenta</b> & <i>Cía</i>");
    assert.deepEqual(await rows(page), [{ name: '<img src=x onerror="window.__pwned=1">', id: "ID #1" }]);
    assert.equal(await page.$$eval("img, b, i", (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await shot(page, "success-markup");
  });

  test("without printers it shows the two lines of the empty text", async (t) => {
    const { page, count } = await open(t, "empty");
    const finished = page.waitForResponse((r) => r.url().endsWith("/setup/finish"));
    await logIn(page, "ana@example.com");
    await page.waitForSelector("#success:not([hidden])");
    assert.equal(await page.$$eval(".printer", (r) => r.length), 0);
    assert.equal(await page.innerText(".empty"),
      "No se detectaron impresoras en este equipo.\nInstala los drivers e instala de nuevo el agente.");
    await finished;
    assert.equal(count("POST /setup/finish"), 1);
    await shot(page, "success-empty");
  });

  test("printers the cloud did not register show ID #?", async (t) => {
    const { page } = await open(t, "fallback");
    await logIn(page, "ana@example.com");
    await page.waitForSelector("#success:not([hidden])");
    assert.deepEqual(await rows(page), [
      { name: "HP LaserJet Oficina", id: "ID #?" },
      { name: "Epson TM-T20 Caja", id: "ID #?" },
    ]);
    await shot(page, "success-fallback");
  });

  test("an API URL ending in /api/v1/ gives the same portal address", async (t) => {
    const { page, server } = await open(t, "normal", "v1-slash");
    await logIn(page, "ana@example.com");
    await page.waitForSelector("#success:not([hidden])");
    assert.equal(await page.getAttribute("#portal", "href"), `${server.cloud}/printers`);
  });

  test("an API URL without /api/v1 loses one trailing / before /printers", async (t) => {
    const { page, server } = await open(t, "normal", "bare-slash");
    // That cloud address has no log-in route: the service's success reply is stood in for.
    await page.route("**/setup/connect", (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify({
          agent: { token: "t", name: "A" },
          account: { name: "Cuenta" },
          plan: { name: "Pro", max_jobs_month: 1, max_printers: 2 },
          printers: [{ name: "P" }],
        }),
      }),
    );
    await logIn(page, "ana@example.com");
    await page.waitForSelector("#success:not([hidden])");
    assert.equal(await page.getAttribute("#portal", "href"), `${server.cloud}/printers`);
    // An entry without an id still gets its badge.
    assert.deepEqual(await rows(page), [{ name: "P", id: "ID #?" }]);
  });

  test("a printers member that is not a list shows the empty text", async (t) => {
    const { page, errors } = await open(t, "normal");
    // The service passes on whatever the cloud's sync reply held there.
    await page.route("**/setup/connect", (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify({ agent: {}, account: { name: "C" }, plan: { name: "P" }, printers: 5 }),
      }),
    );
    await logIn(page, "ana@example.com");
    await page.waitForSelector("#success:not([hidden])");
    assert.equal(await page.$$eval(".printer", (r) => r.length), 0);
    assert.equal(await page.$$eval(".empty", (r) => r.length), 1);
    assert.deepEqual(errors, []);
  });
});

describe("the done address", () => {
  // What the browser sends for an address the user typed must pass the service's refusal of
  // requests that another site started.
  test("typed by the user, it ends the setup", async (t) => {
    const { server, page } = await open(t, "normal");
    assert.equal(server.done(), false);
    const typed = await page.goto(server.url.replace(/\/setup$/, "/setup/done"));
    assert.equal(typed.status(), 200);
    assert.equal(await page.textContent("p"), "Listo. Puedes cerrar esta ventana.");
    for (let i = 0; i < 50 && !server.done(); i++) await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(server.done(), true);
  });
});
