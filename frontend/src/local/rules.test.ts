import { describe, expect, it } from "vitest";

import { feedbackOf, feedbackTexts, type FeedbackInput } from "./feedback";
import { imageOf, runningStatus } from "./fixtures";
import { describeImage } from "./image";
import { updateOffer } from "./offer";
import type { ActionFailure, ImageUpdate } from "./records";

const startFailure: ActionFailure = {
  action: "start",
  at: "2026-12-14T12:47:38Z",
  message: "start Wintrope: container exited",
  summary: "Wintrope couldn’t start",
};

describe("the feedback block", () => {
  const none: FeedbackInput = { errorText: "", failureText: "", notice: "", busy: false };
  it.each([
    ["nothing to say", none, { scroll: false }],
    ["a notice", { ...none, notice: "Repair finished." }, { notice: "Repair finished.", scroll: false }],
    [
      "a failed start left to the status",
      { ...none, lastFailure: startFailure },
      { error: { message: "Wintrope couldn’t start", details: "start Wintrope: container exited" }, scroll: true },
    ],
    [
      "the interface's error equal to the last failure's message",
      { ...none, errorText: startFailure.message, failureText: "Could not stop Wintrope. Try again.", lastFailure: startFailure },
      { error: { message: "Wintrope couldn’t start", details: startFailure.message }, scroll: true },
    ],
    [
      "another error of the interface's own",
      { ...none, errorText: "docker: boom", failureText: "Could not stop Wintrope. Try again.", lastFailure: startFailure },
      { error: { message: "Could not stop Wintrope. Try again.", details: "docker: boom" }, scroll: true },
    ],
    [
      "field errors: message and error text alike, no details",
      { ...none, errorText: "Wintrope isn’t responding yet.", failureText: "Wintrope isn’t responding yet.", lastFailure: startFailure },
      { error: { message: "Wintrope isn’t responding yet." }, scroll: true },
    ],
    [
      "an error without a failure text",
      { ...none, errorText: "something" },
      { error: { message: feedbackTexts.fallback, details: "something" }, scroll: true },
    ],
    [
      "busy: no scrolling",
      { ...none, errorText: "something", failureText: "Could not.", busy: true },
      { error: { message: "Could not.", details: "something" }, scroll: false },
    ],
  ])("%s", (_, input, want) => {
    expect(feedbackOf(input)).toEqual(want);
  });
});

describe("the image description", () => {
  const at = () => "14 Dec 2026, 13:47";
  it.each([
    ["channel and version", imageOf("1.0.0"), "Latest 1.0.0"],
    ["beta", imageOf("2.0.0", { channel: "beta" }), "Beta 2.0.0"],
    ["alpha without a release: the build time", imageOf("1", { channel: "alpha", release: undefined }), "Alpha build from 14 Dec 2026, 13:47"],
    ["unknown channel", imageOf("1.0.0", { channel: "" }), "Existing installation 1.0.0"],
    ["neither release nor time", imageOf("1", { channel: "", release: undefined, preparedAt: "" }), "Existing installation"],
  ])("%s", (_, image, want) => {
    expect(describeImage(image, at)).toBe(want);
  });
});

describe("the update offer", () => {
  const check = (version: string, over: Partial<ImageUpdate> = {}): ImageUpdate => ({
    changelog: "notes",
    channel: "latest",
    release: imageOf(version).release!,
    available: true,
    ...over,
  });
  const prepared = { prepared: imageOf("1.1.0"), canApply: true };
  it.each([
    ["nothing new", runningStatus(), null, null],
    ["a check without news", runningStatus(), check("1.0.0", { available: false }), null],
    ["a newer release", runningStatus(), check("1.1.0"), { ready: false, version: "1.1.0", channel: "latest", changelog: "notes" }],
    ["a prepared update", runningStatus(prepared), null, { ready: true, version: "1.1.0", channel: "", changelog: "" }],
    ["the check finds the prepared release", runningStatus(prepared), check("1.1.0"), { ready: true, version: "1.1.0", channel: "latest", changelog: "notes" }],
    ["the check finds a newer one than prepared", runningStatus(prepared), check("1.2.0"), { ready: false, version: "1.2.0", channel: "latest", changelog: "notes" }],
    ["prepared but not applicable", runningStatus({ prepared: imageOf("1.1.0"), canApply: false }), null, null],
    ["prepared without a release", runningStatus({ prepared: imageOf("1.1.0", { release: undefined }), canApply: true }), null, null],
    ["prepared is the installed one", runningStatus({ prepared: imageOf("1.0.0"), canApply: true }), null, null],
    ["nothing installed", runningStatus({ installed: null, ...prepared }), null, null],
  ])("%s", (_, status, result, want) => {
    expect(updateOffer(status, result)).toEqual(want);
  });
});
