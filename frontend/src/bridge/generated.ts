// Generated from the launcher's bound services by `uihost --print-bridge-types`
// (scripts/bridge-types.sh). Do not edit: a test compares this file with the C++ side.
import { call, type Call } from "./client";

export interface Output {
  data: string | null;
  next: number;
  ended: boolean;
}

export interface Recent {
  text: string;
  earlier: boolean;
  path: string;
}

export const Shell = {
  OpenURL: (url: string): Call<void> => call<void>("Shell.OpenURL", [url]),
  SetClipboardText: (text: string): Call<void> => call<void>("Shell.SetClipboardText", [text]),
};

export const TerminalService = {
  Read: (id: string, offset: number): Call<Output> => call<Output>("TerminalService.Read", [id, offset]),
  Write: (id: string, text: string): Call<void> => call<void>("TerminalService.Write", [id, text]),
  Resize: (id: string, columns: number, rows: number): Call<void> => call<void>("TerminalService.Resize", [id, columns, rows]),
  End: (id: string): Call<void> => call<void>("TerminalService.End", [id]),
};

export const LogService = {
  Recent: (): Call<Recent> => call<Recent>("LogService.Recent", []),
  Failed: (place: string, message: string): Call<void> => call<void>("LogService.Failed", [place, message]),
};
