import "@xterm/xterm/css/xterm.css";

import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal, type ITerminalOptions } from "@xterm/xterm";

import { textInRange, type Emulator, type FollowedLink } from "./emulator";

// The panel's frame uses the same background.
export const terminalBackground = "#111113";

export const emulatorOptions: ITerminalOptions = {
  cursorBlink: true,
  fontFamily: "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace",
  fontSize: 13,
  scrollback: 5000,
  theme: {
    background: terminalBackground,
    foreground: "#e6e6e6",
    cursor: "#e6e6e6",
    selectionBackground: "#3a3d4a",
  },
};

// xterm.js in area, fitted to it and fitted again whenever the area changes
// size. No clipboard add-on: output cannot write the clipboard.
export function createXtermEmulator(area: HTMLElement, onLink: (link: FollowedLink) => void): Emulator {
  const terminal = new Terminal({
    ...emulatorOptions,
    // OSC 8 hyperlinks name their target apart from the text they show.
    linkHandler: {
      activate: (_event, target, range) => {
        const text = textInRange((y, from, to) => terminal.buffer.active.getLine(y)?.translateToString(false, from, to) ?? "", range);
        onLink({ target, text });
      },
    },
  });
  const fit = new FitAddon();
  terminal.loadAddon(fit);
  terminal.loadAddon(new WebLinksAddon((_event, uri) => onLink({ target: uri, text: uri })));
  terminal.open(area);
  fit.fit();
  // A hidden area (the other tab chosen) has no size: fitting it would shrink
  // the session to the smallest terminal until it is shown again.
  const watch = new ResizeObserver(() => {
    if (area.clientWidth > 0 && area.clientHeight > 0) fit.fit();
  });
  watch.observe(area);

  return {
    get columns() {
      return terminal.cols;
    },
    get rows() {
      return terminal.rows;
    },
    write: (data) => new Promise<void>((resolve) => terminal.write(data, resolve)),
    onInput: (fn) => {
      const d = terminal.onData(fn);
      return () => d.dispose();
    },
    onResize: (fn) => {
      const d = terminal.onResize(({ cols, rows }) => fn(cols, rows));
      return () => d.dispose();
    },
    focus: () => terminal.focus(),
    setInputEnabled: (enabled) => {
      terminal.options.disableStdin = !enabled;
      if (!enabled) terminal.blur();
    },
    dispose: () => {
      watch.disconnect();
      terminal.dispose();
    },
  };
}
