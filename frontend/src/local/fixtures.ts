// Status records for tests, after the launcher's own presentation: one base
// per situation, changed field by field.
import type { ActionRequest, Channel, PreparedImage, Status, View } from "./records";

// A request to Execute as the screens send it.
export function actionRequest(action: string, more: Partial<ActionRequest> = {}): ActionRequest {
  return { action, channel: "", preparedImageID: "", confirmInterruption: false, ...more };
}

export const latest: Channel = {
  name: "latest",
  label: "Latest",
  description: "The current release.",
  available: true,
  build: false,
};
export const beta: Channel = { name: "beta", label: "Beta", description: "Early releases.", available: true, build: false };

export function imageOf(version: string, over: Partial<PreparedImage> = {}): PreparedImage {
  // Digests and ids that differ from version to version.
  const hex = Array.from(version, (c) => c.charCodeAt(0).toString(16)).join("").padEnd(64, "0").slice(0, 64);
  return {
    release: { version, architecture: "amd64", reference: `127.0.0.1:5000/wintrope@sha256:${hex}` },
    channel: "latest",
    imageID: `sha256:${[...hex].reverse().join("")}`,
    preparedAt: "2026-12-14T12:47:38Z",
    ...over,
  };
}

function viewOf(over: Partial<View>): View {
  return {
    startFailed: false,
    title: "",
    description: "",
    primaryAction: "open",
    primaryLabel: "Open Wintrope",
    canRepair: false,
    canOpenTerminal: false,
    canMaintain: false,
    canStart: false,
    canStop: false,
    waitingForDocker: false,
    ...over,
  };
}

function base(view: Partial<View>, over: Partial<Status>): Status {
  return {
    view: viewOf(view),
    dockerReady: true,
    dockerContext: "default",
    containerState: "absent",
    browserReady: false,
    busy: "",
    message: "Ready to create the container.",
    imageID: "",
    previousImageID: "",
    channels: [latest],
    defaultChannel: "latest",
    updateChannel: "latest",
    installed: null,
    prepared: null,
    previous: null,
    canApply: false,
    canRevert: false,
    launcherVersion: "1.4.0",
    url: "http://127.0.0.1:8787/",
    canBuild: false,
    canReset: false,
    buildOutput: "",
    ...over,
  };
}

// Nothing downloaded yet.
export function freshStatus(over: Partial<Status> = {}, view: Partial<View> = {}): Status {
  return base(
    {
      title: "Install Wintrope",
      description: "Download Wintrope to run it on this computer.",
      primaryAction: "install",
      primaryLabel: "Download Wintrope",
      ...view,
    },
    over,
  );
}

// Downloaded, no container yet.
export function downloadedStatus(over: Partial<Status> = {}, view: Partial<View> = {}): Status {
  const image = imageOf("1.0.0");
  return base(
    {
      title: "Wintrope is ready to start",
      description: "Start Wintrope to open it in your browser.",
      primaryAction: "start_and_open",
      primaryLabel: "Start and open Wintrope",
      canMaintain: true,
      ...view,
    },
    { prepared: image, canApply: true, ...over },
  );
}

// Running and answering.
export function runningStatus(over: Partial<Status> = {}, view: Partial<View> = {}): Status {
  const image = imageOf("1.0.0");
  return base(
    {
      title: "Wintrope is running",
      description: "Your local browser address is available.",
      primaryAction: "open",
      primaryLabel: "Open Wintrope",
      canRepair: true,
      canOpenTerminal: true,
      canMaintain: true,
      canStop: true,
      ...view,
    },
    {
      containerState: "running",
      browserReady: true,
      message: "Your local browser address is available.",
      imageID: image.imageID,
      installed: image,
      ...over,
    },
  );
}

