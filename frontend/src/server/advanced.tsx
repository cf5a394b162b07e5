import { Collapsible } from "@base-ui/react/collapsible";
import { ArrowLeft } from "lucide-react";
import { useEffect, useState } from "react";

import { cloudPrice, cloudMachine, providerShown, serverDetailTexts } from "../cloud/server-details";
import type { CloudCalls, CloudServer } from "../cloud/service";
import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import { Card } from "../ui/card";
import { Field } from "../ui/field";
import { Select } from "../ui/select";
import { SupportReportControl } from "../ui/support-report";
import { TextBox } from "../ui/text-box";
import { CopyButton } from "./inputs";
import type { PageSnapshot, ServerPageModel } from "./page-model";
import { channelLabel, shownRelease, stateWord } from "./progress";
import { RemovalDialog } from "./removal-dialog";
import type { RemoteServerCalls, SetupStatus } from "./service";
import { sshCommand } from "./ssh-command";

export const advancedTexts = {
  title: "Advanced",
  local: "Wintrope on this computer",
  localText:
    "Runs Wintrope here with Docker. Moving copies your conversations and settings here; Wintrope stays on your server until you remove it.",
  addLocal: "Add on this computer",
  moveLocal: "Move to this computer",
  localNote: "Adding sets up a second, separate Wintrope with its own conversations and settings.",
  back: "Back",
  ownServer: "Your own server",
  connectedWith: (signIn: string) => `Connected over SSH with ${signIn}`,
  notConnected: (signIn: string) => `Not connected · Signs in with ${signIn}`,
  aPassword: "a password",
  aKey: "an SSH key",
  changeSignIn: "Change sign-in",
  name: "Name",
  server: "Server",
  location: "Location",
  price: "Price",
  address: "Address",
  notAssigned: "Not assigned yet",
  user: "User",
  serverTerminal: "Server terminal",
  serverTerminalText: (user: string) => `A shell on your server itself as ${user}, outside Wintrope’s container.`,
  openTerminal: "Open Terminal",
  sshKey: "SSH key",
  sshKeyText: "Saves the key Launcher signs in with to your SSH folder, to sign in to your server yourself.",
  saveKey: "Save key",
  saving: "Saving…",
  saved: (path: string) => `Saved to ${path}. To sign in to your server:`,
  copy: "Copy",
  copyFailed: "Could not copy. Select and copy the text yourself.",
  technical: "Technical details",
  technicalText: "Useful when asking for help. Includes recent logs, your server address, username, and folder paths.",
  setup: "Setup",
  version: "Wintrope version",
  notSelected: "Not selected",
  beingInstalled: "Being installed",
  dataFolder: "Data folder",
  dataFolderPath: "/var/lib/wintrope",
  setupLog: "Setup log",
  refresh: "Refresh details",
  channelTitle: "Release channel",
  running: (version: string, label: string) => `Running: ${version} (${label})`,
  updateAvailable: (version: string) => ` · ${version} available`,
  channelField: "Wintrope",
  switchText: " Switching downloads it and restarts Wintrope on your server. Your conversations and settings stay.",
  switchTo: (label: string) => `Switch to ${label}`,
  remove: "Remove Wintrope",
  removeOwnText: "Removes Wintrope and everything it stored from your server, including your conversations.",
  removeCloudText: (provider: string) => `Deletes your server at ${provider} with everything on it, including your conversations.`,
  backup: "Download a backup",
  comingSoon: "· Coming soon",
};

// The key's command in a code box with its copy button.
export function CommandBox({ command }: { command: string }) {
  return (
    <div className="flex flex-col gap-2">
      <TextBox className="select-text">{command}</TextBox>
      <CopyButton text={command} label={advancedTexts.copy} failureText={advancedTexts.copyFailed} />
    </div>
  );
}

// Where the key was saved: in this run, or as the sign-in file remembers
// from an earlier one.
export function savedKeyPath(snap: PageSnapshot): string {
  return snap.savedKeyPath || snap.connection?.savedKeyPath || "";
}

export function keyCommand(snap: PageSnapshot): string {
  const r = snap.connection?.request;
  return sshCommand({ keyPath: savedKeyPath(snap), port: r?.port ?? "", user: r?.user ?? "", address: r?.address ?? "" });
}

// The saved key's sentence and its command, on the Advanced page and the
// removed page alike.
export function SavedKey({ snap }: { snap: PageSnapshot }) {
  const path = savedKeyPath(snap);
  if (!path) return null;
  return (
    <>
      <p className="text-sm wrap-anywhere">{advancedTexts.saved(path)}</p>
      <CommandBox command={keyCommand(snap)} />
    </>
  );
}

