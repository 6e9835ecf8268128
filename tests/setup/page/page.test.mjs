// The setup page in Debian's Chromium against the real commands (page host).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import path from "node:path";

import {
  cards,
  existsSync,
  field,
  k_artifact_dir,
  launchBrowser,
  messageOf,
  openPage,
  readFileSync,
  sleep,
  startHost,
  waitFor,
  waitForMessage,
} from "./support.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
});

// Runs `body` with a fresh host and page, and always stops the host.
async function withPage(options, body) {
  const host = await startHost(options);
  let page;
  try {
    if (options.beforeOpen) {
      options.beforeOpen(host);
    }
    page = await openPage(browser, host);
    await body(page, host);
    assert.deepEqual(page.pageErrors, [], "the page's script threw");
  } finally {
    if (page) {
      await page.close();
    }
    await host.stop();
  }
}

const button = (scope, name) => scope.getByRole("button", { name, exact: true });
const heading = (page) => page.locator("section h2").first();
const clientEntry = (page) => page.locator("pre").textContent();

function entryFor(command) {
  return JSON.stringify({ mcpServers: { "zelvo-ai-bridge": { command } } }, null, 2);
}

describe("setup page", () => {
  test("shows its initial state when the start-up commands fail", async () => {
    const host = await startHost();
    const page = await browser.context.newPage();
    try {
      // Every command fails: the page keeps its initial settings and the fallback entry.
      await page.route("**/__zelvo/invoke", (route) =>
        route.fulfill({ contentType: "application/json", body: '{"ok":false,"error":"kaputt"}' })
      );
      await page.goto(host.url);
      await waitFor("the first card", async () => (await cards(page).count()) === 1);
      await sleep(100);
      assert.equal(await page.title(), "Zelvo AI Bridge");
      assert.equal(await page.locator("h1").textContent(), "Zelvo AI Bridge");
      assert.equal(
        await page.locator(".unter").textContent(),
        "Verbindet Ihre KI mit Ihrer JTL-Datenbank — auf diesem Rechner. Ihre Daten verlassen Ihr Netzwerk nicht."
      );
      assert.equal(await heading(page).textContent(), "Verbindung zur JTL-Datenbank");
      assert.equal(await field(page, 0, "Name").inputValue(), "Standard");
      assert.equal(await field(page, 0, "Port").inputValue(), "1433");
      assert.equal(await field(page, 0, "Datenbank").inputValue(), "eazybusiness");
      assert.equal(await field(page, 0, "SQL Server").getAttribute("placeholder"), "192.168.0.10");
      assert.equal(await field(page, 0, "Name").getAttribute("placeholder"), "Hauptfirma");
      assert.equal(await field(page, 0, "Passwort").getAttribute("type"), "password");
      assert.equal(await button(page, "Entfernen").count(), 0);
      assert.equal(await page.getByLabel("Änderungen erlauben").isChecked(), true);
      assert.equal(await page.getByLabel("Zugriffe protokollieren").isChecked(), true);
      assert.equal(await page.getByLabel("Zugriff aus dem Browser erlauben").isChecked(), false);
      assert.equal(await page.getByText("Zugangsdaten aus ZelvoConnect übernommen.").count(), 0);
      assert.equal(await clientEntry(page), entryFor("zelvoai-mcp"));
      assert.equal(
        await page.locator(".schalter").nth(2).locator("small").textContent(),
        "Bleibt auf diesem Rechner: "
      );
      assert.equal(await messageOf(page), null); // failures of the start-up are not shown
      assert.equal(await page.locator(".hinweis").filter({ hasText: "Ein Eintrag genügt" }).count(), 0);
    } finally {
      await page.close();
      await host.stop();
    }
  });

  test("loads the settings, the log path and the server path", async () => {
    await withPage(
      {
        args: ["--resource-dir", "/opt/zelvo"],
        beforeOpen: (host) =>
          host.writeFile(
            ".config/ZelvoConnect/config.json",
            JSON.stringify({ mssql_host: "zc-host", mssql_username: "zc-user", mssql_password: "x" })
          ),
      },
      async (page, host) => {
        assert.equal(await field(page, 0, "SQL Server").inputValue(), "zc-host");
        assert.equal(await field(page, 0, "Benutzer").inputValue(), "zc-user");
        assert.equal(await page.getByText("Zugangsdaten aus ZelvoConnect übernommen.").count(), 1);
        assert.equal(await clientEntry(page), entryFor("/opt/zelvo/zelvoai-mcp"));
        assert.equal(
          await page.locator(".schalter").nth(2).locator("small").textContent(),
          "Bleibt auf diesem Rechner: " + path.join(host.home, ".config", "Zelvo AI Bridge", "zugriffe.log")
        );
        const texts = await page.locator(".schalter strong").allTextContents();
        assert.deepEqual(texts, ["Änderungen erlauben", "Zugriff aus dem Browser erlauben", "Zugriffe protokollieren"]);
        const cloud = await page.locator(".schalter").nth(1).locator("small").innerHTML();
        assert.equal(
          cloud,
          "Nötig für claude.ai und ChatGPT im Browser, die kein Programm auf Ihrem Rechner starten können. " +
            "Dabei laufen Ihre Abfrageergebnisse über unsere Server — sie werden dort sofort nach der Auslieferung gelöscht. " +
            "Bleibt der Schalter aus, verlassen Ihre Daten Ihr Netzwerk nicht. Nach dem Ändern die Anwendung neu starten.<br>" +
            "Solange dieser Schalter an ist, startet die Zelvo AI Bridge beim Anmelden automatisch mit — " +
            "ohne sie ist der Browser-Zugriff nach einem Neustart des Rechners nicht mehr erreichbar. " +
            "Das Fenster bleibt dabei zu; ein erneuter Doppelklick auf das Programm holt es zurück."
        );
      }
    );
  });

  test("adds and removes cards with a confirmation", async () => {
    await withPage({}, async (page) => {
      await button(page, "Weitere Datenbank hinzufügen").click();
      assert.equal(await field(page, 1, "Name").inputValue(), "Mandant 2");
      assert.equal(await field(page, 1, "Port").inputValue(), "1433");
      assert.equal(await heading(page).textContent(), "Angebundene Datenbanken");
      assert.equal(await button(page, "Entfernen").count(), 2);
      assert.equal(
        await page.locator(".hinweis").filter({ hasText: "Ein Eintrag genügt" }).textContent(),
        "Ein Eintrag genügt für alle Datenbanken — die KI wählt die richtige über ihren Namen aus."
      );
      assert.equal(await messageOf(page), null); // adding says nothing

      await button(page, "Weitere Datenbank hinzufügen").click();
      // The question moves from card 2 to card 3: one card asks at a time.
      await button(cards(page).nth(1), "Entfernen").click();
      await button(cards(page).nth(2), "Entfernen").click();
      assert.equal(await page.locator(".bestaetigung").count(), 1);
      const question = cards(page).nth(2).locator(".bestaetigung");
      assert.equal(await question.locator("span").first().textContent(), '„Mandant 3" entfernen?');
      // The question follows the name as it is typed.
      await field(page, 2, "Name").fill("Lager");
      assert.equal(await question.locator("span").first().textContent(), '„Lager" entfernen?');
      await button(question, "Abbrechen").click();
      assert.equal(await page.locator(".bestaetigung").count(), 0);
      assert.equal(await cards(page).count(), 3);
      await field(page, 2, "Name").fill("Mandant 3");

      await button(cards(page).nth(1), "Entfernen").click();
      await button(cards(page).nth(1), "Ja").click();
      assert.equal(await cards(page).count(), 2);
      assert.equal(await field(page, 1, "Name").inputValue(), "Mandant 3"); // the cards moved up
      assert.deepEqual(await messageOf(page), {
        art: "info",
        text: "Verbindung entfernt — zum Übernehmen speichern.",
      });

      // Names can repeat; the save refuses them.
      await button(page, "Weitere Datenbank hinzufügen").click();
      assert.equal(await field(page, 2, "Name").inputValue(), "Mandant 3");
      await button(page, "Speichern").click();
      assert.equal(
        await waitForMessage(
          page,
          'Der Name „Mandant 3" kommt mehrfach vor. Namen müssen eindeutig sein, damit die KI die richtige Datenbank ansprechen kann.'
        ),
        "fehler"
      );
      assert.equal(await cards(page).count(), 3); // the cards stay as they were

      // With one card left there is nothing to remove.
      await button(cards(page).nth(2), "Entfernen").click();
      await button(cards(page).nth(2), "Ja").click();
      await button(cards(page).nth(1), "Entfernen").click();
      await button(cards(page).nth(1), "Ja").click();
      assert.equal(await button(page, "Entfernen").count(), 0);
      assert.equal(await heading(page).textContent(), "Verbindung zur JTL-Datenbank");
    });
  });

  test("saves what the page holds, switches included, and keeps showing it as typed", async () => {
    await withPage({}, async (page, host) => {
      await field(page, 0, "Name").fill("  Hauptfirma ");
      await field(page, 0, "SQL Server").fill(" 10.0.0.5 ");
      await field(page, 0, "Port").fill("");
      await field(page, 0, "Benutzer").fill("sa");
      await field(page, 0, "Passwort").fill(" geheim ");
      await page.getByLabel("Änderungen erlauben").uncheck();
      await page.getByLabel("Zugriff aus dem Browser erlauben").check();
      await button(page, "Speichern").click();
      assert.equal(await waitForMessage(page, `Gespeichert unter ${host.configFile}`), "ok");

      const saved = host.readConfig();
      assert.equal(saved.allow_writes, false);
      assert.equal(saved.audit_log, true);
      assert.equal(saved.cloud_access, true);
      assert.equal(saved.connections.length, 1);
      const { mssql, name } = saved.connections[0];
      assert.equal(name, "Hauptfirma");
      assert.equal(mssql.host, "10.0.0.5");
      assert.equal(mssql.port, 1433); // the cleared port was sent as 0
      assert.match(mssql.password, /^enc:v1:/);
      assert.ok(!readFileSync(host.configFile, "utf8").includes("geheim"));
      // cloud_access switched launch at login on at once
      assert.match(readFileSync(host.autostartEntry, "utf8"), /^Exec=".*" --autostart$/m);

      // The page does not reload: it shows the values as typed.
      assert.equal(await field(page, 0, "Name").inputValue(), "  Hauptfirma ");
      assert.equal(await field(page, 0, "Port").inputValue(), "0");

      await page.getByLabel("Zugriff aus dem Browser erlauben").uncheck();
      await button(page, "Speichern").click();
      await waitFor("the entry to go", () => !existsSync(host.autostartEntry));
    });
  });

  test("shows the commands' refusals as errors", async () => {
    await withPage({}, async (page) => {
      const cases = [
        [async () => field(page, 0, "Name").fill("   "), "Jede Verbindung braucht einen Namen."],
        [
          async () => field(page, 0, "Port").fill("70000"),
          "invalid args `cfg` for command `save_config`: invalid value: integer `70000`, expected u16",
        ],
        [
          async () => field(page, 0, "Port").fill("14.5"),
          "invalid args `cfg` for command `save_config`: invalid type: floating point `14.5`, expected u16",
        ],
      ];
      for (const [edit, text] of cases) {
        await field(page, 0, "Name").fill("Standard");
        await field(page, 0, "Port").fill("1433");
        await edit();
        await button(page, "Speichern").click();
        assert.equal(await waitForMessage(page, text), "fehler");
      }
      assert.equal(await field(page, 0, "Port").inputValue(), "14.5"); // the card stays as typed
    });
  });

  test("a message stays while the next save runs, which disables the buttons", async () => {
    await withPage({}, async (page, host) => {
      await button(page, "Verbindung testen").click();
      assert.equal(await waitForMessage(page, "Standard: Server und Benutzer sind Pflichtfelder."), "fehler");

      let release;
      const held = new Promise((resolve) => {
        release = resolve;
      });
      await page.route("**/__zelvo/invoke", async (route) => {
        await held;
        await route.continue();
      });
      await button(page, "Speichern").click();
      await waitFor("the busy state", () => button(page, "Speichern").isDisabled());
      assert.equal(await button(page, "Verbindung testen").isDisabled(), true);
      assert.deepEqual(await messageOf(page), {
        art: "fehler",
        text: "Standard: Server und Benutzer sind Pflichtfelder.",
      });
      // Inputs and the other buttons stay usable meanwhile.
      await field(page, 0, "Instanz (optional)").fill("SQLEXPRESS");
      await button(page, "Weitere Datenbank hinzufügen").click();
      release();
      assert.equal(await waitForMessage(page, `Gespeichert unter ${host.configFile}`), "ok");
      assert.equal(await button(page, "Speichern").isDisabled(), false);
      // The save sent the values of the moment it was started.
      assert.equal(host.readConfig().connections.length, 1);
    });
  });

  test("tests a card against the sample SQL Server", async () => {
    await withPage({ args: ["--sample-sql"] }, async (page, host) => {
      await field(page, 0, "SQL Server").fill("127.0.0.1");
      await field(page, 0, "Port").fill(String(host.sqlPort));
      await field(page, 0, "Benutzer").fill("sa");
      await field(page, 0, "Passwort").fill("Geheim-1");
      let release;
      const held = new Promise((resolve) => {
        release = resolve;
      });
      await page.route("**/__zelvo/invoke", async (route) => {
        await held;
        await route.continue();
      });
      await button(page, "Verbindung testen").click();
      assert.deepEqual(await messageOf(page), { art: "info", text: 'Verbinde mit „Standard" …' });
      assert.equal(await button(page, "Verbindung testen").isDisabled(), true);
      // The name at the press of the button is the one reported.
      await field(page, 0, "Name").fill("Umbenannt");
      release();
      assert.equal(
        await waitForMessage(
          page,
          "Standard: Verbunden mit Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) (Datenbank: eazybusiness)"
        ),
        "ok"
      );
      assert.equal(await button(page, "Verbindung testen").isDisabled(), false);
      assert.ok(!existsSync(host.configFile)); // a test saves nothing
    });
  });

  test("the client entry doubles backslashes and is copied exactly as shown", async () => {
    const resource = "C:\\Programme\\Zelvo AI Bridge";
    await withPage({ args: ["--resource-dir", resource] }, async (page, host) => {
      const shown = await clientEntry(page);
      assert.equal(
        shown,
        '{\n  "mcpServers": {\n    "zelvo-ai-bridge": {\n      "command": "C:\\\\Programme\\\\Zelvo AI Bridge/zelvoai-mcp"\n    }\n  }\n}'
      );
      await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], {
        origin: host.url.replace(/\/$/, ""),
      });
      await button(page, "In die Zwischenablage").click();
      const copied = await waitFor("the clipboard", () => page.evaluate(() => navigator.clipboard.readText()));
      assert.equal(copied, shown);
      assert.equal(await messageOf(page), null); // copying says nothing
    });
  });

  test("the page can reach its own commands only", async () => {
    await withPage({}, async (page) => {
      const outcome = (command) =>
        page.evaluate(
          (name) => window.__ZELVO__.invoke(name, {}).then((v) => ({ ok: v }), (e) => ({ error: e })),
          command
        );
      assert.deepEqual(await outcome("plugin:event|listen"), {
        error: "Command plugin:event|listen not allowed by ACL",
      });
      assert.deepEqual(await outcome("plugin:updater|check"), {
        error: "Command plugin:updater|check not allowed by ACL",
      });
      assert.deepEqual(await outcome("Load_Config"), { error: "Command Load_Config not found" });
      const loaded = await outcome("load_config");
      assert.deepEqual(Object.keys(loaded.ok).sort(), ["allow_writes", "audit_log", "cloud_access", "connections", "source"]);
      assert.deepEqual(Object.keys(loaded.ok.connections[0]).sort(), [
        "database",
        "host",
        "instance",
        "name",
        "password",
        "port",
        "username",
      ]);
    });
  });

  test("the styles lay the page out for the window", async () => {
    const longDir = "/opt/" + "sehr-langer-ordnername/".repeat(12);
    await withPage({ args: ["--resource-dir", longDir] }, async (page) => {
      // Seven fields fill the two-column grid row by row; "Passwort" alone in the last row, left.
      const boxes = [];
      for (const label of ["Name", "SQL Server", "Port", "Datenbank", "Instanz (optional)", "Benutzer", "Passwort"]) {
        boxes.push(await field(page, 0, label).boundingBox());
      }
      assert.equal(boxes[0].y, boxes[1].y);
      assert.ok(boxes[1].x > boxes[0].x);
      assert.equal(boxes[6].x, boxes[0].x);
      assert.ok(boxes[6].y > boxes[4].y);

      // The long entry scrolls inside its block; the page does not widen.
      const widths = await page.evaluate(() => {
        const pre = document.querySelector("pre");
        return { pre: pre.scrollWidth > pre.clientWidth, page: document.documentElement.scrollWidth };
      });
      assert.equal(widths.pre, true);
      assert.ok(widths.page <= 760, `page is ${widths.page} px wide`);

      // A disabled button keeps its colours at 55 % and shows the normal cursor.
      await page.route("**/__zelvo/invoke", () => {}); // never answered: stays busy
      await button(page, "Speichern").click();
      const look = await button(page, "Speichern").evaluate((b) => {
        const s = getComputedStyle(b);
        return { opacity: s.opacity, cursor: s.cursor, background: s.backgroundColor };
      });
      assert.deepEqual(look, { opacity: "0.55", cursor: "default", background: "rgb(60, 133, 172)" });

      // Scrolled to the end, the last section stays clear of the fixed footer.
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      const clear = await page.evaluate(() => {
        const sections = document.querySelectorAll("section");
        const last = sections[sections.length - 1].getBoundingClientRect();
        const footer = document.querySelector("footer").getBoundingClientRect();
        return { lastBottom: last.bottom, footerTop: footer.top, footerBottom: footer.bottom };
      });
      assert.ok(clear.lastBottom <= clear.footerTop, JSON.stringify(clear));
      assert.equal(clear.footerBottom, 720);
    });
  });

  test("screenshot of the page with two cards and a message", async () => {
    await withPage({ args: ["--resource-dir", "/opt/zelvo"] }, async (page) => {
      await button(page, "Weitere Datenbank hinzufügen").click();
      await button(page, "Verbindung testen").first().click();
      await waitForMessage(page, "Standard: Server und Benutzer sind Pflichtfelder.");
      await button(cards(page).nth(1), "Entfernen").click();
      // A window tall enough for the whole page, so the fixed footer stands at its bottom.
      const height = await page.evaluate(() => document.documentElement.scrollHeight);
      await page.setViewportSize({ width: 760, height });
      const file = path.join(k_artifact_dir, "setup-page.png");
      await page.screenshot({ path: file });
      assert.ok(existsSync(file));
    });
  });
});
