import { useEffect, useMemo, useSyncExternalStore, type ReactNode } from "react";

import { useCloudRecord } from "../cloud/cloud-record";
import type { CloudCalls } from "../cloud/service";
import { TokenPrompt } from "../cloud/token-prompt";
import { TerminalPage, terminalDescriptions } from "../terminal/terminal-page";
import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import { LostContactBanner } from "../ui/lost-contact-banner";
import { PageFrame } from "../ui/page-frame";
import { Spinner } from "../ui/spinner";
import { SavedKey, savedKeyPath, ServerAdvanced } from "./advanced";
import { ConnectionForm } from "./connection-form";
import { ConnectionModel } from "./connection-model";
import { pageTexts, type ServerPageModel } from "./page-model";
import { ServerHome } from "./server-home";
import type { RemoteServerCalls } from "./service";
import { FailureAlert } from "./inputs";
import { SetupProgress } from "./setup-progress";
import { SignInPrompt } from "./sign-in";
import { StepBar } from "./wizard";

export const removedTexts = {
  title: "Wintrope was removed",
  deleted: (address: string) => (address ? `Launcher deleted this from ${address}:` : "Launcher deleted this:"),
  nothingLeft: (address: string) => `Nothing of Wintrope’s was left on ${address}.`,
  keepsRunning: "Your server keeps running. If you no longer need it, delete it with your hosting provider.",
  doneNote: "Done also deletes this server’s sign-in details from this computer, including its SSH key and passwords.",
  saveFirst: "Save the key first",
  toKeep: "to keep signing in to your server.",
  done: "Done",
};

export const advancedButtonText = "Advanced";

export interface ServerPageProps {
  model: ServerPageModel;
  service: RemoteServerCalls;
  // Back from the form of an idle or unconfirmed server: the provider choice.
  onProviders: () => void;
  // The server was removed and forgotten.
  onForgotten: () => void;
  // Opens the connection form at once (coming from the provider choice).
  compactSteps?: boolean;
  // The main pages' footer around the page's "Advanced" button.
  footer?: (advanced?: ReactNode) => ReactNode;
  // Switches to this computer; given while nothing is set up here.
  addLocal?: () => void;
  // The cloud provider service, for the token prompt of a created server.
  cloud?: CloudCalls;
}

