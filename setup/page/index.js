"use strict";

// The setup page: edits the connections and switches in memory, and talks to the program only
// through its five commands. Every check of the user's input happens in the commands.
(() => {
  // ---- Bridge to the program ---------------------------------------------------------------

  // In the window the program answers through a script message handler; the browser-test host
  // answers the same JSON over HTTP.
  function findTransport() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.zelvo) {
      return (command, args) => handlers.zelvo.postMessage({ command, args });
    }
    return (command, args) =>
      fetch("/__zelvo/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ command, args }),
      }).then((response) => response.json());
  }

  function errorText(error) {
    if (typeof error === "string") {
      return error;
    }
    if (error && typeof error.message === "string") {
      return error.message;
    }
    return String(error);
  }

  const transport = findTransport();

  window.__ZELVO__ = {
    // Resolves with the command's value, rejects with its error text.
    invoke(command, args) {
      return Promise.resolve()
        .then(() => transport(command, args === undefined ? {} : args))
        .then(
          (answer) => {
            if (answer && answer.ok === true) {
              return answer.value;
            }
            const carriesError = answer !== null && typeof answer === "object" && "error" in answer;
            throw carriesError ? errorText(answer.error) : "Ungültige Antwort des Programms";
          },
          (error) => {
            throw errorText(error);
          }
        );
    },
  };

  const invoke = (command, args) => window.__ZELVO__.invoke(command, args);

  // ---- Page state --------------------------------------------------------------------------

  const k_fallback_server = "zelvoai-mcp";

  function newConnection(name) {
    return {
      name,
      host: "",
      port: 1433,
      database: "eazybusiness",
      username: "",
      password: "",
      instance: "",
    };
  }

  function initialSettings() {
    return {
      connections: [newConnection("Standard")],
      allow_writes: true,
      audit_log: true,
      cloud_access: false,
      source: "",
    };
  }

  const state = {
    settings: initialSettings(),
    message: null, // { art: "ok" | "fehler" | "info", text }
    busy: false,
    serverPath: "",
    logPath: "",
    pendingRemoval: null, // index of the card whose removal is asked
  };

  function clientEntry() {
    const command = state.serverPath === "" ? k_fallback_server : state.serverPath;
    return JSON.stringify({ mcpServers: { "zelvo-ai-bridge": { command } } }, null, 2);
  }

  // ---- Drawing -----------------------------------------------------------------------------

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === "class") {
        node.className = value;
      } else if (key.startsWith("on")) {
        node.addEventListener(key.slice(2), value);
      } else if (key in node) {
        node[key] = value;
      } else {
        node.setAttribute(key, value);
      }
    }
    for (const child of children) {
      if (child === null || child === undefined || child === false) {
        continue;
      }
      node.append(child);
    }
    return node;
  }

  function removalQuestion(name) {
    return `„${name}" entfernen?`;
  }

  function textField(index, field, label, type, placeholder) {
    const connection = state.settings.connections[index];
    const props = {
      type,
      value: connection[field],
      "data-key": `${index}.${field}`,
      oninput: (event) => {
        connection[field] = event.target.value;
        if (field === "name" && state.pendingRemoval === index) {
          const question = document.querySelector(`[data-question="${index}"]`);
          if (question) {
            question.textContent = removalQuestion(connection.name);
          }
        }
      },
    };
    if (placeholder) {
      props.placeholder = placeholder;
    }
    return el("label", {}, label, el("input", props));
  }

  function portField(index) {
    const connection = state.settings.connections[index];
    return el(
      "label",
      {},
      el("span", {}, "Port"),
      el("input", {
        type: "number",
        value: String(connection.port),
        "data-key": `${index}.port`,
        oninput: (event) => {
          // An empty or unreadable entry counts as 0; fractions and negative numbers stay as
          // typed, so the command's reader can refuse them.
          const value = event.target.valueAsNumber;
          connection.port = Number.isNaN(value) ? 0 : value;
        },
      })
    );
  }

  function card(connection, index) {
    const count = state.settings.connections.length;
    const actions = [
      el("button", { class: "leise", disabled: state.busy, onclick: () => testConnection(index) }, "Verbindung testen"),
    ];
    if (count >= 2) {
      if (state.pendingRemoval === index) {
        actions.push(
          el(
            "span",
            { class: "bestaetigung" },
            el("span", { "data-question": String(index) }, removalQuestion(connection.name)),
            el("button", { class: "leise", onclick: () => confirmRemoval(index) }, "Ja"),
            el("button", { class: "leise", onclick: () => setPendingRemoval(null) }, "Abbrechen")
          )
        );
      } else {
        actions.push(el("button", { class: "leise", onclick: () => setPendingRemoval(index) }, "Entfernen"));
      }
    }
    return el(
      "div",
      { class: "verbindung" },
      el(
        "div",
        { class: "raster" },
        textField(index, "name", el("span", {}, "Name"), "text", "Hauptfirma"),
        textField(index, "host", el("span", {}, "SQL Server"), "text", "192.168.0.10"),
        portField(index),
        textField(index, "database", el("span", {}, "Datenbank"), "text"),
        textField(index, "instance", el("span", {}, "Instanz ", el("span", { class: "opt" }, "(optional)")), "text"),
        textField(index, "username", el("span", {}, "Benutzer"), "text"),
        textField(index, "password", el("span", {}, "Passwort"), "password")
      ),
      el("div", { class: "verbindung-aktionen" }, ...actions)
    );
  }

  function switchRow(field, title, ...explanation) {
    return el(
      "label",
      { class: "schalter" },
      el("input", {
        type: "checkbox",
        checked: state.settings[field] === true,
        "data-key": `switch.${field}`,
        onchange: (event) => {
          state.settings[field] = event.target.checked;
        },
      }),
      el("div", {}, el("strong", {}, title), el("small", {}, ...explanation))
    );
  }

  function connectionsSection() {
    const connections = state.settings.connections;
    return el(
      "section",
      {},
      el("h2", {}, connections.length === 1 ? "Verbindung zur JTL-Datenbank" : "Angebundene Datenbanken"),
      state.settings.source === "ZelvoConnect"
        ? el("p", { class: "hinweis" }, "Zugangsdaten aus ZelvoConnect übernommen.")
        : null,
      ...connections.map(card),
      el("button", { class: "leise", onclick: addConnection }, "Weitere Datenbank hinzufügen")
    );
  }

  function behaviourSection() {
    return el(
      "section",
      {},
      el("h2", {}, "Verhalten"),
      el("p", { class: "hinweis" }, "Diese Einstellungen gelten für alle Datenbanken."),
      switchRow(
        "allow_writes",
        "Änderungen erlauben",
        "Aus: Die KI darf nur lesen. An: Sie darf auch schreiben — Änderungen wirken sofort und lassen sich nicht zurücknehmen."
      ),
      switchRow(
        "cloud_access",
        "Zugriff aus dem Browser erlauben",
        "Nötig für claude.ai und ChatGPT im Browser, die kein Programm auf Ihrem Rechner starten können. " +
          "Dabei laufen Ihre Abfrageergebnisse über unsere Server — sie werden dort sofort nach der Auslieferung gelöscht. " +
          "Bleibt der Schalter aus, verlassen Ihre Daten Ihr Netzwerk nicht. Nach dem Ändern die Anwendung neu starten.",
        el("br"),
        "Solange dieser Schalter an ist, startet die Zelvo AI Bridge beim Anmelden automatisch mit — " +
          "ohne sie ist der Browser-Zugriff nach einem Neustart des Rechners nicht mehr erreichbar. " +
          "Das Fenster bleibt dabei zu; ein erneuter Doppelklick auf das Programm holt es zurück."
      ),
      switchRow("audit_log", "Zugriffe protokollieren", "Bleibt auf diesem Rechner: " + state.logPath)
    );
  }

  function clientSection() {
    return el(
      "section",
      {},
      el("h2", {}, "Einrichtung in Ihrem KI-Programm"),
      el("p", { class: "hinweis" }, "Diesen Abschnitt in die Konfiguration von Claude Desktop oder Cursor eintragen:"),
      el("pre", {}, clientEntry()),
      el("button", { class: "leise", onclick: copyClientEntry }, "In die Zwischenablage"),
      state.settings.connections.length >= 2
        ? el(
            "p",
            { class: "hinweis" },
            "Ein Eintrag genügt für alle Datenbanken — die KI wählt die richtige über ihren Namen aus."
          )
        : null
    );
  }

  // Redraws the whole page from the state. The focused input and its caret survive, so an
  // answer that arrives while the user types does not take the input away.
  function draw() {
    const active = document.activeElement;
    const focusKey = active && active.getAttribute ? active.getAttribute("data-key") : null;
    let selection = null;
    if (focusKey) {
      try {
        selection = [active.selectionStart, active.selectionEnd];
      } catch (_) {
        selection = null; // number inputs have no selection
      }
    }

    const root = document.getElementById("root");
    root.replaceChildren(
      el(
        "main",
        {},
        el(
          "header",
          {},
          el("h1", {}, "Zelvo AI Bridge"),
          el(
            "p",
            { class: "unter" },
            "Verbindet Ihre KI mit Ihrer JTL-Datenbank — auf diesem Rechner. Ihre Daten verlassen Ihr Netzwerk nicht."
          )
        ),
        connectionsSection(),
        behaviourSection(),
        clientSection(),
        state.message ? el("div", { class: `meldung ${state.message.art}` }, state.message.text) : null
      ),
      el("footer", {}, el("button", { class: "stark", disabled: state.busy, onclick: save }, "Speichern"))
    );

    if (focusKey) {
      const again = root.querySelector(`[data-key="${focusKey}"]`);
      if (again) {
        again.focus();
        if (selection && selection[0] !== null) {
          try {
            again.setSelectionRange(selection[0], selection[1]);
          } catch (_) {
            // not a text input
          }
        }
      }
    }
  }

  // ---- Actions -----------------------------------------------------------------------------

  function setMessage(art, text) {
    state.message = { art, text };
  }

  function setPendingRemoval(index) {
    state.pendingRemoval = index;
    draw();
  }

  function confirmRemoval(index) {
    state.settings.connections.splice(index, 1);
    state.pendingRemoval = null;
    setMessage("info", "Verbindung entfernt — zum Übernehmen speichern.");
    draw();
  }

  function addConnection() {
    const connections = state.settings.connections;
    connections.push(newConnection(`Mandant ${connections.length + 1}`));
    draw();
  }

  function testConnection(index) {
    const connection = state.settings.connections[index];
    const name = connection.name;
    state.busy = true;
    setMessage("info", `Verbinde mit „${name}" …`);
    draw();
    invoke("test_connection", { connection: { ...connection } })
      .then(
        (answer) => setMessage("ok", `${name}: ${answer}`),
        (error) => setMessage("fehler", `${name}: ${errorText(error)}`)
      )
      .finally(() => {
        state.busy = false;
        draw();
      });
  }

  function save() {
    state.busy = true;
    draw();
    invoke("save_config", { cfg: state.settings })
      .then(
        (path) => setMessage("ok", `Gespeichert unter ${path}`),
        (error) => setMessage("fehler", errorText(error))
      )
      .finally(() => {
        state.busy = false;
        draw();
      });
  }

  function copyClientEntry() {
    const text = clientEntry();
    try {
      navigator.clipboard.writeText(text).catch(() => {});
    } catch (_) {
      // no clipboard here: nothing to report
    }
  }

  // ---- Start -------------------------------------------------------------------------------

  function start() {
    draw();
    invoke("load_config").then(
      (answer) => {
        if (!answer || typeof answer !== "object") {
          return;
        }
        const settings = { ...answer };
        if (!Array.isArray(settings.connections) || settings.connections.length === 0) {
          settings.connections = initialSettings().connections;
        }
        state.settings = settings;
        state.pendingRemoval = null;
        draw();
      },
      () => {}
    );
    invoke("mcp_path").then(
      (path) => {
        state.serverPath = typeof path === "string" ? path : "";
        draw();
      },
      () => {}
    );
    invoke("audit_log_path").then(
      (path) => {
        state.logPath = typeof path === "string" ? path : "";
        draw();
      },
      () => {}
    );
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
