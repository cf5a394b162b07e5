import { ArrowLeft, RefreshCw } from "lucide-react";
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";

import { failureMessage } from "../bridge/errors";
import { LogView } from "../log/log-view";
import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import { Card } from "../ui/card";
import { Field } from "../ui/field";
import { Select } from "../ui/select";
import { SupportReportControl } from "../ui/support-report";
import { Text } from "../ui/text";
import { DiskUse, diskTexts, formatSize, type DiskUseState } from "./disk-usage";
import { FeedbackBlock } from "./feedback-block";
import { describeImage } from "./image";
import {
  launcherChannelName,
  offersLauncherChannels,
  type LauncherChannelModel,
  type LauncherChannelState,
} from "./launcher-channel";
import type { LocalModel, LocalSnapshot } from "./model";
import { ProgressDetails } from "./progress-details";
import type { Status } from "./records";
import { channelOptions } from "./setup-screen";
import { useLocal } from "./use-local";

export const advancedTexts = {
  title: "Advanced",
  back: "Back",
  server: {
    title: "Wintrope on a server",
    text: "Use Wintrope from anywhere, even when this computer is off. Moving copies your conversations and settings to the server.",
    add: "Add a server",
    move: "Move to a server",
    comingSoon: "· Coming soon",
    note: "Adding sets up a second, separate Wintrope with its own conversations and settings.",
  },
  details: {
    title: "Technical details",
    text: "Useful when asking for help. Includes recent logs and may include your username and folder paths.",
    launcherVersion: "Launcher version",
    dockerContext: "Docker context",
    container: "Container",
    dataFolder: "Data folder",
    homeVolume: "Home volume",
    images: "Wintrope images",
    currentImage: "Current image",
    unknown: "Unknown",
    unavailable: "Unavailable",
    notMeasured: "…",
    upTo: (size: string) => `up to ${size}`,
    versions: (count: number) => (count === 1 ? "1 version" : `${count} versions`),
    refresh: "Refresh details",
  },
  channels: {
    title: "Release channels",
    running: (image: string) => `Running: ${image}`,
    installed: (image: string) => `Installed: ${image}`,
    wintrope: "Wintrope",
    unavailable: " Downloads are not available yet.",
    nothingChanges: " Nothing changes until you apply it.",
    startsOnApply: " Wintrope starts when you apply it.",
    download: (label: string) => `Download ${label}`,
    ready: (image: string) => `${image} is ready to apply`,
    preparedEarlier: (image: string) => `${image} was prepared earlier`,
    canApply: "Applying restarts Wintrope. Your conversations, settings, and sign-ins are kept.",
    setupIssue: "Resolve the setup issue first, then apply this version.",
    cannotApply: "It can’t be applied right now. Check Docker, or download another version.",
    applyAndRestart: "Apply and restart",
    applyAndStart: "Apply and start",
    launcher: "Launcher",
    launcherText: "Which Launcher releases Check for updates looks for. Updating Launcher leaves Wintrope running.",
  },
};

export interface AdvancedPageProps {
  model: LocalModel;
  // Switches to the server view; the offer to add a server shows only with
  // it, which the root gives while no server exists.
  onAddServer?: () => void;
  // The launcher's update model, for the "Launcher" channel field.
  launcher?: LauncherChannelModel;
}

const noLauncher: LauncherChannelModel = {
  subscribe: () => () => undefined,
  getSnapshot: () => null,
  setChannel: () => undefined,
};