// Installed and stopped.
export function stoppedStatus(over: Partial<Status> = {}, view: Partial<View> = {}): Status {
  return runningStatus(
    { containerState: "exited", browserReady: false, message: "The container is stopped. Choose Start container to open it again.", ...over },
    {
      title: "Wintrope is stopped",
      description: "Start Wintrope to use it again.",
      primaryAction: "start_and_open",
      primaryLabel: "Start and open Wintrope",
      canOpenTerminal: false,
      canStop: false,
      canStart: true,
      ...view,
    },
  );
}

// The guided Windows setup's screens as the launcher words them.
export const setupViews = {
  welcome: {
    title: "Let’s set up Wintrope",
    description:
      "Wintrope needs Docker, a helper app that gives your AI agents a separate workspace on your computer. They can install tools and run software there without changing your computer’s own setup.\n\nWe’ll install Docker, then download and start Wintrope for you. Windows may ask for permission or a restart, and Docker will ask you to accept its terms.",
    primaryAction: "setup",
    primaryLabel: "Set up Wintrope",
  },
  welcomeDockerReady: {
    title: "Let’s set up Wintrope",
    description: "Docker is already ready on this computer. We’ll download Wintrope and start it for you.",
    primaryAction: "setup",
    primaryLabel: "Set up Wintrope",
  },
  checkFailed: {
    title: "We couldn’t check this computer",
    description: "Launcher couldn’t check whether this computer is ready for Wintrope. Try again.",
    details: "check Windows requirements: exit status 1",
    primaryAction: "refresh",
    primaryLabel: "Check again",
  },
  virtualization: {
    title: "A computer setting needs to be turned on",
    description:
      "Wintrope needs a feature called virtualization. We’ll open instructions to help you turn it on, then you can come back here to continue.",
    primaryAction: "virtualization_help",
    primaryLabel: "Show me how",
  },
  requirements: {
    title: "Windows needs an update",
    description:
      "This version of Windows cannot run the software Wintrope needs. We’ll open the system requirements so you can see what needs updating.",
    primaryAction: "requirements_help",
    primaryLabel: "See requirements",
  },
  restart: {
    title: "Restart to continue setup",
    description: "Save your work first. We’ll restart your computer and continue setting up Wintrope after you sign back in.",
    primaryAction: "restart_setup",
    primaryLabel: "Restart and continue",
  },
  failed: {
    title: "Setup couldn’t finish",
    description: "Setup couldn’t finish. Try again: we’ll check what’s already installed and continue from there.",
    details: "install Docker: exit status 1603",
    primaryAction: "continue_setup",
    primaryLabel: "Try again",
  },
  dockerStep: {
    title: "Finish setup in Docker",
    description:
      "We’ll open Docker so you can finish its setup and accept its terms. Wintrope setup will continue automatically when Docker is ready.",
    primaryAction: "open_docker_setup",
    primaryLabel: "Open Docker",
    waitingForDocker: true,
  },
  continuing: {
    title: "Continuing setup…",
    description: "We’ll finish setting up Wintrope. You can leave this window open while we work.",
    primaryAction: "continue_setup",
    primaryLabel: "Continue setup",
  },
} satisfies Record<string, Partial<View>>;

export type SetupViewName = keyof typeof setupViews;

// A status showing one of the setup's screens, with the setup's flags as
// the launcher sets them beside it.
export function setupStatus(name: SetupViewName, over: Partial<Status> = {}): Status {
  const active = !name.startsWith("welcome") && name !== "checkFailed" && name !== "virtualization" && name !== "requirements";
  return freshStatus(
    {
      dockerReady: name === "welcomeDockerReady",
      setup: { active, automatic: name === "continuing", canConfigure: name.startsWith("welcome"), startOnLogin: true },
      ...over,
    },
    setupViews[name],
  );
}

// The guided Windows setup continuing by itself.
export function continuingSetupStatus(over: Partial<Status> = {}): Status {
  return setupStatus("continuing", { setup: { active: true, automatic: true, canConfigure: false, startOnLogin: false }, ...over });
}

// The guided setup's first screen on a computer whose Docker is ready.
export function welcomeStatus(over: Partial<Status> = {}): Status {
  return setupStatus("welcomeDockerReady", over);
}
