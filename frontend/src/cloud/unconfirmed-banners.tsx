import { useEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";

import { failureMessage, fieldErrors, type FailureMessage } from "../bridge/errors";
import { ServerDialog } from "../server/dialog";
import { FailureAlert } from "../server/inputs";
import { Banner } from "../ui/banner";
import { Button } from "../ui/button";
import { providerOf, providerName, type Provider } from "./providers";
import type { CloudCalls, CloudServer } from "./service";
import { TokenForm, tokenTexts } from "./token-form";
import type { UnconfirmedServers } from "./unconfirmed";

export const unconfirmedTexts = {
  keyLeft: (name: string, provider: string) => `SSH key ${name} left at ${provider}`,
  unconfirmed: (name: string, provider: string) => `Unconfirmed server ${name} at ${provider}`,
  checkAgain: "Check again",
  checking: "Checking…",
  forget: "It’s not in the console, forget it",
  checkFailed: (name: string, provider: string) => `Could not check ${name} at ${provider}. Try again.`,
  forgetFailed: (name: string) => `Could not forget ${name}. Try again.`,
  dialogTitle: (name: string, provider: string) => `Check ${name} at ${provider}`,
  dialogText: (provider: string) => `Launcher asks ${provider} about the server with your API token, and deletes it if it’s there.`,
  cancel: "Cancel",
  tokenFailed: (provider: string) => `Could not check the token with ${provider}. Try again.`,
};

type Service = Pick<CloudCalls, "Status" | "SaveToken" | "CheckUnconfirmed" | "ForgetUnconfirmed">;

// One warning banner per unconfirmed cloud server, in the list's order.
export function UnconfirmedBanners({ model, service }: { model: UnconfirmedServers; service: Service }) {
  const servers = useSyncExternalStore(model.subscribe, model.getSnapshot);
  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);
  if (servers.length === 0) return null;
  return (
    <div className="flex flex-col">
      {servers.map((s) => (
        <UnconfirmedBanner key={`${s.cloudProvider}/${s.name}`} server={s} service={service} onDone={() => void model.refresh()} />
      ))}
    </div>
  );
}

// A check whose field errors are all "unconfirmed" has run: the server
// stays unconfirmed, with its new text.
function checkedStillUnconfirmed(err: unknown): boolean {
  const errors = fieldErrors(err);
  return errors.length > 0 && errors.every((e) => e.field === "unconfirmed");
}

function UnconfirmedBanner({ server, service, onDone }: { server: CloudServer; service: Service; onDone: () => void }) {
  const provider = providerOf(server.cloudProvider);
  const name = providerName(server.cloudProvider) || server.cloudProvider;
  const [running, setRunning] = useState<"check" | "forget" | null>(null);
  const [asking, setAsking] = useState(false);
  const [failure, setFailure] = useState<FailureMessage | null>(null);
  // The dialog opens while Check again is disabled, so the focus it would
  // go back to is lost; it goes back to Check again instead.
  const checkButton = useRef<HTMLButtonElement>(null);

  const check = async () => {
    setRunning("check");
    setFailure(null);
    try {
      await service.CheckUnconfirmed(server.cloudProvider, server.name);
    } catch (err) {
      if (!checkedStillUnconfirmed(err)) setFailure(failureMessage(err, unconfirmedTexts.checkFailed(server.name, name)));
    }
    setRunning(null);
    onDone();
  };

  const checkAgain = async () => {
    setRunning("check");
    setFailure(null);
    let connected = false;
    try {
      connected = (await service.Status(server.cloudProvider)).connected;
    } catch (err) {
      setRunning(null);
      setFailure(failureMessage(err, unconfirmedTexts.checkFailed(server.name, name)));
      return;
    }
    if (!connected) {
      setRunning(null);
      setAsking(true);
      return;
    }
    await check();
  };

  const forget = async () => {
    setRunning("forget");
    setFailure(null);
    try {
      await service.ForgetUnconfirmed(server.cloudProvider, server.name);
    } catch (err) {
      setFailure(failureMessage(err, unconfirmedTexts.forgetFailed(server.name)));
    }
    setRunning(null);
    onDone();
  };

  return (
    <div className="flex flex-col">
      <Banner
        tone="warning"
        title={server.deleted ? unconfirmedTexts.keyLeft(server.name, name) : unconfirmedTexts.unconfirmed(server.name, name)}
        detail={server.unconfirmed}
        actions={
          <>
            <Button ref={checkButton} size="sm" variant="secondary" disabled={running !== null} onClick={() => void checkAgain()}>
              {running === "check" ? unconfirmedTexts.checking : unconfirmedTexts.checkAgain}
            </Button>
            <Button size="sm" variant="ghost" disabled={running !== null} onClick={() => void forget()}>
              {unconfirmedTexts.forget}
            </Button>
          </>
        }
      />
      <FailureAlert failure={failure} />
      {provider ? (
        <TokenDialog
          open={asking}
          provider={provider}
          server={server}
          service={service}
          onClose={() => setAsking(false)}
          finalFocus={checkButton}
          onSaved={() => {
            setAsking(false);
            void check();
          }}
        />
      ) : null}
    </div>
  );
}

function TokenDialog({
  open,
  provider,
  server,
  service,
  onClose,
  onSaved,
  finalFocus,
}: {
  open: boolean;
  provider: Provider;
  server: CloudServer;
  service: Pick<CloudCalls, "SaveToken">;
  onClose: () => void;
  onSaved: () => void;
  finalFocus: RefObject<HTMLElement | null>;
}) {
  const [busy, setBusy] = useState(false);
  return (
    <ServerDialog
      open={open}
      locked={busy}
      title={unconfirmedTexts.dialogTitle(server.name, provider.name)}
      description={unconfirmedTexts.dialogText(provider.name)}
      onClose={onClose}
      finalFocus={finalFocus}
    >
      <TokenForm
        provider={provider}
        service={service}
        submit={unconfirmedTexts.checkAgain}
        failureText={unconfirmedTexts.tokenFailed(provider.name)}
        description={tokenTexts.keepsIt}
        onBusy={setBusy}
        actions={
          <Button variant="secondary" disabled={busy} onClick={onClose}>
            {unconfirmedTexts.cancel}
          </Button>
        }
        onSaved={onSaved}
      />
    </ServerDialog>
  );
}
