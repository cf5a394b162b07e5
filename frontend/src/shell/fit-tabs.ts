export interface TabFit {
  // Indices of the tabs shown in the bar, in order.
  visible: number[];
  // Indices of the tabs in the "More" menu, in order.
  overflow: number[];
}

// Which tabs fit in the available width, gap apart. When not all fit, room is
// left for the "More" button after the last shown tab; the tabs are kept in
// order from the first, except that the chosen tab stays visible, taking the
// place of the last ones that fit.
export function fitTabs(widths: readonly number[], available: number, moreWidth: number, gap = 20, chosen?: number): TabFit {
  const all = widths.map((_, i) => i);
  const sum = (n: number) => widths.slice(0, n).reduce((a, b) => a + b, 0);
  if (sum(widths.length) + gap * Math.max(widths.length - 1, 0) <= available) return { visible: all, overflow: [] };
  // n tabs and the More button need n gaps between them.
  const fits = (width: number, count: number) => width + gap * count + moreWidth <= available;
  let k = 0;
  while (k < widths.length && fits(sum(k + 1), k + 1)) k++;
  let visible = all.slice(0, k);
  if (chosen !== undefined && chosen >= k && chosen < widths.length) {
    let j = k;
    while (j > 0 && !fits(sum(j) + (widths[chosen] ?? 0), j + 1)) j--;
    visible = [...all.slice(0, j), chosen];
  }
  return { visible, overflow: all.filter((i) => !visible.includes(i)) };
}
