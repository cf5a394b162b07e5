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
  OpenURL: (arg1: string): Call<void> => call<void>("Shell.OpenURL", [arg1]),
  SetClipboardText: (arg1: string): Call<void> => call<void>("Shell.SetClipboardText", [arg1]),
};

export const TerminalService = {
  Read: (arg1: string, arg2: number): Call<Output> => call<Output>("TerminalService.Read", [arg1, arg2]),
  Write: (arg1: string, arg2: string): Call<void> => call<void>("TerminalService.Write", [arg1, arg2]),
  Resize: (arg1: string, arg2: number, arg3: number): Call<void> => call<void>("TerminalService.Resize", [arg1, arg2, arg3]),
  End: (arg1: string): Call<void> => call<void>("TerminalService.End", [arg1]),
};

export const LogService = {
  Recent: (): Call<Recent> => call<Recent>("LogService.Recent", []),
  Failed: (arg1: string, arg2: string): Call<void> => call<void>("LogService.Failed", [arg1, arg2]),
};