function Row({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex justify-between gap-4 text-sm">
      <span className="text-muted-foreground">{label}</span>
      <span className="text-right break-all">{value}</span>
    </div>
  );
}

export function ServerAdvanced({
  model,
  snap,
  status,
  service,
  addLocal,
  cloud,
  cloudRecord = null,
  onCloudChanged,
  onForgotten,
}: {
  model: ServerPageModel;
  snap: PageSnapshot;
  status: SetupStatus;
  service: Pick<RemoteServerCalls, "SupportReport" | "Remove" | "RemoveWithoutWiping" | "Forget">;
  addLocal?: () => void;
  // The cloud provider service and the server's cloud record, for a server
  // that a cloud account created.
  cloud?: Pick<CloudCalls, "Status" | "SaveToken">;
  cloudRecord?: CloudServer | null;
  onCloudChanged?: () => void;
  // The server was forgotten from the removal dialog.
  onForgotten?: () => void;
}) {
  const request = snap.connection?.request;
  const byKey = request?.method !== "password";
  const signIn = byKey ? advancedTexts.aKey : advancedTexts.aPassword;
  const live = status.connected && (status.state === "running" || status.state === "reconnecting");
  const { release } = shownRelease(status);
  const [removing, setRemoving] = useState(false);
  const address = request?.address.trim() ?? "";
  const failureAt = (place: string) =>
    snap.place === place && snap.failure ? <Alert tone="error" message={snap.failure.message} details={snap.failure.details} /> : null;
  return (
    <section className="flex flex-col gap-4">
      <header className="flex items-center gap-2">
        <Button variant="ghost" size="sm" onClick={() => model.setAdvancedOpen(false)}>
          <ArrowLeft aria-hidden="true" className="size-4" />
          {advancedTexts.back}
        </Button>
        <h1 className="text-base font-semibold">{advancedTexts.title}</h1>
      </header>
      {addLocal ? (
        <Card title={advancedTexts.local} subtitle={advancedTexts.localText}>
          <div className="flex flex-wrap gap-2">
            <Button size="sm" onClick={addLocal}>
              {advancedTexts.addLocal}
            </Button>
            <Button variant="secondary" size="sm" disabled>
              {advancedTexts.moveLocal} {advancedTexts.comingSoon}
            </Button>
          </div>
          <p className="text-xs text-muted-foreground">{advancedTexts.localNote}</p>
        </Card>
      ) : null}
      <Card
        title={status.cloudProvider ? serverDetailTexts.cloudServer(providerShown(status.cloudProvider)) : advancedTexts.ownServer}
        subtitle={status.connected ? advancedTexts.connectedWith(signIn) : advancedTexts.notConnected(signIn)}
        action={
          <Button variant="secondary" size="sm" disabled={live} onClick={() => {
            model.setAdvancedOpen(false);
            model.setEditing(true);
          }}>
            {advancedTexts.changeSignIn}
          </Button>
        }
      >
        {cloudRecord ? (
          <>
            <Row label={advancedTexts.name} value={cloudRecord.name} />
            <Row label={advancedTexts.server} value={cloudMachine(cloudRecord)} />
            {cloudRecord.city ? <Row label={advancedTexts.location} value={cloudRecord.city} /> : null}
            {cloudPrice(cloudRecord) ? <Row label={advancedTexts.price} value={cloudPrice(cloudRecord)} /> : null}
          </>
        ) : null}
        <Row label={advancedTexts.address} value={address ? `${address}:${request?.port || "22"}` : advancedTexts.notAssigned} />
        <Row label={advancedTexts.user} value={request?.user ?? ""} />
      </Card>
      <Card title={advancedTexts.serverTerminal} subtitle={advancedTexts.serverTerminalText(request?.user ?? "")}>
        <div>
          <Button variant="secondary" size="sm" disabled={!address} onClick={() => void model.withSignIn(() => model.setTerminal("server"))}>
            {advancedTexts.openTerminal}
          </Button>
        </div>
      </Card>
      {byKey ? (
        <Card title={advancedTexts.sshKey} subtitle={advancedTexts.sshKeyText}>
          <div>
            <Button variant="secondary" size="sm" disabled={snap.busy} onClick={() => void model.saveKey()}>
              {snap.busy && snap.place === "key" ? advancedTexts.saving : advancedTexts.saveKey}
            </Button>
          </div>
          {failureAt("key")}
          <SavedKey snap={snap} />
        </Card>
      ) : null}
      <Card title={advancedTexts.technical} subtitle={advancedTexts.technicalText}>
        <SupportReportControl collect={() => service.SupportReport(model.id)} />
        <Row label={advancedTexts.setup} value={stateWord(status.state)} />
        <Row label={advancedTexts.version} value={release.version || advancedTexts.notSelected} />
        {status.release.version && status.release.version !== release.version ? (
          <Row label={advancedTexts.beingInstalled} value={status.release.version} />
        ) : null}
        <Row label={advancedTexts.dataFolder} value={advancedTexts.dataFolderPath} />
        {(status.checks ?? []).map((c) => (
          <p key={c.name} className="flex items-center gap-2 text-sm">
            <span
              aria-hidden="true"
              className={`size-2 rounded-full ${c.status === "blocked" ? "bg-destructive" : c.status === "warning" ? "bg-warning" : "bg-success"}`}
            />
            {c.message}
          </p>
        ))}
        {release.reference ? <p className="text-xs break-all text-muted-foreground">{release.reference}</p> : null}
        {status.log ? (
          <Collapsible.Root>
            <Collapsible.Trigger className="text-sm underline">{advancedTexts.setupLog}</Collapsible.Trigger>
            <Collapsible.Panel>
              <TextBox className="mt-1 max-h-64 overflow-auto">{status.log}</TextBox>
            </Collapsible.Panel>
          </Collapsible.Root>
        ) : null}
        {failureAt("details")}
        <div>
          <Button variant="secondary" size="sm" disabled={snap.busy} onClick={() => void model.refreshDetails()}>
            {advancedTexts.refresh}
          </Button>
        </div>
      </Card>
      <ChannelCard model={model} snap={snap} status={status} />
      <Card title={advancedTexts.remove} subtitle={status.cloudProvider ? advancedTexts.removeCloudText(providerShown(status.cloudProvider)) : advancedTexts.removeOwnText}>
        <div className="flex flex-wrap items-center gap-2">
          <Button variant="secondary" size="sm" disabled>
            {advancedTexts.backup} {advancedTexts.comingSoon}
          </Button>
          <Button
            variant="destructive"
            size="sm"
            disabled={snap.busy || live || status.newerLauncher}
            onClick={() => void model.withSignIn(() => setRemoving(true))}
          >
            {advancedTexts.remove}
          </Button>
        </div>
      </Card>
      <RemovalDialog
        open={removing}
        address={address}
        provider={status.cloudProvider}
        wipes={!status.cloudProvider || status.installed || status.release.reference !== ""}
        cloud={status.cloudProvider ? cloud : undefined}
        onClose={() => setRemoving(false)}
        remove={(word) => service.Remove(model.id, word)}
        removeWithoutWiping={(word) => service.RemoveWithoutWiping(model.id, word)}
        forget={() => service.Forget(model.id)}
        onTokenSaved={onCloudChanged}
        onForgotten={
          onForgotten
            ? () => {
                setRemoving(false);
                onForgotten();
              }
            : undefined
        }
        onRemoved={() => {
          setRemoving(false);
          model.setAdvancedOpen(false);
          void model.reread();
        }}
        askSecrets={(err) => model.askForSecrets(err, () => setRemoving(true))}
        onSecretsAsked={() => setRemoving(false)}
      />
    </section>
  );
}

