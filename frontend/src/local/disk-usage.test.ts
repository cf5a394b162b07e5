import { describe, expect, it } from "vitest";

import type { DiskUsage } from "../bridge/generated";
import { DiskUse, formatSize } from "./disk-usage";

describe("formatSize", () => {
  it.each([
    [999_999, "1000 KB"],
    [9_999_999, "10.0 MB"],
    [12_345_678, "12 MB"],
    [1_500_000_000, "1.50 GB"],
    [-1, "Unavailable"],
    [0, "0 KB"],
    [1_000_000, "1.0 MB"],
    [10_000_000, "10 MB"],
    [999_999_999, "1000 MB"],
    [1_000_000_000, "1.00 GB"],
  ])("%d bytes read %s", (bytes, want) => {
    expect(formatSize(bytes)).toBe(want);
  });
});

const usage = (homeVolume: number): DiskUsage => ({ homeVolume, dataFolder: 4096, images: 12_345_678, imageCount: 1 });
const flush = () => new Promise((r) => setTimeout(r, 0));

// Measurements that the test answers by hand, in the order they were asked.
function measurements() {
  const pending: { resolve: (u: DiskUsage) => void; reject: (e: unknown) => void }[] = [];
  const measure = () =>
    new Promise<DiskUsage>((resolve, reject) => {
      pending.push({ resolve, reject });
    });
  return { pending, measure };
}

describe("DiskUse", () => {
  it("measures on opening only while Docker is ready, and again when readiness or the image changes", async () => {
    const m = measurements();
    const disk = new DiskUse(m.measure);
    disk.start();
    disk.follow(false, "");
    expect(m.pending).toHaveLength(0);
    expect(disk.getSnapshot()).toEqual({ measuring: false });

    disk.follow(true, "");
    expect(m.pending).toHaveLength(1);
    expect(disk.getSnapshot().measuring).toBe(true);
    m.pending[0]!.resolve(usage(1));
    await flush();
    expect(disk.getSnapshot()).toEqual({ usage: usage(1), measuring: false });

    // The same status again measures nothing; a new image does.
    disk.follow(true, "");
    expect(m.pending).toHaveLength(1);
    disk.follow(true, "sha256:2");
    expect(m.pending).toHaveLength(2);
    m.pending[1]!.resolve(usage(2));
    await flush();

    // Docker stops: the sizes are unknown again and nothing is measured.
    disk.follow(false, "sha256:2");
    expect(disk.getSnapshot()).toEqual({ measuring: false });
    disk.ask();
    expect(m.pending).toHaveLength(2);
    disk.follow(true, "sha256:2");
    expect(m.pending).toHaveLength(3);
  });

  it("runs one measurement at a time and measures once more for asks that came meanwhile", async () => {
    const m = measurements();
    const disk = new DiskUse(m.measure);
    disk.start();
    disk.follow(true, "sha256:1");
    disk.ask();
    disk.follow(true, "sha256:2");
    disk.ask();
    expect(m.pending).toHaveLength(1);
    m.pending[0]!.resolve(usage(1));
    await flush();
    expect(m.pending).toHaveLength(2);
    expect(disk.getSnapshot()).toEqual({ usage: usage(1), measuring: true });
    m.pending[1]!.resolve(usage(2));
    await flush();
    expect(m.pending).toHaveLength(2);
    expect(disk.getSnapshot()).toEqual({ usage: usage(2), measuring: false });
  });

  it("keeps the last sizes with a failure until a measurement succeeds", async () => {
    const m = measurements();
    const disk = new DiskUse(m.measure);
    disk.start();
    disk.follow(true, "");
    m.pending[0]!.resolve(usage(1));
    await flush();
    disk.ask();
    const failure = new Error("disk-usage: Cannot connect to the Docker daemon");
    m.pending[1]!.reject(failure);
    await flush();
    expect(disk.getSnapshot()).toEqual({ usage: usage(1), error: failure, measuring: false });
    disk.ask();
    m.pending[2]!.resolve(usage(3));
    await flush();
    expect(disk.getSnapshot()).toEqual({ usage: usage(3), measuring: false });
  });

  it("drops what arrives after the page went or Docker stopped, and waits for it before measuring again", async () => {
    const m = measurements();
    const disk = new DiskUse(m.measure);
    disk.start();
    disk.follow(true, "");
    disk.follow(false, "");
    m.pending[0]!.resolve(usage(1));
    await flush();
    expect(disk.getSnapshot()).toEqual({ measuring: false });

    disk.follow(true, "");
    disk.stop();
    // Opened again while the earlier measurement still runs: one at a time.
    disk.start();
    disk.follow(true, "");
    expect(m.pending).toHaveLength(2);
    m.pending[1]!.resolve(usage(2));
    await flush();
    expect(disk.getSnapshot().usage).toBeUndefined();
    expect(m.pending).toHaveLength(3);
    m.pending[2]!.resolve(usage(3));
    await flush();
    expect(disk.getSnapshot()).toEqual({ usage: usage(3), measuring: false });
  });
});
