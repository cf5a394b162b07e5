import { Menu } from "@base-ui/react/menu";
import { Tabs } from "@base-ui/react/tabs";
import { Ellipsis } from "lucide-react";
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";

import { cn } from "../lib/cn";
import { fitTabs } from "./fit-tabs";

export const tabsTexts = { label: "Where Wintrope runs", more: "More", moreLabel: "More sections" };

const tabGapPx = 20;

export interface Tab<K extends string> {
  key: K;
  label: string;
}

export interface DeploymentTabsProps<K extends string> {
  tabs: readonly Tab<K>[];
  chosen: K;
  onChoose: (key: K) => void;
  className?: string;
  barClassName?: string;
  // The tabs' panels (DeploymentPanel), under the bar.
  children?: ReactNode;
}

// The page of one tab; hidden, and kept mounted, while another is chosen.
export function DeploymentPanel<K extends string>({ value, className, children, ...rest }: { value: K; className?: string; children: ReactNode } & Record<`data-${string}`, string>) {
  return (
    <Tabs.Panel value={value} keepMounted className={className} {...rest}>
      {children}
    </Tabs.Panel>
  );
}

const tabClass = "relative shrink-0 border-b-2 py-2 text-sm font-medium whitespace-nowrap";

// The tab bar and its panels; tabs that do not fit the width move into the
// "More" menu. The widths are measured from an invisible copy of the bar.
// The kit's tabs give the roving focus: arrows, Home and End move between
// the shown tabs and choose them.
export function DeploymentTabs<K extends string>({ tabs, chosen, onChoose, className, barClassName, children }: DeploymentTabsProps<K>) {
  const bar = useRef<HTMLDivElement>(null);
  const measure = useRef<HTMLDivElement>(null);
  const [fit, setFit] = useState<{ visible: number[]; overflow: number[] }>({ visible: tabs.map((_, i) => i), overflow: [] });
  const chosenIndex = tabs.findIndex((t) => t.key === chosen);

  useLayoutEffect(() => {
    const refit = () => {
      const row = measure.current;
      const el = bar.current;
      // Nothing is laid out yet (or never, as in tests): show every tab.
      if (!row || !el || el.clientWidth === 0) return;
      const items = Array.from(row.children) as HTMLElement[];
      const more = items.pop();
      const next = fitTabs(
        items.map((i) => i.offsetWidth),
        el.clientWidth,
        more?.offsetWidth ?? 0,
        tabGapPx,
        chosenIndex < 0 ? undefined : chosenIndex,
      );
      setFit((prev) => (prev.visible.join() === next.visible.join() ? prev : next));
    };
    refit();
    if (typeof ResizeObserver === "undefined" || !bar.current) return;
    const observer = new ResizeObserver(refit);
    observer.observe(bar.current);
    return () => observer.disconnect();
  }, [tabs, chosenIndex]);

  return (
    <Tabs.Root value={chosen} onValueChange={(v) => onChoose(v as K)} className={className}>
      <div className={barClassName}>
        <div ref={bar} className="relative flex items-end border-b" style={{ gap: tabGapPx }}>
          <div ref={measure} aria-hidden="true" className="invisible absolute flex" style={{ gap: tabGapPx }}>
            {tabs.map((t) => (
              <span key={t.key} className={tabClass}>
                {t.label}
              </span>
            ))}
            <span className={cn(tabClass, "inline-flex items-center gap-1")}>
              <Ellipsis className="size-4" />
              {tabsTexts.more}
            </span>
          </div>
          <Tabs.List activateOnFocus aria-label={tabsTexts.label} className="flex items-end" style={{ gap: tabGapPx }}>
            {fit.visible.map((i) => {
              const t = tabs[i];
              if (!t) return null;
              return (
                <Tabs.Tab
                  key={t.key}
                  value={t.key}
                  className={cn(
                    tabClass,
                    "border-transparent text-muted-foreground hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none",
                    "data-[active]:border-primary data-[active]:text-foreground",
                  )}
                >
                  {t.label}
                </Tabs.Tab>
              );
            })}
          </Tabs.List>
          {fit.overflow.length > 0 ? (
            <Menu.Root>
              <Menu.Trigger aria-label={tabsTexts.moreLabel} className={cn(tabClass, "inline-flex items-center gap-1 border-transparent text-muted-foreground")}>
                <Ellipsis aria-hidden="true" className="size-4" />
                {tabsTexts.more}
              </Menu.Trigger>
              <Menu.Portal>
                <Menu.Positioner sideOffset={4} className="z-50">
                  <Menu.Popup aria-label={tabsTexts.moreLabel} className="min-w-40 rounded-md border bg-popover p-1 text-sm text-popover-foreground shadow-md">
                    {fit.overflow.map((i) => {
                      const t = tabs[i];
                      return t ? (
                        <Menu.Item key={t.key} onClick={() => onChoose(t.key)} className="cursor-pointer rounded px-2 py-1.5 data-[highlighted]:bg-accent">
                          {t.label}
                        </Menu.Item>
                      ) : null;
                    })}
                  </Menu.Popup>
                </Menu.Positioner>
              </Menu.Portal>
            </Menu.Root>
          ) : null}
        </div>
      </div>
      {children}
    </Tabs.Root>
  );
}