// This computer's Advanced page: the offer of a server, the technical
// details with the support report, disk use and the launcher log, and the
// release channels.
export function AdvancedPage({ model, onAddServer, launcher = noLauncher }: AdvancedPageProps) {
  const snap = useLocal(model);
  const launcherState = useSyncExternalStore(launcher.subscribe, launcher.getSnapshot);
  const [disk] = useState(() => new DiskUse(() => model.diskUsage()));
  const diskState = useSyncExternalStore(disk.subscribe, disk.getSnapshot);

  const known = snap.status !== null;
  const dockerReady = snap.status?.dockerReady ?? false;
  const imageID = snap.status?.imageID ?? "";
  useEffect(() => {
    disk.start();
    return () => disk.stop();
  }, [disk]);
  useEffect(() => {
    if (known) disk.follow(dockerReady, imageID);
  }, [disk, known, dockerReady, imageID]);

  if (!snap.status) return null;
  const shown = snap as LocalSnapshot & { status: Status };
  const offersLauncher = offersLauncherChannels(launcherState);

  return (
    <section className="flex flex-col gap-4" aria-labelledby="advanced-title">
      <header className="flex items-center gap-2">
        <Button variant="ghost" size="sm" onClick={() => model.setAdvancedOpen(false)}>
          <ArrowLeft aria-hidden="true" className="size-4" />
          {advancedTexts.back}
        </Button>
        <Text render={<h1 id="advanced-title" />} size="base" weight="semibold">
          {advancedTexts.title}
        </Text>
      </header>
      {onAddServer ? <ServerOffer onAddServer={onAddServer} /> : null}
      <TechnicalDetails model={model} snap={shown} disk={disk} diskState={diskState} />
      {shown.status.channels.length > 1 || offersLauncher ? (
        <ReleaseChannels model={model} snap={shown} launcher={offersLauncher ? { model: launcher, state: launcherState } : undefined} />
      ) : null}
    </section>
  );
}

function ServerOffer({ onAddServer }: { onAddServer: () => void }) {
  const t = advancedTexts.server;
  return (
    <Card title={t.title} subtitle={t.text}>
      <div className="flex flex-wrap gap-2">
        <Button onClick={onAddServer}>{t.add}</Button>
        <Button variant="outline" disabled>
          {t.move}
          <span className="text-muted-foreground">{t.comingSoon}</span>
        </Button>
      </div>
      <Text render={<p />} size="xs" tone="muted">
        {t.note}
      </Text>
    </Card>
  );
}

interface DetailsProps {
  model: LocalModel;
  snap: LocalSnapshot & { status: Status };
  disk: DiskUse;
  diskState: DiskUseState;
}

function TechnicalDetails({ model, snap, disk, diskState }: DetailsProps) {
  const t = advancedTexts.details;
  const { status } = snap;
  const usage = diskState.usage;
  const refresh = () => {
    void model.refresh();
    disk.ask();
  };

  let images = t.notMeasured;
  if (usage) {
    images = usage.images >= 0 ? t.upTo(formatSize(usage.images)) : t.unavailable;
    if (usage.imageCount > 0) images += ` · ${t.versions(usage.imageCount)}`;
  }
  const failure = diskState.error !== undefined ? failureMessage(diskState.error, diskTexts.failed) : undefined;

  return (
    <Card
      title={t.title}
      subtitle={t.text}
    >
      {/* In the card's body, where its alerts open below it without moving
          it. */}
      <SupportReportControl collect={() => model.supportReport()} onCollected={refresh} className="flex max-w-full flex-col items-start gap-2" />
      <dl className="grid grid-cols-[auto_minmax(0,1fr)] gap-x-4 gap-y-1.5 text-sm">
        <Row term={t.launcherVersion}>{status.launcherVersion || t.unknown}</Row>
        <Row term={t.dockerContext}>{status.dockerContext || t.unavailable}</Row>
        <Row term={t.container}>{status.containerState || t.unknown}</Row>
        <Row term={t.dataFolder}>{usage ? formatSize(usage.dataFolder) : t.notMeasured}</Row>
        <Row term={t.homeVolume}>{usage ? formatSize(usage.homeVolume) : t.notMeasured}</Row>
        <Row term={t.images}>{images}</Row>
        {status.imageID ? <Row term={t.currentImage}>{status.imageID}</Row> : null}
      </dl>
      {failure ? <Alert tone="error" message={failure.message} details={failure.details} /> : null}
      <LogView boxClassName="h-56" />
      <Button variant="outline" className="self-start" disabled={snap.busy} onClick={refresh}>
        <RefreshCw aria-hidden="true" className="size-4" />
        {t.refresh}
      </Button>
    </Card>
  );
}

