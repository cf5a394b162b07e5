import { describe, expect, it } from "vitest";

import { failureMessage, fieldErrors, ownFailure } from "./errors";

const withCause = (cause: unknown) => new Error("save: invalid", { cause });

describe("field errors", () => {
  it.each([
    ["no cause", new Error("plain")],
    ["an empty list", withCause({ errors: [] })],
    ["an entry without a message", withCause({ errors: [{ field: "name" }] })],
    ["a field that is not text", withCause({ errors: [{ field: 3, message: "x" }] })],
    ["errors that are not a list", withCause({ errors: "x" })],
    ["a value that is not an error", "just text"],
    ["a cause that is null", withCause(null)],
    ["an entry that is not an object", withCause({ errors: ["Enter a name."] })],
    ["one good entry beside a malformed one", withCause({ errors: [{ message: "Good." }, { field: "x", message: 2 }] })],
  ])("has none for %s", (_what, err) => {
    expect(fieldErrors(err)).toEqual([]);
    expect(failureMessage(err, "Could not save.")).toEqual({
      message: "Could not save.",
      details: err instanceof Error ? err.message : String(err),
    });
  });

  it("joins form-wide messages with a blank and gives no details", () => {
    const err = withCause({ errors: [{ message: "First." }, { field: "token", message: "Second." }, { message: "Third." }] });
    expect(fieldErrors(err)).toEqual([{ message: "First." }, { field: "token", message: "Second." }, { message: "Third." }]);
    expect(failureMessage(err, "Could not save.")).toEqual({ message: "First. Second. Third." });
  });

  it("makes the interface's own failure a form-wide entry", () => {
    const err = ownFailure("Choose a key file.");
    expect(err.message).toBe("Choose a key file.");
    expect(fieldErrors(err)).toEqual([{ message: "Choose a key file." }]);
  });
});
