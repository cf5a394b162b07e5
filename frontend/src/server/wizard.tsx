import { Check } from "lucide-react";
import { useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";

import { cloudProviders, providerOf } from "../cloud/providers";
import { ServerChoice } from "../cloud/server-choice";
import type { CloudCalls } from "../cloud/service";
import { TokenStep } from "../cloud/token-step";
import { cn } from "../lib/cn";
import { Button } from "../ui/button";
import { PageFrame } from "../ui/page-frame";
import { ServerPageModel } from "./page-model";
import { ServerPage } from "./server-page";
import type { ServerList } from "./server-list";
import type { RemoteServerCalls } from "./service";

export const wizardTexts = {
  steps: "Server setup",
  stepNames: { source: "Provider", connect: "Connect", size: "Server", setup: "Setup" },
  title: "Choose a provider",
  text: "Launcher sets up Wintrope on a new server in your account, or on a fresh server of your own.",
  own: "Your own server",
  ownText: "A fresh, empty Linux server you can reach over SSH",
  continue: "Continue",
  back: "Back",
};

export type Source = "hetzner" | "digitalocean" | "own";
type Step = "source" | "connect" | "size";

// The wizard's first step on start: a saved server or a source being added
// goes to its connect step.
export function startStep(list: { count: number; adding: string }): { source: Source; step: Step } {
  if (list.count > 0) return { source: "own", step: "connect" };
  if (list.adding === "own" || list.adding === "hetzner" || list.adding === "digitalocean") return { source: list.adding, step: "connect" };
  return { source: "hetzner", step: "source" };
}

export function StepBar({
  step,
  locked,
  compact,
  cloud = false,
  onSource,
  onConnect,
}: {
  step: "source" | "connect" | "size" | "setup";
  locked: boolean;
  compact: boolean;
  // A cloud server's steps: source, connect, size, setup.
  cloud?: boolean;
  onSource: () => void;
  // Returns to a cloud provider's token step.
  onConnect?: () => void;
}) {
  const names = cloud ? (["source", "connect", "size", "setup"] as const) : (["source", "connect", "setup"] as const);
  const at = (names as readonly string[]).indexOf(step);
  return (
    <nav aria-label={wizardTexts.steps} className={cn("flex gap-4 px-5 text-sm", compact ? "py-1" : "py-3")}>
      {names.map((n, i) => {
        const done = i < at;
        const label = wizardTexts.stepNames[n];
        const back = n === "source" ? onSource : n === "connect" ? onConnect : undefined;
        return done && !locked && back ? (
          <button key={n} type="button" className="flex items-center gap-1 underline-offset-4 hover:underline" onClick={back}>
            <Check aria-hidden="true" className="size-3.5" />
            {label}
          </button>
        ) : (
          <span key={n} aria-current={i === at ? "step" : undefined} className={cn("flex items-center gap-1", i > at && "text-muted-foreground", i === at && "font-medium")}>
            {done ? <Check aria-hidden="true" className="size-3.5" /> : null}
            {label}
          </span>
        );
      })}
    </nav>
  );
}

export interface ServerViewProps {
  service: RemoteServerCalls;
  // The cloud provider service; without it only an own server can be added.
  cloud?: CloudCalls;
  list: ServerList;
  // Leaves the wizard from its first step.
  onLeave: () => void;
  // The server was removed and forgotten.
  onForgotten: () => void;
  compact?: boolean;
  footer?: (advanced?: ReactNode) => ReactNode;
  addLocal?: () => void;
}

// The server view of the root: the provider choice, then the server page.
export function ServerView({ service, cloud, list, onLeave, onForgotten, compact = false, footer, addLocal }: ServerViewProps) {
  const snap = useSyncExternalStore(list.subscribe, list.getSnapshot);
  const [state, setState] = useState<{ source: Source; step: Step; refusal?: string } | null>(null);
  const [fromSource, setFromSource] = useState(false);
  const [creating, setCreating] = useState(false);
  useEffect(() => {
    if (state === null && snap.read) setState(startStep(snap));
  }, [snap, state]);
  const provider = state && state.source !== "own" && cloud ? providerOf(state.source) : undefined;
  const page = useMemo(
    () => (state?.step === "connect" && !provider ? new ServerPageModel(service, { editing: fromSource }) : null),
    // A new page model only when an own server's connect step begins.
    [state?.step, provider, service],
  );
  if (state === null) return null;
  if (provider && cloud && (state.step === "connect" || state.step === "size")) {
    const toSource = () => setState({ source: state.source, step: "source" });
    const toToken = (refusal?: string) => setState({ source: state.source, step: "connect", refusal });
    return (
      <PageFrame
        footer={footer?.()}
        header={
          <StepBar step={state.step} cloud locked={creating} compact={compact} onSource={toSource} onConnect={() => toToken()} />
        }
      >
        {state.step === "connect" ? (
          <TokenStep
            key={state.refusal ?? ""}
            provider={provider}
            service={cloud}
            refusal={state.refusal}
            onConnected={() => setState({ source: state.source, step: "size" })}
            onBack={toSource}
          />
        ) : (
          <ServerChoice
            provider={provider}
            service={cloud}
            onTokenRefused={toToken}
            onCreating={setCreating}
            onBack={() => toToken()}
            onCreated={() => {
              void list.refresh();
              setFromSource(false);
              setState({ source: "own", step: "connect" });
            }}
          />
        )}
      </PageFrame>
    );
  }
  if (state.step === "connect" && page) {
    return (
      <ServerPage
        model={page}
        service={service}
        cloud={cloud}
        compactSteps={compact}
        footer={footer}
        addLocal={addLocal}
        onProviders={() => {
          setFromSource(false);
          setState({ source: state.source, step: "source" });
        }}
        onForgotten={() => {
          void list.refresh();
          setState(null);
          onForgotten();
        }}
      />
    );
  }
  return (
    <SourceStep
      footer={footer?.()}
      cloud={cloud !== undefined}
      chosen={state.source}
      onChoose={(source) => setState({ source, step: "source" })}
      onContinue={(source) => {
        service
          .StartAdding(source)
          .catch(() => undefined)
          .finally(() => void list.refresh());
        setFromSource(true);
        setState({ source, step: "connect" });
      }}
      onBack={() => {
        service
          .StopAdding()
          .catch(() => undefined)
          .finally(() => {
            void list.refresh();
            onLeave();
          });
      }}
    />
  );
}

function SourceStep({
  footer,
  cloud,
  chosen,
  onChoose,
  onContinue,
  onBack,
}: {
  footer: ReactNode;
  // The cloud providers can be chosen.
  cloud: boolean;
  chosen: Source;
  onChoose: (s: Source) => void;
  onContinue: (source: Source) => void;
  onBack: () => void;
}) {
  const choices: { key: Source; name: string; text: string; available: boolean }[] = [
    ...cloudProviders.map((p) => ({ key: p.key, name: p.name, text: p.where, available: cloud })),
    { key: "own", name: wizardTexts.own, text: wizardTexts.ownText, available: true },
  ];
  const current = choices.find((c) => c.key === chosen && c.available) ? chosen : "own";
  return (
    <PageFrame footer={footer} header={<StepBar step="source" locked compact={false} onSource={() => undefined} />}>
      <section className="flex flex-col gap-4">
        <h1 className="text-xl font-semibold">{wizardTexts.title}</h1>
        <p className="text-sm text-muted-foreground">{wizardTexts.text}</p>
        <div role="radiogroup" aria-label={wizardTexts.title} className="flex flex-col gap-2">
          {choices.map((c) => (
            <label key={c.key} className={cn("flex gap-3 rounded-lg border p-3", current === c.key && "border-primary", !c.available && "opacity-50")}>
              <input type="radio" name="server-source" checked={current === c.key} disabled={!c.available} onChange={() => onChoose(c.key)} />
              <span className="flex flex-col">
                <span className="font-medium">{c.name}</span>
                <span className="text-sm text-muted-foreground">{c.text}</span>
              </span>
            </label>
          ))}
        </div>
        <div className="flex gap-2">
          <Button variant="secondary" onClick={onBack}>
            {wizardTexts.back}
          </Button>
          <Button
            onClick={() => onContinue(current)}
          >
            {wizardTexts.continue}
          </Button>
        </div>
      </section>
    </PageFrame>
  );
}
