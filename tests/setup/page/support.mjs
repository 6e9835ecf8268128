// Shared pieces of the browser tests: the page host (a real route_page_call behind HTTP on
// 127.0.0.1, settings in a temporary HOME) and Debian's Chromium driven by Playwright.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";

// The test dependencies are installed into the build folder (ZELVO_NODE_MODULES); without it
// they are looked up beside this file.
const require = createRequire(
  process.env.ZELVO_NODE_MODULES
    ? path.join(process.env.ZELVO_NODE_MODULES, "package.json")
    : import.meta.url
);
const { chromium } = require("playwright-core");

export const k_host_binary = process.env.ZELVO_PAGE_HOST;
export const k_artifact_dir = process.env.ZELVO_ARTIFACT_DIR || tmpdir();

const k_chromium_args = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A time limit that does not keep the test process alive once everything else is done.
function limit(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms).unref());
}

// Polls `check` until it returns a truthy value; fails with `what` after `limitMs`.
export async function waitFor(what, check, limitMs = 10000) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) {
        return last;
      }
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what} (last: ${last})`);
    }
    await sleep(50);
  }
}

// Starts the page host; `options.args` are its command-line flags.
export async function startHost(options = {}) {
  if (!k_host_binary) {
    throw new Error("ZELVO_PAGE_HOST names no page host binary");
  }
  const args = [...(options.args || [])];
  if (process.env.ZELVO_PAGE_DIR) {
    args.push("--page-dir", process.env.ZELVO_PAGE_DIR);
  }
  const child = spawn(k_host_binary, args, { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const lines = createInterface({ input: child.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once("line", resolve)),
    exited.then((code) => ({ failure: `page host ended with ${code}: ${stderr}` })),
    limit(20000).then(() => ({ failure: "page host did not start within 20 s" })),
  ]);
  if (typeof first !== "string") {
    child.kill("SIGKILL");
    throw new Error(first.failure);
  }
  const ready = JSON.parse(first);
  return {
    url: `http://127.0.0.1:${ready.port}/`,
    home: ready.home,
    sqlPort: ready.sql_port,
    stderr: () => stderr,
    configFile: path.join(ready.home, ".config", "Zelvo AI Bridge", "config.json"),
    autostartEntry: path.join(ready.home, ".config", "autostart", "com.morvent.zelvoaibridge.desktop"),
    writeFile(relative, text) {
      const file = path.join(ready.home, relative);
      mkdirSync(path.dirname(file), { recursive: true });
      writeFileSync(file, text);
    },
    readConfig() {
      return JSON.parse(readFileSync(this.configFile, "utf8"));
    },
    async stop() {
      // Closing stdin lets the host end normally, which removes its temporary HOME.
      child.stdin.end();
      const code = await Promise.race([exited, limit(5000).then(() => null)]);
      if (code === null) {
        child.kill("SIGKILL");
        await exited;
      }
    },
  };
}

// Debian's Chromium with a fresh profile of its own; never a downloaded browser.
export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), "zelvo-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: k_chromium_args,
    viewport: { width: 760, height: 720 },
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page and waits until its three start-up commands have been answered and applied.
export async function openPage(browser, host) {
  const page = await browser.context.newPage();
  let answered = 0;
  page.on("requestfinished", (request) => {
    if (request.url().endsWith("/__zelvo/invoke")) {
      answered += 1;
    }
  });
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  page.pageErrors = errors;
  await page.goto(host.url);
  await waitFor("the start-up answers", () => answered >= 3);
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  return page;
}

export function cards(page) {
  return page.locator(".verbindung");
}

export function field(page, index, label) {
  return cards(page).nth(index).getByLabel(label, { exact: true });
}

// Class and text are read in one evaluation: the page redraws the whole element on every change,
// so two separate reads may see two different lines.
export async function messageOf(page) {
  return page.evaluate(() => {
    const line = document.querySelector(".meldung");
    if (line === null) {
      return null;
    }
    return {
      art: [...line.classList].filter((c) => c !== "meldung").join(" "),
      text: line.textContent,
    };
  });
}

// Waits for the message line to show `text` and answers its art.
export async function waitForMessage(page, text) {
  return waitFor(`the message "${text}"`, async () => {
    const message = await messageOf(page);
    return message && message.text === text ? message : null;
  }).then((m) => m.art);
}

export { existsSync, readFileSync };
