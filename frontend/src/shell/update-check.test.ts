import { describe, expect, it } from "vitest";

import type { FrameImageUpdate } from "./local-frame";
import { checkForUpdates, updateCheckTexts as texts } from "./update-check";

const current: FrameImageUpdate = { release: { version: "1.4.0" }, available: false };
const newer: FrameImageUpdate = { release: { version: "1.5.0" }, available: true };
const fail = (m: string) => () => Promise.reject(new Error(m));

describe("checkForUpdates", () => {
  it.each<[string, (() => Promise<{ outcome: string }>) | undefined, () => Promise<FrameImageUpdate>, string[], string | null]>([
    ["both current", async () => ({ outcome: "current" }), async () => current, [], texts.bothCurrent],
    ["only the launcher current", async () => ({ outcome: "current" }), async () => newer, [], texts.launcherCurrent],
    ["only the image current", async () => ({ outcome: "available" }), async () => current, [], texts.imageCurrent],
    ["no launcher check", undefined, async () => current, [], texts.imageCurrent],
    ["the launcher check fails", fail("offline"), async () => current, [texts.launcherFailed], texts.imageCurrent],
    ["both fail, the launcher's first", fail("offline"), fail("registry down"), [texts.launcherFailed, texts.imageFailed], null],
  ])("%s", async (_what, launcher, image, failures, message) => {
    const got = await checkForUpdates("footer", image, launcher);
    expect(got.failures.map((f) => f.message)).toEqual(failures);
    expect(got.message).toBe(message);
  });

  it("gives no success text to a check from the dialog, and passes the place on", async () => {
    const places: string[] = [];
    const got = await checkForUpdates("dialog", async (place) => (places.push(place), current), async () => ({ outcome: "current" }));
    expect(got).toEqual({ failures: [], message: null });
    expect(places).toEqual(["dialog"]);
  });

  it("keeps the failure's message as details", async () => {
    const got = await checkForUpdates("footer", fail("registry down"));
    expect(got.failures).toEqual([{ message: texts.imageFailed, details: "registry down" }]);
  });
});
