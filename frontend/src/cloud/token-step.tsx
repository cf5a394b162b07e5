import { useEffect, useState } from "react";

import { openLink } from "../lib/links";
import { Button } from "../ui/button";
import { Spinner } from "../ui/spinner";
import type { Provider } from "./providers";
import type { CloudCalls } from "./service";
import { TokenForm, tokenTexts } from "./token-form";

export const tokenStepTexts = {
  title: (provider: string) => `Connect ${provider}`,
  checkingSaved: "Checking for a saved token…",
  connected: (account: string) => `Launcher is connected to your ${account}.`,
  continue: "Continue",
  another: "Use another token",
  intro: (account: string) => `Launcher creates the server in your ${account} and sets up Wintrope on it.`,
  connect: "Connect",
  failed: (provider: string) => `Could not check the token with ${provider}. Try again.`,
  back: "Back",
};

export interface TokenStepProps {
  provider: Provider;
  service: Pick<CloudCalls, "Status" | "SaveToken">;
  // The refusal the step was opened with: the form shows at once, with it.
  refusal?: string;
  onConnected: () => void;
  onBack: () => void;
}

// The wizard's connect step of a cloud provider.
export function TokenStep({ provider, service, refusal, onConnected, onBack }: TokenStepProps) {
  // "form" straight away when opened with a refusal.
  const [phase, setPhase] = useState<"checking" | "connected" | "form">(refusal === undefined ? "checking" : "form");
  useEffect(() => {
    if (refusal !== undefined) return;
    let live = true;
    service.Status(provider.key).then(
      (s) => live && setPhase(s.connected ? "connected" : "form"),
      () => live && setPhase("form"),
    );
    return () => {
      live = false;
    };
  }, [provider.key, refusal, service]);

  return (
    <section className="flex flex-col gap-4">
      <h1 className="text-xl font-semibold">{tokenStepTexts.title(provider.name)}</h1>
      {phase === "checking" ? (
        <p role="status" className="flex items-center gap-2 text-sm text-muted-foreground">
          <Spinner />
          {tokenStepTexts.checkingSaved}
        </p>
      ) : phase === "connected" ? (
        <>
          <p className="text-sm">{tokenStepTexts.connected(provider.account)}</p>
          <div className="flex items-center gap-3">
            <Button variant="secondary" onClick={onBack}>
              {tokenStepTexts.back}
            </Button>
            <Button onClick={onConnected}>{tokenStepTexts.continue}</Button>
            <Button variant="link" onClick={() => setPhase("form")}>
              {tokenStepTexts.another}
            </Button>
          </div>
        </>
      ) : (
        <>
          <p className="text-sm text-muted-foreground">{tokenStepTexts.intro(provider.account)}</p>
          <TokenForm
            provider={provider}
            service={service}
            submit={tokenStepTexts.connect}
            failureText={tokenStepTexts.failed(provider.name)}
            refusal={refusal}
            description={<TokenHelp provider={provider} />}
            actions={
              <Button variant="secondary" onClick={onBack}>
                {tokenStepTexts.back}
              </Button>
            }
            onSaved={onConnected}
          />
        </>
      )}
    </section>
  );
}

// In «console», «token help» Launcher keeps it only until it quits.
export function TokenHelp({ provider }: { provider: Provider }) {
  return (
    <>
      In{" "}
      <a
        href={provider.tokenPage}
        className="underline underline-offset-4"
        onClick={(e) => {
          e.preventDefault();
          void openLink(provider.tokenPage);
        }}
        onAuxClick={(e) => {
          e.preventDefault();
          void openLink(provider.tokenPage);
        }}
      >
        {provider.console}
      </a>
      , {provider.tokenHelp} {tokenTexts.keepsIt}
    </>
  );
}