function Row({ term, children }: { term: string; children: ReactNode }) {
  return (
    <>
      <dt className="text-muted-foreground">{term}</dt>
      <dd className="min-w-0 break-all">{children}</dd>
    </>
  );
}

interface ChannelsProps {
  model: LocalModel;
  snap: LocalSnapshot & { status: Status };
  launcher?: { model: LauncherChannelModel; state: LauncherChannelState };
}

function ReleaseChannels({ model, snap, launcher }: ChannelsProps) {
  const t = advancedTexts.channels;
  const { status } = snap;
  let subtitle: string | undefined;
  if (status.installed) {
    const image = describeImage(status.installed);
    subtitle = status.view.canStop ? t.running(image) : t.installed(image);
  }
  return (
    <Card title={t.title} subtitle={subtitle}>
      {status.channels.length > 1 ? <WintropeChannelChooser model={model} snap={snap} /> : null}
      {launcher ? <LauncherChannelField {...launcher} /> : null}
    </Card>
  );
}

// The server image's channel: download one to prepare it, then apply it.
export function WintropeChannelChooser({ model, snap }: { model: LocalModel; snap: LocalSnapshot & { status: Status } }) {
  const t = advancedTexts.channels;
  const { status, busy } = snap;
  const chosen = status.channels.find((c) => c.name === snap.channel);
  let description: string | undefined;
  if (chosen) {
    const tail = !chosen.available ? t.unavailable : status.view.canStop ? t.nothingChanges : t.startsOnApply;
    description = chosen.description + tail;
  }
  const setupIssue = !status.dockerReady || status.containerState === "unavailable";

  let prepared: ReactNode = null;
  if (status.prepared) {
    const image = describeImage(status.prepared);
    const explanation = status.canApply ? t.canApply : setupIssue ? t.setupIssue : t.cannotApply;
    prepared = (
      <div className="flex flex-col gap-2 rounded-md border bg-muted p-3 text-sm">
        <Text weight="medium">{status.canApply ? t.ready(image) : t.preparedEarlier(image)}</Text>
        <Text tone="muted">{explanation}</Text>
        <Button
          size="sm"
          className="self-start"
          disabled={busy || setupIssue || !status.canApply}
          onClick={() => void model.maintain("apply", "channels")}
        >
          {status.view.canStop ? t.applyAndRestart : t.applyAndStart}
        </Button>
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-3">
      <Field label={t.wintrope} description={description}>
        {(control) => (
          <Select
            control={control}
            value={snap.channel}
            options={channelOptions(status.channels)}
            disabled={busy}
            onChange={(channel) => model.setChannel(channel)}
          />
        )}
      </Field>
      {snap.place === "channels" ? (
        <FeedbackBlock errorText={snap.errorText} failureText={snap.failureText} notice={snap.notice} busy={busy} />
      ) : null}
      <Button
        variant="outline"
        className="self-start"
        disabled={busy || !status.dockerReady || chosen?.available !== true}
        onClick={() => void model.prepare()}
      >
        {t.download(chosen?.label ?? snap.channel)}
      </Button>
      {prepared}
      {status.buildOutput ? <ProgressDetails output={status.buildOutput} /> : null}
    </div>
  );
}

function LauncherChannelField({ model, state }: { model: LauncherChannelModel; state: LauncherChannelState }) {
  const t = advancedTexts.channels;
  const failure = state.failure;
  return (
    <div className="flex flex-col gap-2">
      <Field label={t.launcher} description={t.launcherText} error={failure?.fieldErrors ? failure.message : undefined}>
        {(control) => (
          <Select
            control={control}
            value={state.channel}
            options={state.channels.map((c) => ({ value: c, label: launcherChannelName(c) }))}
            disabled={state.busy || !state.canChange}
            onChange={(channel) => model.setChannel(channel)}
          />
        )}
      </Field>
      {failure && !failure.fieldErrors ? <Alert tone="error" message={failure.message} details={failure.details} /> : null}
    </div>
  );
}

// The footer's "Advanced" button of this computer's main page.
export function AdvancedButton({ onClick }: { onClick: () => void }) {
  return (
    <Button variant="ghost" size="sm" onClick={onClick}>
      {advancedTexts.title}
    </Button>
  );
}