function ChannelCard({ model, snap, status }: { model: ServerPageModel; snap: PageSnapshot; status: SetupStatus }) {
  const shown = shownRelease(status);
  const [chosen, setChosen] = useState(shown.channel);
  useEffect(() => setChosen(shown.channel), [shown.channel]);
  const channels = status.channels ?? [];
  if (channels.length < 2) return null;
  const locked = snap.busy || status.state === "running" || status.state === "reconnecting" || status.newerLauncher;
  const description = channels.find((c) => c.name === chosen)?.description ?? "";
  const differs = chosen !== shown.channel;
  return (
    <Card
      title={advancedTexts.channelTitle}
      subtitle={
        advancedTexts.running(shown.release.version, channelLabel(status, shown.channel)) +
        (snap.update ? advancedTexts.updateAvailable(snap.update.release.version) : "")
      }
    >
      <Field label={advancedTexts.channelField} description={description + (differs ? advancedTexts.switchText : "")}>
        {(c) => (
          <Select control={c} value={chosen} disabled={locked} options={channels.map((ch) => ({ value: ch.name, label: ch.label }))} onChange={setChosen} />
        )}
      </Field>
      {snap.place === "channel" && snap.failure ? <Alert tone="error" message={snap.failure.message} details={snap.failure.details} /> : null}
      {differs ? (
        <div>
          <Button size="sm" disabled={locked} onClick={() => void model.switchChannel(chosen)}>
            {advancedTexts.switchTo(channelLabel(status, chosen))}
          </Button>
        </div>
      ) : null}
    </Card>
  );
}
