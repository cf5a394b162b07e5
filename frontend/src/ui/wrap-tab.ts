import type { KeyboardEvent } from "react";

const tabStops =
  "button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), a[href], [tabindex]:not([tabindex='-1'])";

// Tab from the last control goes to the first, Shift+Tab from the first to
// the last, at once: the kit's own wrap goes through an invisible stop of
// its own and moves on only in a later frame, and not in every engine.
export function wrapTab(e: KeyboardEvent<HTMLElement>): void {
  if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey) return;
  const stops = Array.from(e.currentTarget.querySelectorAll<HTMLElement>(tabStops)).filter(
    (el) => !el.hasAttribute("data-base-ui-focus-guard") && el.getClientRects().length > 0,
  );
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (!first || !last) return;
  if (!e.shiftKey && document.activeElement === last) {
    e.preventDefault();
    first.focus();
  } else if (e.shiftKey && document.activeElement === first) {
    e.preventDefault();
    last.focus();
  }
}
