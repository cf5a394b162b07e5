import { Download } from "lucide-react";
import { useSyncExternalStore } from "react";

import { Banner } from "../ui/banner";
import { Button } from "../ui/button";
import type { UpdateModel } from "./model";

export const updateNoticeTexts = {
  label: "Launcher update",
  view: "View update",
  dismiss: "Dismiss update notice",
};

// The launcher update notice at the bottom of every page, until dismissed
// for this run.
export function LauncherUpdateNotice({ model }: { model: UpdateModel }) {
  const snap = useSyncExternalStore(model.subscribe, model.getSnapshot);
  const notice = snap.status?.notice;
  if (!notice || notice.title.trim() === "" || snap.dismissed) return null;
  return (
    <Banner
      tone="info"
      icon={Download}
      label={updateNoticeTexts.label}
      title={notice.title}
      detail={notice.message}
      detailOneLine
      onOpen={() => model.openDialog()}
      actions={
        <Button size="sm" variant="secondary" onClick={() => model.openDialog()}>
          {updateNoticeTexts.view}
        </Button>
      }
      onDismiss={() => model.dismissNotice()}
      dismissLabel={updateNoticeTexts.dismiss}
    />
  );
}
