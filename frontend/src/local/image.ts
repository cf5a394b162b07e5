import type { PreparedImage } from "./records";

const channelNames: Record<string, string> = { latest: "Latest", alpha: "Alpha", beta: "Beta" };

// How an image is named to the user: its channel and release version, else
// when it was built, else the channel alone.
export function describeImage(image: PreparedImage, formatTime: (at: Date) => string = localDateTime): string {
  const name = channelNames[image.channel] ?? "Existing installation";
  if (image.release?.version) return `${name} ${image.release.version}`;
  if (image.preparedAt) {
    const at = new Date(image.preparedAt);
    if (!Number.isNaN(at.getTime())) return `${name} build from ${formatTime(at)}`;
  }
  return name;
}

function localDateTime(at: Date): string {
  return at.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}
