// What the Advanced page needs of the launcher's own update model for its
// "Launcher" channel field. The update model gives it; without one the
// field is not shown.

export interface LauncherChannelFailure {
  message: string;
  details?: string;
  // The failure came as field errors: it shows under the field.
  fieldErrors: boolean;
}

export interface LauncherChannelState {
  // Updates of the launcher are enabled.
  enabled: boolean;
  // The chosen channel.
  channel: string;
  // The channels this launcher offers, most stable first.
  channels: readonly string[];
  // The update status allows a change of channel now.
  canChange: boolean;
  // The update model is busy.
  busy: boolean;
  // The last failure of a channel switch.
  failure?: LauncherChannelFailure;
}

export interface LauncherChannelModel {
  subscribe(listener: () => void): () => void;
  // None before the first update status.
  getSnapshot(): LauncherChannelState | null;
  // Switches the launcher's release channel (the update model shows the
  // failure at its channel place).
  setChannel(channel: string): void;
}

const launcherChannelNames: Record<string, string> = { stable: "Latest", beta: "Beta", alpha: "Alpha" };

export function launcherChannelName(channel: string): string {
  return launcherChannelNames[channel] ?? channel;
}

// The launcher offers a choice of channels.
export function offersLauncherChannels(state: LauncherChannelState | null): state is LauncherChannelState {
  return state !== null && state.enabled && state.channels.length > 1;
}
