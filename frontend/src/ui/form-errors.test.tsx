import { afterEach, describe, expect, it } from "vitest";

import { ownFailure } from "../bridge/errors";
import { button, click, render, type, type Rendered } from "../test/dom";
import { Alert } from "./alert";
import { Field } from "./field";
import { routeFailure, useFormErrors } from "./form-errors";

const fallback = "Could not save the connection. Try again.";
const withErrors = (errors: unknown[]) => new Error("validate: invalid", { cause: { errors } });

describe("routeFailure", () => {
  it.each([
    {
      what: "entries of shown fields go under them, the rest join into one alert",
      err: withErrors([
        { field: "address", message: "Enter an address." },
        { message: "Check the form." },
        { field: "hidden", message: "Not on this form." },
      ]),
      fields: { address: "Enter an address." },
      alert: { message: "Check the form. Not on this form." },
    },
    {
      what: "two form-wide entries: one alert with both",
      err: withErrors([{ message: "First." }, { message: "Second." }]),
      fields: {},
      alert: { message: "First. Second." },
    },
    {
      what: "two entries of one field are both shown under it",
      err: withErrors([
        { field: "port", message: "Enter a number." },
        { field: "port", message: "Use 1 to 65535." },
      ]),
      fields: { port: "Enter a number. Use 1 to 65535." },
      alert: null,
    },
    {
      what: "no field errors: the fixed text with the message as details",
      err: new Error("dial tcp: refused"),
      fields: {},
      alert: { message: fallback, details: "dial tcp: refused" },
    },
    {
      what: "an empty list counts as none",
      err: withErrors([]),
      fields: {},
      alert: { message: fallback, details: "validate: invalid" },
    },
    {
      what: "the interface's own failure is form-wide",
      err: ownFailure("Choose a key file."),
      fields: {},
      alert: { message: "Choose a key file." },
    },
  ])("$what", ({ err, fields, alert }) => {
    expect(routeFailure(err, ["address", "port", "user"], fallback)).toEqual({ fields, alert });
  });
});

// A form of three fields whose submission fails with the given error.
function DemoForm({ failure }: { failure: () => unknown }) {
  const form = useFormErrors(["address", "port", "key"], fallback);
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        form.begin();
        form.fail(failure());
      }}
    >
      <Field label="Address" error={form.error("address")} ref={form.fieldRef("address")}>
        {(control) => <input {...control} name="address" onChange={() => form.edited("address")} />}
      </Field>
      <Field label="Port" error={form.error("port")} ref={form.fieldRef("port")}>
        {(control) => <input {...control} name="port" onChange={() => form.edited("port")} />}
      </Field>
      <Field label="Key" error={form.error("key")} ref={form.fieldRef("key")}>
        {() => (
          <div>
            <button type="button" disabled>
              Remove
            </button>
            <button type="button">Choose file</button>
          </div>
        )}
      </Field>
      {form.errors.alert ? <Alert tone="error" message={form.errors.alert.message} details={form.errors.alert.details} /> : null}
      <button type="submit">Save</button>
    </form>
  );
}

describe("useFormErrors", () => {
  let view: Rendered | undefined;
  afterEach(() => view?.unmount());

  const input = (name: string) => view!.host.querySelector<HTMLInputElement>(`input[name=${name}]`)!;
  const errorUnder = (name: string) => {
    const id = input(name).getAttribute("aria-describedby");
    return id ? document.getElementById(id)?.textContent : undefined;
  };

  it("marks the shown fields, focuses the first invalid one in the form's order, and clears on edit and on a new submission", () => {
    let failure: unknown = withErrors([
      { field: "port", message: "Use 1 to 65535." },
      { field: "address", message: "Enter an address." },
      { message: "Check the form." },
    ]);
    view = render(<DemoForm failure={() => failure} />);
    click(button("Save"));
    expect(document.activeElement).toBe(input("address"));
    expect(input("address").getAttribute("aria-invalid")).toBe("true");
    expect(errorUnder("address")).toBe("Enter an address.");
    expect(errorUnder("port")).toBe("Use 1 to 65535.");
    expect(view.host.querySelector("[role=alert]")?.textContent).toBe("Check the form.");

    type(input("address"), "example.org");
    expect(input("address").getAttribute("aria-invalid")).toBeNull();
    expect(errorUnder("port")).toBe("Use 1 to 65535.");
    expect(view.host.querySelector("[role=alert]")?.textContent).toBe("Check the form.");

    failure = new Error("connection refused");
    click(button("Save"));
    expect(input("port").getAttribute("aria-invalid")).toBeNull();
    expect(view.host.querySelector("[role=alert] p")?.textContent).toBe(fallback);
  });

  it("focuses the first enabled control inside a field that is not itself an input", () => {
    view = render(<DemoForm failure={() => withErrors([{ field: "key", message: "Choose a key." }])} />);
    click(button("Save"));
    expect(document.activeElement?.textContent).toBe("Choose file");
  });
});