// The one server the interface shows.
export function ServerPage({ model, service, onProviders, onForgotten, compactSteps = false, footer: frameFooter, addLocal, cloud }: ServerPageProps) {
  const snap = useSyncExternalStore(model.subscribe, model.getSnapshot);
  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);
  const status = snap.status;
  const page = model.page;
  const connectionId = snap.connection?.id ?? "";
  const [cloudRecord, rereadCloud] = useCloudRecord(cloud, connectionId, status?.cloudProvider ?? "");
  // One form model per shown form: it holds the draft being edited.
  const form = useMemo(
    () =>
      page === "form" && snap.connection
        ? new ConnectionModel({
            service,
            draft: snap.connection,
            installed: status?.installed ?? false,
            onSetupStarted: () => model.setupStarted(),
          })
        : null,
    // A new form only when the form opens or the server changes.
    [page === "form", connectionId],
  );
  useEffect(() => {
    if (form && snap.refusedKey) form.showRefusedKey(snap.refusedKey);
  }, [form, snap.refusedKey]);

  if (!snap.connection) {
    return (
      <PageFrame>
        {snap.loadFailure ? (
          <div className="flex flex-col gap-2">
            <Alert tone="error" message={snap.loadFailure.message} details={snap.loadFailure.details} />
            <div>
              <Button onClick={() => void model.load()}>{pageTexts.tryAgain}</Button>
            </div>
          </div>
        ) : (
          <p role="status" className="flex items-center gap-2 text-sm text-muted-foreground">
            <Spinner />
            {pageTexts.loading}
          </p>
        )}
      </PageFrame>
    );
  }
  const banners = snap.unreachable ? <LostContactBanner subject="server" /> : undefined;
  if (!status || page === null) {
    return (
      <PageFrame banners={banners}>
        <p role="status" className="flex items-center gap-2 text-sm text-muted-foreground">
          <Spinner />
          {pageTexts.loading}
        </p>
      </PageFrame>
    );
  }
  const prompt = <SignInPrompt model={model} />;
  if (snap.terminal !== "none") {
    const id = model.id;
    return (
      <PageFrame banners={banners}>
        <TerminalPage
          description={snap.terminal === "wintrope" ? terminalDescriptions.serverContainer : terminalDescriptions.serverHost(snap.connection.request.user)}
          opener={(columns, rows) =>
            snap.terminal === "wintrope"
              ? model.openTerminal("wintrope", () => service.OpenTerminal(id, columns, rows))
              : model.openTerminal("server", () => service.OpenHostTerminal(id, columns, rows))
          }
          onBack={() => model.setTerminal("none")}
        />
        {prompt}
      </PageFrame>
    );
  }
  if (snap.advancedOpen) {
    // A frame of its own, so that the page opens at its top rather than at
    // the scroll offset of the page it covers.
    return (
      <PageFrame key="advanced" banners={banners}>
        <ServerAdvanced
          model={model}
          snap={snap}
          status={status}
          service={service}
          addLocal={addLocal}
          cloud={cloud}
          cloudRecord={cloudRecord}
          onCloudChanged={rereadCloud}
          onForgotten={onForgotten}
        />
        {prompt}
      </PageFrame>
    );
  }
  const advanced =
    page === "removed" ? undefined : (
      <Button variant="ghost" size="sm" onClick={() => model.setAdvancedOpen(true)}>
        {advancedButtonText}
      </Button>
    );
  const footer = frameFooter ? frameFooter(advanced) : advanced ? <div className="flex justify-end border-t px-5 py-2">{advanced}</div> : undefined;
  let body;
  if (page === "removed") {
    const address = snap.connection.request.address.trim();
    const removed = status.removed ?? [];
    const byKey = snap.connection.request.method !== "password";
    body = (
      <section className="flex flex-col gap-3">
        <h1 className="text-xl font-semibold">{removedTexts.title}</h1>
        {removed.length ? (
          <>
            <p className="text-sm wrap-anywhere">{removedTexts.deleted(status.cloudProvider ? "" : address)}</p>
            {/* Items name folders and paths. */}
            <ul className="list-disc pl-5 text-sm wrap-anywhere">
              {removed.map((r) => (
                <li key={r}>{r}</li>
              ))}
            </ul>
          </>
        ) : (
          <p className="text-sm wrap-anywhere">{removedTexts.nothingLeft(address)}</p>
        )}
        {!status.cloudProvider ? <p className="text-sm">{removedTexts.keepsRunning}</p> : null}
        <p className="text-sm text-muted-foreground">
          {removedTexts.doneNote}
          {!status.cloudProvider && byKey && !savedKeyPath(snap) ? (
            <>
              {" "}
              <Button variant="link" onClick={() => void model.saveKey()}>
                {removedTexts.saveFirst}
              </Button>{" "}
              {removedTexts.toKeep}
            </>
          ) : null}
        </p>
        <SavedKey snap={snap} />
        {(snap.place === "done" || snap.place === "key") && snap.failure ? (
          <Alert tone="error" message={snap.failure.message} details={snap.failure.details} />
        ) : null}
        <div>
          <Button disabled={snap.busy} onClick={() => void model.forget(onForgotten)}>
            {removedTexts.done}
          </Button>
        </div>
      </section>
    );
  } else if (page === "form" && form) {
    const idle = status.state === "idle" || status.unconfirmed;
    body = (
      <>
        {snap.place === "setup" && snap.failure ? <FailureAlert failure={snap.failure} /> : null}
        <ConnectionForm
        model={form}
        installed={status.installed}
        onBack={() => (idle ? onProviders() : model.setEditing(false))}
        />
      </>
    );
  } else if (page === "home") {
    body = <ServerHome model={model} snap={snap} status={status} cloudRecord={cloudRecord} />;
  } else {
    body = (
      <SetupProgress
        model={model}
        snap={snap}
        status={status}
        tokenPrompt={cloud && cloudRecord?.needsToken ? <TokenPrompt server={cloudRecord} service={cloud} onSaved={rereadCloud} /> : undefined}
      />
    );
  }
  const steps = page === "form" || page === "progress" ? <StepBar step={page === "form" ? "connect" : "setup"} locked={page !== "form"} compact={compactSteps} onSource={onProviders} /> : undefined;
  return (
    <PageFrame banners={banners} header={steps} footer={footer}>
      {body}
      {prompt}
    </PageFrame>
  );
}
