import { ConfirmDialog } from "../ui/confirm-dialog";
import { describeImage } from "./image";
import type { LocalModel } from "./model";
import type { Maintenance } from "./operations";
import { useLocal } from "./use-local";

export const confirmationTexts: Record<Maintenance, { title: string; description: string; confirm: string }> = {
  repair: {
    title: "Repair Wintrope?",
    description:
      "Wintrope will reinstall the current version and restart. Your conversations, settings, and sign-ins are kept. Any work in progress will stop.",
    confirm: "Repair Wintrope",
  },
  apply: {
    title: "Apply and restart Wintrope?",
    description:
      "Wintrope will restart with the prepared version. Your conversations, settings, and sign-ins are kept. Any work in progress will stop.",
    confirm: "Apply and restart",
  },
  revert: {
    title: "Revert to the previous version?",
    description:
      "Only do this if the current version has a serious problem for you. Newer versions can change how Wintrope stores data, so the previous version may not work correctly with it. Wintrope will restart and any work in progress will stop. You can update again at any time.",
    confirm: "Revert",
  },
  stop: {
    title: "Stop the app?",
    description:
      "Any work in progress will stop. Your saved data stays in place, and you can open the app again at any time.",
    confirm: "Stop",
  },
};

export const revertTitle = (previous: string) => `Revert to ${previous}?`;

// The confirmation of a pending maintenance action, floating above every
// page.
export function LocalConfirmation({ model }: { model: LocalModel }) {
  const { pending, status } = useLocal(model);
  const action = pending?.action ?? "stop";
  const texts = confirmationTexts[action];
  const title = action === "revert" && status?.previous ? revertTitle(describeImage(status.previous)) : texts.title;
  return (
    <ConfirmDialog
      open={pending !== null}
      title={title}
      description={texts.description}
      confirmLabel={texts.confirm}
      destructive={action === "stop" || action === "revert"}
      onConfirm={() => void model.confirm()}
      onCancel={() => model.cancelConfirmation()}
    />
  );
}
